// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/AutoCloser.h"

#include "app/SessionWatch.h"
#include "commands/KestTexts.h"
#include "os/PidFd.h"
#include "os/ProcStat.h"

#include <QSocketNotifier>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// One of the program's messages, in the user's language.
QString T(const char* s) { return QString::fromUtf8(os::Tr(s)); }

// A descriptor that becomes readable when the named process ends; invalid
// when it has ended already, or its pid now belongs to another process.
os::UniqueFd WatchProcess(const BusyHolder& holder)
{
    // With a start time and user known, the pid counts only if the process now at that pid still
    // has both, so a pid reused by another process is never watched.
    os::PidFd pidfd;
    if (holder.startTime == 0 || holder.uid == kUnknownUid) {
        // A holder named without its start time or user: only its pid.
        pidfd = os::PidFd::Open(holder.pid);
        if (!pidfd.valid())
            return {};
    } else if (os::PinNamedProcess(holder.pid, holder.startTime, holder.uid, pidfd) != os::PinnedAs::Same) {
        return {};
    }
    // The result is a close-on-exec duplicate owned by the returned UniqueFd, so it stays open
    // after pidfd goes out of scope.
    return os::UniqueFd(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
}

QString HolderList(const std::vector<BusyHolder>& holders)
{
    QStringList names;
    for (const auto& h : holders)
        names << QStringLiteral("%1 (%2)").arg(QString::fromStdString(h.command)).arg(h.pid);
    // Entries are joined with the translated list separator, for example "cp (412)、vim (977)".
    return names.join(T("、"));
}

} // namespace

// The activity source starts as LookAtVault; tests replace it through SetActivitySource.
AutoCloser::AutoCloser(IAutoCloseHost& host, SessionWatch* watch, QObject* parent)
    : QObject(parent), m_host(host), m_watch(watch), m_activity(LookAtVault)
{
    // Without a watch no session signal is connected, so only idle closing can fire.
    if (!m_watch)
        return;
    connect(m_watch, &SessionWatch::locked, this, [this] { CloseFor(AutoCloseCause::Lock); });
    connect(m_watch, &SessionWatch::unlocked, this, &AutoCloser::OnUnlocked);
    // Run while logind waits: the watch lets its delay lock go once these
    // have returned.
    connect(m_watch, &SessionWatch::aboutToSleep, this, [this] { CloseFor(AutoCloseCause::Sleep); });
    // Shutdown and the session's end both count as the Logout cause.
    connect(m_watch, &SessionWatch::aboutToShutdown, this, [this] { CloseFor(AutoCloseCause::Logout); });
    connect(m_watch, &SessionWatch::sessionEnding, this, [this] { CloseFor(AutoCloseCause::Logout); });
}

AutoCloser::~AutoCloser() { StopWatchingHolders(); }

void AutoCloser::SetSettings(const AutoCloseSettings& settings)
{
    const bool idleWas = m_settings.onIdle;
    m_settings = settings;
    // An out-of-range value, such as 0 or anything above kMaxIdleMinutes, is not clamped: it falls
    // back to kDefaultIdleMinutes.
    if (m_settings.idleMinutes < 1 || m_settings.idleMinutes > kMaxIdleMinutes)
        m_settings.idleMinutes = kDefaultIdleMinutes;
    // Idle time counts from the moment idle closing was turned on.
    if (m_settings.onIdle && !idleWas)
        m_idle.Reset();
    // The new settings may turn sleep or logout closing on or off, so whether the delay lock is
    // held is decided again.
    FollowDelayLock();
}

void AutoCloser::SetSettingsSource(std::function<AutoCloseSettings()> source)
{
    m_source = std::move(source);
    ReloadSettings();
}

void AutoCloser::ReloadSettings()
{
    if (m_source) {
        const AutoCloseSettings now = m_source();
        // An unchanged set is not applied again, so reading the source before every decision costs
        // no delay-lock request.
        if (!(now == m_settings))
            SetSettings(now);
    }
}

void AutoCloser::SetIdleClock(IdleWatch::Clock clock) { m_idle = IdleWatch(std::move(clock)); }

void AutoCloser::SetActivitySource(std::function<VaultActivity()> source) { m_activity = std::move(source); }

void AutoCloser::FollowDelayLock()
{
    // The lock is held only while a vault is open and sleep or logout closing is on, so logind
    // waits only when there is something to close.
    if (m_watch)
        m_watch->HoldDelayLock(m_open && (m_settings.onSleep || m_settings.onLogout));
}

void AutoCloser::VaultStateChanged(bool open)
{
    // A repeated report of the same state changes nothing, so the idle clock is not reset after
    // every command.
    if (open == m_open)
        return;
    ReloadSettings();
    m_open = open;
    m_idle.Reset();
    // Once closed, a pending retry, a close waiting for a command and every watched holder are
    // dropped.
    if (!open) {
        m_pending = false;
        m_waiting = false;
        StopWatchingHolders();
    }
    FollowDelayLock();
}

