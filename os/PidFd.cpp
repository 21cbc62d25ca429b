// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/PidFd.h"

#include "os/ProcStat.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace os {

PidFd PidFd::Open(pid_t pid, int* err)
{
    PidFd p;
    // A pid of 0 or below names no single process, so it is refused with ESRCH before any system
    // call.
    if (pid <= 0) {
        if (err)
            *err = ESRCH;
        return p;
    }
    // glibc 2.36 has a wrapper, older ones do not: the system call itself.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0u);
    if (fd < 0) {
        if (err)
            *err = errno;
        return p;
    }
    p.fd_.reset(static_cast<int>(fd));
    p.pid_ = pid;
    if (err)
        *err = 0;
    return p;
}

bool PidFd::Ended() const
{
    if (!fd_)
        return true;
    // A zero timeout makes this a check, not a wait. A poll error other than EINTR yields false,
    // as does no event yet.
    struct pollfd pfd {fd_.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int PidFd::Signal(int sig) const
{
    if (!fd_)
        return ESRCH;
    // The result is an errno value, not -1, so callers compare it against ESRCH or EPERM.
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0u) == 0)
        return 0;
    return errno;
}

PinnedAs PinNamedProcess(pid_t pid, unsigned long long startTime, uid_t uid, PidFd& pin, int* err)
{
    int openErr = 0;
    // `pin` is replaced on every path, so an earlier pin is dropped.
    pin = PidFd::Open(pid, &openErr);
    if (err)
        *err = openErr;
    if (!pin.valid())
        return openErr == ESRCH ? PinnedAs::Ended : PinnedAs::Other;
    ProcessIdentity id;
    UniqueFd dir = OpenProcDir(pid);
    const bool read = dir && ReadProcessIdentity(dir.get(), id);
    // `err` already holds 0 from the open; it changes only when the identity read failed.
    if (!read && err)
        *err = errno;
    // Checked after the read: if the process ended meanwhile, the identity read may be unreliable,
    // so Ended takes precedence over Other.
    if (pin.Ended())
        return PinnedAs::Ended;
    if (!read || id.startTime != startTime || id.uid != uid)
        return PinnedAs::Other;
    return PinnedAs::Same;
}

} // namespace os
