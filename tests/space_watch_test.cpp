// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupportCore.h"
#include "commands/SpaceWatch.h"
#include "os/Process.h"
#include "os/Space.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// One classification case: the free bytes on the host, the vault size in GB and the level
// expected.
struct LevelCase {
    const char* name;
    uint64_t freeBytes;
    unsigned vaultGB;
    HostSpace level;
};

// gtest prints a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class HostSpaceLevelTest : public ::testing::TestWithParam<LevelCase> {};

} // namespace

// With a 30 GB vault, 2 % is 0.6 GB, so the margin is 1 GiB; exactly GiB free still counts as
// Enough, and one byte less is Low. With 1024 GB, 2 % must lie above 20 GiB − 1 MiB and at or
// below 21 GiB, which 20.48 GiB does. Below 256 MiB the level is Critical whatever the vault's
// size.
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

// Update returns the level to warn about, or Enough when there is nothing new to say. Trace: 5 GiB
// gives Enough; 900 MiB gives Low; 800 MiB is Low again, so Enough; 100 MiB gives Critical; 50 MiB
// is Critical again, so Enough. 900 MiB is a rise to Low, so Enough; 3 GiB restores Enough, so the
// next Critical at 100 MiB is reported afresh.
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
    // 900 MiB is shown to one decimal as 0.9 GB; Enough has no warning text at all.
    EXPECT_NE(HostSpaceWarning(HostSpace::Low, 900 * MiB).find("0.9 GB"), std::string::npos);
    EXPECT_TRUE(HostSpaceWarning(HostSpace::Enough, GiB).empty());
}

// The loop device writes a vault's image with the kernel's rights: past the
// user's disk quota, and into the blocks an ext4 keeps for root (measured).
// So the space the program tells the user about is what the user may write:
// free to users, and within what is left of the user's quota.
TEST(SpaceLeftForUserTest, CountsTheUsersQuotaAndNotRootsReserve)
{
    // Making and mounting a file system and setting quotas all need root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make and mount a file system with quotas";
    for (const char* tool : {"mkfs.ext4", "setquota", "mount", "umount"})
        if (os::FindProgram(tool).empty())
            GTEST_SKIP() << tool << " is not installed (Debian packages e2fsprogs, quota, mount)";
    testsupport::TempDir dir;
    const std::string image = dir / "fs.img", mnt = dir / "mnt";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    {
        os::UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // A 64 MiB image file to hold the test file system.
        ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
    }
    // 10 % for root.
    ASSERT_EQ(os::RunProgram({"mkfs.ext4", "-q", "-F", "-m", "10", "-O", "quota", "-E", "quotatype=usrquota", image}), 0);
    // A kernel without quota support fails this mount; the test then skips rather than fails.
    if (os::RunProgram({"mount", "-o", "loop,usrquota", image, mnt}) != 0)
        GTEST_SKIP() << "this kernel mounts no ext4 with quotas (CONFIG_QUOTA)";
    // The destructor unmounts even when a later ASSERT returns early, so the loop mount never
    // outlives the test.
    struct Unmount {
        std::string at;
        ~Unmount() { os::RunProgram({"umount", at}); }
    } unmount{mnt};
    // setquota counts in 1 KiB blocks, so 20480 is a 20 MiB soft and hard limit for uid 4242; the
    // zeros leave inode counts unlimited.
    ASSERT_EQ(os::RunProgram({"setquota", "-u", "4242", "20480", "20480", "0", "0", mnt}), 0);
    const std::string file = mnt + "/owned";
    {
        os::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        std::string mib(1 << 20, 'x');
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(::write(fd.get(), mib.data(), mib.size()), static_cast<ssize_t>(mib.size()));
        // fsync makes the 5 MiB reach the disk before the owner changes, so all of it is charged
        // to the quota.
        ASSERT_EQ(::fsync(fd.get()), 0);
        // The chown moves the file's blocks onto uid 4242's quota.
        ASSERT_EQ(::fchown(fd.get(), 4242, 4242), 0);
    }
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    // f_bavail leaves out root's reserve and f_bfree includes it; the -m 10 reserve must make them
    // differ for the test to mean anything.
    const uint64_t usersFree = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t allFree = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
    ASSERT_LT(usersFree, allFree) << "no reserve to leave out";

    uint64_t left = 0;
    ASSERT_TRUE(os::SpaceLeftForUser(mnt, 4242, left));
    // 20 MiB of quota, 5 MiB (and a block of metadata) used.
    EXPECT_LE(left, 15ull << 20);
    // 20 MiB minus the 5 MiB written is 15 MiB; a block or so of metadata may lower it, so
    // anything from 14 to 15 MiB passes.
    EXPECT_GE(left, 14ull << 20);
    // Without a quota, what is left is just what statvfs offers users, root's reserve excluded.
    ASSERT_TRUE(os::SpaceLeftForUser(mnt, 4343, left)); // no quota set
    EXPECT_EQ(left, usersFree);
}
