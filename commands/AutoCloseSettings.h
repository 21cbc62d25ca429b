// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// When the open vault closes by itself (screen locked, suspend, end of the
// session, idle minutes), and whether the desktop program starts at login.
// Both live in the user's own config folder, are read and written by the user
// (never by root for the user), and a person may edit them by hand.

#include "context/KestError.h"

#include <string>

inline constexpr unsigned kDefaultIdleMinutes = 15;
inline constexpr unsigned kMaxIdleMinutes = 24 * 60;

struct AutoCloseSettings {
    bool onLock = true;     // screen locked
    bool onSleep = true;    // suspend / hibernate
    bool onLogout = true;   // session end / shutdown
    bool onIdle = false;    // nobody used the vault for idleMinutes
    unsigned idleMinutes = kDefaultIdleMinutes; // 1..kMaxIdleMinutes

    bool operator==(const AutoCloseSettings&) const = default;
};

// $XDG_CONFIG_HOME/orvkest/autoclose.conf, else ~/.config/orvkest/autoclose.conf
// (the home from the passwd entry of the real uid when HOME is unset). Empty
// when there is no home at all.
std::string AutoCloseSettingsPath();

// 1 with the settings: the defaults for a missing file or missing keys, and
// for a key whose value is not understood. 0 with why when the file cannot be
// read or is refused (a link, a FIFO, a device, another user's file, one that
// others may write, one larger than 64 KiB); `settings` holds the defaults
// then.
int LoadAutoCloseSettings(AutoCloseSettings& settings, KestError* why = nullptr);

// Writes the file atomically (a temporary file in the same folder, fsync,
// rename, fsync of the folder), making missing folders with mode 0700. 1 when
// written; on failure the previous file is left as it was.
int SaveAutoCloseSettings(const AutoCloseSettings& settings, KestError* why = nullptr);

// $XDG_CONFIG_HOME/autostart/orvkest.desktop, else ~/.config/autostart/...
std::string AutostartEntryPath();

// True when the user's autostart entry is there, is the user's own regular
// file, and does not switch itself off (Hidden=true,
// X-GNOME-Autostart-enabled=false).
bool StartAtLoginEnabled();

// Installs (atomically, like the settings) or removes the XDG autostart entry
// that starts `program`, an absolute path of an executable file. Removing an
// entry that is not there succeeds. 1 on success.
int SetStartAtLogin(bool on, const std::string& program, KestError* why = nullptr);
