#pragma once
// Machine-wide locks: flock on a file, released by the kernel when the holder
// dies.

#include "os/UniqueFd.h"

#include <string>

namespace os {

class FileLock {
public:
    enum class Mode { Wait, TryOnce };

    FileLock() = default;
    // Opens (creating if needed) `path` and takes an exclusive lock on it.
    static FileLock Acquire(const std::string& path, Mode mode);

    bool held() const { return fd_.valid(); }
    int error() const { return error_; }

private:
    UniqueFd fd_;
    int error_ = 0;
};

// The folder for machine-wide lock files: ORVKEST_LOCK_DIR, else /run/lock.
std::string LockDir();

} // namespace os
