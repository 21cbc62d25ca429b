/*
 * Finds the vault's mount point, its loop device and what is mounted there, and probes devices for
 * a file system. MountPoint feeds VaultLoopTag, which FindVaultAttachment matches against each
 * bound loop device's tag and backing file. IsVaultMounted then compares the top mount at the
 * mount point, read from /proc/self/mountinfo by MountsAt, with that loop node. FindBusyHolders
 * walks /proc for processes that keep a path in use, and the blkid probes tell an NTFS volume from
 * other signatures.
 */
#include "vdisk/Drive.h"

#include "context/VaultContext.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

std::string MountPoint()
{
    // ORVKEST_DRIVE replaces the default mount point; an empty value counts as unset.
    const char* env = ::getenv("ORVKEST_DRIVE");
    std::string mp = env && *env ? env : "/media/B";
    // Trailing slashes are dropped but "/" itself is kept, so "/media/B//" becomes "/media/B" and
    // the tag and mountinfo comparisons see one spelling.
    while (mp.size() > 1 && mp.back() == '/')
        mp.pop_back();
    return mp;
}

std::string DriveName() { return MountPoint() + "/"; }

std::string VaultLoopTag()
{
    std::string tag = "OrvKest:" + MountPoint();
    // A tag under 64 characters is used as it is. A longer one is replaced by "OrvKest:#" and the
    // 16 hex digits of the path's hash, 25 characters whatever the path's length.
    if (tag.size() < 64)
        return tag;
    uint64_t hash = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : MountPoint())
        hash = (hash ^ c) * 1099511628211ull;
    char buf[32];
    std::snprintf(buf, sizeof buf, "OrvKest:#%016llx", static_cast<unsigned long long>(hash));
    return buf;
}

namespace {

bool BaseNameIs(const std::string& path, const char* name)
{
    size_t slash = path.rfind('/');
    // With no slash the whole path is compared. For "/v/x.img" the comparison starts at index 3.
    return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name) == 0;
}

} // namespace

bool FindVaultAttachment(os::LoopInfo* found, const char* imagePath)
{
    struct stat image {};
    // When an image path is given but cannot be stat'ed, no attachment can be shown to be that
    // image.
    if (imagePath && ::stat(imagePath, &image) != 0)
        return false;
    const std::string tag = VaultLoopTag();
    for (auto& info : os::ListBoundLoopDevices()) {
        if (info.fileNameTag != tag || !BaseNameIs(info.backingFile, kImgFileName))
            continue;
        struct stat st {};
        // The name must still lead to the inode the loop device was bound to, so a file renamed or
        // replaced since the binding is skipped.
        if (::stat(info.backingFile.c_str(), &st) != 0 || st.st_dev != info.backingDev || st.st_ino != info.backingIno)
            continue;
        if (imagePath && (image.st_dev != st.st_dev || image.st_ino != st.st_ino))
            continue;
        // Only the first matching device is returned.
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

namespace {

// Undoes the octal escapes (\040 for a blank) of /proc/self/mountinfo.
std::string Unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Three digits must follow the backslash. For example, "\040" gives 4*8+0 = 32, a blank;
        // anything else is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') {
                    octal = false;
                    break;
                }
                v = v * 8 + (s[i + k] - '0');
            }
            if (octal) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

} // namespace

std::vector<MountEntry> MountsAt(const std::string& target)
{
    std::vector<MountEntry> result;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, majmin, root, mountPoint;
        // The fields are id, parent id, major:minor, root and mount point. Optional fields follow
        // up to "-", and then come the file-system type and the source.
        fields >> id >> parent >> majmin >> root >> mountPoint;
        std::string word;
        while (fields >> word && word != "-") {
        }
        MountEntry e;
        fields >> e.fsType >> e.source;
        e.target = Unescape(mountPoint);
        // Entries are kept in the order mountinfo lists them, so TopMountAt takes the last one
        // listed at the target.
        if (e.target != target)
            continue;
        e.source = Unescape(e.source);
        unsigned maj = 0, min = 0;
        // The device number is set only when the major:minor field parses.
        if (std::sscanf(majmin.c_str(), "%u:%u", &maj, &min) == 2)
            e.device = makedev(maj, min);
        result.push_back(std::move(e));
    }
    return result;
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
    // A result of -2 means ambivalent (several signatures matched), and it is reported as Other
    // rather than as an error.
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
    // With partitions off and the filter set to NTFS only, other signatures on the device cannot
    // make the probe ambiguous; blkid_do_probe gives 1 when nothing is found.
    if (blkid_probe_filter_superblocks_type(pr.get(), BLKID_FLTR_ONLYIN, only) != 0 || blkid_do_probe(pr.get()) != 0)
        return false;
    const char* value = nullptr;
    if (blkid_probe_lookup_value(pr.get(), "TYPE", &value, nullptr) != 0 || !value || std::strcmp(value, "ntfs") != 0)
        return false;
    if (label && blkid_probe_lookup_value(pr.get(), "LABEL", &value, nullptr) == 0 && value)
        *label = value;
    return true;
}

bool IsVaultMounted(const os::LoopInfo& vault)
{
    MountEntry top;
    if (!TopMountAt(MountPoint(), &top))
        return false;
    struct stat st {};
    if (::stat(vault.node.c_str(), &st) != 0)
        return false;
    struct stat src {};
    // The top mount's source must be a block device with the loop node's device number, so another
    // mount stacked at the mount point is not taken for the vault.
    return ::stat(top.source.c_str(), &src) == 0 && S_ISBLK(src.st_mode) && src.st_rdev == st.st_rdev;
}

namespace {

bool Under(const std::string& path, const std::string& root)
{
    // The character after the root must be '/': "/media/B2" is not under "/media/B".
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

std::string ReadLink(const std::string& path)
{
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    // readlink does not terminate the buffer, so the length builds the string. A failed read gives
    // "", which matches only an empty root.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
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
        // Only all-digit entries are processes. The program's own process is skipped so that its
        // own descriptors never count as holders.
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        bool busy = Under(ReadLink(base + "/cwd"), path) || Under(ReadLink(base + "/root"), path);
        if (!busy) {
            std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((base + "/fd").c_str()), ::closedir);
            // The scan stops at the first descriptor under the path. A descriptor folder that
            // cannot be opened leaves the process counted as not busy.
            while (fds && !busy) {
                struct dirent* f = ::readdir(fds.get());
                if (!f)
                    break;
                if (f->d_name[0] != '.')
                    busy = Under(ReadLink(base + "/fd/" + f->d_name), path);
            }
        }
        if (!busy)
            continue;
        BusyHolder h;
        h.pid = static_cast<pid_t>(pid);
        std::ifstream comm(base + "/comm");
        std::getline(comm, h.command);
        holders.push_back(std::move(h));
    }
    return holders;
}
