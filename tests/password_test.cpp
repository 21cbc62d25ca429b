// SPDX-License-Identifier: GPL-3.0-or-later
// A password byte that scrambles to zero (0x07 ^ 7), as root stores and
// compares the password field for a user of the test's own
// (PrivilegeFixture.h): the change refuses such a password, and a stored one
// is compared past that byte. Needs root, the loop driver, FUSE, ntfs-3g and
// useradd/userdel.

#include "PrivilegeFixture.h"
#include "image/KestImage.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using namespace testsupport;

TEST_F(PrivilegeTest, PasswdRefusesAPasswordWithByte07)
{
    ASSERT_NO_FATAL_FAILURE(MakeVault(userFolder_, *user_));
    ASSERT_EQ(Cli({"open", userFolder_, "--password-stdin"}, kInitial + "\n").status, 0);
    const std::string bell = "ab\aLongSecret";
    CliResult changed = Cli({"passwd", "--password-stdin"}, kInitial + "\n" + bell + "\n" + bell + "\n");
    EXPECT_EQ(changed.status, 1) << "a password with byte 0x07 was stored: " << changed.err;
    ASSERT_EQ(Cli({"close"}).status, 0);
    CliResult old = Cli({"open", userFolder_, "--password-stdin"}, kInitial + "\n");
    EXPECT_EQ(old.status, 0) << "the unchanged password no longer opens the vault: " << old.err;
    CloseIfOpen();
}

TEST_F(PrivilegeTest, StoredPasswordIsComparedPastByte07)
{
    ASSERT_NO_FATAL_FAILURE(MakeVault(userFolder_, *user_));
    const std::string bell = "ab\aLongSecret";
    std::string field(kPwdFieldSize, '\0');
    for (size_t i = 0; i < bell.size(); ++i)
        field[i] = static_cast<char>(bell[i] ^ 7);
    {
        os::UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::pwrite(fd.get(), field.data(), field.size(), PWD_OFFSET), static_cast<ssize_t>(field.size()));
    }
    CliResult wrong = Cli({"open", userFolder_, "--password-stdin"}, "ab\aWRONG\n");
    EXPECT_EQ(wrong.status, 1) << "\"ab\\aWRONG\" opened a vault whose password is \"ab\\aLongSecret\"";
    CloseIfOpen();
    CliResult right = Cli({"open", userFolder_, "--password-stdin"}, bell + "\n");
    EXPECT_EQ(right.status, 0) << right.err;
    CloseIfOpen();
}
