// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The desktop session's moments that matter to an open vault, from logind on
// the system bus and the screen saver on the session bus: the screen locks
// or unlocks, the machine is about to sleep or shut down, the session ends.
//
// Before sleep and shutdown logind waits for the holders of a delay lock. The
// watch holds one while asked to (while a vault is open) and lets it go once
// the receivers of aboutToSleep / aboutToShutdown have returned, so a close
// done there happens before the machine sleeps.

#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

class SessionWatch : public QObject {
    Q_OBJECT
public:
    explicit SessionWatch(QObject* parent = nullptr);
    ~SessionWatch() override;

    // Subscribes to the signals. Without logind or a screen saver the
    // matching signals simply never come.
    void Start();
    // logind's object of this session, empty when it is not known.
    QString SessionPath() const { return m_session; }

    // Hold a delay lock for sleep and shutdown (true) or not.
    void HoldDelayLock(bool hold);
    bool DelayLockHeld() const { return m_lock.isValid(); }

signals:
    void locked();
    void unlocked();
    void aboutToSleep();
    void resumed();
    void aboutToShutdown();
    // The session ends (the user logs out).
    void sessionEnding();

private slots:
    void OnLogindLock();
    void OnLogindUnlock();
    void OnScreenSaverActive(bool active);
    void OnPrepareForSleep(bool start);
    void OnPrepareForShutdown(bool start);
    void OnSessionRemoved(const QString& id, const QDBusObjectPath& path);

private:
    void FindSession();
    void TakeDelayLock();
    void LetGoOfDelayLock();

    QString m_session;
    QString m_sessionId;
    bool m_wantLock = false;
    bool m_asking = false; // an Inhibit call is under way
    // Between PrepareFor*(true) and (false): a lock that arrives now would
    // hold up the sleep or shutdown under way, and is let go at once.
    bool m_preparing = false;
    bool m_screenLocked = false;
    QDBusUnixFileDescriptor m_lock;
};
