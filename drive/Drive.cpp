// SPDX-License-Identifier: GPL-3.0-or-later
#include "drive/Drive.h"

#include "context/VaultContext.h"
#include "drive/Mapping.h"
#include "os/ProcStat.h"

#include <blkid/blkid.h>
#include <libmount/libmount.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

constexpr const char kTagPrefix[] = "OrvKest:";

// The mount point as the tag names it: itself, or its hash when the tag
// would not fit the kernel's 64 bytes with the longest uid.
std::string TaggedDrive(size_t room)
{
    const std::string mp = MountPoint();
    if (mp.size() < room)
        return mp;
    uint64_t hash = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : mp)
        hash = (hash ^ c) * 1099511628211ull;
    char buf[32];
    std::snprintf(buf, sizeof buf, "#%016llx", static_cast<unsigned long long>(hash));
    return buf;
}

// "u4294967294:": the longest owner part.
constexpr size_t kOwnerRoom = 12;

} // namespace

std::string VaultLoopTag(uid_t owner)
{
    return std::string(kTagPrefix) + "u" + std::to_string(owner) + ":" +
           TaggedDrive(64 - (sizeof kTagPrefix - 1) - kOwnerRoom);
}

bool IsVaultLoopTag(const std::string& tag, uid_t* owner)
{
    if (owner)
        *owner = kUnknownUid;
    if (tag.compare(0, sizeof kTagPrefix - 1, kTagPrefix) != 0)
        return false;
    const std::string rest = tag.substr(sizeof kTagPrefix - 1);
    // An earlier version's tag: the mount point alone.
    if (rest == TaggedDrive(64 - (sizeof kTagPrefix - 1)))
        return true;
    if (rest.size() < 3 || rest[0] != 'u')
        return false;
    const size_t colon = rest.find(':');
    if (colon == std::string::npos || colon < 2 || colon > 11 ||
        rest.find_first_not_of("0123456789", 1) != colon ||
        rest.substr(colon + 1) != TaggedDrive(64 - (sizeof kTagPrefix - 1) - kOwnerRoom))
        return false;
    const unsigned long long uid = std::strtoull(rest.c_str() + 1, nullptr, 10);
    if (uid >= kUnknownUid)
        return false;
    if (owner)
        *owner = static_cast<uid_t>(uid);
    return true;
}

bool FindVaultAttachment(os::LoopInfo* found, const char* imagePath)
{
    struct stat image {};
    if (imagePath && ::stat(imagePath, &image) != 0)
        return false;
    return imagePath ? FindVaultAttachmentOf(image.st_dev, image.st_ino, found) : FindVaultAttachmentOf(0, 0, found);
}

bool FindVaultAttachmentOf(dev_t dev, ino_t ino, os::LoopInfo* found)
{
    // Only root can tag a loop device, and the kernel keeps the backing
    // file's device and inode: what the file is called now does not matter,
    // so a renamed or deleted image is still recognised and closed.
    for (auto& info : os::ListBoundLoopDevices()) {
        if (!IsVaultLoopTag(info.fileNameTag))
            continue;
        if ((dev || ino) && (info.backingDev != dev || info.backingIno != ino))
            continue;
        if (found)
            *found = std::move(info);
        return true;
    }
    return false;
}

std::string VolumeName()
{
    os::LoopInfo info;
    return FindVaultAttachment(&info) ? info.node : std::string();
}

std::vector<MountEntry> MountsAt(const std::string& target)
{
    std::vector<MountEntry> result;
    for (auto& e : AllMounts()) {
        if (e.target == target)
            result.push_back(std::move(e));
    }
    return result;
}

