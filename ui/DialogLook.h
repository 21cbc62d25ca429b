// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The look of the program's coloured dialogs: their background colour, black
// text on it for the labels and for read-only fields that stand in for static
// text, and the desktop's own colours for input fields and buttons.

#include <QColor>

#include <initializer_list>

class QLabel;
class QRect;
class QString;
class QWidget;

void ApplyDialogLook(QWidget* dialog, const QColor& background, std::initializer_list<QWidget*> staticLike,
                     std::initializer_list<QWidget*> inputs);

// A left-aligned static text of a dialog template, placed at `rc`.
QLabel* StaticText(const QString& text, const QRect& rc, QWidget* parent);

// The templates are laid out for the Chinese texts; English words are wider.
// In English, where `labels` (a column of labels ending at x `columnRight`)
// need more room than the template gives them, they grow by the
// difference: the controls right of the column move right by it, the
// controls across the column grow by it, its buttons move by half of it
// (`centredButtons`: they stay centred) or all of it, and the dialog's
// fixed width grows by it. Returns the difference in pixels; 0 (the
// template as it is) in Chinese and where the texts fit.
int WidenLabelColumn(QWidget* dialog, std::initializer_list<QLabel*> labels, int columnRight, bool centredButtons);
// In English, widens `w` to its text where the template is too narrow for
// it, up to the x `maxRight`.
void FitToText(QWidget* w, int maxRight);
