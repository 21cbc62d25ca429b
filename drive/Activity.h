// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How busy the vault's drive is, as the kernel counts it: the requests its
// block device has completed and has in flight. Readable by every user, so
// the desktop program can watch it without the root helper.

#include <cstdint>
#include <string>

struct BlockIo {
    uint64_t requests = 0; // reads, writes, discards and flushes completed
    uint64_t inFlight = 0; // requests the device is working on right now
};

// Parses a block device's `stat` file (the kernel's iostats line: 11 to 17
// numbers). False when it is not one.
bool ParseBlockStat(const std::string& text, BlockIo& io);

// The counters of the block device mounted at the drive folder. False when
// nothing backed by a block device is mounted there or its counters cannot
// be read.
bool MountedDeviceIo(BlockIo& io);
