#pragma once
// The program's message boxes: one fixed text, an OK button (or yes/no for the
// one question), the program's name as the title. Tests replace the boxes with
// a recorder so that no modal loop blocks them.

#include <QString>

#include <functional>

class QWidget;

enum class KestBoxKind { Message, Warning, YesNo };

// An OK box with `text`; returns once the user has closed it.
void KestMessage(QWidget* parent, const QString& text, KestBoxKind kind = KestBoxKind::Message);
// A yes/no question with a question icon; true for yes.
bool KestAskYesNo(QWidget* parent, const QString& text, const QString& caption);

// Replaces every box with `hook`, which receives what would have been shown
// and answers a question with true for yes. An empty hook restores the boxes.
using KestBoxHook = std::function<bool(KestBoxKind kind, const QString& text, const QString& caption)>;
void SetKestBoxHook(KestBoxHook hook);

// The title of the program's boxes.
QString KestAppTitle();
