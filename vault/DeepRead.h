// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The deep read of a closed vault's volume: mounted read-only where only
// root reaches, every folder listed and every file read to its end by a
// child process with the desktop user's rights alone, then unmounted. It
// finds what only reading shows (a damaged record of one file, a run of
// clusters outside the volume), which the consistency check does not.

#include "context/KestError.h"
#include "context/VaultContext.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Paths that could not be read are listed up to this many; the rest are
// only counted.
inline constexpr size_t kDeepReadListed = 20;

struct DeepReadResult {
    int ran = 0;            // the read was tried (a mount that failed too)
    int mounted = 0;        // the volume mounted read-only (its failure is a finding)
    uint64_t folders = 0;   // folders listed, the root among them
    uint64_t files = 0;     // regular files read to their end
    uint64_t others = 0;    // links, FIFOs, devices, sockets: counted, never opened
    uint64_t bytes = 0;     // bytes read
    // Paths (relative to the volume's root) that could not be read, with
    // errno: the first kDeepReadListed of them.
    std::vector<std::pair<std::string, int>> unreadable;
    uint64_t unreadableCount = 0; // all of them
};

// Reads the volume on the block device `node` (root's caller, which holds
// it for the time of the call). 1 when the read ran, whatever it found
// (a volume that would not mount leaves `mounted` 0); 0 with `why` when it
// could not be run at all. The mount, its folder and the reading process
// are gone when it returns, on every path.
int DeepReadVolume(VaultContext& ctx, const std::string& node, DeepReadResult& result, KestError* why);
