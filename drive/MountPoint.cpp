// SPDX-License-Identifier: GPL-3.0-or-later
#include "drive/MountPoint.h"

#include <cstdlib>

std::string MountPoint()
{
    const char* env = ::getenv("ORVKEST_DRIVE");
    std::string mp = env && *env ? env : "/media/B";
    // Trailing slashes go but a lone "/" stays: "/media/B//" becomes "/media/B".
    while (mp.size() > 1 && mp.back() == '/')
        mp.pop_back();
    return mp;
}

std::string DriveName() { return MountPoint() + "/"; }
