// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sector 0 of the vault's volume, reached through the loop device that holds
// the vault, not through the image file.

#include <string>

// Fill `buf` (512 bytes) with sector 0 / write it there durably. Nonzero on
// success, 0 when there is no vault device or the transfer fails.
int ReadSectors(unsigned char* buf);
int WriteSectors(const unsigned char* buf);
// The same on a device already known (no look for it).
int ReadSectorsOn(const std::string& device, unsigned char* buf);
int WriteSectorsOn(const std::string& device, const unsigned char* buf);

// Copies the 32-byte password field into the volume's backup boot sector,
// the device's last sector, durably: a repair tool that copies the backup
// over sector 0 then keeps the password. Nonzero on success.
int WriteBackupPasswordField(const std::string& device, const unsigned char* field);
