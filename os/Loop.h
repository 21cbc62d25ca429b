// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the kernel's loop driver has bound right now.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace os {

struct LoopInfo {
    std::string node;        // /dev/loopN
    int number = -1;
    dev_t backingDev = 0;    // device and inode of the backing file
    ino_t backingIno = 0;
    std::string backingFile; // the kernel's name of the backing file
    std::string fileNameTag; // lo_file_name as set by whoever attached it
    uint32_t flags = 0;      // LO_FLAGS_*
};

// How often this process has listed the loop devices (each list reads
// /sys/block and every loop device's status): for the benchmarks.
unsigned long LoopScanCount();

// Every loop device that is bound to a backing file.
std::vector<LoopInfo> ListBoundLoopDevices();

// The loop device whose backing file has this device and inode, if any.
bool FindLoopByBacking(dev_t dev, ino_t ino, LoopInfo* found = nullptr);

} // namespace os
