// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Releases whatever a test left of the vault's drive: the device this
// process holds, every mount at the mount point (ORVKEST_DRIVE), and every
// loop device tagged for that mount point. Waits until they are gone.
void ReleaseVaultDrive();
