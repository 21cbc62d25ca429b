// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Encrypted vaults: a LUKS2 volume on the vault's loop device (attached at
// kLuksOffset of the image), unlocked through the kernel's dm-crypt. The
// NTFS volume lives in the mapping's plaintext.

#include "context/KestError.h"
#include "drive/Mapping.h"
#include "os/Loop.h"

#include <cstdint>
#include <string>
#include <string_view>

struct crypt_device;

// Where the LUKS2 header starts in an encrypted vault's image: the first MiB
// belongs to the vault's own header (sector 0), the rest of it stays empty.
inline constexpr uint64_t kLuksOffset = 1ull << 20;

// The most memory the key slot's Argon2id may ask for when it checks a
// password (KiB): what an ordinary laptop can spare for a second.
inline constexpr uint32_t kMaxKdfMemoryKiB = 1024 * 1024;

// One handle of libcryptsetup on a LUKS2 device, freed with it.
class LuksDevice {
public:
    LuksDevice() = default;
    ~LuksDevice();
    LuksDevice(const LuksDevice&) = delete;
    LuksDevice& operator=(const LuksDevice&) = delete;
    LuksDevice(LuksDevice&& o) noexcept : cd_(o.cd_) { o.cd_ = nullptr; }
    LuksDevice& operator=(LuksDevice&& o) noexcept;

    // Loads the LUKS2 header of `device` (a block device or a header backup
    // file). 0 with DamagedHeader when there is none.
    static int Load(const std::string& device, LuksDevice& out, KestError* why = nullptr);
    // A handle of `device` whose header is not read (to format it, or to
    // write a backup's header into it).
    static int Open(const std::string& device, LuksDevice& out, KestError* why = nullptr);

    crypt_device* get() const { return cd_; }
    bool valid() const { return cd_ != nullptr; }

private:
    crypt_device* cd_ = nullptr;
};

// Formats `device` as LUKS2 (AES-XTS, 512-bit key, 4096-byte sectors) with
// one key slot for `password`: Argon2id with libcryptsetup's benchmarked
// cost, its memory bounded by kMaxKdfMemoryKiB. 1 on success.
// With `allowDiscards`, the header's persistent flags let every mapping of
// the volume pass discards (CRYPT_ACTIVATE_ALLOW_DISCARDS).
int LuksFormat(const std::string& device, std::string_view password, KestError* why = nullptr,
               bool allowDiscards = false);
// Whether the volume's mappings pass discards (the header's persistent flag).
bool LuksAllowsDiscards(const LuksDevice& luks);

// Checks `password` against the key slots. 1 with the slot that took it;
// 0 with WrongPassword, or DamagedHeader / IoError.
int LuksCheckPassword(const LuksDevice& luks, std::string_view password, int& slot, KestError* why = nullptr);

// Adds a key slot for `newPassword`, unlocked by `oldPassword`: the slot's
// number in `slot`. The header is committed in one step (both copies).
int LuksAddPassword(const LuksDevice& luks, std::string_view oldPassword, std::string_view newPassword, int& slot,
                    KestError* why = nullptr);

// Destroys every key slot but `keep`. 1 when none but it is left.
int LuksKeepOnlySlot(const LuksDevice& luks, int keep, KestError* why = nullptr);

// The number of key slots in use.
int LuksActiveSlots(const LuksDevice& luks);

// The bytes before the encrypted data: header copies and key slots.
uint64_t LuksDataOffsetBytes(const LuksDevice& luks);

// The header's UUID ("" when it cannot be read).
std::string LuksUuid(const LuksDevice& luks);

// Unlocks `luks` with `password` as the vault's mapping. 1 with its node;
// 0 with WrongPassword, NoDmCrypt or IoError.
int LuksOpenVaultMapping(const LuksDevice& luks, std::string_view password, std::string& node,
                         KestError* why = nullptr);

// Removes the vault's mapping, waiting a few seconds for a holder that is
// letting go of it (a FUSE driver that exits after the unmount). 1 when no
// mapping of the vault is left.
int LuksCloseVaultMapping(KestError* why = nullptr);

// Writes the header backup of `luks` to `file` (a new file). 1 on success.
int LuksBackupHeader(const LuksDevice& luks, const std::string& file, KestError* why = nullptr);
// Writes the header of the backup `file` to `device`. 1 on success.
int LuksRestoreHeader(const std::string& device, const std::string& file, KestError* why = nullptr);

// Mapping the vault's volume: the mapping made by LuksOpenVaultMapping is
// removed again when this owner goes, unless it was kept.
class VaultMapping {
public:
    VaultMapping() = default;
    ~VaultMapping();
    VaultMapping(const VaultMapping&) = delete;
    VaultMapping& operator=(const VaultMapping&) = delete;

    int Open(const LuksDevice& luks, std::string_view password, KestError* why = nullptr);
    const std::string& node() const { return node_; }
    // The open is complete: the mapping stays for the mount.
    void Keep() { node_.clear(); }

private:
    std::string node_;
};
