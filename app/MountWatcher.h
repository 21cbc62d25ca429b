// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Notices when the vault's drive goes away behind the program's back (for
// example `orvkest-cli close` or a manual umount): the kernel flags the mount
// table as changed, which wakes the program only when that happens. The
// vault context then no longer counts the vault as open; every command of
// the dialog, the tray and the hotkeys reads that flag when it runs, so
// nothing else needs telling.

#include <QObject>

#include "os/UniqueFd.h"

class QSocketNotifier;

class MountWatcher : public QObject {
    Q_OBJECT
public:
    explicit MountWatcher(QObject* parent = nullptr);
    ~MountWatcher() override;

    // Clears the vault context's mounted flag when the vault's volume is no
    // longer mounted. True when it did.
    static bool CheckVault();

signals:
    // The vault's volume went away without the program's doing.
    void vaultGone();

private:
    void OnMountsChanged();

    os::UniqueFd m_fd;
    QSocketNotifier* m_pNotifier = nullptr;
};