void AutoCloser::MinuteTick()
{
    ReloadSettings();
    if (!m_open || !m_settings.onIdle)
        return;
    // Each tick records one look at the vault; IdleFor then judges whether nothing changed for
    // idleMinutes.
    m_idle.Look(m_activity());
    if (m_idle.IdleFor(m_settings.idleMinutes))
        CloseFor(AutoCloseCause::Idle);
}

void AutoCloser::CommandFinished()
{
    // m_waiting is set only when CloseFor found a command running; the close reruns with the cause
    // saved then.
    if (!m_waiting)
        return;
    m_waiting = false;
    CloseFor(m_cause);
}

QString AutoCloser::CauseText(AutoCloseCause cause) const
{
    switch (cause) {
    case AutoCloseCause::Lock: return T(texts::kCauseLock);
    case AutoCloseCause::Sleep: return T(texts::kCauseSleep);
    case AutoCloseCause::Logout: return T(texts::kCauseLogout);
    case AutoCloseCause::Idle: return T(texts::kCauseIdle).arg(m_settings.idleMinutes);
    }
    // Not reached for the four causes; it only gives the function a return on every path.
    return {};
}

bool AutoCloser::CloseFor(AutoCloseCause cause)
{
    ReloadSettings();
    const bool on = (cause == AutoCloseCause::Lock && m_settings.onLock) ||
                    (cause == AutoCloseCause::Sleep && m_settings.onSleep) ||
                    (cause == AutoCloseCause::Logout && m_settings.onLogout) ||
                    (cause == AutoCloseCause::Idle && m_settings.onIdle);
    // A trigger that is off cancels a pending retry only when that retry was for this same cause.
    if (!on) {
        if (cause == m_cause)
            m_pending = false;
        return false;
    }
    // The vault is already gone: the state is brought in line and this counts as closed.
    if (!m_host.VaultIsOpen()) {
        VaultStateChanged(false);
        return true;
    }
    // The cause is saved before the command check, so CommandFinished and Retry rerun the same
    // cause.
    m_cause = cause;
    if (m_host.InCommand()) {
        m_waiting = true;
        return false;
    }
    KestError why;
    if (m_host.CloseByItself(why)) {
        VaultStateChanged(false);
        m_host.NotifyUser(T(texts::kAutoClosed).arg(CauseText(cause)));
        return true;
    }
    // From here the close is pending: an unlock retries it, and for Busy with named holders so
    // does the end of the last holder.
    m_pending = true;
    if (why.reason == KestReason::Busy && !why.holders.empty()) {
        m_host.NotifyUser(T(texts::kAutoCloseBusy).arg(CauseText(cause), HolderList(why.holders)));
        WatchHolders(why.holders);
    } else {
        m_host.NotifyUser(T(texts::kAutoCloseFailed).arg(CauseText(cause), QString::fromStdString(ReasonText(why))));
    }
    return false;
}

void AutoCloser::OnUnlocked()
{
    if (m_pending)
        Retry();
}

void AutoCloser::Retry()
{
    // Watches and the pending flag are cleared first, so a new refusal inside CloseFor sets them
    // up afresh.
    StopWatchingHolders();
    m_pending = false;
    CloseFor(m_cause);
}

void AutoCloser::WatchHolders(const std::vector<BusyHolder>& holders)
{
    StopWatchingHolders();
    for (const auto& h : holders) {
        os::UniqueFd fd = WatchProcess(h);
        if (!fd)
            continue; // ended already
        auto holder = std::make_unique<Holder>();
        holder->pidfd = std::move(fd);
        holder->notifier = new QSocketNotifier(holder->pidfd.get(), QSocketNotifier::Read, this);
        const int raw = holder->pidfd.get();
        // The raw descriptor number identifies the holder in OnHolderEnded.
        connect(holder->notifier, &QSocketNotifier::activated, this, [this, raw] { OnHolderEnded(raw); });
        m_holders.push_back(std::move(holder));
    }
    // Every one of them ended before it could be watched: try at once, but
    // from the event loop, not from inside this close.
    if (m_holders.empty())
        QMetaObject::invokeMethod(this, [this] { if (m_pending) Retry(); }, Qt::QueuedConnection);
}

// The ended holder's notifier is disabled before deletion so it cannot fire again; once none is
// left, the pending close is retried.
void AutoCloser::OnHolderEnded(int fd)
{
    for (auto it = m_holders.begin(); it != m_holders.end(); ++it) {
        if ((*it)->pidfd.get() != fd)
            continue;
        (*it)->notifier->setEnabled(false);
        (*it)->notifier->deleteLater();
        m_holders.erase(it);
        break;
    }
    if (m_holders.empty() && m_pending)
        Retry();
}

void AutoCloser::StopWatchingHolders()
{
    // deleteLater, not delete: this runs from a notifier's own activated signal through
    // OnHolderEnded and Retry.
    for (auto& h : m_holders) {
        h->notifier->setEnabled(false);
        h->notifier->deleteLater();
    }
    m_holders.clear();
}
