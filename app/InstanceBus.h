// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One copy of the program per user, reachable on the session bus: a second
// start (from the menu, a terminal, login) asks the running copy to show its
// configuration dialog and ends. On a desktop without a tray the menu entry
// is the way back to the program.

#include "app/AppId.h"

#include <QObject>
#include <QString>

inline constexpr const char* kInstanceService = kAppId;
inline constexpr const char* kInstancePath = "/org/orvkest/OrvKest";

// Asks the running copy to show itself, passing on the activation token the
// launcher gave this process (XDG_ACTIVATION_TOKEN) so that a Wayland
// desktop lets it take the focus. Tries for
// up to `waitMs` while the running copy may still be starting. Needs a
// QCoreApplication. False when no copy answered.
bool AskRunningCopyToShow(int waitMs);

class InstanceService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.orvkest.OrvKest")
public:
    using QObject::QObject;
    // Takes the name on the session bus; false (and a line on stderr saying
    // why) when there is no session bus or the name is taken.
    bool Publish();

public slots:
    Q_SCRIPTABLE void Show(const QString& activationToken);

signals:
    void showRequested();
};
