#pragma once
// Sector 0 of the vault's volume, reached through the loop device that holds
// the vault, not through the image file.

// Fill `buf` (512 bytes) with sector 0 / write it there durably. Nonzero on
// success, 0 when there is no vault device or the transfer fails.
int ReadSectors(unsigned char* buf);
int WriteSectors(const unsigned char* buf);
