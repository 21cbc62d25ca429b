// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The password of a vault about to be created encrypted: the new password
// and its confirmation, OK and Cancel. It only collects the two texts; the
// command that asked compares and measures them, and asks again when they
// do not do.

#include <QColor>
#include <QDialog>
#include <QIcon>

#include <string>

class QLineEdit;
class QPushButton;

class CNewPwdDlg : public QDialog {
    Q_OBJECT
public:
    explicit CNewPwdDlg(QWidget* parent = nullptr);
    // Whatever is still typed in the fields is wiped.
    ~CNewPwdDlg() override;

    // Moves the two texts out of the fields as UTF-8 and wipes the copies
    // the dialog held; the fields are empty afterwards.
    void TakePasswords(std::string& password, std::string& confirm);

    QColor m_brBack{226, 226, 232};
    QIcon m_hIcon;

    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
    QLineEdit* m_pNewPwd = nullptr;     // IDC_NEWPWD
    QLineEdit* m_pConfirmPwd = nullptr; // IDC_CONFIRMPWD

protected:
    void showEvent(QShowEvent* e) override;

private:
    bool m_bInited = false;
};