std::vector<MountEntry> AllMounts()
{
    std::vector<MountEntry> result;
    std::unique_ptr<libmnt_table, void (*)(libmnt_table*)> table(mnt_new_table(), mnt_unref_table);
    if (!table || mnt_table_parse_file(table.get(), "/proc/self/mountinfo") != 0)
        return result;
    std::unique_ptr<libmnt_iter, void (*)(libmnt_iter*)> it(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
    libmnt_fs* fs = nullptr;
    // The table lists mounts in the order they were made: the topmost of a
    // stack at one place comes last.
    while (it && mnt_table_next_fs(table.get(), it.get(), &fs) == 0) {
        const char* t = mnt_fs_get_target(fs);
        if (!t)
            continue;
        MountEntry e;
        e.target = t;
        if (const char* type = mnt_fs_get_fstype(fs))
            e.fsType = type;
        if (const char* source = mnt_fs_get_source(fs))
            e.source = source;
        e.device = mnt_fs_get_devno(fs);
        result.push_back(std::move(e));
    }
    return result;
}

bool HostFreeBytes(const os::LoopInfo& loop, uint64_t& free)
{
    std::vector<MountEntry> mounts = AllMounts();
    // Topmost first; a mount point covered by another mount is skipped, as
    // its statvfs would read the covering file system.
    for (auto e = mounts.rbegin(); e != mounts.rend(); ++e) {
        if (e->device != loop.backingDev)
            continue;
        struct stat st {};
        struct statvfs vfs {};
        if (::stat(e->target.c_str(), &st) != 0 || st.st_dev != loop.backingDev ||
            ::statvfs(e->target.c_str(), &vfs) != 0)
            continue;
        free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        return true;
    }
    return false;
}

KestReason ImageWriteFailure(const os::LoopInfo& loop, int err)
{
    if (ReasonOfErrno(err) == KestReason::DiskFull)
        return KestReason::DiskFull;
    uint64_t free = 0;
    if (HostFreeBytes(loop, free) && free < kHostFullBelow)
        return KestReason::DiskFull;
    return KestReason::IoError;
}

bool TopMountAt(const std::string& target, MountEntry* found)
{
    auto mounts = MountsAt(target);
    if (mounts.empty())
        return false;
    if (found)
        *found = mounts.back();
    return true;
}

Signature ProbeSignature(const std::string& device, std::string* type, std::string* label)
{
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> pr(
        blkid_new_probe_from_filename(device.c_str()), blkid_free_probe);
    if (!pr)
        return Signature::Error;
    blkid_probe_enable_superblocks(pr.get(), 1);
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
    blkid_probe_enable_partitions(pr.get(), 1);
    // Any trace of a file system counts, ambivalent results included.
    int rc = blkid_do_safeprobe(pr.get());
    if (rc == 1)
        return Signature::None;
    if (rc == -2)
        return Signature::Other;
    if (rc < 0)
        return Signature::Error;
    const char* value = nullptr;
    std::string fsType;
    if (blkid_probe_lookup_value(pr.get(), "TYPE", &value, nullptr) == 0 && value)
        fsType = value;
    if (type)
        *type = fsType;
    if (label && blkid_probe_lookup_value(pr.get(), "LABEL", &value, nullptr) == 0 && value)
        *label = value;
    if (fsType == "ntfs")
        return Signature::Ntfs;
    return Signature::Other;
}

bool ProbeNtfs(const std::string& device, std::string* label)
{
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> pr(
        blkid_new_probe_from_filename(device.c_str()), blkid_free_probe);
    if (!pr)
        return false;
    blkid_probe_enable_partitions(pr.get(), 0);
    blkid_probe_enable_superblocks(pr.get(), 1);
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
    char ntfs[] = "ntfs";
    char* only[] = {ntfs, nullptr};
    if (blkid_probe_filter_superblocks_type(pr.get(), BLKID_FLTR_ONLYIN, only) != 0 || blkid_do_probe(pr.get()) != 0)
        return false;
    const char* value = nullptr;
    if (blkid_probe_lookup_value(pr.get(), "TYPE", &value, nullptr) != 0 || !value || std::strcmp(value, "ntfs") != 0)
        return false;
    if (label && blkid_probe_lookup_value(pr.get(), "LABEL", &value, nullptr) == 0 && value)
        *label = value;
    return true;
}

namespace {

bool SameDevice(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) &&
           sa.st_rdev == sb.st_rdev;
}

} // namespace

