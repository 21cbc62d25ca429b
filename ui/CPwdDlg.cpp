// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/CPwdDlg.h"

#include "ui/DialogUnits.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>

CPwdDlg::CPwdDlg(QWidget* parent) : QDialog(parent)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // Never drawn (no frame), but the name task switchers and the desktop's
    // window lists show.
    setWindowTitle(tr("凯斯匣密码"));
    setFont(DialogFont(8));
    DialogUnits du(font());
    setFixedSize(du.Size(191, 42));

    m_pLabel = new QLabel(tr("凯斯匣密码："), this);
    m_pLabel->setTextFormat(Qt::PlainText);
    m_pLabel->setGeometry(du.Rect(12, 16, 49, 8));

    m_pPwd = new QLineEdit(this);
    m_pPwd->setObjectName(QStringLiteral("IDC_PWD"));
    m_pPwd->setGeometry(du.Rect(61, 13, 109, 14));
    m_pPwd->setEchoMode(QLineEdit::Password);
    m_pPwd->setMaxLength(32767); // no limit of its own: the caller measures
    m_pPwd->installEventFilter(this);
    m_pPwd->setFocus();
}

bool CPwdDlg::PreTranslateMessage(QKeyEvent* key)
{
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        m_strPwd = m_pPwd->text();
        accept();
        return true;
    }
    return false;
}

bool CPwdDlg::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == m_pPwd && e->type() == QEvent::KeyPress && PreTranslateMessage(static_cast<QKeyEvent*>(e)))
        return true;
    return QDialog::eventFilter(watched, e);
}

void CPwdDlg::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Usually the owner is hidden in the tray: centre on the screen then.
    QWidget* owner = parentWidget();
    QRect area = owner && owner->isVisible() ? owner->frameGeometry()
                                             : (screen() ? screen()->availableGeometry() : QRect());
    if (area.isValid())
        move(area.center() - rect().center());
    // The user has just pressed the hotkey and must be able to type at once.
    raise();
    activateWindow();
    m_pPwd->setFocus(Qt::ActiveWindowFocusReason);
}

void CPwdDlg::paintEvent(QPaintEvent* e)
{
    QDialog::paintEvent(e);
    // Without a title bar the window still needs an edge of its own.
    QPainter p(this);
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}
