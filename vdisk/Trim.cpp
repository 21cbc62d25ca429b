// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdisk/VDisk.h"

#include "drive/Drive.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <climits>

// *trimmed is zeroed first, so it reads 0 after every failure.
int TrimVaultVolume(VaultContext& ctx, uint64_t* trimmed)
{
    if (trimmed)
        *trimmed = 0;
    const std::string mp = MountPoint();
    os::LoopInfo vault;
    // Both must hold: an attached but unmounted vault has no file system to trim, and either miss
    // reports ENXIO.
    if (!FindVaultAttachment(&vault) || !IsVaultMounted(vault)) {
        errno = ENXIO;
        return 0;
    }
    // O_NOFOLLOW fails the open when the mount point is a symlink, and O_DIRECTORY when it is no
    // folder.
    os::UniqueFd root(::open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        // errno is saved because KestTrace may change it, then restored so the caller sees the
        // open's error.
        const int err = errno;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "TrimVaultVolume:open=[%s] fail error=[%d]\r\n", mp.c_str(), err);
        errno = err;
        return 0;
    }
    // The whole volume; the file system gives the length it trimmed back.
    struct fstrim_range range {};
    range.start = 0;
    range.len = ULLONG_MAX;
    range.minlen = 0;
    if (::ioctl(root.get(), FITRIM, &range) != 0) {
        const int err = errno;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "TrimVaultVolume:FITRIM fail error=[%d]\r\n", err);
        errno = err;
        return 0;
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "TrimVaultVolume:trimmed=[%llu]\r\n",
              static_cast<unsigned long long>(range.len));
    if (trimmed)
        *trimmed = range.len;
    return 1;
}
