// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The kinds of vault, and what a new one is made of.

// A plain vault keeps its NTFS volume in the image, its boot sector
// disguised while closed; an encrypted one keeps a LUKS2 volume after the
// image's first MiB.
enum class VaultKind { Plain, Encrypted };

// What an open asks for: `sizeGB` 0 opens the vault that is there; else a
// new vault of that size and kind is made first.
struct NewVaultPlan {
    unsigned sizeGB = 0;
    VaultKind kind = VaultKind::Plain;
    // An encrypted vault whose mapping passes discards: its closes and
    // compacts give deleted space back to the image as a plain vault's do,
    // and whoever sees the image can tell its free blocks from its used
    // ones. Kept in the LUKS2 header; off unless asked for.
    bool allowDiscards = false;
};

// What a password change did: changed, or which step it stopped at.
enum class PasswordChangeResult { Changed, ReadFailed, OldWrong, WriteFailed };
