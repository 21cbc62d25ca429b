// SPDX-License-Identifier: GPL-3.0-or-later
// Whether the vault is open, as the kernel says, for the context's bMounted.

#include "drive/VaultState.h"

#include "drive/Drive.h"

int KestAdoptOpenVault(VaultContext& ctx)
{
    DriveView drive = ResolveDrive();
    if (!drive.mounted)
        return 0;
    ctx.bMounted = 1;
    return 1;
}

int KestForgetGoneVault(VaultContext& ctx)
{
    if (!ctx.bMounted)
        return 0;
    if (ResolveDrive().mounted)
        return 0;
    ctx.bMounted = 0;
    return 1;
}
