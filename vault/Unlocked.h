// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A closed encrypted vault's LUKS2 volume, reached for one step (a header
// backup or restore, a check, a repair): a loop device of its own (never the
// drive's) on the pinned image at kLuksOffset, the header loaded, and, when
// unlocked, the vault's mapping. Everything is released with its owner.

#include "context/KestError.h"
#include "context/VaultContext.h"
#include "image/KestImage.h"
#include "vdisk/CryptVolume.h"
#include "vdisk/LoopDevice.h"

#include <string>
#include <string_view>

struct LuksImage {
    LoopDevice loop;
    LuksDevice luks; // loaded only when asked for
};

// Attaches the image's LUKS2 part; with `loadHeader`, loads its header too.
int AttachLuksImage(const PinnedImage& image, bool loadHeader, LuksImage& out, KestError* why = nullptr);

struct UnlockedImage {
    LuksImage image;
    VaultMapping mapping; // goes first, before the loop device under it
};

// Attaches and unlocks: the vault's mapping exists while `out` lives.
int UnlockClosedImage(const PinnedImage& image, std::string_view password, UnlockedImage& out,
                      KestError* why = nullptr);

// The open of a program that knows only plain vaults: the header's password
// field and its disguise, nothing else. An encrypted vault must be refused
// by it as a wrong password, and never formatted.
int OpenKestPlainOnly(VaultContext& ctx, const char* folder, const char* password, KestError* why);

// Makes an encrypted image in `folder` (a new file): sector 0, then the
// LUKS2 header with one key slot for `password`. Needs the loop driver, not
// dm-crypt. A failure leaves no image behind.
int MakeEncryptedImage(VaultContext& ctx, const char* folder, int sizeGB, std::string_view password, KestError* why,
                       bool allowDiscards = false);

