// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where drive B: is mounted.

#include <string>

// The mount point: ORVKEST_DRIVE, else /media/B. No trailing slash.
std::string MountPoint();
// The drive's root, the mount point with a trailing slash ("B:\").
std::string DriveName();
