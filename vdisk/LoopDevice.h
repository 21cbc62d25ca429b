// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One owner for a loop device that this process attached.

#include "os/UniqueFd.h"

#include <cstdint>
#include <string>

class LoopDevice {
public:
    LoopDevice() = default;
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    LoopDevice(LoopDevice&& o) noexcept;
    LoopDevice& operator=(LoopDevice&& o) noexcept;

    // Binds `backingFd` (a regular file opened read-write) to a free loop
    // device: partition scan off, autoclear on, direct I/O when the backing
    // file system allows it, `tag` as its file name. The device shows the
    // file from `offset` (a multiple of 4096) to its end. On failure returns
    // an empty device and the errno in `err`; nothing stays bound.
    static LoopDevice Attach(const os::UniqueFd& controlFd, int backingFd, const char* tag, int* err,
                             uint64_t offset = 0);
    static LoopDevice Attach(const os::UniqueFd& controlFd, const os::UniqueFd& backingFd, const char* tag, int* err,
                             uint64_t offset = 0)
    {
        return Attach(controlFd, backingFd.get(), tag, err, offset);
    }

    bool valid() const { return fd_.valid(); }
    const std::string& node() const { return node_; }
    int fd() const { return fd_.get(); }

    // The attachment is complete: dropping the device now only closes it, and
    // autoclear detaches it once its last holder (the mount) lets go.
    void Keep() { keep_ = true; }
    // Unbinds now (LOOP_CLR_FD) and closes.
    int Clear();

private:
    os::UniqueFd fd_;
    std::string node_;
    bool keep_ = false;
};

// The vault's device of this process between its attach and its mount: with
// autoclear the device would vanish if nobody held it open.
LoopDevice& HeldVaultLoop();