namespace {

// What an ordinary user can see of the drive: the loop devices' tags are
// root's to read, so a vault is taken for mounted when a loop device whose
// backing file is a vault image is mounted at the drive. Good for showing
// the state; the root helper decides with the tags.
DriveView UnprivilegedView()
{
    DriveView view;
    view.anyMount = TopMountAt(MountPoint(), &view.top);
    const std::string prefix = "/dev/loop";
    if (!view.anyMount)
        return view;
    // An encrypted vault's volume is its mapping, stacked on the loop device.
    std::string source = view.top.source;
    if (source.compare(0, prefix.size(), prefix) != 0)
        source = LoopUnderVaultMapping(source);
    if (source.compare(0, prefix.size(), prefix) != 0)
        return view;
    std::string number = source.substr(prefix.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return view;
    std::ifstream in("/sys/block/loop" + number + "/loop/backing_file");
    std::string backing;
    if (!std::getline(in, backing))
        return view;
    std::string name = backing.substr(backing.rfind('/') + 1);
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
        name.resize(name.size() - deleted.size());
    if (name != kImgFileName)
        return view;
    view.attached = view.mounted = true;
    view.loop.node = source;
    view.loop.backingFile = backing;
    return view;
}

} // namespace

DriveView ResolveDrive()
{
    if (::geteuid() != 0)
        return UnprivilegedView();
    DriveView view;
    view.attached = FindVaultAttachment(&view.loop);
    if (view.attached)
        IsVaultLoopTag(view.loop.fileNameTag, &view.owner);
    view.anyMount = TopMountAt(MountPoint(), &view.top);
    view.mounted = view.attached && view.anyMount && SameDevice(view.top.source, VaultVolumeNode(view.loop));
    return view;
}

bool IsVaultMounted(const os::LoopInfo& vault)
{
    MountEntry top;
    if (!TopMountAt(MountPoint(), &top))
        return false;
    struct stat st {};
    if (::stat(VaultVolumeNode(vault).c_str(), &st) != 0)
        return false;
    struct stat src {};
    return ::stat(top.source.c_str(), &src) == 0 && S_ISBLK(src.st_mode) && src.st_rdev == st.st_rdev;
}

namespace {

bool Under(const std::string& path, const std::string& root)
{
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string ReadLinkAt(int dir, const char* name)
{
    char buf[4096];
    ssize_t n = ::readlinkat(dir, name, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether the process whose /proc folder is `proc` has its working folder,
// its root or an open file under `path`.
bool HoldsUnder(int proc, const std::string& path)
{
    if (Under(ReadLinkAt(proc, "cwd"), path) || Under(ReadLinkAt(proc, "root"), path))
        return true;
    int fdDir = ::openat(proc, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return false;
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::fdopendir(fdDir), ::closedir);
    if (!fds) {
        ::close(fdDir);
        return false;
    }
    while (struct dirent* f = ::readdir(fds.get())) {
        if (f->d_name[0] != '.' && Under(ReadLinkAt(fdDir, f->d_name), path))
            return true;
    }
    return false;
}

} // namespace

std::vector<BusyHolder> FindBusyHolders(const std::string& path)
{
    std::vector<BusyHolder> holders;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return holders;
    const pid_t self = ::getpid();
    while (struct dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        // Everything is read through the one folder of the one process: a
        // pid taken again meanwhile makes the reads fail, never mix.
        os::UniqueFd dir = os::OpenProcDir(static_cast<pid_t>(pid));
        if (!dir || !HoldsUnder(dir.get(), path))
            continue;
        BusyHolder h;
        h.pid = static_cast<pid_t>(pid);
        std::string comm;
        if (os::ReadProcFile(dir.get(), "comm", comm)) {
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            h.command = comm;
        }
        os::ProcessIdentity id;
        if (os::ReadProcessIdentity(dir.get(), id)) {
            h.startTime = id.startTime;
            h.uid = id.uid;
        }
        holders.push_back(std::move(h));
    }
    return holders;
}

bool VaultMountedFor(const DriveView& drive, uid_t& uid)
{
    if (!drive.mounted)
        return false;
    // The volume is mounted with uid= of its user: its root belongs to them.
    struct stat st {};
    if (::stat(drive.top.target.c_str(), &st) != 0)
        return false;
    uid = st.st_uid;
    return true;
}
