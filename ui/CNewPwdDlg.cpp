// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/CNewPwdDlg.h"

#include "commands/KestTexts.h"
#include "ui/DialogLook.h"
#include "ui/DialogUnits.h"
#include "ui/KestIcon.h"

#include <QByteArray>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include <string.h>

namespace {

QLineEdit* PasswordEdit(const char* name, const QRect& rc, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(32767); // no limit of its own: the command measures
    edit->setGeometry(rc);
    return edit;
}

// The field's text as UTF-8 in `out`; the field is emptied. Clearing first
// leaves the taken copy as the only owner of the typed characters, so
// wiping it wipes them rather than a private duplicate.
void TakeText(QLineEdit* edit, std::string& out)
{
    QString text = edit->text();
    edit->clear();
    QByteArray utf8 = text.toUtf8();
    out.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    ::explicit_bzero(utf8.data(), static_cast<size_t>(utf8.size()));
    ::explicit_bzero(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
}

void WipeText(QLineEdit* edit)
{
    std::string dropped;
    TakeText(edit, dropped);
    ::explicit_bzero(dropped.data(), dropped.size());
}

} // namespace

CNewPwdDlg::CNewPwdDlg(QWidget* parent) : QDialog(parent), m_hIcon(KestIcon())
{
    setWindowTitle(QString::fromUtf8(os::Tr(texts::kNewVaultPassword)));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont(8));
    DialogUnits du(font());
    setFixedSize(du.Size(223, 92));

    // Created in the layout's order, which is also the tab order: the
    // fields first, so that Tab from the confirmation reaches OK.
    QLabel* newLabel = StaticText(tr("新密码："), du.Rect(26, 20, 33, 8), this);
    m_pNewPwd = PasswordEdit("IDC_NEWPWD", du.Rect(60, 17, 140, 14), this);
    QLabel* confirmLabel = StaticText(tr("确认密码："), du.Rect(18, 41, 41, 8), this);
    m_pConfirmPwd = PasswordEdit("IDC_CONFIRMPWD", du.Rect(60, 38, 140, 14), this);
    m_pOk = new QPushButton(tr("确定"), this);
    m_pOk->setGeometry(du.Rect(58, 71, 50, 14));
    m_pOk->setDefault(true);
    m_pCancel = new QPushButton(tr("取消"), this);
    m_pCancel->setGeometry(du.Rect(126, 71, 50, 14));
    m_pCancel->setAutoDefault(false);
    auto* group = new QGroupBox(this);
    group->setGeometry(du.Rect(10, 5, 201, 58));
    group->lower(); // a frame behind the fields, never over them
    WidenLabelColumn(this, {newLabel, confirmLabel}, du.X(60), true);

    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
}

CNewPwdDlg::~CNewPwdDlg()
{
    WipeText(m_pNewPwd);
    WipeText(m_pConfirmPwd);
}

void CNewPwdDlg::TakePasswords(std::string& password, std::string& confirm)
{
    TakeText(m_pNewPwd, password);
    TakeText(m_pConfirmPwd, confirm);
}

void CNewPwdDlg::showEvent(QShowEvent* e)
{
    if (!m_bInited) {
        m_bInited = true;
        setWindowIcon(m_hIcon);
        ApplyDialogLook(this, m_brBack, {}, {m_pNewPwd, m_pConfirmPwd});
        m_pNewPwd->setFocus();
    }
    QDialog::showEvent(e);
}
