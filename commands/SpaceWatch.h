// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The room left on the disk that holds an open vault's image. The image is
// sparse: it grows as files go into the vault, and when that disk fills, the
// vault's writes fail although the vault itself still shows free space. The
// user is warned in time, once for each level.

#include <cstdint>
#include <string>

enum class HostSpace { Enough, Low, Critical };

// Low: below the larger of 1 GiB and 2 % of the vault's capacity: room for
// the copy under way and for the volume's own bookkeeping, growing with the
// vault (a 1024 GB vault warns at 20 GB). Critical: below 256 MiB, less than
// what one more large file or the volume's journal may need.
HostSpace ClassifyHostSpace(uint64_t freeBytes, unsigned vaultGB);

class SpaceWatch {
public:
    // The level to warn about now: Low or Critical the first time the free
    // space falls to it, else Enough. Warns again only after the space was
    // enough in between.
    HostSpace Update(uint64_t freeBytes, unsigned vaultGB);
    void Reset() { warned_ = HostSpace::Enough; }

private:
    HostSpace warned_ = HostSpace::Enough;
};

// The warning's words for a level, with the free space in GB.
std::string HostSpaceWarning(HostSpace level, uint64_t freeBytes);
