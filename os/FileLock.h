// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Machine-wide locks: flock on a file in a folder that only root can write,
// released by the kernel when the holder dies. Per-user locks: the same in a
// folder of the user's own (OpenUserRuntimeDir).

#include "os/UniqueFd.h"

#include <sys/types.h>

#include <string>

namespace os {

class FileLock {
public:
    enum class Mode { Wait, TryOnce };

    FileLock() = default;
    // Opens (creating if needed) `name` in the lock folder and takes an
    // exclusive lock on it. Mode::Wait waits at most LockWaitSeconds(); on a
    // timeout error() is EWOULDBLOCK and holder() names who has it.
    static FileLock Acquire(const std::string& name, Mode mode);
    // The same in the folder open as `dirFd` (which the caller has checked).
    static FileLock AcquireIn(int dirFd, const std::string& name, Mode mode);

    bool held() const { return fd_.valid(); }
    int error() const { return error_; }
    // The process that held the lock when we gave up (0 when unknown).
    pid_t holder() const { return holder_; }

private:
    UniqueFd fd_;
    int error_ = 0;
    pid_t holder_ = 0;
};

// The folder for machine-wide lock files: ORVKEST_LOCK_DIR, else
// /run/orvkest.
std::string LockDir();

// Opens the lock folder, creating /run/orvkest (0755) when it is missing. A
// folder that anybody but its owner (root, or the caller) may write is
// refused with EPERM: whoever could create the lock files there could hold
// them. Returns the folder's descriptor, invalid with errno on failure.
UniqueFd OpenLockDir();

// Opens the calling user's runtime folder for per-user lock files:
// XDG_RUNTIME_DIR, else /run/user/<uid>, else /tmp/orvkest-<uid> (created
// with mode 0700). A candidate is taken only when it is a folder, not a
// symbolic link, owned by the caller and writable by nobody else; the next
// one is tried otherwise. `path`, when given, gets the folder taken. Invalid,
// with errno, when none will do.
UniqueFd OpenUserRuntimeDir(std::string* path = nullptr);

// How long a command waits for another one's lock: ORVKEST_LOCK_WAIT
// (seconds), else 60.
int LockWaitSeconds();

// The process holding an flock on the file (device and inode), 0 when none is
// found in /proc/locks.
pid_t FlockHolder(dev_t dev, ino_t ino);

} // namespace os
