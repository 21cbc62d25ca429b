// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/DesktopUser.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace os {
namespace {

// Accepts only whole decimal text up to 0x7fffffff: null, empty, trailing characters or overflow
// fail. "-1" turns into ULONG_MAX and is refused by the bound.
bool ParseId(const char* text, unsigned long& out)
{
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0x7fffffffUL)
        return false;
    out = v;
    return true;
}

} // namespace

DesktopUser GetDesktopUser()
{
    DesktopUser user;
    unsigned long uid = 0;
    // PKEXEC_UID wins over SUDO_UID; with neither, the real uid.
    bool fromEnv = ParseId(::getenv("PKEXEC_UID"), uid) || ParseId(::getenv("SUDO_UID"), uid);
    user.uid = fromEnv ? static_cast<uid_t>(uid) : ::getuid();
    // Only a placeholder until the password entry supplies the primary group.
    user.gid = fromEnv ? static_cast<gid_t>(user.uid) : ::getgid();

    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &result) == 0 && result) {
        user.gid = pw.pw_gid;
        if (pw.pw_dir)
            user.home = pw.pw_dir;
    }
    unsigned long gid = 0;
    // SUDO_GID is honoured only when pkexec did not start the program.
    if (!::getenv("PKEXEC_UID") && ParseId(::getenv("SUDO_GID"), gid))
        user.gid = static_cast<gid_t>(gid);
    // HOME is used only for the process's own real user, and only when the password entry gave no
    // home.
    if (user.home.empty() && user.uid == ::getuid()) {
        if (const char* home = ::getenv("HOME"))
            user.home = home;
    }
    return user;
}

} // namespace os
