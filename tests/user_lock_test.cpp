// SPDX-License-Identifier: GPL-3.0-or-later
// Per-user locks: the runtime folder that holds them is the user's own, and
// a lock taken there keeps a second holder out until it is released.

#include "TestSupport.h"
#include "os/FileLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// What XDG_RUNTIME_DIR names in a case.
enum class Runtime { OwnFolder, LinkToOwnFolder, WritableByOthers, OthersFolder, Relative, Missing };

// One way XDG_RUNTIME_DIR can be set, and whether the program should take the folder it names.
struct RuntimeCase {
    const char* name;
    Runtime runtime;
    bool taken; // XDG_RUNTIME_DIR is the folder taken
};

void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.name; }

// The fallback folder under /tmp may be created by the code under test; it is removed afterwards
// only when it did not exist before the test.
class UserRuntimeDir : public ::testing::TestWithParam<RuntimeCase> {
protected:
    // The fallback in /tmp is removed afterwards when this test made it.
    void SetUp() override
    {
        struct stat st {};
        // lstat, so that a symlink left at that path also counts as existing and is not removed.
        tmpFallbackExisted_ = ::lstat(TmpFallback().c_str(), &st) == 0;
    }
    void TearDown() override
    {
        if (!tmpFallbackExisted_)
            ::rmdir(TmpFallback().c_str());
    }
    static std::string TmpFallback() { return "/tmp/orvkest-" + std::to_string(::geteuid()); }

private:
    bool tmpFallbackExisted_ = false;
};

TEST_P(UserRuntimeDir, TakesOnlyAFolderOfTheUsersOwn)
{
    const RuntimeCase& c = GetParam();
    // Handing the folder to uid 65534 takes root.
    if (c.runtime == Runtime::OthersFolder && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir base;
    const std::string own = base / "runtime";
    // Mode 0700 and owned by the test's user: the one layout that is accepted as it stands.
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    std::string value = own;
    switch (c.runtime) {
    case Runtime::OwnFolder: break;
    // Even a link that resolves to the user's own folder is refused, so the link itself counts and
    // not its target.
    case Runtime::LinkToOwnFolder:
        value = base / "link";
        ASSERT_EQ(::symlink(own.c_str(), value.c_str()), 0);
        break;
    // Write access for others makes the folder unacceptable, even though it is the user's own.
    case Runtime::WritableByOthers: ASSERT_EQ(::chmod(own.c_str(), 0777), 0); break;
    case Runtime::OthersFolder: ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0); break;
    // A relative name is refused without looking at what it would resolve to.
    case Runtime::Relative: value = "runtime"; break;
    case Runtime::Missing: value = base / "gone"; break;
    }
    ScopedEnv env("XDG_RUNTIME_DIR", value);

    std::string taken;
    // Returns an open directory and reports in taken the path it chose.
    os::UniqueFd dir = os::OpenUserRuntimeDir(&taken);
    ASSERT_TRUE(dir.valid()) << "errno " << errno;
    if (c.taken) {
        EXPECT_EQ(taken, value);
    } else {
        EXPECT_NE(taken, value);
        // A refused value falls back to /run/user/<euid> or, failing that, to /tmp/orvkest-<euid>.
        EXPECT_TRUE(taken == "/run/user/" + std::to_string(::geteuid()) || taken == TmpFallback()) << taken;
    }
    struct stat st {};
    ASSERT_EQ(::fstat(dir.get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Whichever folder was taken, the open directory must belong to the effective user and be
    // writable by no group or other.
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserRuntimeDir,
                         ::testing::Values(RuntimeCase{"own_folder", Runtime::OwnFolder, true},
                                           RuntimeCase{"link_to_own_folder", Runtime::LinkToOwnFolder, false},
                                           RuntimeCase{"writable_by_others", Runtime::WritableByOthers, false},
                                           RuntimeCase{"another_users_folder", Runtime::OthersFolder, false},
                                           RuntimeCase{"relative_path", Runtime::Relative, false},
                                           RuntimeCase{"missing_folder", Runtime::Missing, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UserRuntimeDir, RefusesALinkInTmpInPlaceOfItsFolder)
{
    const std::string fallback = "/tmp/orvkest-" + std::to_string(::geteuid());
    struct stat st {};
    // An existing fallback path would make the test delete or trip over something it did not
    // create.
    if (::lstat(fallback.c_str(), &st) == 0)
        GTEST_SKIP() << fallback << " is there already (an earlier run's or a running program's)";
    // When /run/user/<euid> exists it is taken first, and the /tmp fallback would never be tried.
    if (::access(("/run/user/" + std::to_string(::geteuid())).c_str(), F_OK) == 0)
        GTEST_SKIP() << "/run/user/" << ::geteuid() << " is there: the fallback in /tmp is not reached";
    TempDir base;
    // The link points at a folder the user owns, yet it must still be refused.
    ASSERT_EQ(::symlink(base.path().c_str(), fallback.c_str()), 0);
    ScopedEnv env("XDG_RUNTIME_DIR", "");
    // Cleared so that a non-zero errno afterwards can only come from OpenUserRuntimeDir.
    errno = 0;
    os::UniqueFd dir = os::OpenUserRuntimeDir();
    // Saved before unlink, which may change errno.
    const int err = errno;
    ::unlink(fallback.c_str());
    EXPECT_FALSE(dir.valid());
    EXPECT_NE(err, 0);
}

TEST(UserLock, KeepsASecondHolderOutUntilReleased)
{
    TempDir base;
    os::UniqueFd dir(::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    os::FileLock first = os::FileLock::AcquireIn(dir.get(), "self.lock", os::FileLock::Mode::TryOnce);
    ASSERT_TRUE(first.held()) << "errno " << first.error();
    // Both attempts come from this one process, yet the second is refused, so the lock keeps out a
    // second holder within a process too; it reports EWOULDBLOCK and the holder's pid.
    os::FileLock second = os::FileLock::AcquireIn(dir.get(), "self.lock", os::FileLock::Mode::TryOnce);
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.error(), EWOULDBLOCK);
    EXPECT_EQ(second.holder(), ::getpid());
    // Replacing the held lock with an empty one releases it, so the third attempt succeeds.
    first = os::FileLock();
    os::FileLock third = os::FileLock::AcquireIn(dir.get(), "self.lock", os::FileLock::Mode::TryOnce);
    EXPECT_TRUE(third.held());
}

} // namespace
