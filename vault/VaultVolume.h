// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What differs between the kinds of vault, behind one interface: how an
// open reaches the device its NTFS volume lives on (unlock), formats a new
// one, and leaves it (seal); how the closed vault is checked or repaired;
// how the open vault's password is checked and changed; how a new vault is
// made. The kind is picked once, from the image's sector 0 (VolumeOfHeader)
// or from what is attached (VolumeOfAttached). The open itself, the same
// for every kind, is OpenKest.

#include "context/KestError.h"
#include "context/VaultContext.h"
#include "context/VaultKind.h"
#include "image/KestImage.h"
#include "os/Loop.h"

#include <cstdint>
#include <string>
#include <string_view>

struct DeepReadResult;

// What an open carries from one step to the next.
struct OpeningVault {
    OpeningVault() = default;
    ~OpeningVault();
    OpeningVault(const OpeningVault&) = delete;
    OpeningVault& operator=(const OpeningVault&) = delete;

    std::string imagePath;                 // for trace lines
    std::string node;                      // the device the NTFS volume lives on, once unlocked
    bool attached = false;                 // the drive's loop device is bound
    unsigned char header[kHeaderSize] = {}; // the image's sector 0 as read
    unsigned char stored[kPwdFieldSize] = {}; // a plain vault's password field
    uint64_t dataFrom = 0;                 // where the volume's data starts in the image
};

class VaultVolume {
public:
    virtual ~VaultVolume() = default;
    virtual VaultKind kind() const = 0;

    // A new vault of this kind in `folder`, of `plan`'s size. A plain vault
    // gets the initial password; an encrypted one `password`, which it
    // needs, and `plan`'s choice of discards.
    virtual int Create(VaultContext& ctx, const char* folder, const NewVaultPlan& plan, const char* password,
                       KestError* why) const = 0;

    // The open's steps. Unlock checks `password` and attaches the image as
    // the drive, giving the node its volume lives on; a failure leaves the
    // vault as closed as it was. Format makes a new volume on that node (and
    // mounts it). Seal is the last step, with the volume mounted. Abandon
    // puts back the closed vault after a later step failed.
    virtual int Unlock(VaultContext& ctx, const PinnedImage& image, const char* password, OpeningVault& open,
                       KestError* why) const = 0;
    virtual int Format(VaultContext& ctx, const PinnedImage& image, OpeningVault& open, KestError* why) const = 0;
    virtual int Seal(VaultContext& ctx, OpeningVault& open, KestError* why) const = 0;
    virtual void Abandon(VaultContext& ctx, const PinnedImage& image, const OpeningVault& open) const = 0;

    // Checks (or repairs) the closed vault in `folder`. A plain vault's
    // check needs no password; everything else does (EncryptedVault when it
    // is missing). `clean`, `report` and `deep` (a check's only) as
    // CheckKest.
    virtual int Check(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
                      std::string* report, KestError* why, DeepReadResult* deep) const = 0;

    // Resizes the closed vault (pinned as `image`, whose sector 0 is
    // `header`) to `bytes`, after checking `password`: the file and the
    // volume in it. ShrinkBelowData, with the least size in GB as the
    // detail, when the volume's data does not fit.
    virtual int Resize(VaultContext& ctx, const PinnedImage& image, const unsigned char* header,
                       const char* password, uint64_t bytes, KestError* why) const = 0;

    // The open vault's password, on the drive's loop device `loopNode`.
    virtual int CheckPassword(const std::string& loopNode, std::string_view password, KestError* why) const = 0;
    virtual PasswordChangeResult ChangePassword(const std::string& loopNode, std::string_view oldPassword,
                                                std::string_view newPassword, KestError* why) const = 0;
};

const VaultVolume& VolumeOfKind(VaultKind kind);
// The kind of the vault whose sector 0 is `header`.
const VaultVolume& VolumeOfHeader(const unsigned char* header);
// The kind of the vault attached as `loop`: an encrypted one has its
// mapping stacked on it.
const VaultVolume& VolumeOfAttached(const os::LoopInfo& loop);

// The vault in `folder`, checked or repaired by its kind.
int CheckVault(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
               std::string* report, KestError* why, DeepReadResult* deep = nullptr);
// A new vault of `plan` in `folder`.
int CreateVault(VaultContext& ctx, const char* folder, const NewVaultPlan& plan, const char* password, KestError* why);
