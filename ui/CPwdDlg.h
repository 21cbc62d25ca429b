// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The password prompt: a small frameless window above all others with one
// password field. Enter confirms (the typed text lands in m_strPwd), Esc or
// the window manager's close dismisses it (m_strPwd stays empty). It only
// collects the text; the command that asked judges it.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;

class CPwdDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPwdDlg(QWidget* parent = nullptr);

    QString m_strPwd; // exactly as typed; empty unless confirmed with Enter

    QLabel* m_pLabel = nullptr;
    QLineEdit* m_pPwd = nullptr; // IDC_PWD

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    // Sees every key of the prompt before its field does.
    bool PreTranslateMessage(QKeyEvent* key);
};
