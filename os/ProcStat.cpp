// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/ProcStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace os {

// Twenty digits is the length of the largest 64-bit value. The check v > (max - digit) / 10
// refuses a step before v * 10 + digit could pass max. With max 255 and v 25, digit 6 gives
// (255-6)/10 = 24 and is refused; digit 5 gives 25 and is taken. Leading zeros pass: "007" is 7.
bool ParseDecimal(std::string_view text, unsigned long long max, unsigned long long& out)
{
    if (text.empty() || text.size() > 20)
        return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (v > (max - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

namespace {

// Field 22 is the 20th after the name: state (3) is the first.
constexpr size_t kStartTimeAfterName = 22 - 3;

} // namespace

bool ParseProcStat(std::string_view text, ProcStat& out)
{
    // Taking the first " (" and the last ')' keeps a name like "a) (b" whole. close < open + 2
    // refuses a ')' before the '(', while "1 () S" gives an empty name.
    const size_t open = text.find(" (");
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2)
        return false;
    unsigned long long pid = 0;
    if (!ParseDecimal(text.substr(0, open), static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()), pid) ||
        pid == 0)
        return false;
    // After the name: " S ppid pgrp ...", fields split by single spaces.
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    if (rest.size() < 2 || rest[0] != ' ')
        return false;
    rest.remove_prefix(1);
    // fields[0] is field 3 (state) and fields[19] is field 22 (start time). The loop stops after
    // 20 fields, so the rest of the line is never split.
    std::string_view fields[kStartTimeAfterName + 1];
    size_t n = 0;
    while (n <= kStartTimeAfterName) {
        const size_t space = rest.find(' ');
        fields[n++] = rest.substr(0, space);
        if (space == std::string_view::npos)
            break;
        rest.remove_prefix(space + 1);
    }
    // Fewer than 20 fields, or a state longer than one character, refuse the text. A doubled space
    // yields an empty field that fails one of these checks.
    if (n <= kStartTimeAfterName || fields[0].size() != 1)
        return false;
    unsigned long long start = 0;
    if (!ParseDecimal(fields[kStartTimeAfterName], std::numeric_limits<unsigned long long>::max(), start))
        return false;
    // `out` is written only after every check has passed, so a failed parse leaves it as it was.
    out.pid = static_cast<pid_t>(pid);
    out.comm.assign(text.substr(open + 2, close - open - 2));
    out.state = fields[0][0];
    out.startTime = start;
    return true;
}

bool ParseRealUid(std::string_view status, uid_t& uid)
{
    constexpr std::string_view key = "Uid:";
    size_t at = 0;
    // The text is walked line by line, and the first line that starts exactly with "Uid:" decides.
    // Of its four numbers only the first, the real uid, is read, after any spaces or tabs.
    while (at < status.size()) {
        size_t end = status.find('\n', at);
        std::string_view line = status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.substr(0, key.size()) == key) {
            line.remove_prefix(key.size());
            const size_t first = line.find_first_not_of(" \t");
            if (first == std::string_view::npos)
                return false;
            line.remove_prefix(first);
            unsigned long long v = 0;
            // (uid_t)-1 is no user: it never names a process's owner.
            if (!ParseDecimal(line.substr(0, line.find_first_of(" \t")), std::numeric_limits<uid_t>::max() - 1ull, v))
                return false;
            uid = static_cast<uid_t>(v);
            return true;
        }
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return false;
}

UniqueFd OpenProcDir(pid_t pid)
{
    if (pid <= 0) {
        errno = ESRCH;
        return UniqueFd();
    }
    const std::string path = "/proc/" + std::to_string(pid);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool ReadProcFile(int procDir, const char* name, std::string& out)
{
    // O_NOFOLLOW refuses a symbolic link in place of the named file.
    UniqueFd fd(::openat(procDir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    constexpr size_t kMax = 64 * 1024;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // A file over 64 KiB is refused as a whole rather than cut short. `out` then holds what
        // was read so far.
        if (out.size() + static_cast<size_t>(n) > kMax)
            return false;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool ReadProcessIdentity(int procDir, ProcessIdentity& out)
{
    std::string stat, status;
    ProcStat parsed;
    uid_t uid = 0;
    // stat is read and parsed before status. `out` is written only when both reads and both parses
    // succeed.
    if (!ReadProcFile(procDir, "stat", stat) || !ParseProcStat(stat, parsed) ||
        !ReadProcFile(procDir, "status", status) || !ParseRealUid(status, uid))
        return false;
    out.startTime = parsed.startTime;
    out.uid = uid;
    return true;
}

} // namespace os
