#pragma once
// Creating and opening a vault.

#include "context/KestError.h"
#include "context/VaultContext.h"

#include <string>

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
// whether the volume is consistent, `report` gets ntfsfix's words.
int CheckKest(VaultContext& ctx, const char* folder, int& clean, std::string* report, KestError* why);

// Repairs the closed vault's volume with ntfsfix, after checking `password`
// (GBK). Never formats, never changes the password: both boot sectors keep
// it, and sector 0 is disguised again. Every step leaves a vault that the
// next repair or open takes. 1 when ntfsfix succeeded.
int RepairKest(VaultContext& ctx, const char* folder, const char* password, std::string* report, KestError* why);

// The context's bMounted follows the kernel: nonzero only while the vault's
// own loop device is mounted at the drive. A front end that starts while the
// vault is open adopts it; one that notices the drive gone forgets it.
// KestAdoptOpenVault: 1 when the vault is open (bMounted then set).
int KestAdoptOpenVault(VaultContext& ctx);
// KestForgetGoneVault: 1 when the vault was taken for open and is not any
// more (bMounted then cleared).
int KestForgetGoneVault(VaultContext& ctx);

// Test hook: when ORVKEST_FAULT_AT names `step`, the process dies here as if
// killed, so that tests can prove every step leaves a vault that opens.
void KestFaultPoint(const char* step);
