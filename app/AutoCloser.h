// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Closes the open vault by itself when the person walks away: the screen
// locks, the machine is about to sleep, the session ends, or nobody used the
// vault for a while (each as the user's settings say). It never cuts anything
// off: programs holding files there keep the vault open; the user is told
// who, and the close is tried again when the screen is unlocked or those
// programs have all ended.

#include "commands/AutoCloseSettings.h"
#include "commands/IdleWatch.h"
#include "context/KestError.h"
#include "os/UniqueFd.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class SessionWatch;

// What the auto-closer needs of the program.
class IAutoCloseHost {
public:
    virtual ~IAutoCloseHost() = default;
    virtual bool VaultIsOpen() = 0;
    // Closes the vault without asking anything. 1 when closed; else 0 and
    // `why` says why (Busy with the programs holding files there).
    virtual int CloseByItself(KestError& why) = 0;
    // True while a command of the user's runs (a dialog of it may be up):
    // a close waits until it has ended.
    virtual bool InCommand() = 0;
    virtual void NotifyUser(const QString& text) = 0;
};

enum class AutoCloseCause { Lock, Sleep, Logout, Idle };

class AutoCloser : public QObject {
    Q_OBJECT
public:
    // `watch` may be null (no session signals; idle only).
    AutoCloser(IAutoCloseHost& host, SessionWatch* watch, QObject* parent = nullptr);
    ~AutoCloser() override;

    void SetSettings(const AutoCloseSettings& settings);
    // Where the settings come from: asked again before every decision, so
    // that a change from the command line counts at once.
    void SetSettingsSource(std::function<AutoCloseSettings()> source);
    // Reads the settings from their source again.
    void ReloadSettings();
    const AutoCloseSettings& Settings() const { return m_settings; }

    // The vault opened or closed (called after every command and when the
    // drive went away behind the program's back).
    void VaultStateChanged(bool open);
    // Once a minute while a vault is open: the idle check.
    void MinuteTick();
    // A command of the user's ended: a close that waited for it runs now.
    void CommandFinished();
    // Closes for `cause` if that trigger is on. True when no vault is open
    // afterwards; false when it is off, waits, or was refused.
    bool CloseFor(AutoCloseCause cause);
    // A close refused earlier waits to be tried again.
    bool Pending() const { return m_pending; }

    // Tests: the idle clock and where a look at the vault comes from.
    void SetIdleClock(IdleWatch::Clock clock);
    void SetActivitySource(std::function<VaultActivity()> source);

private:
    void OnUnlocked();
    void OnHolderEnded(int fd);
    void Retry();
    QString CauseText(AutoCloseCause cause) const;
    void WatchHolders(const std::vector<BusyHolder>& holders);
    void StopWatchingHolders();
    void FollowDelayLock();

    IAutoCloseHost& m_host;
    SessionWatch* m_watch;
    AutoCloseSettings m_settings;
    IdleWatch m_idle;
    std::function<VaultActivity()> m_activity;
    std::function<AutoCloseSettings()> m_source;
    bool m_open = false;
    bool m_pending = false;      // refused, to be tried again
    bool m_waiting = false;      // waits for a user command to end
    AutoCloseCause m_cause = AutoCloseCause::Lock;

    struct Holder {
        os::UniqueFd pidfd;
        QSocketNotifier* notifier = nullptr;
    };
    std::vector<std::unique_ptr<Holder>> m_holders;
};
