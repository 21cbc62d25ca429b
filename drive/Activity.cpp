// SPDX-License-Identifier: GPL-3.0-or-later
#include "drive/Activity.h"

#include "os/UniqueFd.h"
#include "drive/Drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

bool ParseBlockStat(const std::string& text, BlockIo& io)
{
    std::vector<uint64_t> fields;
    const char* p = text.c_str();
    while (true) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\n' || *p == '\0')
            break;
        // Only a digit may start a field, because strtoull would accept a leading sign and wrap
        // the value.
        if (*p < '0' || *p > '9')
            return false;
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (errno != 0 || end == p)
            return false;
        fields.push_back(v);
        p = end;
        // A stat line has at most 17 numbers, so more than 32 means this is not one.
        if (fields.size() > 32)
            return false;
    }
    // read I/Os, merges, sectors, ticks; write the same; in flight; io
    // ticks; time in queue; then (newer kernels) discards and flushes.
    if (fields.size() < 11)
        return false;
    // Fields 0 and 4 are completed reads and writes, and field 8 is the in-flight count.
    io.requests = fields[0] + fields[4];
    io.inFlight = fields[8];
    // Field 11 counts completed discards when there are 15 or more fields, and field 15 counts
    // completed flushes when there are 17, so a 17-field line sums all four kinds.
    if (fields.size() >= 15)
        io.requests += fields[11];
    if (fields.size() >= 17)
        io.requests += fields[15];
    return true;
}

bool MountedDeviceIo(BlockIo& io)
{
    MountEntry top;
    if (!TopMountAt(MountPoint(), &top))
        return false;
    struct stat st {};
    if (::stat(top.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    // The counters are found by the mounted node's major:minor, e.g. /sys/dev/block/7:3/stat for
    // loop3.
    const std::string path = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "/stat";
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    char buf[512];
    // A single read is used; an empty or failed read counts as unreadable.
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    return ParseBlockStat(std::string(buf, static_cast<size_t>(n)), io);
}
