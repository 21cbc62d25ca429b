// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The baselines: what the engine does, done by hand with the system's own
// tools — loop devices attached with losetup, volumes made with mkntfs,
// ntfs-3g mounts with the engine's options. Each owner releases what it made
// when it goes, also when a step fails.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// A loop device attached by hand with losetup.
class HandLoop {
public:
    HandLoop() = default;
    ~HandLoop();
    HandLoop(const HandLoop&) = delete;
    HandLoop& operator=(const HandLoop&) = delete;

    // losetup --find [--direct-io=on] IMAGE, then the node it chose (what
    // --show would print) looked up by the image's device and inode.
    void Attach(const std::string& image, bool directIo);
    // losetup --detach NODE.
    void Detach();
    // Waits (up to 5 s) until the kernel has let go of the image. The time
    // it took, in ms.
    double WaitUnbound();
    bool bound() const;
    const std::string& node() const { return node_; }

private:
    std::string node_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Creates a sparse file of `bytes` bytes.
void MakeSparseFile(const std::string& path, unsigned long long bytes);
// Quick-formats a block device as NTFS exactly as the engine does.
std::vector<std::string> MkntfsArgv(const std::string& device);

// The FUSE driver the engine mounts a vault with on this machine: the first
// of its drivers to try that runs in user space (lowntfs-3g where it is
// installed), so that a baseline compares the same driver.
std::string EngineFuseDriver();

// An ntfs-3g mount made by hand.
class HandMount {
public:
    HandMount() = default;
    ~HandMount();
    HandMount(const HandMount&) = delete;
    HandMount& operator=(const HandMount&) = delete;

    // PROGRAM [-o OPTIONS] DEVICE TARGET (no -o when `options` is empty);
    // PROGRAM is ntfs-3g or lowntfs-3g, by default the FUSE driver that the
    // engine mounts with (EngineFuseDriver).
    void Mount(const std::string& device, const std::string& target, const std::string& options,
               const std::string& program = EngineFuseDriver());
    // umount TARGET.
    void Unmount();
    bool mounted() const;

private:
    std::string target_;
};

// ntfs-3g's options as the engine passes them for the current user.
std::string EngineMountOptions();

} // namespace bench
