// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The context's bMounted follows the kernel: nonzero only while the vault's
// own loop device is mounted at the drive. A front end that starts while the
// vault is open adopts it; one that notices the drive gone forgets it.

#include "context/VaultContext.h"

// 1 when the vault is open (bMounted then set).
int KestAdoptOpenVault(VaultContext& ctx);
// 1 when the vault was taken for open and is not any more (bMounted then
// cleared).
int KestForgetGoneVault(VaultContext& ctx);
