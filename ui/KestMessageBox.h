// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's message boxes: one fixed text, an OK button (or yes/no for the
// questions, or OK and one action for a busy close), the program's name as
// the title. Tests replace the boxes with
// a recorder so that no modal loop blocks them.

#include <QString>

#include <functional>

class QWidget;

enum class KestBoxKind { Message, Warning, YesNo, Busy };

// An OK box with `text`; returns once the user has closed it.
void KestMessage(QWidget* parent, const QString& text, KestBoxKind kind = KestBoxKind::Message);
// A yes/no question with a question icon; true for yes.
bool KestAskYesNo(QWidget* parent, const QString& text, const QString& caption);
// The message of a close that programs keep busy: 确定 and a button
// `action` (object name "askToQuit"); true when that one was pressed.
bool KestAskBusy(QWidget* parent, const QString& text, const QString& action);

// Replaces every box with `hook`, which receives what would have been shown
// and answers a question with true for yes (a busy box: true for its action). An empty hook restores the boxes.
using KestBoxHook = std::function<bool(KestBoxKind kind, const QString& text, const QString& caption)>;
void SetKestBoxHook(KestBoxHook hook);

// The title of the program's boxes.
QString KestAppTitle();
