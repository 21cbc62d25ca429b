// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/Loop.h"

#include "os/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace os {
namespace {

// Only the first line is kept, without its newline; false only when the file cannot be opened, so
// an empty file still gives true and an empty `out`.
bool ReadLine(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, out);
    return true;
}

// The sysfs backing_file attribute decides whether loopN is bound at all; LOOP_GET_STATUS64 on the
// node then gives device, inode, name tag and flags. When the node cannot be opened or queried,
// stat on the backing file's name gives device and inode, and the tag and flags keep their
// defaults.
bool Describe(int number, LoopInfo& info)
{
    std::string sys = "/sys/block/loop" + std::to_string(number) + "/loop/backing_file";
    if (!ReadLine(sys, info.backingFile))
        return false; // not bound
    info.number = number;
    info.node = "/dev/loop" + std::to_string(number);
    UniqueFd fd(::open(info.node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct loop_info64 li {};
    if (fd && ::ioctl(fd.get(), LOOP_GET_STATUS64, &li) == 0) {
        info.backingDev = static_cast<dev_t>(li.lo_device);
        info.backingIno = static_cast<ino_t>(li.lo_inode);
        // lo_file_name need not end in a NUL, so its length is bounded by LO_NAME_SIZE.
        info.fileNameTag.assign(reinterpret_cast<const char*>(li.lo_file_name),
                                ::strnlen(reinterpret_cast<const char*>(li.lo_file_name), LO_NAME_SIZE));
        info.flags = li.lo_flags;
        return true;
    }
    // Without the right to open the node, the backing file's name is all
    // there is to go by.
    struct stat st {};
    // This follows the name as it is when this runs; with no file at that name, the device is left
    // out of the list.
    if (::stat(info.backingFile.c_str(), &st) != 0)
        return false;
    info.backingDev = st.st_dev;
    info.backingIno = st.st_ino;
    return true;
}

} // namespace

namespace {
unsigned long scans = 0;
} // namespace

unsigned long LoopScanCount() { return scans; }

std::vector<LoopInfo> ListBoundLoopDevices()
{
    // Counted before the scan, so a scan that cannot open /sys/block still counts.
    ++scans;
    std::vector<LoopInfo> result;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/sys/block"), ::closedir);
    if (!dir)
        return result;
    while (struct dirent* e = ::readdir(dir.get())) {
        if (std::strncmp(e->d_name, "loop", 4) != 0)
            continue;
        char* end = nullptr;
        // Only "loop" followed by a decimal number is taken. "loop7" gives 7; "loop" fails the
        // first check, "loop7p1" the second, and "loop-1" the third.
        long n = std::strtol(e->d_name + 4, &end, 10);
        if (end == e->d_name + 4 || *end != '\0' || n < 0)
            continue;
        LoopInfo info;
        // Devices that Describe rejects are left out, whether unbound or unreadable.
        if (Describe(static_cast<int>(n), info))
            result.push_back(std::move(info));
    }
    return result;
}

// Each call does a full fresh scan, and the first match in /sys/block order wins. `found` may be
// null when only the answer is wanted.
bool FindLoopByBacking(dev_t dev, ino_t ino, LoopInfo* found)
{
    for (auto& info : ListBoundLoopDevices()) {
        if (info.backingDev == dev && info.backingIno == ino) {
            if (found)
                *found = std::move(info);
            return true;
        }
    }
    return false;
}

} // namespace os
