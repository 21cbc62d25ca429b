// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BenchBaseline.h"

#include "bench/BenchMeasure.h"
#include "bench/BenchRun.h"
#include "bench/BenchWorkspace.h"
#include "drive/Drive.h"
#include "os/DesktopUser.h"
#include "os/Loop.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace bench {

// ----------------------------------------------------------------- HandLoop

HandLoop::~HandLoop()
{
    // An empty node means nothing was attached, or WaitUnbound already saw it gone.
    if (node_.empty())
        return;
    os::LoopInfo info;
    // Only cleared when the node still backs this very image (same device and inode), so a node
    // the kernel gave to another image is left alone.
    if (os::FindLoopByBacking(dev_, ino_, &info) && info.node == node_)
        ClearLoop(node_);
}

void HandLoop::Attach(const std::string& image, bool directIo)
{
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0)
        throw Failure("stat " + image + ": " + std::strerror(errno));
    // Device and inode identify the image independently of its path, for the lookups below.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Owned from before losetup runs, so that a failure after the attach is
    // still undone.
    node_ = "?";
    Run({Program("losetup"), "--find", directIo ? "--direct-io=on" : "--direct-io=off", image});
    os::LoopInfo info;
    if (!os::FindLoopByBacking(dev_, ino_, &info))
        throw Failure("losetup attached no device for " + image);
    // The node is looked up by the image because losetup --find prints nothing.
    node_ = info.node;
}

void HandLoop::Detach()
{
    // The node is kept, so that WaitUnbound can poll until the kernel lets go.
    Run({Program("losetup"), "--detach", node_});
}

bool HandLoop::bound() const
{
    os::LoopInfo info;
    return !node_.empty() && os::FindLoopByBacking(dev_, ino_, &info) && info.node == node_;
}

double HandLoop::WaitUnbound()
{
    Clock::time_point start = Clock::now();
    // Polls once a millisecond, 5000 times at most, so it gives up after about 5 s.
    for (int i = 0; i < 5000 && bound(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double ms = MsSince(start);
    if (bound())
        throw Failure(node_ + " stays bound after losetup --detach");
    // Cleared, so the destructor does not try a second detach.
    node_.clear();
    return ms;
}

void MakeSparseFile(const std::string& path, unsigned long long bytes)
{
    // O_TRUNC leaves the file empty, and ftruncate then extends it without writing data, which
    // keeps it sparse; for example 1 GiB takes no blocks.
    os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0)
        throw Failure("create " + path + ": " + std::strerror(errno));
}

std::vector<std::string> MkntfsArgv(const std::string& device)
{
    // -Q formats quickly; -p, -H and -S set the partition offset and geometry fields to 0.
    return {Program("mkntfs"), "-Q", "-p", "0", "-H", "0", "-S", "0", "-L", kVolumeLabel, device};
}

// ---------------------------------------------------------------- HandMount

HandMount::~HandMount()
{
    if (target_.empty() || !MountedAt(target_))
        return;
    // If a normal unmount fails, a lazy detach takes the mount out of the tree at least.
    if (::umount2(target_.c_str(), UMOUNT_NOFOLLOW) != 0)
        ::umount2(target_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

void HandMount::Mount(const std::string& device, const std::string& target, const std::string& options,
                      const std::string& program)
{
    // For example, options "uid=1000" give {driver, -o, uid=1000, DEVICE, TARGET}.
    std::vector<std::string> argv{Program(program)};
    if (!options.empty()) {
        argv.push_back("-o");
        argv.push_back(options);
    }
    argv.push_back(device);
    argv.push_back(target);
    // Set before the program runs, so that a mount it left behind when failing is still taken down
    // by the destructor.
    target_ = target;
    Run(argv);
    if (!MountedAt(target))
        throw Failure(program + " returned but nothing is mounted at " + target);
}

void HandMount::Unmount()
{
    Run({Program("umount"), target_});
    target_.clear();
}

bool HandMount::mounted() const { return !target_.empty() && MountedAt(target_); }

std::string EngineFuseDriver()
{
    for (NtfsDriver driver : NtfsDriversToTry()) {
        // Ntfs3 is skipped, as it is the kernel's driver rather than a FUSE program, and so is any
        // driver not installed.
        if (driver != NtfsDriver::Ntfs3 && !os::FindProgram(NtfsDriverName(driver)).empty())
            return NtfsDriverName(driver);
    }
    // Returned even when no driver was found on the path.
    return "ntfs-3g";
}

std::string EngineMountOptions()
{
    os::DesktopUser user = os::GetDesktopUser();
    // For a user with uid 1000 and gid 1000: "uid=1000,gid=1000,umask=077,…"; umask=077 lets only
    // the owner in.
    return "uid=" + std::to_string(user.uid) + ",gid=" + std::to_string(user.gid) +
           ",umask=077,big_writes,noatime,windows_names,nodev,nosuid";
}

} // namespace bench
