// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The drive binding: attach the vault image as drive B:, detach it, format
// it, and check what the machine offers.

#include "context/KestError.h"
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

// The same for an image already opened (and checked) by the caller: the
// loop device is bound to that descriptor, never to a name. `node` gets the
// vault's device.
int AttachImgFd(VaultContext& ctx, int imageFd, const char* imagePath, uint32_t sizeLow, uint32_t sizeHigh,
                std::string& node, KestError* why = nullptr);

// 0 attached, 1 the vault's drive was already present (nothing done), -1 failed.
int AttachVirtualDisk(VaultContext& ctx, ImageAttachRequest& request);
int AttachVirtualDiskFd(VaultContext& ctx, ImageAttachRequest& request, int imageFd, std::string& node,
                        KestError* why = nullptr, uint64_t offset = 0);

// Attaches the image from `offset` on as the drive's device (an encrypted
// vault's LUKS2 part), mounting nothing. 1 when attached (now or already).
int AttachImgFdAt(VaultContext& ctx, int imageFd, const char* imagePath, uint64_t offset, std::string& node,
                  KestError* why = nullptr);

// The drivers that can mount the vault's NTFS volume.
enum class NtfsDriver { Ntfs3, LowNtfs3g, Ntfs3g };
// The ones to try, best first: the kernel's ntfs3 where the kernel has it,
// then the FUSE driver (lowntfs-3g, else ntfs-3g). ORVKEST_NTFS_DRIVER
// (ntfs3, lowntfs-3g or ntfs-3g) names the only one to use.
std::vector<NtfsDriver> NtfsDriversToTry();
const char* NtfsDriverName(NtfsDriver driver);
// True when the running kernel mounts ntfs3 (built in, loaded, or a module
// it can load).
bool KernelHasNtfs3();

// Mounts the vault's device at the mount point, as the desktop user: with
// ntfs3 where the kernel has it and it takes the volume, else with the FUSE
// driver. 1 when it is mounted afterwards.
int MountVaultVolume(VaultContext& ctx);
int MountVaultDevice(VaultContext& ctx, const std::string& node, KestError* why = nullptr);
// Mounts the NTFS volume on the block device `node` read-only at `where`
// (a folder only root reaches), with the drivers and the user's rights of
// MountVaultDevice. 1 when it is mounted there; the caller unmounts it.
int MountVolumeReadOnly(VaultContext& ctx, const std::string& node, const std::string& where, KestError* why);

// Gives the space of deleted files back to the image: a trim (FITRIM) of the
// whole mounted vault volume, so that the sparse image keeps only the
// blocks the volume uses. 1 with the bytes the file system trimmed in
// `trimmed`; 0 with errno (ENXIO when no vault is mounted; EOPNOTSUPP where
// the driver, or an encrypted vault's mapping, takes no discards).
int TrimVaultVolume(VaultContext& ctx, uint64_t* trimmed = nullptr);

// Results of DetachVirtualDisk.
inline constexpr int DETACH_RAN = 0;
inline constexpr int DETACH_NOTHING = 1;
inline constexpr int DETACH_NO_VOLUME = -1;
inline constexpr int DETACH_BUSY = 2; // files open on the drive: nothing was cut off
// The volume or the image could not be flushed (the disk that holds the
// image is full, or a write failed): nothing of the vault was let go, or,
// when only the flush after the unmount failed, the image stays attached
// for a later close to flush again.
inline constexpr int DETACH_FLUSH_FAILED = 3;

// On DETACH_BUSY, `why` (when given) names the programs that hold files
// there. A detach that leaves the vault's device bound fails with
// KestReason::StillAttached in `why`. On DETACH_FLUSH_FAILED `why` says
// DiskFull or IoError, with the vault's device.
int DetachVirtualDisk(VaultContext& ctx, bool force, KestError* why = nullptr);


// Quick-formats the vault's device as NTFS, then mounts it. 1 when the
// formatter ran, 0 when it could not be started or the device was refused.
int FormatVirtualDisk(VaultContext& ctx);
// The same on a known device. `imageFd`, when given, is the image behind it:
// an image that holds data beyond its first block is never formatted.
// `dataFrom` is where the volume's data would start in the image (0: past
// its first block).
int FormatVaultDevice(VaultContext& ctx, const std::string& node, int imageFd, KestError* why = nullptr,
                      uint64_t dataFrom = 0);


// Sets the vault's volume label when it differs; only possible while the
// volume is not mounted. 1 when the label is right afterwards.
int SetVaultVolumeLabel(const std::string& device);
// The same, when the current label is known already.
int SetVaultVolumeLabel(const std::string& device, const std::string& currentLabel);

// 1 when the loop control device (`path`), FUSE, mkntfs and an NTFS driver
// (ntfs3, lowntfs-3g or ntfs-3g) are all usable.
int StartDriverService(const char* path);
