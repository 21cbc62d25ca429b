// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdisk/VDisk.h"

#include "os/DesktopUser.h"
#include "os/FileLock.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vdisk/CryptVolume.h"
#include "drive/Drive.h"
#include "vdisk/LoopDevice.h"
#include "vdisk/UserFuse.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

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
    return MountVaultDevice(ctx, VaultVolumeNode(vault));
}

bool KernelHasNtfs3()
{
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    while (std::getline(filesystems, line)) {
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, "ntfs3") == 0 &&
            (line.size() == 5 || line[line.size() - 6] == '\t'))
            return true;
    }
    // Not loaded yet: a mount loads it when the running kernel ships it.
    struct utsname uts {};
    if (::uname(&uts) != 0)
        return false;
    const std::string dir = std::string("/lib/modules/") + uts.release + "/kernel/fs/ntfs3/";
    struct stat st {};
    for (const char* name : {"ntfs3.ko", "ntfs3.ko.xz", "ntfs3.ko.zst", "ntfs3.ko.gz"}) {
        if (::stat((dir + name).c_str(), &st) == 0)
            return true;
    }
    return false;
}

const char* NtfsDriverName(NtfsDriver driver)
{
    switch (driver) {
    case NtfsDriver::Ntfs3: return "ntfs3";
    case NtfsDriver::LowNtfs3g: return "lowntfs-3g";
    case NtfsDriver::Ntfs3g: return "ntfs-3g";
    }
    return "";
}

std::vector<NtfsDriver> NtfsDriversToTry()
{
    const NtfsDriver all[] = {NtfsDriver::Ntfs3, NtfsDriver::LowNtfs3g, NtfsDriver::Ntfs3g};
    if (const char* only = std::getenv("ORVKEST_NTFS_DRIVER"); only && *only) {
        for (NtfsDriver d : all) {
            if (std::strcmp(only, NtfsDriverName(d)) == 0)
                return {d};
        }
    }
    std::vector<NtfsDriver> drivers;
    if (KernelHasNtfs3())
        drivers.push_back(NtfsDriver::Ntfs3);
    // lowntfs-3g (FUSE's low-level interface) lists, reads and creates small
    // files markedly faster than ntfs-3g with the same options and the same
    // on-disk format; ntfs-3g only where it is missing.
    drivers.push_back(os::FindProgram("lowntfs-3g").empty() ? NtfsDriver::Ntfs3g : NtfsDriver::LowNtfs3g);
    return drivers;
}

namespace {

// ntfs3 keeps a Unix owner and mode for each file in the volume itself, and
// its uid, gid and umask options only fill in where none is stored: the
// volume's root shows as 0777, and a file keeps the owner and mode of whoever
// made it. So the root is made the user's and closed to everybody else (0700)
// right after the mount: nobody else gets past it, whatever lies below.
bool CloseRootToOthers(VaultContext& ctx, const std::string& mp, const os::DesktopUser& user)
{
    os::UniqueFd root(::open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    MountEntry top;
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0 || !TopMountAt(mp, &top) || st.st_dev != top.device ||
        ::fchown(root.get(), user.uid, user.gid) != 0 || ::fchmod(root.get(), 0700) != 0) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:ntfs3 root not private error=[%d]\r\n", errno);
        return false;
    }
    return true;
}

// The kernel driver: a mount(2) of the device, no helper process. The volume
// is refused when it is marked dirty (no "force"); the caller then falls back
// to the FUSE driver, which says why.
int MountNtfs3(VaultContext& ctx, const std::string& node, const std::string& mp, const os::DesktopUser& user)
{
    char options[160];
    const unsigned long flags = MS_NOATIME | MS_NODEV | MS_NOSUID;
    // windows_names keeps the volume readable by Windows; kernels before it
    // was known refuse the option, and mount without it. discard: ntfs3
    // trims (FITRIM, and the freed clusters of a delete) only with it, and
    // the image gives deleted space back only through trims.
    for (const char* extra : {",windows_names", ""}) {
        std::snprintf(options, sizeof options, "uid=%u,gid=%u,umask=077,iocharset=utf8,discard%s",
                      static_cast<unsigned>(user.uid), static_cast<unsigned>(user.gid), extra);
        if (::mount(node.c_str(), mp.c_str(), "ntfs3", flags, options) == 0) {
            if (CloseRootToOthers(ctx, mp, user))
                return 1;
            // Never leave the vault open to others: the FUSE driver instead.
            ::umount2(mp.c_str(), UMOUNT_NOFOLLOW);
            return 0;
        }
        const int err = errno;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:ntfs3 options=[%s] error=[%d]\r\n", options, err);
        if (err != EINVAL)
            break;
    }
    return 0;
}

} // namespace

