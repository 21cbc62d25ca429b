// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Dialog layouts are given in dialog units, which scale with the dialog's
// font: one unit across is a quarter of the font's average character width,
// one unit down an eighth of its height. Converting them keeps the controls'
// sizes and relative positions whatever font the desktop supplies.

#include <QFont>
#include <QRect>
#include <QSize>

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    int X(int du) const;
    int Y(int du) const;
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(w), Y(h)); }
    QSize Size(int w, int h) const { return QSize(X(w), Y(h)); }

    int baseX() const { return m_nBaseX; }
    int baseY() const { return m_nBaseY; }

private:
    int m_nBaseX = 0;
    int m_nBaseY = 0;
};

// The dialogs' font: the desktop's font at `pointSize` points.
QFont DialogFont(int pointSize);
