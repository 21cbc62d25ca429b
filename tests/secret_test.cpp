// SPDX-License-Identifier: GPL-3.0-or-later
// Passwords in memory: kept out of swap while they live, wiped after.

#include "TestSupportCore.h"
#include "os/Secret.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace testsupport;

namespace {

// Locked memory of this process, in KiB (VmLck of /proc/self/status).
long LockedKiB()
{
    std::istringstream status(ReadFile("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmLck:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

TEST(WipeOnExitTest, KeepsTheBufferLockedWhileItLivesAndWipesIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "an ordinary user's locked-memory limit may refuse; the helper and root's runs lock";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer turns mlock and mlockall into no-ops; the plain build runs this test";
#endif
    const long before = LockedKiB();
    ASSERT_GE(before, 0);
    std::string first = "first-password", second = "second-password";
    {
        os::WipeOnExit guardFirst(first);
        EXPECT_GE(first.capacity(), os::kSecretCapacity);
        EXPECT_EQ(first, "first-password") << "the content moved with its buffer";
        const long withFirst = LockedKiB();
        EXPECT_GT(withFirst, before);
        {
            os::WipeOnExit guardSecond(second);
            EXPECT_GE(LockedKiB(), withFirst);
        }
        // The second secret ended first: a page the first still uses stays
        // locked, also when both shared it.
        EXPECT_GE(LockedKiB(), withFirst) << "a page that holds a live secret was unlocked";
        EXPECT_TRUE(second.empty());
        // A password put in later stays in the locked buffer.
        const char* buffer = first.data();
        first.assign(32, 'p');
        EXPECT_EQ(first.data(), buffer);
    }
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(LockedKiB(), before) << "locked pages were left behind";
}
