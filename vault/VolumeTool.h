// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Running the ntfs-3g volume tools (ntfsfix, ntfsresize) on a vault's
// volume, with the desktop user's rights: what they parse is the user's.

#include <string>
#include <vector>

// Runs `tool` with `args`, then the volume's name, as the desktop user. The
// volume is `volumeFd` (the pinned image, or an open node of `device`):
// without `device` the tool opens our descriptor again as /proc/self/fd/0,
// so it works on exactly the file we hold and on nothing a name could lead
// to; a device node of root's cannot be opened again as the user, so with
// `device` the tool gets a node of its own. The exit status, -1 (errno in
// `err`) when it could not be started; what it printed in `report`, cut at
// 64 KiB.
int RunVolumeTool(const char* tool, const std::vector<std::string>& args, int volumeFd, const std::string& device,
                  std::string* report, int& err);
