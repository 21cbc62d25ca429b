// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The desktop user on whose behalf the program runs: the one who started it
// through pkexec or sudo, else the current user.

#include <sys/types.h>

#include <string>

namespace os {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home; // empty when unknown
};

DesktopUser GetDesktopUser();

} // namespace os
