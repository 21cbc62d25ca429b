// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/DialogLook.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QWidget>

void ApplyDialogLook(QWidget* dialog, const QColor& background, std::initializer_list<QWidget*> staticLike,
                     std::initializer_list<QWidget*> inputs)
{
    QPalette pal = dialog->palette();
    pal.setColor(QPalette::Window, background);
    pal.setColor(QPalette::WindowText, Qt::black);
    dialog->setPalette(pal);
    dialog->setAutoFillBackground(true);
    for (QWidget* w : staticLike) {
        QPalette p = w->palette();
        p.setColor(QPalette::Base, background);
        p.setColor(QPalette::Text, Qt::black);
        w->setPalette(p);
    }
    for (QWidget* w : inputs)
        w->setPalette(QApplication::palette());
}

QLabel* StaticText(const QString& text, const QRect& rc, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(rc);
    return label;
}
