// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A pidfd: a descriptor that pins one process. A signal sent through it
// reaches that process or none, never a later one that got the same pid,
// and it polls readable once the process has ended.

#include "os/UniqueFd.h"

#include <sys/types.h>

namespace os {

class PidFd {
public:
    PidFd() = default;
    // Pins the process `pid` as it is now. Invalid, with `err` (ESRCH when
    // there is no such process, ENOSYS on a kernel without pidfds), when it
    // cannot.
    static PidFd Open(pid_t pid, int* err = nullptr);

    bool valid() const { return fd_.valid(); }
    int get() const { return fd_.get(); }
    pid_t pid() const { return pid_; }
    // True once the pinned process has ended (exited, reaped or not).
    bool Ended() const;
    // Sends `sig` to the pinned process: 0, or the errno of the refusal
    // (ESRCH when it has ended, EPERM when it is not ours to signal).
    int Signal(int sig) const;

private:
    UniqueFd fd_;
    pid_t pid_ = 0;
};

// What pinning a process that was named earlier (by pid, start time and
// user) found.
enum class PinnedAs {
    Same,  // pinned, and still the process that was named
    Ended, // it has ended
    Other, // the pid is another process's now, or it cannot be told
};

// Pins `pid` in `pin` and checks, through the pin, that it is the process
// that started at `startTime` and whose real user is `uid`. The /proc reads
// come after the pin: while the pinned process lives, its pid cannot belong
// to another one, so an identity read while it still lives is its own.
// `err` gets the errno when the pin or the read failed.
PinnedAs PinNamedProcess(pid_t pid, unsigned long long startTime, uid_t uid, PidFd& pin, int* err = nullptr);

} // namespace os
