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
