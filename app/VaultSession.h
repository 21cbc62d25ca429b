// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The desktop program's hold on the vault, apart from its window: the
// backend that does the drive work (the root helper, started on first need),
// the commands run with it, the vault's open state as it changes behind the
// program's back, the minute's look at the disk under the vault and at the
// idle time, the closes the program does by itself, and the end of the
// desktop session. The window supplies the dialogue of the commands and
// shows what the session has to say (notice).

#include "app/AutoCloser.h"
#include "commands/KestBackend.h"
#include "commands/KestCommands.h"
#include "commands/SpaceWatch.h"
#include "context/KestError.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class MountWatcher;
class QTimer;
class SessionWatch;

class VaultSession : public QObject, public IAutoCloseHost {
    Q_OBJECT
public:
    // `dialogue` asks and tells the user during the commands run here (the
    // configuration dialog). `fields` are the dialog's fields: the folder and
    // capacity of the open vault, read when its disk is looked at. Both
    // outlive the session.
    VaultSession(IKestDialogue& dialogue, const KestFields& fields, QObject* parent = nullptr);
    ~VaultSession() override;

    // Starts following the mount table and the desktop session, and the
    // auto-close with the settings file. Runs once, when the dialog is
    // filled; commands run before it only miss what it starts.
    void Start();

    // Makes the backend that does the drive work; by default the root helper
    // (through pkexec unless the program is root's). Tests put another here.
    using BackendFactory = std::function<std::unique_ptr<IKestBackend>(KestError& why)>;
    static void SetBackendFactory(BackendFactory factory);

    // Runs `command` with the drive's backend, made on first need and kept
    // (made again when the helper went away). False, after telling the user,
    // when it cannot be had.
    // `quiet`: a failure to get the backend is not shown, only returned in
    // `why`.
    bool WithCommands(const std::function<void(KestCommands&)>& command, bool quiet = false,
                      KestError* why = nullptr);
    // A backend was made already (it may have gone away since).
    bool HasBackend() const { return m_pBackend != nullptr; }

    // Starts or stops the free-space watch with the vault's open state.
    void FollowVaultState();
    // Looks at the free space of the disk that holds the open vault's image
    // and warns once per level (SpaceWatch). Runs once a minute while a vault
    // is open, and never while none is.
    void CheckHostSpace();
    // Once a minute while a vault is open: the disk under it, the idle time.
    void OnMinute();

    // The session ends (SIGTERM or SIGHUP from the session manager): the
    // vault closes if that trigger is on; within a command, once the event
    // loop has ended (CloseAtSessionEnd).
    void SessionEnds();
    // After the event loop has ended: a close that the ending session asked
    // for while a command was under way.
    void CloseAtSessionEnd();

    AutoCloser* AutoClose() const { return m_pAutoCloser; }
    SessionWatch* Session() const { return m_pSession; }

    // IAutoCloseHost
    bool VaultIsOpen() override;
    int CloseByItself(KestError& why) override;
    bool InCommand() override { return m_nCommandDepth > 0; }
    // A desktop notification; where no service takes it, a notice.
    void NotifyUser(const QString& text) override;

signals:
    // Something to tell the user in the tray's bubble (or a box).
    void notice(const QString& text);

private:
    IKestDialogue& m_dialogue;
    const KestFields& m_fields;
    std::unique_ptr<IKestBackend> m_pBackend;
    int m_nCommandDepth = 0;
    MountWatcher* m_pMounts = nullptr;
    QTimer* m_pMinuteTimer = nullptr;
    SpaceWatch m_spaceWatch;
    SessionWatch* m_pSession = nullptr;
    AutoCloser* m_pAutoCloser = nullptr;
    bool m_bEnding = false;
};
