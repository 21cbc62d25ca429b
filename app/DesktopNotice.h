// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A desktop notification (org.freedesktop.Notifications on the session bus),
// sent without waiting for the answer. When no notification service takes
// it, `fallback` gets the text instead (the tray's bubble).

#include <QString>

#include <functional>

class QObject;

void ShowDesktopNotice(const QString& title, const QString& body, QObject* context,
                       std::function<void(const QString& body)> fallback);
