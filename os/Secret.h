// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Passwords in memory: wiped after use, and never written to a core file.

#include <string>

namespace os {

// Overwrites the string's bytes (explicit_bzero: the compiler may not drop
// it) and empties it.
void WipeString(std::string& s);

// Room every guarded string gets up front, so that a password put in it
// later never moves to memory that is neither locked nor wiped.
inline constexpr size_t kSecretCapacity = 256;

// Wipes a string when the scope that uses it ends, on every path, and keeps
// its buffer in memory meanwhile (mlock, best effort: a user's locked-memory
// limit may refuse), so that it is never written to swap.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s);
    ~WipeOnExit();
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& s_;
    const void* locked_ = nullptr;
    size_t lockedBytes_ = 0;
};

// Locks all of this process's memory, now and later (a root process, which
// the locked-memory limit does not bind). 1 on success.
int LockAllMemory();

// No core file of this process, whatever the user's limits and the kernel's
// core pattern: RLIMIT_CORE 0. 1 on success.
int ForbidCoreFiles();

// Makes the process undumpable as well (no core file, no ptrace and no
// /proc/PID/mem by the user), for every process that holds a password. 1 on
// success. Undumpable, its /proc folder is root's: desktop services that
// look there to tell who calls them (the desktop portal) then refuse it.
int ProtectSecretsOfProcess();

} // namespace os
