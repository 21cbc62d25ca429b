// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/CModifyPwdDlg.h"

#include "ui/DialogLook.h"
#include "ui/DialogUnits.h"
#include "ui/KestIcon.h"
#include "ui/KestMessageBox.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The object name gives each field a stable name to look it up by; 32767 sets an explicit maximum
// length.
QLineEdit* PasswordEdit(const char* name, const QRect& rc, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(32767);
    edit->setGeometry(rc);
    return edit;
}

} // namespace

// The icon is loaded once here and applied in OnInitDialog.
CModifyPwdDlg::CModifyPwdDlg(QWidget* parent) : QDialog(parent), m_hIcon(KestIcon())
{
    setWindowTitle(tr("修改凯斯匣密码"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont(8));
    DialogUnits du(font());
    // 223 by 134 dialog units in the 8-point dialog font.
    setFixedSize(du.Size(223, 134));

    // Created in the layout's order, which is also the tab order.
    m_pOk = new QPushButton(tr("确定"), this);
    m_pOk->setGeometry(du.Rect(58, 114, 50, 14));
    m_pOk->setDefault(true);
    m_pCancel = new QPushButton(tr("取消"), this);
    m_pCancel->setGeometry(du.Rect(126, 114, 50, 14));
    // Without this, Cancel would become the default button whenever it had focus; Enter stays on
    // OK.
    m_pCancel->setAutoDefault(false);
    QLabel* oldLabel = StaticText(tr("原密码："), du.Rect(26, 40, 33, 8), this);
    QLabel* newLabel = StaticText(tr("新密码："), du.Rect(26, 61, 33, 8), this);
    QLabel* confirmLabel = StaticText(tr("确认密码："), du.Rect(18, 82, 41, 8), this);
    m_pOldPwd = PasswordEdit("IDC_OLDPWD", du.Rect(60, 37, 140, 14), this);
    m_pNewPwd = PasswordEdit("IDC_NEWPWD", du.Rect(60, 58, 140, 14), this);
    m_pConfirmPwd = PasswordEdit("IDC_CONFIRMPWD", du.Rect(60, 79, 140, 14), this);
    m_pGroup = new QGroupBox(this);
    m_pGroup->setGeometry(du.Rect(10, 25, 201, 78));
    m_pGroup->lower(); // a frame behind the fields, never over them
    QLabel* vaultLabel = StaticText(tr("当前凯斯匣："), du.Rect(10, 12, 49, 8), this);
    m_pCurVault = new QLineEdit(this);
    m_pCurVault->setObjectName(QStringLiteral("IDC_CURVAULT"));
    // Read-only and frameless, so the vault's path looks like static text that can still be
    // selected.
    m_pCurVault->setReadOnly(true);
    m_pCurVault->setFrame(false);
    m_pCurVault->setGeometry(du.Rect(60, 12, 154, 14));
    // The four labels share a right edge at 60 units, where the fields begin.
    WidenLabelColumn(this, {oldLabel, newLabel, confirmLabel, vaultLabel}, du.X(60), true);

    connect(m_pOk, &QPushButton::clicked, this, &CModifyPwdDlg::OnBnClickedOk);
    connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Runs once, from the first showEvent, so m_strCurVault set by the caller after construction still
// reaches its field through UpdateData(false).
void CModifyPwdDlg::OnInitDialog()
{
    setWindowIcon(m_hIcon);
    // The dialog's background, and the look of a static for everything that
    // is not an input field: black text on that background.
    ApplyDialogLook(this, m_brBack, {m_pCurVault}, {m_pOldPwd, m_pNewPwd, m_pConfirmPwd});
    m_pOldPwd->setFocus();
    UpdateData(false);
}

void CModifyPwdDlg::showEvent(QShowEvent* e)
{
    // The flag keeps a later show from resetting the fields and the focus.
    if (!m_bInited) {
        m_bInited = true;
        OnInitDialog();
    }
    QDialog::showEvent(e);
}

void CModifyPwdDlg::UpdateData(bool bSaveAndValidate)
{
    if (bSaveAndValidate) {
        m_strOldPwd = m_pOldPwd->text();
        m_strNewPwd = m_pNewPwd->text();
        m_strConfirmPwd = m_pConfirmPwd->text();
        m_strCurVault = m_pCurVault->text();
    } else {
        m_pOldPwd->setText(m_strOldPwd);
        m_pNewPwd->setText(m_strNewPwd);
        m_pConfirmPwd->setText(m_strConfirmPwd);
        m_pCurVault->setText(m_strCurVault);
    }
}

void CModifyPwdDlg::OnBnClickedOk()
{
    // Reads the three passwords and the vault path from the controls into the members.
    UpdateData(true);
    // ChangePassword works on this copy and may change its strings; it acts on the controls
    // through MoveFocus and ClearField.
    KestPasswordChange change{m_strOldPwd.toStdString(), m_strNewPwd.toStdString(), m_strConfirmPwd.toStdString()};
    KestCommands commands(*this, GetVaultContext(), m_pBackend);
    int changed = commands.ChangePassword(change);
    m_strOldPwd = QString::fromStdString(change.strOldPwd);
    m_strNewPwd = QString::fromStdString(change.strNewPwd);
    // Copied back so the members hold what ChangePassword left in the change record.
    m_strConfirmPwd = QString::fromStdString(change.strConfirmPwd);
    // A result of 0 keeps the dialog open for another try.
    if (changed)
        accept();
}

void CModifyPwdDlg::ShowMessage(const std::string& text)
{
    KestMessage(this, QString::fromStdString(text));
}

bool CModifyPwdDlg::AskYesNo(const std::string& text, const std::string& caption)
{
    return KestAskYesNo(this, QString::fromStdString(text), QString::fromStdString(caption));
}

QLineEdit* CModifyPwdDlg::FieldControl(KestField field) const
{
    switch (field) {
    case KestField::OldPwd: return m_pOldPwd;
    case KestField::NewPwd: return m_pNewPwd;
    case KestField::ConfirmPwd: return m_pConfirmPwd;
    // Any other field has no control here, so MoveFocus and ClearField do nothing for it.
    default: return nullptr;
    }
}

void CModifyPwdDlg::MoveFocus(KestField field)
{
    if (QLineEdit* edit = FieldControl(field))
        edit->setFocus();
}

void CModifyPwdDlg::ClearField(KestField field)
{
    if (QLineEdit* edit = FieldControl(field))
        edit->clear();
}
