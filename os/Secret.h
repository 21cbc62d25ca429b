#pragma once
// Passwords in memory: wiped after use, and never written to a core file.

#include <string>

namespace os {

// Overwrites the string's bytes (explicit_bzero: the compiler may not drop
// it) and empties it.
void WipeString(std::string& s);

// Wipes a string when the scope that uses it ends, on every path.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    ~WipeOnExit() { WipeString(s_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& s_;
};

// No core file of this process, whatever the user's limits and the kernel's
// core pattern: RLIMIT_CORE 0. 1 on success.
int ForbidCoreFiles();

// Makes the process undumpable as well (no core file, no ptrace and no
// /proc/PID/mem by the user), for every process that holds a password. 1 on
// success. Undumpable, its /proc folder is root's: desktop services that
// look there to tell who calls them (the desktop portal) then refuse it.
int ProtectSecretsOfProcess();

} // namespace os
