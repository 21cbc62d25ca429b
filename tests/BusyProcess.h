// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Processes of a test's own that keep a folder or a file busy and wait to be
// signalled: as root or as other users, heeding or ignoring SIGTERM.

#include "os/Process.h"

#include <sys/types.h>

#include <string>

namespace testsupport {

struct HolderPlan {
    const char* comm = "holder";        // its command name (at most 15 bytes)
    uid_t ruid = 0, euid = 0, suid = 0; // all 0: it stays root
    bool ignoresTerm = false;
    std::string cwd = {};               // its working folder; empty: ours
    std::string holdFile = {};          // a file it keeps open; empty: none
};

// Started by the constructor; ready() once it runs as specified (folder
// entered, file open, user changed). Killed and reaped when the object goes,
// also when the test fails; it dies with the test process too.
class BusyProcess {
public:
    explicit BusyProcess(const HolderPlan& plan);
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid(); }
    // True while it has not ended.
    bool Running() const;
    // Kills it now (when it still runs), reaps it and says which signal
    // ended it (-1: none).
    int EndingSignal();

private:
    os::ChildProcess child_;
    bool ready_ = false;
};

// The start time of `pid` (field 22 of /proc/PID/stat), read without the
// engine; 0 when it cannot be read.
unsigned long long StartTimeOf(pid_t pid);

} // namespace testsupport
