// SPDX-License-Identifier: GPL-3.0-or-later
#include "drive/Mapping.h"

#include "drive/MountPoint.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

// With lastField, only the text after a line's last space or tab must equal name exactly, so "236
// device-mapper" matches; otherwise any substring counts. An unreadable file gives false.
bool LineListsName(const char* path, const char* name, bool lastField)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (lastField) {
            size_t space = line.find_last_of(" \t");
            if (line.substr(space == std::string::npos ? 0 : space + 1) == name)
                return true;
        } else if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A module counts when its file exists under /lib/modules/<release>/ with any of the four listed
// endings, or when modules.builtin names it as built into the kernel.
bool ModuleShipped(const std::string& release, const char* relative)
{
    const std::string base = "/lib/modules/" + release + "/";
    struct stat st {};
    for (const char* ext : {".ko", ".ko.xz", ".ko.zst", ".ko.gz"}) {
        if (::stat((base + relative + ext).c_str(), &st) == 0)
            return true;
    }
    // A substring test, so a builtin line "kernel/drivers/md/dm-mod.ko" matches the relative path
    // plus ".ko".
    return LineListsName((base + "modules.builtin").c_str(), (std::string(relative) + ".ko").c_str(), false);
}

bool SysfsDirExists(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the first line, without its newline; empty when the file cannot be opened, which never
// equals a mapping name the callers want.
std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// FNV-1a: each byte is XORed in, then the product wraps modulo 2^64, so the same mount point
// always yields the same name.
uint64_t Fnv1a(const std::string& text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

bool KernelHasDmCrypt(std::string* whyNot)
{
    struct utsname uts {};
    const std::string release = ::uname(&uts) == 0 ? uts.release : "";
    // Device-mapper counts when /proc/misc lists it, its module is loaded, or the module is
    // shipped.
    const bool mapper = LineListsName("/proc/misc", "device-mapper", true) || SysfsDirExists("/sys/module/dm_mod") ||
                        ModuleShipped(release, "kernel/drivers/md/dm-mod");
    const bool crypt = SysfsDirExists("/sys/module/dm_crypt") || ModuleShipped(release, "kernel/drivers/md/dm-crypt");
    if (mapper && crypt)
        return true;
    // When both are missing, the reason names device-mapper, since it is checked first.
    if (whyNot)
        *whyNot = !mapper ? "no device-mapper" : "no dm-crypt";
    return false;
}

std::string VaultMapperName()
{
    // 8 characters of prefix, 16 hex digits and the terminating zero take 25 bytes, within 32.
    char name[32];
    std::snprintf(name, sizeof name, "orvkest-%016llx", static_cast<unsigned long long>(Fnv1a(MountPoint())));
    return name;
}

bool VaultMappingOn(const os::LoopInfo& loop, std::string* node)
{
    if (loop.number < 0 && loop.node.empty())
        return false;
    // Number 3 gives "loop3"; with no number, "/dev/loop3" gives its last component, "loop3".
    std::string loopName = loop.number >= 0 ? "loop" + std::to_string(loop.number)
                                            : loop.node.substr(loop.node.rfind('/') + 1);
    const std::string holders = "/sys/block/" + loopName + "/holders";
    DIR* dir = ::opendir(holders.c_str());
    // No holders folder means no such loop device in sysfs, hence no mapping.
    if (!dir)
        return false;
    const std::string wanted = VaultMapperName();
    bool found = false;
    // Only dm-* holders are mappings; the first whose dm/name equals the vault's name is taken.
    while (dirent* e = ::readdir(dir)) {
        if (std::strncmp(e->d_name, "dm-", 3) != 0)
            continue;
        if (ReadLine(std::string("/sys/block/") + e->d_name + "/dm/name") != wanted)
            continue;
        found = true;
        if (node) {
            std::string byName = "/dev/mapper/" + wanted;
            const std::string dev = ReadLine(std::string("/sys/block/") + e->d_name + "/dev");
            unsigned major = 0, minor = 0;
            struct stat st {};
            // /dev/mapper/NAME is used only when it is a block device whose number matches sysfs's
            // "major:minor"; otherwise /dev/dm-N.
            if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) == 2 && ::stat(byName.c_str(), &st) == 0 &&
                S_ISBLK(st.st_mode) && st.st_rdev == makedev(major, minor))
                *node = byName;
            else
                *node = std::string("/dev/") + e->d_name;
        }
        break;
    }
    ::closedir(dir);
    return found;
}

std::string VaultVolumeNode(const os::LoopInfo& loop)
{
    std::string node;
    // No mapping, or no device at all, falls back to the loop device's own node.
    return VaultMappingOn(loop, &node) ? node : loop.node;
}

std::string LoopUnderVaultMapping(const std::string& mapperNode)
{
    struct stat st {};
    if (::stat(mapperNode.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    // The node's device number leads to its sysfs folder, e.g. 253:0 gives /sys/dev/block/253:0.
    const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    if (ReadLine(sys + "/dm/name") != VaultMapperName())
        return {};
    const std::string slaves = sys + "/slaves";
    DIR* dir = ::opendir(slaves.c_str());
    if (!dir)
        return {};
    std::string loop;
    int count = 0;
    while (dirent* e = ::readdir(dir)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.')
            continue;
        ++count;
        if (std::strncmp(e->d_name, "loop", 4) == 0)
            loop = std::string("/dev/") + e->d_name;
    }
    ::closedir(dir);
    // Every slave is counted, so two slaves, or one that is not a loop device, give empty.
    return count == 1 ? loop : std::string();
}


bool DmMappingNamed(const std::string& name)
{
    DIR* dir = ::opendir("/sys/block");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
        if (std::strncmp(e->d_name, "dm-", 3) == 0 && ReadLine(std::string("/sys/block/") + e->d_name + "/dm/name") == name) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}
