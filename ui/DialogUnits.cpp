// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/DialogUnits.h"

#include <QApplication>
#include <QFontMetrics>

namespace {

// a * b / c, rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c)
{
    long long p = static_cast<long long>(a) * b;
    long long half = c / 2;
    return static_cast<int>(p >= 0 ? (p + half) / c : (p - half) / c);
}

} // namespace

DialogUnits::DialogUnits(const QFont& font)
{
    QFontMetrics fm(font);
    // The average width of the 52 Latin letters, rounded: the way dialog base
    // units have always been measured.
    int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_nBaseX = (letters / 26 + 1) / 2;
    m_nBaseY = fm.height();
    if (m_nBaseX < 1)
        m_nBaseX = 1;
    if (m_nBaseY < 1)
        m_nBaseY = 1;
}

int DialogUnits::X(int du) const
{
    return MulDiv(du, m_nBaseX, 4);
}

int DialogUnits::Y(int du) const
{
    return MulDiv(du, m_nBaseY, 8);
}

QFont DialogFont(int pointSize)
{
    QFont font = QApplication::font();
    font.setPointSize(pointSize);
    return font;
}
