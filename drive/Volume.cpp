// SPDX-License-Identifier: GPL-3.0-or-later
// What can be read about the drive without changing it: whether an NTFS
// volume of the vault is mounted there, who was busy on it.

#include "drive/Drive.h"

#include "drive/Mapping.h"

#include <strings.h>

#include <cstring>

std::vector<std::string> BusyProgramNames(const KestError& why)
{
    std::vector<std::string> names;
    for (const auto& h : why.holders)
        names.push_back(h.command);
    return names;
}

int IsNtfsVolume(const char* path)
{
    os::LoopInfo vault;
    return IsNtfsVolumeOn(path, FindVaultAttachment(&vault) ? VaultVolumeNode(vault) : std::string());
}

int IsNtfsVolumeOn(const char* path, const std::string& node)
{
    std::string root = DriveName();
    if (!path || std::strlen(path) < 3)
        return 0;
    // Only the drive's root is asked, whatever lies below it in `path`.
    std::string p(path);
    std::string mp = MountPoint();
    if (p != mp && p.compare(0, root.size(), root) != 0)
        return 0;
    MountEntry top;
    if (!TopMountAt(mp, &top))
        return 0;
    if (strcasecmp(top.fsType.c_str(), "ntfs3") == 0 || strcasecmp(top.fsType.c_str(), "ntfs") == 0)
        return 1;
    if (top.fsType != "fuseblk")
        return 0;
    // fuseblk serves other file systems too: it counts when its device is
    // the vault's, or carries NTFS.
    os::LoopInfo vault;
    vault.node = node;
    if (!node.empty() && IsVaultMounted(vault))
        return 1;
    return ProbeSignature(top.source) == Signature::Ntfs;
}
