// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/CAboutDlg.h"

#include "ui/DialogLook.h"
#include "ui/DialogUnits.h"
#include "ui/KestIcon.h"

#include <QLabel>
#include <QPushButton>

// Sizes and positions are in dialog units taken from the 9-point dialog font, so the layout scales
// with that font.
CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("关于 OrvKest"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont(9));
    DialogUnits du(font());
    setFixedSize(du.Size(170, 62));

    m_pIcon = new QLabel(this);
    m_pIcon->setGeometry(du.Rect(14, 14, 21, 20));
    // The pixmap is square at the label's shorter side, so the icon is never stretched.
    int side = std::min(m_pIcon->width(), m_pIcon->height());
    m_pIcon->setPixmap(KestIcon().pixmap(side, side));
    m_pIcon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_pVersion = new QLabel(tr("OrvKest，1.0 版"), this);
    // Plain text keeps the translated string from being read as rich text.
    m_pVersion->setTextFormat(Qt::PlainText);
    m_pVersion->setGeometry(du.Rect(42, 14, 114, 8));

    m_pRights = new QLabel(tr("版权所有 (C) 2026 OrvKest 开发者"), this);
    m_pRights->setTextFormat(Qt::PlainText);
    m_pRights->setGeometry(du.Rect(42, 26, 114, 8));

    m_pOk = new QPushButton(tr("确定"), this);
    m_pOk->setGeometry(du.Rect(113, 41, 50, 14));
    m_pOk->setDefault(true);
    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);
    m_pOk->setFocus();
    // The labels' right edge is at 156 units, that is 42 + 114, the column both text labels share.
    WidenLabelColumn(this, {m_pVersion, m_pRights}, du.X(156), false);
}
