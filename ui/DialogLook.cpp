// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/DialogLook.h"

#include "os/Translation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QList>
#include <QPalette>
#include <QWidget>

#include <algorithm>

void ApplyDialogLook(QWidget* dialog, const QColor& background, std::initializer_list<QWidget*> staticLike,
                     std::initializer_list<QWidget*> inputs)
{
    QPalette pal = dialog->palette();
    pal.setColor(QPalette::Window, background);
    pal.setColor(QPalette::WindowText, Qt::black);
    dialog->setPalette(pal);
    // Without this the Window colour set above is not painted behind the children, and the dialog
    // keeps the desktop's background.
    dialog->setAutoFillBackground(true);
    for (QWidget* w : staticLike) {
        QPalette p = w->palette();
        // Base is the fill of read-only edit fields, so setting it to the dialog's background
        // makes them read as plain text.
        p.setColor(QPalette::Base, background);
        p.setColor(QPalette::Text, Qt::black);
        w->setPalette(p);
    }
    // Children inherit the dialog's changed palette; giving the inputs the application palette
    // outright keeps the desktop's colours for them.
    for (QWidget* w : inputs)
        w->setPalette(QApplication::palette());
}

QLabel* StaticText(const QString& text, const QRect& rc, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Plain text, so a translated string with markup-like characters is shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(rc);
    return label;
}

int WidenLabelColumn(QWidget* dialog, std::initializer_list<QLabel*> labels, int columnRight, bool centredButtons)
{
    if (os::UserLanguage() != os::TextLanguage::English)
        return 0;
    int extra = 0;
    for (QLabel* label : labels)
        extra = std::max(extra, label->sizeHint().width() - label->width());
    if (extra <= 0)
        return 0;
    // A little room between the longest label and its field.
    extra += dialog->fontMetrics().averageCharWidth() / 2;
    const QList<QLabel*> column(labels);
    // Only direct children are moved, each by its own geometry; widgets inside them move with
    // them. With columnRight 90 and extra 20, a field at x 90 moves to 110, a frame from x 15 to
    // 295 grows to 315, and centred buttons right of 90 move by 10.
    for (QWidget* w : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QRect rc = w->geometry();
        if (auto* label = qobject_cast<QLabel*>(w); label && column.contains(label))
            w->resize(rc.width() + extra, rc.height());
        else if (qobject_cast<QAbstractButton*>(w) && rc.right() >= columnRight)
            w->move(rc.x() + (centredButtons ? extra / 2 : extra), rc.y());
        else if (rc.x() >= columnRight)
            w->move(rc.x() + extra, rc.y());
        else if (rc.right() >= columnRight)
            w->resize(rc.width() + extra, rc.height());
    }
    dialog->setFixedSize(dialog->width() + extra, dialog->height());
    return extra;
}

void FitToText(QWidget* w, int maxRight)
{
    if (os::UserLanguage() != os::TextLanguage::English)
        return;
    // Capped at maxRight: at x 100 with maxRight 300, a text wanting 250 px gives 200. It never
    // shrinks the widget.
    const int wanted = std::min(w->sizeHint().width(), maxRight - w->x());
    if (wanted > w->width())
        w->resize(wanted, w->height());
}
