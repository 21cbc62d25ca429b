#pragma once
// The drive binding: attach the vault image as drive B:, detach it, format
// it, and check what the machine offers.

#include "context/VaultContext.h"

#include <cstdint>
#include <string>
#include <vector>

// What an attach asks for. The image path is the plain file-system path.
struct ImageAttachRequest {
    uint64_t ImageSize;       // 0: the file's own size
    uint8_t Reserved;
    char DriveLetter;         // always 'B'
    uint16_t ImagePathLength; // bytes before the terminating zero
    char ImagePath[260];
};

// Attaches the image as drive B: and mounts its NTFS file system, if it has
// one. 1 when the vault is attached (now or already), 0 otherwise.
int AttachImgFile(const char* imagePath, VaultContext& ctx, uint32_t sizeLow, uint32_t sizeHigh);

// 0 attached, 1 the vault's drive was already present (nothing done), -1 failed.
int AttachVirtualDisk(VaultContext& ctx, ImageAttachRequest& request);

// Mounts the vault's device at the mount point with ntfs-3g, as the desktop
// user. 1 when it is mounted afterwards.
int MountVaultVolume(VaultContext& ctx);

// Results of DetachVirtualDisk.
inline constexpr int DETACH_RAN = 0;
inline constexpr int DETACH_NOTHING = 1;
inline constexpr int DETACH_NO_VOLUME = -1;
inline constexpr int DETACH_BUSY = 2; // files open on the drive: nothing was cut off

int DetachVirtualDisk(VaultContext& ctx, bool force);

// The programs that held files on the drive when the last detach was refused.
const std::vector<std::string>& LastBusyPrograms();

// Quick-formats the vault's device as NTFS, then mounts it. 1 when the
// formatter ran, 0 when it could not be started or the device was refused.
int FormatVirtualDisk(VaultContext& ctx);

// 1 when an NTFS file system of the vault is mounted at the drive root that
// `path` begins with.
int IsNtfsVolume(const char* path);

// Sets the vault's volume label when it differs; only possible while the
// volume is not mounted. 1 when the label is right afterwards.
int SetVaultVolumeLabel(const std::string& device);
// The same, when the current label is known already.
int SetVaultVolumeLabel(const std::string& device, const std::string& currentLabel);

// 1 when the loop control device (`path`), FUSE, mkntfs and ntfs-3g are all
// usable.
int StartDriverService(const char* path);
