// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The About box: the program's icon, name and version, and its rights line.

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    QLabel* m_pIcon = nullptr;
    QLabel* m_pVersion = nullptr;
    QLabel* m_pRights = nullptr;
    QPushButton* m_pOk = nullptr;
};
