// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The password change dialog: the current password once, the new one twice.
// OK runs the vault's password change; the dialog closes only when it worked.

#include "commands/KestCommands.h"

#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QString>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class CModifyPwdDlg : public QDialog, public IKestDialogue {
    Q_OBJECT
public:
    explicit CModifyPwdDlg(QWidget* parent = nullptr);

    // Moves the four texts between the fields and the controls.
    void UpdateData(bool bSaveAndValidate);
    void OnBnClickedOk();

    // IKestDialogue
    std::string AskPassword() override { return {}; }
    void ShowMessage(const std::string& text) override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    void MoveFocus(KestField field) override;
    void ClearField(KestField field) override;

    QColor m_brBack{226, 226, 232};
    QIcon m_hIcon;
    QString m_strOldPwd;
    QString m_strNewPwd;
    QString m_strConfirmPwd;
    QString m_strCurVault; // set by the caller before the dialog is shown
    // Where the password change is done; none: in this process (root's).
    IKestBackend* m_pBackend = nullptr;

    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;
    QLineEdit* m_pOldPwd = nullptr;     // IDC_OLDPWD
    QLineEdit* m_pNewPwd = nullptr;     // IDC_NEWPWD
    QLineEdit* m_pConfirmPwd = nullptr; // IDC_CONFIRMPWD
    QLineEdit* m_pCurVault = nullptr;   // IDC_CURVAULT
    QGroupBox* m_pGroup = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void OnInitDialog();
    QLineEdit* FieldControl(KestField field) const;

    bool m_bInited = false;
};
