// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Creating and opening a vault.

#include "context/KestError.h"
#include "context/VaultContext.h"

#include <string>
#include <string_view>

struct DeepReadResult;

// The password of every new vault.
inline constexpr const char* kInitialPassword = "580417";

// Creates MyKest.KST of `sizeGB` GB in `folder` with the initial password,
// unless an image is there already (then it is left alone). 1 when the image
// exists afterwards.
int InitKest(VaultContext& ctx, const char* folder, int sizeGB);
int InitKest(VaultContext& ctx, const char* folder, int sizeGB, KestError* why);

// Checks `password` (GBK bytes) against the vault in `folder`, attaches it as
// drive B:, formats it on first use, and disguises its header again. 1 when
// the vault is open (or already was).
int OpenKest(VaultContext& ctx, const char* folder, const char* password);
// The same, saying why it failed.
int OpenKest(VaultContext& ctx, const char* folder, const char* password, KestError* why);

// Checks the closed vault's volume with ntfsfix, changing nothing but sector
// 0's disguise for the time of the check. 1 when the check ran; `clean` says
// whether the volume is consistent, `report` gets ntfsfix's words. With
// `deep`, a consistent volume is then read through (DeepRead.h) before its
// sector 0 is disguised again.
int CheckKest(VaultContext& ctx, const char* folder, int& clean, std::string* report, KestError* why,
              DeepReadResult* deep = nullptr);

// Repairs the closed vault's volume with ntfsfix, after checking `password`
// (GBK). Never formats, never changes the password: both boot sectors keep
// it, and sector 0 is disguised again. Every step leaves a vault that the
// next repair or open takes. 1 when ntfsfix succeeded.
int RepairKest(VaultContext& ctx, const char* folder, const char* password, std::string* report, KestError* why);

// Resizes the closed vault in `folder` to `sizeGB` GB (1 to 1024), after
// checking `password` (GBK): the image file and the volume in it, which
// ntfsresize grows or shrinks with the user's rights. The password stays in
// both boot sectors, the disguise and the label stay. Refused for an open
// vault (VaultIsOpen), a size out of range (SizeOutOfRange), and below the
// volume's data (ShrinkBelowData, the least size in GB as the detail). A
// resize stopped at any step leaves a vault that opens with its files; a
// resize to the same size then finishes it. 1 when the vault has the size.
int ResizeVault(VaultContext& ctx, const char* folder, const char* password, int sizeGB, KestError* why);

// Encrypted vaults (LUKS2 on dm-crypt, behind a disguised sector 0).
// Creates an encrypted MyKest.KST of `sizeGB` GB in `folder`, with one key
// slot for `password` (GBK). Refused where the kernel has no dm-crypt, and
// when the folder holds an image already. A creation that fails leaves no
// image behind.
int InitEncryptedKest(VaultContext& ctx, const char* folder, int sizeGB, const char* password, KestError* why,
                      bool allowDiscards = false);
// Reads the folder's image's sector 0 with the user's rights: `encrypted`
// says whether it is an encrypted vault. 1 when it could be read.
int IsEncryptedKest(const char* folder, int& encrypted, KestError* why);
// The open vault's password, checked against its key slots on `loopNode`.
int CheckEncryptedPassword(const std::string& loopNode, std::string_view password, KestError* why);
// Re-wraps the volume key for `newPassword`: a new key slot, then the old
// ones go. WrongPassword when `oldPassword` opens no slot.
int ChangeEncryptedPassword(const std::string& loopNode, std::string_view oldPassword,
                            std::string_view newPassword, KestError* why);
// Checks (or repairs, with ntfsfix) the closed encrypted vault's volume on
// its unlocked mapping. Root only. `deep` as for CheckKest.
int CheckEncryptedKest(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
                       std::string* report, KestError* why, DeepReadResult* deep = nullptr);
// Writes the closed encrypted vault's LUKS2 header backup to `file` (a new
// file, written as the user) / writes the backup in `file` back. Root only.
int BackupKestHeader(VaultContext& ctx, const char* folder, const char* file, KestError* why);
int RestoreKestHeader(VaultContext& ctx, const char* folder, const char* file, KestError* why);

// Test hook: when ORVKEST_FAULT_AT names `step`, the process dies here as if
// killed, so that tests can prove every step leaves a vault that opens.
void KestFaultPoint(const char* step);
