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

} // namespace os
