#include "commands/SpaceWatch.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

struct LevelCase {
    const char* name;
    uint64_t freeBytes;
    unsigned vaultGB;
    HostSpace level;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class HostSpaceLevelTest : public ::testing::TestWithParam<LevelCase> {};

} // namespace

TEST_P(HostSpaceLevelTest, MarginIsTheLargerOfOneGiBAndTwoPercent)
{
    const LevelCase& c = GetParam();
    EXPECT_EQ(ClassifyHostSpace(c.freeBytes, c.vaultGB), c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, HostSpaceLevelTest,
    ::testing::Values(LevelCase{"small_vault_plenty", 2 * GiB, 30, HostSpace::Enough},
                      LevelCase{"small_vault_at_one_gib", GiB, 30, HostSpace::Enough},
                      LevelCase{"small_vault_below_one_gib", GiB - 1, 30, HostSpace::Low},
                      LevelCase{"large_vault_two_percent", 20 * GiB - MiB, 1024, HostSpace::Low},
                      LevelCase{"large_vault_above_two_percent", 21 * GiB, 1024, HostSpace::Enough},
                      LevelCase{"critical_below_256_mib", 255 * MiB, 1, HostSpace::Critical},
                      LevelCase{"empty_disk", 0, 1, HostSpace::Critical}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpaceWatchTest, WarnsOnceForEachLevelAndAgainAfterRoomCameBack)
{
    SpaceWatch watch;
    EXPECT_EQ(watch.Update(5 * GiB, 30), HostSpace::Enough);
    EXPECT_EQ(watch.Update(900 * MiB, 30), HostSpace::Low);
    EXPECT_EQ(watch.Update(800 * MiB, 30), HostSpace::Enough) << "warned twice for the same level";
    EXPECT_EQ(watch.Update(100 * MiB, 30), HostSpace::Critical);
    EXPECT_EQ(watch.Update(50 * MiB, 30), HostSpace::Enough);
    EXPECT_EQ(watch.Update(900 * MiB, 30), HostSpace::Enough) << "a rise to Low is no news";
    EXPECT_EQ(watch.Update(3 * GiB, 30), HostSpace::Enough);
    EXPECT_EQ(watch.Update(100 * MiB, 30), HostSpace::Critical) << "room came back, then went: warn again";
    EXPECT_NE(HostSpaceWarning(HostSpace::Low, 900 * MiB).find("0.9 GB"), std::string::npos);
    EXPECT_TRUE(HostSpaceWarning(HostSpace::Enough, GiB).empty());
}
