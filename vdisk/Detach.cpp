// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdisk/VDisk.h"

#include "os/UniqueFd.h"
#include "vdisk/CryptVolume.h"
#include "drive/Drive.h"
#include "vdisk/LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// The device goes away once ntfs-3g, which exits after the unmount, has
// closed it. Waits for that, up to a few seconds, so that the image is free
// for its exclusive header access when the detach returns.
bool WaitUnbound(dev_t backingDev, ino_t backingIno)
{
    for (int i = 0; i < 500; ++i) {
        if (!os::FindLoopByBacking(backingDev, backingIno))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Removes the mount-point folder when the program made it and it holds
// nothing else.
int RemoveMadeMountPoint(const std::string& mp)
{
    std::string marker = mp + "/" + kMountPointMarker;
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0)
        return 1;
    if (::unlink(marker.c_str()) != 0 || ::rmdir(mp.c_str()) != 0) {
        int err = errno;
        if (err == ENOTEMPTY || err == EEXIST) {
            // Somebody keeps files there: leave the folder, and the marker.
            os::UniqueFd again(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            return 1;
        }
        errno = err;
        return 0;
    }
    return 1;
}

// Drops autoclear, so that the device stays bound once its last holder
// closes it: an image whose last writes did not reach the disk is kept for
// a later close to flush again.
bool KeepBound(int devFd)
{
    struct loop_info64 info {};
    if (::ioctl(devFd, LOOP_GET_STATUS64, &info) != 0)
        return false;
    if (!(info.lo_flags & LO_FLAGS_AUTOCLEAR))
        return true;
    info.lo_flags &= ~LO_FLAGS_AUTOCLEAR;
    return ::ioctl(devFd, LOOP_SET_STATUS64, &info) == 0;
}

// Fails the detach because writes did not reach the image: the host's full
// disk or a write error, with the device in the detail.
int FlushFailed(const os::LoopInfo& vault, int err, KestError* why)
{
    if (why)
        why->Set(ImageWriteFailure(vault, err), err, vault.node);
    return DETACH_FLUSH_FAILED;
}

// Unmounts without force. A busy answer while no process holds anything
// there comes from a passing reference (a path lookup of another process
// under way): asked again a moment later, the kernel lets the volume go. A
// real holder ends the tries at once. Returns umount2's result and errno.
int UnmountUnlessHeld(const std::string& mp)
{
    for (int tries = 0;; ++tries) {
        if (::umount2(mp.c_str(), UMOUNT_NOFOLLOW) == 0)
            return 0;
        const int err = errno;
        if (err != EBUSY || tries == 20 || !FindBusyHolders(mp).empty()) {
            errno = err;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ORVKEST_TRIM_AT_CLOSE=0 leaves the trim out of the close (where discards
// are slow, and for the benchmark's baseline); the root helper, which pkexec
// starts with a clean environment, always trims.
bool TrimAtClose()
{
    const char* env = ::getenv("ORVKEST_TRIM_AT_CLOSE");
    return !env || std::string(env) != "0";
}

// What the image may hold beyond what the volume uses before a close trims:
// an encrypted vault's header and key slots, and a few deleted files.
constexpr uint64_t kTrimSlack = 16ull << 20;

// Whether the image bound to `vault` holds no more than the volume at `mp`
// uses, give or take kTrimSlack: a trim would give nothing back. It still
// costs a walk over the volume's whole cluster bitmap (1.4 s for 1 TB with
// lowntfs-3g), so the close leaves it out then. False when either cannot be
// read, or the name no longer leads to the bound file: then the close trims.
bool NothingToGiveBack(const os::LoopInfo& vault, const std::string& mp)
{
    struct stat st {};
    struct statvfs vfs {};
    if (vault.backingFile.empty() || ::lstat(vault.backingFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != vault.backingDev || st.st_ino != vault.backingIno || ::statvfs(mp.c_str(), &vfs) != 0)
        return false;
    const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    const uint64_t used = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
    return allocated <= used + kTrimSlack;
}

} // namespace

int DetachVirtualDisk(VaultContext& ctx, bool force, KestError* why)
{
    if (!ctx.bMounted && !force)
        return DETACH_NOTHING;
    const uint32_t wasMounted = ctx.bMounted;
    ctx.bMounted = 0;
    std::string mp = MountPoint();
    os::LoopInfo vault;
    bool attached = FindVaultAttachment(&vault);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "VolumeName=[%s] DriveName=[%s]\r\n", attached ? vault.node.c_str() : "",
              (mp + "/").c_str());
    if (!attached) {
        // Whatever is mounted there is not ours to take away.
        HeldVaultLoop() = LoopDevice();
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateFile fail error=[%d]\r\n", ENXIO);
        return DETACH_NO_VOLUME;
    }

    // Opened before anything is flushed: a write error from now on is
    // reported to this descriptor, also one that ntfs-3g sees first while it
    // unmounts.
    os::UniqueFd dev(::open(vault.node.c_str(), O_RDONLY | O_CLOEXEC));
    const int devErr = dev ? 0 : errno;
    // An encrypted vault's volume is its mapping on that device: flushed
    // first, and removed before the device is let go.
    std::string mapped;
    const bool encrypted = VaultMappingOn(vault, &mapped);
    os::UniqueFd volume;
    if (encrypted)
        volume.reset(::open(mapped.c_str(), O_RDONLY | O_CLOEXEC));

    if (IsVaultMounted(vault)) {
        // Flush the volume, then the image (the loop driver fsyncs its
        // backing file); only then unmount, without force: open files are
        // never cut off. What did not reach the image keeps the vault open.
        // Both flushes run even when the first fails: each write error is
        // reported once, and this close is the one to report it.
        int failedErr = 0;
        os::UniqueFd root(::open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root || ::syncfs(root.get()) != 0) {
            failedErr = errno;
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeviceIoControl1 VolumeName[4]=[%s] fail error=[%d]\r\n",
                      vault.node.c_str(), failedErr);
        }
        root.reset();
        if (encrypted && (!volume || ::fsync(volume.get()) != 0)) {
            failedErr = errno;
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DetachVirtualDisk:flush mapping=[%s] fail error=[%d]\r\n",
                      mapped.c_str(), failedErr);
        }
        if (!dev || ::fsync(dev.get()) != 0) {
            int err = dev ? errno : devErr;
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DetachVirtualDisk:flush image VolumeName=[%s] fail error=[%d]\r\n",
                      vault.node.c_str(), err);
            if (!failedErr)
                failedErr = err;
        }
        if (failedErr) {
            ctx.bMounted = wasMounted;
            return FlushFailed(vault, failedErr, why);
        }
        // Deleted files give their space back to the image, when the image
        // holds more than the volume uses: compared once everything has
        // reached the image. A volume that takes no trim closes all the same
        // (TrimVaultVolume traces why).
        if (TrimAtClose() && !NothingToGiveBack(vault, mp))
            TrimVaultVolume(ctx);
        if (UnmountUnlessHeld(mp) != 0) {
            int err = errno;
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeviceIoControl3 fail error=[%d]\r\n", err);
            if (err == EBUSY) {
                std::vector<BusyHolder> holders = FindBusyHolders(mp);
                for (const auto& h : holders)
                    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DetachVirtualDisk:busy pid=[%d] comm=[%s]\r\n",
                              static_cast<int>(h.pid), h.command.c_str());
                if (why) {
                    why->Set(KestReason::Busy, EBUSY);
                    why->holders = std::move(holders);
                }
                ctx.bMounted = wasMounted;
                return DETACH_BUSY;
            }
        }
    } else if (TopMountAt(mp)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DetachVirtualDisk:foreign mount left at=[%s]\r\n", mp.c_str());
    }

    if (encrypted) {
        // The FUSE driver may still hold the mapping for a moment after the
        // unmount; its last writes reach the device as the mapping goes.
        if (volume && ::fsync(volume.get()) != 0)
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DetachVirtualDisk:flush mapping=[%s] fail error=[%d]\r\n",
                      mapped.c_str(), errno);
        volume.reset();
        if (!LuksCloseVaultMapping(why)) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DetachVirtualDisk:mapping left=[%s]\r\n", mapped.c_str());
            return DETACH_RAN;
        }
    }
    // ntfs-3g writes its last metadata as it unmounts: flush the image once
    // more. When that fails the device stays bound (autoclear off), so that a
    // later close flushes again before it lets the image go.
    if (!dev || ::fsync(dev.get()) != 0) {
        int err = dev ? errno : devErr;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DetachVirtualDisk:flush unmounted image VolumeName=[%s] fail error=[%d]\r\n",
                  vault.node.c_str(), err);
        if (dev && !KeepBound(dev.get()))
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DetachVirtualDisk:keep bound VolumeName=[%s] fail error=[%d]\r\n",
                      vault.node.c_str(), errno);
        return FlushFailed(vault, err, why);
    }

    // Release the device. With other holders left, the kernel detaches it as
    // soon as they close it (autoclear).
    HeldVaultLoop() = LoopDevice();
    if (dev && ::ioctl(dev.get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO)
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeviceIoControl2 fail error=[%d]\r\n", errno);
    dev.reset();
    if (!WaitUnbound(vault.backingDev, vault.backingIno)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeviceIoControl4 fail error=[%d]\r\n", EBUSY);
        // Something of the vault is still bound: that is no close.
        Fail(why, KestReason::StillAttached, EBUSY, vault.node);
    }
    if (!TopMountAt(mp) && !RemoveMadeMountPoint(mp))
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DefineDosDevice fail error=[%d]\r\n", errno);
    return DETACH_RAN;
}
