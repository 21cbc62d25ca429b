// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SessionWatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
// A reply that takes longer than this is no answer.
constexpr int kCallTimeoutMs = 2000;

// Every call here goes to logind's manager object; only the method name varies.
QDBusMessage ManagerCall(const QString& method)
{
    return QDBusMessage::createMethodCall(kLogind, kLogindPath, kManager, method);
}

} // namespace

SessionWatch::SessionWatch(QObject* parent) : QObject(parent) {}

SessionWatch::~SessionWatch() = default;

// Finds this process's logind session: first by PID, then by XDG_SESSION_ID. If both fail,
// m_session stays empty and Start connects no Lock or Unlock.
void SessionWatch::FindSession()
{
    QDBusConnection system = QDBusConnection::systemBus();
    QDBusMessage byPid = ManagerCall(QStringLiteral("GetSessionByPID"));
    byPid << static_cast<uint>(::getpid());
    // Blocking, but bounded by kCallTimeoutMs, so a hung logind delays startup at most twice that.
    QDBusReply<QDBusObjectPath> reply = system.call(byPid, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) {
        // Started outside the session's processes (by hand from another
        // terminal, say): the session the environment names.
        const char* id = std::getenv("XDG_SESSION_ID");
        if (!id || !*id)
            return;
        QDBusMessage byId = ManagerCall(QStringLiteral("GetSession"));
        byId << QString::fromUtf8(id);
        reply = system.call(byId, QDBus::Block, kCallTimeoutMs);
        if (!reply.isValid())
            return;
    }
    m_session = reply.value().path();
}

// The logind signals need the system bus and the screen saver signals the session bus; either bus
// may be missing without affecting the other.
void SessionWatch::Start()
{
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        FindSession();
        if (!m_session.isEmpty()) {
            system.connect(kLogind, m_session, kSession, QStringLiteral("Lock"), this, SLOT(OnLogindLock()));
            system.connect(kLogind, m_session, kSession, QStringLiteral("Unlock"), this, SLOT(OnLogindUnlock()));
        }
        system.connect(kLogind, kLogindPath, kManager, QStringLiteral("PrepareForSleep"), this,
                       SLOT(OnPrepareForSleep(bool)));
        system.connect(kLogind, kLogindPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                       SLOT(OnPrepareForShutdown(bool)));
        system.connect(kLogind, kLogindPath, kManager, QStringLiteral("SessionRemoved"), this,
                       SLOT(OnSessionRemoved(QString, QDBusObjectPath)));
    }
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        // The freedesktop screen saver (KDE, Xfce, MATE and others; KDE also
        // at /ScreenSaver) and GNOME's own.
        const struct {
            const char* path;
            const char* interface;
        } savers[] = {{"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                      {"/ScreenSaver", "org.freedesktop.ScreenSaver"},
                      {"/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"}};
        // An empty service name accepts the signal from any sender, so whichever process owns a
        // screen saver name is heard; paths that no one serves simply stay silent.
        for (const auto& s : savers)
            session.connect(QString(), QString::fromLatin1(s.path), QString::fromLatin1(s.interface),
                            QStringLiteral("ActiveChanged"), this, SLOT(OnScreenSaverActive(bool)));
    }
}

void SessionWatch::OnLogindLock() { OnScreenSaverActive(true); }

void SessionWatch::OnLogindUnlock() { OnScreenSaverActive(false); }

void SessionWatch::OnScreenSaverActive(bool active)
{
    // logind and the screen saver often both say it: once is enough.
    if (active == m_screenLocked)
        return;
    m_screenLocked = active;
    if (active)
        emit locked();
    else
        emit unlocked();
}

void SessionWatch::OnPrepareForSleep(bool start)
{
    // While a sleep is under way TakeDelayLock refuses, so a lock is never held that nothing would
    // release before suspending.
    m_preparing = start;
    if (!start) {
        emit resumed();
        if (m_wantLock)
            TakeDelayLock();
        return;
    }
    // The signal goes out before the lock is let go: logind holds the sleep until delay locks are
    // closed, so the listeners run first.
    emit aboutToSleep();
    LetGoOfDelayLock();
}

void SessionWatch::OnPrepareForShutdown(bool start)
{
    // Works like sleep: the lock is released after aboutToShutdown and taken again only if the
    // shutdown is called off.
    m_preparing = start;
    if (!start) {
        // A shutdown that was called off.
        if (m_wantLock)
            TakeDelayLock();
        return;
    }
    emit aboutToShutdown();
    LetGoOfDelayLock();
}

void SessionWatch::OnSessionRemoved(const QString& id, const QDBusObjectPath& path)
{
    Q_UNUSED(id);
    // Only our own session's removal counts; logind announces every session's.
    if (!m_session.isEmpty() && path.path() == m_session)
        emit sessionEnding();
}

void SessionWatch::HoldDelayLock(bool hold)
{
    // The wish is remembered, so a resume or a cancelled shutdown takes the lock again by itself.
    m_wantLock = hold;
    if (hold)
        TakeDelayLock();
    else
        LetGoOfDelayLock();
}

void SessionWatch::TakeDelayLock()
{
    // Skips when a lock is held, when a request is pending, or when a sleep or shutdown is already
    // being prepared.
    if (m_lock.isValid() || m_asking || m_preparing)
        return;
    QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected())
        return;
    QDBusMessage call = ManagerCall(QStringLiteral("Inhibit"));
    // Inhibit takes what, who, why and mode; "delay" only postpones sleep and shutdown until the
    // descriptor is closed.
    call << QStringLiteral("sleep:shutdown") << QStringLiteral("OrvKest")
         << tr("关闭打开的凯斯匣") << QStringLiteral("delay");
    // Set until the reply arrives, so repeated calls do not stack up several Inhibit requests.
    m_asking = true;
    auto* watcher = new QDBusPendingCallWatcher(system.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        m_asking = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            std::fprintf(stderr, "orvkest: no delay lock: %s\n", reply.error().message().toLocal8Bit().constData());
            return;
        }
        // Asked to let go while the call was under way, or the sleep it
        // was for has begun: the reply's descriptor closes with it.
        if (m_wantLock && !m_preparing)
            m_lock = reply.value();
    });
}

// Assigning an empty descriptor closes the held one, which tells logind the delay is over.
void SessionWatch::LetGoOfDelayLock() { m_lock = QDBusUnixFileDescriptor(); }
