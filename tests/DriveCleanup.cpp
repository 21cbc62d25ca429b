// SPDX-License-Identifier: GPL-3.0-or-later
#include "DriveCleanup.h"

#include "os/Loop.h"
#include "os/UniqueFd.h"
#include "context/VaultContext.h"
#include "drive/Drive.h"
#include "vdisk/LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <chrono>
#include <thread>

// Order matters. This process's device is dropped and the mounts undone before the loop devices
// are cleared, and only then does it wait for them to vanish.
void ReleaseVaultDrive()
{
    // Assigning a default LoopDevice lets go of the device this process holds.
    HeldVaultLoop() = LoopDevice();
    const std::string mountPoint = MountPoint();
    // Up to ten passes, one per stacked mount; a mount that is busy is detached lazily instead.
    for (int i = 0; i < 10 && TopMountAt(mountPoint); ++i) {
        if (::umount2(mountPoint.c_str(), 0) != 0)
            ::umount2(mountPoint.c_str(), MNT_DETACH);
    }
    for (const auto& info : os::ListBoundLoopDevices()) {
        if (!IsVaultLoopTag(info.fileNameTag))
            continue;
        os::UniqueFd fd(::open(info.node.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd)
            ::ioctl(fd.get(), LOOP_CLR_FD, 0);
    }
    // ntfs-3g lets go of the device a moment after its unmount.
    for (int i = 0; i < 300; ++i) {
        // Polls every 10 ms for at most 300 rounds, about three seconds, until no tagged loop
        // device is bound.
        bool left = false;
        for (const auto& info : os::ListBoundLoopDevices())
            left = left || IsVaultLoopTag(info.fileNameTag);
        if (!left)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cleared whether or not the devices went in time.
    GetVaultContext().bMounted = 0;
}
