// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The FUSE driver of the vault's NTFS volume, run as the vault's user: root
// never parses the volume that the user's image holds.

#include "context/KestError.h"
#include "context/VaultContext.h"
#include "os/DesktopUser.h"

#include "os/Process.h"

#include <string>

// Runs `program` (lowntfs-3g or ntfs-3g) with the mount options `options`
// as `user`, on the block device `node`, and mounts its file system at
// `where`. The driver runs without any privilege: it opens the device as
// the user through a node of its own (in a mount namespace of its own, so
// nobody else can use that node), and its one privileged step, mount(2), is
// done for it by this process, which checks every argument and mounts only
// `node` at `where` with the driver's /dev/fuse session. 1 when the volume
// is mounted at `where`.
int MountFuseAsUser(VaultContext& ctx, const std::string& program, const std::string& options,
                    const std::string& node, const std::string& where, const os::DesktopUser& user,
                    KestError* why);

// Sets `options` up to run a volume tool (ntfslabel, ntfsfix) as the
// desktop user on the block device `node`, through a node of the tool's own
// as for the FUSE driver; `path` gets the name the tool is to open. For
// root's own vault, the tool runs as root on `node` itself. False, with
// errno, when `node` is no block device.
bool VolumeToolAsUser(const std::string& node, os::LaunchOptions& options, std::string& path);
