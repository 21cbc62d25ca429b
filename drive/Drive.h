// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Drive B: on Linux: a loop device bound to the vault image (VolumeName) and
// the fixed mount point of its NTFS file system (DriveName).

#include "context/KestError.h"
#include "drive/MountPoint.h"
#include "os/Loop.h"

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

inline constexpr const char* kVolumeLabel = "私密凯斯匣";
inline constexpr const char* kLoopControl = "/dev/loop-control";
// Left in a mount point that the program made, so that whichever process
// detaches later knows to remove the folder again.
inline constexpr const char* kMountPointMarker = ".orvkest-mountpoint";


// Set as lo_file_name of every attachment the vault makes, so that the vault
// knows its own loop device from anybody else's: "OrvKest:u<uid>:" and the
// mount point it serves (hashed when that is too long for the field). The
// uid is the vault's owner, the user it was attached for: only root can set
// a tag, and the kernel keeps it from attach to detach, whatever happens to
// the image's name or mode meanwhile.
std::string VaultLoopTag(uid_t owner);
// Whether `tag` is this drive's; `owner` gets the uid it records, or
// kUnknownUid for a tag of an earlier version, which recorded none.
bool IsVaultLoopTag(const std::string& tag, uid_t* owner = nullptr);

// The vault's own attachment: the loop device tagged for this drive. With
// `imagePath`, only an attachment of that image (by device and inode) counts.
bool FindVaultAttachment(os::LoopInfo* found = nullptr, const char* imagePath = nullptr);
// The same for an image known by device and inode (both 0: any image).
bool FindVaultAttachmentOf(dev_t dev, ino_t ino, os::LoopInfo* found = nullptr);
// Its device node, or empty when the vault is not attached.
std::string VolumeName();

struct MountEntry {
    std::string source;     // e.g. /dev/loop3
    std::string target;     // mount point
    std::string fsType;     // e.g. fuseblk, ntfs3, tmpfs
    dev_t device = 0;       // st_dev of the mounted file system
};
// Every mount of this mount namespace, in the order they were made.
std::vector<MountEntry> AllMounts();
// Every mount whose mount point is exactly `target`, topmost last.
std::vector<MountEntry> MountsAt(const std::string& target);
// The topmost mount at `target`, if any.
bool TopMountAt(const std::string& target, MountEntry* found = nullptr);

// Free bytes for ordinary users on the file system that holds the image
// behind `loop`: the mount whose device is the loop's backing device. False
// when no such mount is found or it cannot be read.
bool HostFreeBytes(const os::LoopInfo& loop, uint64_t& free);

// Below this much free space the file system that holds the image counts as
// full: writes into the sparse image's holes fail there first, and one
// request of the loop driver can be larger than a MiB.
inline constexpr uint64_t kHostFullBelow = 4ull << 20;

// Why writing or flushing the image behind `loop` failed with `err`: the
// host file system is full (ENOSPC, EDQUOT, or less than kHostFullBelow left
// on it right now), else a read or write error. The loop driver reports a
// full disk as EIO, so the free space decides.
KestReason ImageWriteFailure(const os::LoopInfo& loop, int err);

enum class Signature { None, Ntfs, Other, Error };
// What libblkid finds on a block device: no signature, NTFS, something else.
Signature ProbeSignature(const std::string& device, std::string* type = nullptr, std::string* label = nullptr);

// A quick probe for NTFS alone (no partition tables, no other types), with
// its label. Enough where the only question is whether to mount.
bool ProbeNtfs(const std::string& device, std::string* label = nullptr);

// True when the vault's own device is mounted at the mount point.
bool IsVaultMounted(const os::LoopInfo& vault);

// The programs that hold files or working folders under `path`.
std::vector<BusyHolder> FindBusyHolders(const std::string& path);

// Drive B: as it is right now, read once (one look at the loop devices, one
// at the mount table) and passed down through a command.
struct DriveView {
    bool attached = false;  // the vault's tagged loop device exists
    os::LoopInfo loop;      // it, when attached
    bool mounted = false;   // and it is the topmost mount at the mount point
    bool anyMount = false;  // something is mounted at the mount point
    MountEntry top;         // the topmost mount there
    uid_t owner = kUnknownUid; // whom it was attached for
};
// The user the vault's volume was mounted for: the owner of its files and of
// its root. False when the vault is not mounted or it cannot be told.
bool VaultMountedFor(const DriveView& drive, uid_t& uid);

// Run by an ordinary user, it can only see a vault that is mounted (the
// loop devices' tags are root's to read).
DriveView ResolveDrive();

// 1 when an NTFS file system of the vault is mounted at the drive root that
// `path` begins with.
int IsNtfsVolume(const char* path);
// The same when the vault's device is known.
int IsNtfsVolumeOn(const char* path, const std::string& node);

// The names of the busy programs, for messages.
std::vector<std::string> BusyProgramNames(const KestError& why);
