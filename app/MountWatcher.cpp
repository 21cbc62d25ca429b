// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MountWatcher.h"

#include "drive/VaultState.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

MountWatcher::MountWatcher(QObject* parent) : QObject(parent)
{
    m_fd.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!m_fd)
        return;
    // The mount table is always readable; a change shows as an exceptional
    // condition (POLLPRI) on it.
    m_pNotifier = new QSocketNotifier(m_fd.get(), QSocketNotifier::Exception, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, &MountWatcher::OnMountsChanged);
}

MountWatcher::~MountWatcher() = default;

bool MountWatcher::CheckVault()
{
    return KestForgetGoneVault(GetVaultContext()) != 0;
}

void MountWatcher::OnMountsChanged()
{
    // Reading the table to its end re-arms the notification.
    char buf[4096];
    ::lseek(m_fd.get(), 0, SEEK_SET);
    while (::read(m_fd.get(), buf, sizeof buf) > 0) {
    }
    if (CheckVault())
        emit vaultGone();
}
