// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/FileLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace os {

std::string LockDir()
{
    const char* dir = ::getenv("ORVKEST_LOCK_DIR");
    return dir && *dir ? dir : "/run/orvkest";
}

int LockWaitSeconds()
{
    const char* text = ::getenv("ORVKEST_LOCK_WAIT");
    if (text && *text) {
        char* end = nullptr;
        long v = std::strtol(text, &end, 10);
        if (*end == '\0' && v >= 0 && v <= 3600)
            return static_cast<int>(v);
    }
    return 60;
}

UniqueFd OpenLockDir()
{
    const std::string dir = LockDir();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return {};
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return {};
    bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    if (!ownerOk || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return {};
    }
    return fd;
}

namespace {

// Opens `dir` when it is a folder of the caller's own that nobody else may
// write, and not a symbolic link; invalid with errno otherwise.
UniqueFd OpenOwnFolder(const std::string& dir)
{
    if (dir.empty() || dir[0] != '/') {
        errno = EINVAL;
        return {};
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return {};
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return {};
    }
    return fd;
}

} // namespace

UniqueFd OpenUserRuntimeDir(std::string* path)
{
    const std::string uid = std::to_string(::geteuid());
    const char* xdg = ::getenv("XDG_RUNTIME_DIR");
    const std::string candidates[] = {xdg && *xdg ? xdg : "", "/run/user/" + uid};
    for (const auto& dir : candidates) {
        if (UniqueFd fd = OpenOwnFolder(dir)) {
            if (path)
                *path = dir;
            return fd;
        }
    }
    // A folder in /tmp: made by us, or one that is ours already (an earlier
    // run's). Anybody may create a name in /tmp, so what is there is checked
    // as strictly as the others: a link or somebody else's folder is refused.
    const std::string dir = "/tmp/orvkest-" + uid;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    UniqueFd fd = OpenOwnFolder(dir);
    if (fd && path)
        *path = dir;
    return fd;
}

pid_t FlockHolder(dev_t dev, ino_t ino)
{
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10952940 0 EOF".
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(dev), minor(dev), static_cast<unsigned long long>(ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        if (kind == "->") // a waiter, listed under the holder
            continue;
        fields >> mode >> access >> pid >> file;
        if (kind == "FLOCK" && file == want)
            return static_cast<pid_t>(std::atol(pid.c_str()));
    }
    return 0;
}

namespace {

void WakeUp(int) {}

// Waits for the lock in the kernel's queue (fair, and visible in /proc/locks
// as a waiter), but no longer than `seconds`: a timer interrupts the wait.
// False with EWOULDBLOCK on a timeout.
bool WaitForFlock(int fd, int seconds)
{
    struct sigaction wake {}, old {};
    wake.sa_handler = WakeUp; // no SA_RESTART: the wait must end
    sigemptyset(&wake.sa_mask);
    ::sigaction(SIGALRM, &wake, &old);
    struct itimerval timer {}, oldTimer {};
    timer.it_value.tv_sec = seconds;
    // Repeats, so that a tick that lands just before the wait begins cannot
    // leave it unbounded.
    timer.it_interval.tv_usec = 200000;
    ::setitimer(ITIMER_REAL, &timer, &oldTimer);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int rc, err = 0;
    for (;;) {
        rc = ::flock(fd, LOCK_EX);
        err = errno;
        if (rc == 0 || err != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            err = EWOULDBLOCK;
            break;
        }
        // Another signal: wait on, the timer still runs.
    }
    struct itimerval off {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    if (oldTimer.it_value.tv_sec || oldTimer.it_value.tv_usec)
        ::setitimer(ITIMER_REAL, &oldTimer, nullptr);
    errno = err;
    return rc == 0;
}

} // namespace

FileLock FileLock::Acquire(const std::string& name, Mode mode)
{
    UniqueFd dir = OpenLockDir();
    if (!dir) {
        FileLock lock;
        lock.error_ = errno;
        return lock;
    }
    return AcquireIn(dir.get(), name, mode);
}

FileLock FileLock::AcquireIn(int dirFd, const std::string& name, Mode mode)
{
    FileLock lock;
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        lock.error_ = errno;
        return lock;
    }
    if (!S_ISREG(st.st_mode)) {
        lock.error_ = EINVAL;
        return lock;
    }
    if (mode == Mode::TryOnce || LockWaitSeconds() == 0) {
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            lock.error_ = errno;
            if (errno == EWOULDBLOCK)
                lock.holder_ = FlockHolder(st.st_dev, st.st_ino);
            return lock;
        }
    } else if (!WaitForFlock(fd.get(), LockWaitSeconds())) {
        lock.error_ = errno;
        if (errno == EWOULDBLOCK)
            lock.holder_ = FlockHolder(st.st_dev, st.st_ino);
        return lock;
    }
    lock.fd_ = std::move(fd);
    return lock;
}

} // namespace os
