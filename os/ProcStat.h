// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Who a process is beyond its number: its start time, which tells it from a
// later process that got the same pid, and its real user. Read from /proc
// through a descriptor of the process's own folder there, so that both come
// from one process even when its pid is taken again meanwhile.

#include "os/UniqueFd.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace os {

// A whole number of decimal digits only (at most 20), no larger than `max`:
// no sign, no spaces, no overflow. False otherwise.
bool ParseDecimal(std::string_view text, unsigned long long max, unsigned long long& out);

// What the program needs of /proc/PID/stat.
struct ProcStat {
    pid_t pid = 0;
    std::string comm;                 // between the first '(' and the last ')'
    char state = 0;                   // field 3
    unsigned long long startTime = 0; // field 22: clock ticks after boot
};

// Parses the text of /proc/PID/stat. The command name may hold spaces and
// parentheses, so the fields after it are counted from its last ')'. False
// when the text is not laid out as the kernel writes it.
bool ParseProcStat(std::string_view text, ProcStat& out);

// The real uid: the first number of the "Uid:" line of /proc/PID/status.
bool ParseRealUid(std::string_view status, uid_t& uid);

struct ProcessIdentity {
    unsigned long long startTime = 0;
    uid_t uid = 0;
};

// Opens /proc/PID as a folder; invalid (errno set) when there is no such
// process.
UniqueFd OpenProcDir(pid_t pid);

// Start time and real uid of the process whose /proc folder is open as
// `procDir`. False when they cannot be read (the process has gone).
bool ReadProcessIdentity(int procDir, ProcessIdentity& out);

// Reads a small file of a /proc folder (at most 64 KiB). False on failure.
bool ReadProcFile(int procDir, const char* name, std::string& out);

} // namespace os
