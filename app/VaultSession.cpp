// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/VaultSession.h"

#include "app/DesktopNotice.h"
#include "app/MountWatcher.h"
#include "app/SessionWatch.h"
#include "commands/AutoCloseSettings.h"
#include "commands/HelperLink.h"
#include "commands/KestTexts.h"
#include "context/VaultContext.h"
#include "os/Space.h"
#include "ui/KestMessageBox.h"

#include <QTimer>

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace {

// A function-local static, so the factory exists at its first use whatever the order of static
// setup; while it is empty, the root helper is started instead.
VaultSession::BackendFactory& BackendHook()
{
    static VaultSession::BackendFactory factory;
    return factory;
}

} // namespace

// Replaces the factory for every session made later. An empty function brings back the root
// helper.
void VaultSession::SetBackendFactory(BackendFactory factory) { BackendHook() = std::move(factory); }

VaultSession::VaultSession(IKestDialogue& dialogue, const KestFields& fields, QObject* parent)
    : QObject(parent), m_dialogue(dialogue), m_fields(fields)
{
}

VaultSession::~VaultSession() = default;

void VaultSession::Start()
{
    // The session watch stands for the whole setup, so a second call does nothing.
    if (m_pSession)
        return;
    m_pMounts = new MountWatcher(this);
    connect(m_pMounts, &MountWatcher::vaultGone, this, &VaultSession::FollowVaultState);
    m_pSession = new SessionWatch(this);
    // The auto-closer is given the session watch before that watch subscribes to anything.
    m_pAutoCloser = new AutoCloser(*this, m_pSession, this);
    // A file that cannot be read leaves the defaults, which is what the
    // tray shows then too.
    m_pAutoCloser->SetSettingsSource([] {
        AutoCloseSettings settings;
        LoadAutoCloseSettings(settings);
        return settings;
    });
    m_pSession->Start();
}

bool VaultSession::WithCommands(const std::function<void(KestCommands&)>& command, bool quiet, KestError* why)
{
    // The cast is null for a backend that is not the helper, such as one from the factory; that
    // backend is kept as it is. A helper that has died is replaced.
    auto* helper = dynamic_cast<HelperBackend*>(m_pBackend.get());
    if (!m_pBackend || (helper && !helper->alive())) {
        KestError failure;
        m_pBackend = BackendHook() ? BackendHook()(failure) : HelperBackend::Start(HelperCommand(), failure);
        if (!m_pBackend) {
            if (why)
                *why = failure;
            if (!quiet)
                m_dialogue.ShowMessage(os::Tr(texts::kServiceFailed));
            return false;
        }
    }
    // The depth counts nested calls, such as a command that runs another through this session.
    // InCommand reports true for as long as it is above zero.
    ++m_nCommandDepth;
    {
        // The braces end the commands object before the open state is looked at again.
        KestCommands commands(m_dialogue, GetVaultContext(), m_pBackend.get());
        command(commands);
    }
    --m_nCommandDepth;
    // Picks up a mount or unmount that the command made.
    FollowVaultState();
    // A close that came while the user was busy with a command runs now.
    if (m_nCommandDepth == 0 && m_pAutoCloser)
        m_pAutoCloser->CommandFinished();
    return true;
}

void VaultSession::FollowVaultState()
{
    // Each call tells the auto-closer the state, even when it has not changed.
    const bool open = GetVaultContext().bMounted != 0;
    if (m_pAutoCloser)
        m_pAutoCloser->VaultStateChanged(open);
    if (!open) {
        if (m_pMinuteTimer)
            m_pMinuteTimer->stop();
        // Clearing the watch lets the next vault warn again from the first level.
        m_spaceWatch.Reset();
        return;
    }
    if (!m_pMinuteTimer) {
        // Coarse: the program wakes once a minute while a vault is open, and
        // not at all while none is.
        m_pMinuteTimer = new QTimer(this);
        m_pMinuteTimer->setTimerType(Qt::VeryCoarseTimer);
        m_pMinuteTimer->setInterval(60 * 1000);
        connect(m_pMinuteTimer, &QTimer::timeout, this, &VaultSession::OnMinute);
    }
    // Starting a timer that is already running would push its next minute back, so it is started
    // only when idle.
    if (!m_pMinuteTimer->isActive())
        m_pMinuteTimer->start();
    // The first look at the disk comes now, not a minute after the vault opens.
    CheckHostSpace();
}

void VaultSession::CheckHostSpace()
{
    // A tick that comes after the vault closed stops the timer here.
    if (!GetVaultContext().bMounted) {
        FollowVaultState();
        return;
    }
    // The image lives in the vault's folder: its disk is that folder's.
    uint64_t freeBytes = 0;
    // With no folder, or no answer about free space, nothing is checked and nothing is said.
    if (m_fields.strLocation.empty() || !os::SpaceLeftForUser(m_fields.strLocation, ::getuid(), freeBytes))
        return;
    const HostSpace level = m_spaceWatch.Update(freeBytes, m_fields.nCapacity);
    if (level != HostSpace::Enough)
        emit notice(QString::fromStdString(HostSpaceWarning(level, freeBytes)));
}

void VaultSession::OnMinute()
{
    CheckHostSpace();
    // The space check above may have just found the vault closed; the tick is then skipped.
    if (m_pAutoCloser && GetVaultContext().bMounted)
        m_pAutoCloser->MinuteTick();
}

void VaultSession::SessionEnds()
{
    // Remembered, so that CloseAtSessionEnd can still close after a command ends.
    m_bEnding = true;
    // Within a command the close waits for the loops to end (CloseAtSessionEnd).
    if (m_nCommandDepth == 0 && m_pAutoCloser)
        m_pAutoCloser->CloseFor(AutoCloseCause::Logout);
}

void VaultSession::CloseAtSessionEnd()
{
    if (m_bEnding && m_pAutoCloser && m_nCommandDepth == 0)
        m_pAutoCloser->CloseFor(AutoCloseCause::Logout);
}

bool VaultSession::VaultIsOpen()
{
    // Refreshes the mount state before it is read, instead of using what was seen last.
    MountWatcher::CheckVault();
    return GetVaultContext().bMounted != 0;
}

int VaultSession::CloseByItself(KestError& why)
{
    int closed = 0;
    // Quiet: a close done by itself shows no box, and a failure only reaches `why`.
    const bool ran = WithCommands(
        [&](KestCommands& commands) {
            closed = commands.CloseQuietly();
            why = commands.LastFailure();
        },
        true, &why);
    // A backend that could not be had and gave no reason is reported as a missing helper. Closed
    // then stays 0.
    if (!ran && why.reason == KestReason::None)
        why.Set(KestReason::NoHelper);
    return closed;
}

void VaultSession::NotifyUser(const QString& text)
{
    // Where no notification service takes the text, the fallback sends it out as a notice.
    ShowDesktopNotice(KestAppTitle(), text, this, [this](const QString& body) { emit notice(body); });
}
