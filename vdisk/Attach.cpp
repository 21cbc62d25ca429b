#include "vdisk/VDisk.h"

#include "os/DesktopUser.h"
#include "os/Process.h"
#include "vdisk/Drive.h"
#include "vdisk/LoopDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool EnsureMountPoint(VaultContext& ctx)
{
    std::string mp = MountPoint();
    struct stat st {};
    if (::stat(mp.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DefineDosDevice fail error=[%d]\r\n", ENOTDIR);
        return false;
    }
    if (::mkdir(mp.c_str(), 0755) != 0) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DefineDosDevice fail error=[%d]\r\n", errno);
        return false;
    }
    os::UniqueFd marker(::open((mp + "/" + kMountPointMarker).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    return true;
}

} // namespace

int MountVaultVolume(VaultContext& ctx)
{
    os::LoopInfo vault;
    if (!FindVaultAttachment(&vault))
        return 0;
    if (IsVaultMounted(vault))
        return 1;
    std::string mp = MountPoint();
    if (TopMountAt(mp)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:foreign mount at=[%s]\r\n", mp.c_str());
        return 0;
    }
    if (!EnsureMountPoint(ctx))
        return 0;
    std::string ntfs3g = os::FindProgram("ntfs-3g");
    if (ntfs3g.empty()) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:ntfs-3g not found\r\n");
        return 0;
    }
    os::DesktopUser user = os::GetDesktopUser();
    // The files belong to the desktop user and nobody else. big_writes and
    // a direct-I/O loop write large files several times faster (ntfs-3g
    // honours big_writes only on volumes of 4 GiB and more: smaller vaults
    // write in 4 KiB requests); windows_names keeps the volume readable by
    // Windows.
    char options[256];
    std::snprintf(options, sizeof options, "uid=%u,gid=%u,umask=077,big_writes,noatime,windows_names,nodev,nosuid",
                  static_cast<unsigned>(user.uid), static_cast<unsigned>(user.gid));
    std::vector<std::string> argv{ntfs3g, "-o", options, vault.node, mp};
    int err = 0;
    int status = os::RunProgram(argv, &err);
    if (status != 0 || !IsVaultMounted(vault)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:cmd=[%s] status=[%d] error=[%d]\r\n",
                  os::JoinArgs(argv).c_str(), status, err);
        return 0;
    }
    // The mount holds the device from now on.
    HeldVaultLoop() = LoopDevice();
    return 1;
}

int SetVaultVolumeLabel(const std::string& device)
{
    std::string label;
    if (!ProbeNtfs(device, &label))
        return 0;
    return SetVaultVolumeLabel(device, label);
}

int SetVaultVolumeLabel(const std::string& device, const std::string& currentLabel)
{
    if (currentLabel == kVolumeLabel)
        return 1;
    std::string ntfslabel = os::FindProgram("ntfslabel");
    if (ntfslabel.empty())
        return 0;
    return os::RunProgram({ntfslabel, device, kVolumeLabel}) == 0;
}

int AttachImgFile(const char* imagePath, VaultContext& ctx, uint32_t sizeLow, uint32_t sizeHigh)
{
    if (!imagePath)
        return 0;
    ImageAttachRequest request {};
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "szImagePathNameLnk=[%s]\r\n", imagePath);
    size_t len = std::strlen(imagePath);
    if (len >= sizeof request.ImagePath) {
        // Never cut a path short: the cut one could name another file.
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "AttachImgFile:image path too long len=[%d]\r\n", static_cast<int>(len));
        return 0;
    }
    request.ImageSize = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
    request.Reserved = 0;
    request.DriveLetter = 'B';
    std::memcpy(request.ImagePath, imagePath, len + 1);
    request.ImagePathLength = static_cast<uint16_t>(len);
    int rc = AttachVirtualDisk(ctx, request);
    if (rc != 0 && rc != 1)
        return 0;
    // A volume that carries NTFS is mounted right away; a new one waits for
    // its format.
    os::LoopInfo vault;
    if (!FindVaultAttachment(&vault, imagePath) || IsVaultMounted(vault))
        return 1;
    std::string label;
    if (ProbeNtfs(vault.node, &label)) {
        // ntfslabel refuses a mounted volume: the label is set before.
        SetVaultVolumeLabel(vault.node, label);
        MountVaultVolume(ctx);
    }
    return 1;
}

int AttachVirtualDisk(VaultContext& ctx, ImageAttachRequest& request)
{
    os::LoopInfo own;
    bool present = FindVaultAttachment(&own, request.ImagePath);
    std::string drive = DriveName();
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "VolumeName=[%s] SymLink=[%s] DriveName=[%s]\r\n",
              present ? own.node.c_str() : "", kLoopControl, drive.c_str());
    if (present) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "磁盘已经存在:VolumeName=[%s]\r\n", own.node.c_str());
        return 1;
    }
    // Drive B: belongs to one vault at a time, and never to anybody else's
    // file system.
    os::LoopInfo other;
    if (FindVaultAttachment(&other)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "AttachVirtualDisk:drive taken by=[%s] VolumeName=[%s]\r\n",
                  other.backingFile.c_str(), other.node.c_str());
        return -1;
    }
    MountEntry foreign;
    if (TopMountAt(MountPoint(), &foreign)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "AttachVirtualDisk:foreign mount at=[%s] fs=[%s] source=[%s]\r\n",
                  foreign.target.c_str(), foreign.fsType.c_str(), foreign.source.c_str());
        return -1;
    }

    // Only a regular file may become the vault's disk: a block device or a
    // folder attached here would be formatted next.
    os::UniqueFd image(::open(request.ImagePath, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!image || ::fstat(image.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = image ? EINVAL : errno;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateFile %s FAIL, %d\r\n", request.ImagePath, err);
        return -1;
    }
    os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateFile %s FAIL, %d\r\n", kLoopControl, errno);
        return -1;
    }
    int err = 0;
    LoopDevice dev = LoopDevice::Attach(control, image, VaultLoopTag().c_str(), &err);
    if (!dev.valid()) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeviceIoControl FAIL, %d\r\n", err);
        return -1;
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeviceName=[%s]\r\n", dev.node().c_str());
    // Held open until the file system is mounted (or the vault detached):
    // with autoclear the device would vanish at once otherwise.
    dev.Keep();
    HeldVaultLoop() = std::move(dev);
    return 0;
}