namespace {

// Where a new mount is made before anybody but root can reach it:
// "stage/vault" in the lock folder. "stage" is root's, mode 0700, and for the
// time of the mount a private bind mount of its own, since a mount whose
// parent is shared cannot be moved; the bind goes when the stage does. A
// vault mount that a crash left there is let go first (only this code mounts
// there).
class Stage {
public:
    Stage() = default;
    ~Stage()
    {
        if (!outer_.empty())
            ::umount2(outer_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    bool Prepare(VaultContext& ctx)
    {
        os::UniqueFd lockDir = os::OpenLockDir();
        if (!lockDir) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:lock folder error=[%d]\r\n", errno);
            return false;
        }
        const std::string outer = os::LockDir() + "/stage";
        if (::mkdirat(lockDir.get(), "stage", 0700) != 0 && errno != EEXIST)
            return false;
        os::UniqueFd dir(::openat(lockDir.get(), "stage", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:stage not private error=[%d]\r\n", errno);
            errno = EPERM;
            return false;
        }
        // A crash may have left the bind, and a vault mount in it.
        for (int i = 0; i < 4 && TopMountAt(outer); ++i)
            ::umount2(outer.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        if (::mount(outer.c_str(), outer.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        outer_ = outer;
        if (::mount(nullptr, outer.c_str(), nullptr, MS_PRIVATE, nullptr) != 0)
            return false;
        vault_ = outer + "/vault";
        return (::mkdir(vault_.c_str(), 0700) == 0 || errno == EEXIST) && !TopMountAt(vault_);
    }
    const std::string& vault() const { return vault_; }

private:
    std::string outer_, vault_;
};

bool MountedAt(const std::string& where, const std::string& node)
{
    MountEntry top;
    struct stat dev {}, src {};
    return TopMountAt(where, &top) && ::stat(node.c_str(), &dev) == 0 && ::stat(top.source.c_str(), &src) == 0 &&
           S_ISBLK(src.st_mode) && src.st_rdev == dev.st_rdev;
}

// The FUSE driver, as the vault's user (UserFuse.h). 1 when the volume is
// mounted at `where`.
int MountFuse(VaultContext& ctx, NtfsDriver driver, const std::string& node, const std::string& where,
              const os::DesktopUser& user, KestError* why, bool readOnly = false)
{
    std::string program = os::FindProgram(NtfsDriverName(driver));
    if (program.empty()) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:%s not found\r\n", NtfsDriverName(driver));
        return Fail(why, KestReason::NoNtfs3g);
    }
    // The files belong to the desktop user and nobody else. big_writes
    // and a direct-I/O loop write large files several times faster (the
    // driver honours big_writes only on volumes of 4 GiB and more:
    // smaller vaults write in 4 KiB requests); windows_names keeps the
    // volume readable by Windows.
    char options[256];
    std::snprintf(options, sizeof options, "uid=%u,gid=%u,umask=077,big_writes,noatime,windows_names,nodev,nosuid%s",
                  static_cast<unsigned>(user.uid), static_cast<unsigned>(user.gid), readOnly ? ",ro" : "");
    if (user.uid != 0)
        return MountFuseAsUser(ctx, program, options, node, where, user, why);
    // Root's own vault: the driver is root's as everything else of it.
    std::vector<std::string> argv{program, "-o", options, node, where};
    int err = 0;
    int status = os::RunProgram(argv, &err);
    if (status != 0 || !MountedAt(where, node)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:cmd=[%s] status=[%d] error=[%d]\r\n",
                  os::JoinArgs(argv).c_str(), status, err);
        return Fail(why, KestReason::MountFailed, err, node);
    }
    return 1;
}

} // namespace

int MountVaultDevice(VaultContext& ctx, const std::string& node, KestError* why)
{
    std::string mp = MountPoint();
    MountEntry top;
    os::LoopInfo vault;
    vault.node = node;
    if (TopMountAt(mp, &top)) {
        if (IsVaultMounted(vault))
            return 1;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:foreign mount at=[%s]\r\n", mp.c_str());
        return Fail(why, KestReason::ForeignMount, 0, top.fsType);
    }
    if (!EnsureMountPoint(ctx))
        return Fail(why, KestReason::MountFailed, errno, mp);
    // The volume is mounted where only root reaches, made the user's alone
    // there, and only then moved onto the drive: nobody ever sees it open.
    Stage staging;
    if (!staging.Prepare(ctx))
        return Fail(why, KestReason::MountFailed, errno, os::LockDir());
    const std::string& stage = staging.vault();
    os::DesktopUser user = os::GetDesktopUser();
    bool staged = false;
    for (NtfsDriver driver : NtfsDriversToTry()) {
        if (driver == NtfsDriver::Ntfs3) {
            staged = MountNtfs3(ctx, node, stage, user) && MountedAt(stage, node);
            if (staged)
                break;
            continue;
        }
        if (!MountFuse(ctx, driver, node, stage, user, why))
            return 0;
        staged = true;
        break;
    }
    if (!staged)
        return Fail(why, KestReason::MountFailed, 0, node);
    if (::mount(stage.c_str(), mp.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
        const int err = errno;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:move to=[%s] error=[%d]\r\n", mp.c_str(), err);
        ::umount2(stage.c_str(), UMOUNT_NOFOLLOW);
        return Fail(why, KestReason::MountFailed, err, mp);
    }
    if (!IsVaultMounted(vault))
        return Fail(why, KestReason::MountFailed, 0, node);
    // The mount holds the device from now on.
    HeldVaultLoop() = LoopDevice();
    return 1;
}

int MountVolumeReadOnly(VaultContext& ctx, const std::string& node, const std::string& where, KestError* why)
{
    const os::DesktopUser user = os::GetDesktopUser();
    for (NtfsDriver driver : NtfsDriversToTry()) {
        if (driver != NtfsDriver::Ntfs3)
            return MountFuse(ctx, driver, node, where, user, why, true) && MountedAt(where, node);
        // Nobody but root reaches `where`: the root's mode stored in the
        // volume (ntfs3 shows it) opens nothing to others.
        char options[96];
        std::snprintf(options, sizeof options, "uid=%u,gid=%u,umask=077,iocharset=utf8",
                      static_cast<unsigned>(user.uid), static_cast<unsigned>(user.gid));
        if (::mount(node.c_str(), where.c_str(), "ntfs3", MS_RDONLY | MS_NOATIME | MS_NODEV | MS_NOSUID | MS_NOEXEC,
                    options) == 0)
            return 1;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVolumeReadOnly:ntfs3 error=[%d]\r\n", errno);
    }
    return Fail(why, KestReason::MountFailed, 0, node);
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
    // ntfslabel reads the volume the user's image holds: as the user.
    os::LaunchOptions options;
    std::string path;
    if (!VolumeToolAsUser(device, options, path))
        return 0;
    options.setEnvironment = {"LANG=C"};
    os::ChildProcess tool = os::LaunchProgram({ntfslabel, path, kVolumeLabel}, options);
    return tool.valid() && tool.Wait() == 0;
}

namespace {

// Opens an image by name for the path-taking calls: a regular file, never
// through a link, never waiting on a FIFO.
os::UniqueFd OpenImagePath(const char* path)
{
    os::UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

} // namespace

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
    os::UniqueFd image = OpenImagePath(imagePath);
    if (!image) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateFile %s FAIL, %d\r\n", imagePath, errno);
        return 0;
    }
    std::string node;
    return AttachImgFd(ctx, image.get(), imagePath, sizeLow, sizeHigh, node);
}

int AttachImgFd(VaultContext& ctx, int imageFd, const char* imagePath, uint32_t sizeLow, uint32_t sizeHigh,
                std::string& node, KestError* why)
{
    ImageAttachRequest request {};
    size_t len = std::strlen(imagePath);
    if (len >= sizeof request.ImagePath)
        return Fail(why, KestReason::PathTooLong, ENAMETOOLONG, imagePath);
    request.ImageSize = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
    request.Reserved = 0;
    request.DriveLetter = 'B';
    std::memcpy(request.ImagePath, imagePath, len + 1);
    request.ImagePathLength = static_cast<uint16_t>(len);
    int rc = AttachVirtualDiskFd(ctx, request, imageFd, node, why);
    if (rc != 0 && rc != 1)
        return 0;
    // A volume that carries NTFS is mounted right away; a new one waits for
    // its format.
    os::LoopInfo vault;
    vault.node = node;
    if (IsVaultMounted(vault))
        return 1;
    std::string label;
    if (ProbeNtfs(node, &label)) {
        // ntfslabel refuses a mounted volume: the label is set before.
        SetVaultVolumeLabel(node, label);
        MountVaultDevice(ctx, node, why);
    }
    return 1;
}

int AttachImgFdAt(VaultContext& ctx, int imageFd, const char* imagePath, uint64_t offset, std::string& node,
                  KestError* why)
{
    ImageAttachRequest request {};
    size_t len = std::strlen(imagePath);
    if (len >= sizeof request.ImagePath)
        return Fail(why, KestReason::PathTooLong, ENAMETOOLONG, imagePath);
    request.DriveLetter = 'B';
    std::memcpy(request.ImagePath, imagePath, len + 1);
    request.ImagePathLength = static_cast<uint16_t>(len);
    int rc = AttachVirtualDiskFd(ctx, request, imageFd, node, why, offset);
    return rc == 0 || rc == 1;
}

int AttachVirtualDisk(VaultContext& ctx, ImageAttachRequest& request)
{
    os::UniqueFd image = OpenImagePath(request.ImagePath);
    if (!image) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateFile %s FAIL, %d\r\n", request.ImagePath, errno);
        return -1;
    }
    std::string node;
    return AttachVirtualDiskFd(ctx, request, image.get(), node);
}

int AttachVirtualDiskFd(VaultContext& ctx, ImageAttachRequest& request, int imageFd, std::string& node, KestError* why,
                        uint64_t offset)
{
    // Only a regular file may become the vault's disk: a block device or a
    // folder attached here would be formatted next.
    struct stat st {};
    if (::fstat(imageFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateFile %s FAIL, %d\r\n", request.ImagePath, EINVAL);
        return Fail(why, KestReason::NotAFile, EINVAL, request.ImagePath), -1;
    }
    // One look at the loop devices: the drive's tagged device is this image's
    // (present) or another vault's (taken).
    os::LoopInfo tagged;
    bool any = FindVaultAttachmentOf(0, 0, &tagged);
    bool present = any && tagged.backingDev == st.st_dev && tagged.backingIno == st.st_ino;
    std::string drive = DriveName();
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "VolumeName=[%s] SymLink=[%s] DriveName=[%s]\r\n",
              present ? tagged.node.c_str() : "", kLoopControl, drive.c_str());
    if (present) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "磁盘已经存在:VolumeName=[%s]\r\n", tagged.node.c_str());
        node = tagged.node;
        return 1;
    }
    // Drive B: belongs to one vault at a time, and never to anybody else's
    // file system.
    if (any) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "AttachVirtualDisk:drive taken by=[%s] VolumeName=[%s]\r\n",
                  tagged.backingFile.c_str(), tagged.node.c_str());
        return Fail(why, KestReason::DriveTaken, EBUSY, tagged.backingFile), -1;
    }
    MountEntry foreign;
    if (TopMountAt(MountPoint(), &foreign)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "AttachVirtualDisk:foreign mount at=[%s] fs=[%s] source=[%s]\r\n",
                  foreign.target.c_str(), foreign.fsType.c_str(), foreign.source.c_str());
        return Fail(why, KestReason::ForeignMount, EBUSY, foreign.fsType), -1;
    }
    os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CreateFile %s FAIL, %d\r\n", kLoopControl, errno);
        return Fail(why, KestReason::NoLoopDriver, errno), -1;
    }
    int err = 0;
    LoopDevice dev = LoopDevice::Attach(control, imageFd, VaultLoopTag(os::GetDesktopUser().uid).c_str(), &err, offset);
    if (!dev.valid()) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeviceIoControl FAIL, %d\r\n", err);
        return Fail(why, KestReason::NoLoopDriver, err), -1;
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeviceName=[%s]\r\n", dev.node().c_str());
    node = dev.node();
    // Held open until the file system is mounted (or the vault detached):
    // with autoclear the device would vanish at once otherwise.
    dev.Keep();
    HeldVaultLoop() = std::move(dev);
    return 0;
}
