#include "os/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

namespace os {

FileLock FileLock::Acquire(const std::string& path, Mode mode)
{
    FileLock lock;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        lock.error_ = errno;
        return lock;
    }
    int op = LOCK_EX | (mode == Mode::TryOnce ? LOCK_NB : 0);
    int rc;
    do {
        rc = ::flock(fd.get(), op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        lock.error_ = errno;
        return lock;
    }
    lock.fd_ = std::move(fd);
    return lock;
}

std::string LockDir()
{
    const char* dir = ::getenv("ORVKEST_LOCK_DIR");
    return dir && *dir ? dir : "/run/lock";
}

} // namespace os
