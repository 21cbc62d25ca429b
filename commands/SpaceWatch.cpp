// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/SpaceWatch.h"
#include "os/Translation.h"

#include <algorithm>
#include <cstdio>

using os::Tr;

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kCritical = 256ull << 20;

} // namespace

HostSpace ClassifyHostSpace(uint64_t freeBytes, unsigned vaultGB)
{
    if (freeBytes < kCritical)
        return HostSpace::Critical;
    // The margin is the larger of 1 GiB and a fiftieth of the vault's capacity, computed in 64
    // bits before dividing: a 1024 GB vault gives about 20.5 GiB, while a 10 GB vault gives 0.2
    // GiB, so 1 GiB applies.
    const uint64_t margin = std::max<uint64_t>(kGiB, static_cast<uint64_t>(vaultGB) * kGiB / 50);
    return freeBytes < margin ? HostSpace::Low : HostSpace::Enough;
}

HostSpace SpaceWatch::Update(uint64_t freeBytes, unsigned vaultGB)
{
    const HostSpace level = ClassifyHostSpace(freeBytes, vaultGB);
    // Enough clears the remembered level, so the next fall to Low or Critical warns again.
    if (level == HostSpace::Enough) {
        warned_ = HostSpace::Enough;
        return HostSpace::Enough;
    }
    // This relies on the enum order Enough < Low < Critical: a drop from Low to Critical still
    // warns, but Low after a Critical warning stays silent.
    if (static_cast<int>(level) <= static_cast<int>(warned_))
        return HostSpace::Enough;
    warned_ = level;
    return level;
}

std::string HostSpaceWarning(HostSpace level, uint64_t freeBytes)
{
    char gb[32];
    // The amount is shown in GiB with one decimal, e.g. 1610612736 bytes gives "1.5".
    std::snprintf(gb, sizeof gb, "%.1f", static_cast<double>(freeBytes) / static_cast<double>(kGiB));
    if (level == HostSpace::Critical)
        return std::string(Tr("凯斯匣所在的磁盘快满了（只剩 ")) + gb +
               Tr(" GB）!再写入的文件将无法保存。请立即释放空间，或关闭凯斯匣。");
    if (level == HostSpace::Low)
        return std::string(Tr("凯斯匣所在的磁盘只剩 ")) + gb + Tr(" GB 可用空间，凯斯匣里存不下更多文件时将无法保存。请释放空间。");
    return {};
}
