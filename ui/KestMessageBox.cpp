// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/KestMessageBox.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {

KestBoxHook& Hook()
{
    static KestBoxHook hook;
    return hook;
}

} // namespace

QString KestAppTitle()
{
    return QStringLiteral("OrvKest");
}

void SetKestBoxHook(KestBoxHook hook)
{
    Hook() = std::move(hook);
}

void KestMessage(QWidget* parent, const QString& text, KestBoxKind kind)
{
    if (Hook()) {
        Hook()(kind, text, KestAppTitle());
        return;
    }
    QMessageBox box(kind == KestBoxKind::Warning ? QMessageBox::Warning : QMessageBox::NoIcon, KestAppTitle(), text,
                    QMessageBox::Ok, parent);
    // The program's window is often hidden in the tray: the box must still
    // come up in front of everything and take the keyboard.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

bool KestAskYesNo(QWidget* parent, const QString& text, const QString& caption)
{
    if (Hook())
        return Hook()(KestBoxKind::YesNo, text, caption);
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

bool KestAskBusy(QWidget* parent, const QString& text, const QString& action)
{
    if (Hook())
        return Hook()(KestBoxKind::Busy, text, KestAppTitle());
    QMessageBox box(QMessageBox::NoIcon, KestAppTitle(), text, QMessageBox::NoButton, parent);
    QPushButton* ok = box.addButton(QCoreApplication::translate("KestMessageBox", "确定"), QMessageBox::AcceptRole);
    QPushButton* ask = box.addButton(action, QMessageBox::ActionRole);
    ask->setObjectName(QStringLiteral("askToQuit"));
    // Enter and Esc leave it as it was: nothing is asked unless chosen.
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    return box.clickedButton() == ask;
}
