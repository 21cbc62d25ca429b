// SPDX-License-Identifier: GPL-3.0-or-later
// The drive lock as root takes it for a desktop user: in a folder only root
// may write, never waited for without end, and a held lock named by its
// holder. Runs orvkest-cli as root for a user of the test's own
// (PrivilegeFixture.h); needs root, the loop driver, FUSE, ntfs-3g and
// useradd/userdel.

#include "PrivilegeFixture.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Commands that meet a held lock are told to give up after 2 s.
constexpr auto kLockDeadline = 15s;
const char kShortLockWait[] = "ORVKEST_LOCK_WAIT=2";

// True when `text` holds `number` as a decimal number of its own (not as a
// part of a longer one).
bool MentionsNumber(const std::string& text, long number)
{
    const std::string n = std::to_string(number);
    for (size_t at = text.find(n); at != std::string::npos; at = text.find(n, at + 1)) {
        bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
        bool after = at + n.size() < text.size() && std::isdigit(static_cast<unsigned char>(text[at + n.size()]));
        if (!before && !after)
            return true;
    }
    return false;
}

constexpr const char kDefaultLockDir[] = "/run/orvkest";
constexpr const char kOldLockFile[] = "/run/lock/orvkest-drive.lock";

// The program's default lock folder goes again when the test made it appear.
class DefaultLockDirGuard {
public:
    DefaultLockDirGuard() : existed_(std::filesystem::exists(kDefaultLockDir)) {}
    ~DefaultLockDirGuard()
    {
        if (!existed_)
            ::rmdir(kDefaultLockDir); // only when nothing else is left in it
    }

private:
    bool existed_;
};

// Removes a file at the end when it was not there at the start.
class RemoveIfNew {
public:
    explicit RemoveIfNew(std::string path) : path_(std::move(path)), existed_(std::filesystem::exists(path_)) {}
    ~RemoveIfNew()
    {
        if (!existed_)
            ::unlink(path_.c_str());
    }
    bool existed() const { return existed_; }

private:
    std::string path_;
    bool existed_;
};

class PrivilegeLockTest : public PrivilegeTest {};

} // namespace

TEST_F(PrivilegeLockTest, LockFolderDefaultsToARootOnlyFolderUnderRun)
{
    DefaultLockDirGuard guard;
    // What the program under test makes in the old place goes again too.
    RemoveIfNew oldLock(kOldLockFile);
    const std::string lockPath = std::string(kDefaultLockDir) + "/orvkest-drive.lock";
    RemoveIfNew newLock(lockPath);
    CliResult r = Cli({"close"}, {}, {"ORVKEST_LOCK_DIR"}, kLockDeadline);
    ASSERT_FALSE(r.timedOut) << "close still ran after 15 s";
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    EXPECT_EQ(::lstat(kDefaultLockDir, &st), 0) << "close with ORVKEST_LOCK_DIR unset made no " << kDefaultLockDir;
    if (::lstat(kDefaultLockDir, &st) == 0) {
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else {
        // Made here, as the program would, for the second half.
        ASSERT_EQ(::mkdir(kDefaultLockDir, 0755), 0);
    }

    // The folder may be there for other reasons: that the drive lock lives
    // in it shows when its lock file is held.
    Attacker holder(nullptr, [lockPath](int ready, std::atomic<uint64_t>&) {
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        SignalReady(ready);
        for (;;)
            ::pause();
    });
    ASSERT_TRUE(holder.ready()) << "could not hold " << lockPath;
    CliResult held = Cli({"close"}, {}, {"ORVKEST_LOCK_DIR", kShortLockWait}, kLockDeadline);
    EXPECT_FALSE(held.timedOut) << "still waiting after 15 s (ORVKEST_LOCK_WAIT=2): killed";
    EXPECT_EQ(held.status, 1) << "close went ahead while " << lockPath << " was held:\n" << held.err;
    EXPECT_TRUE(MentionsNumber(held.err, holder.pid())) << "the holder's pid " << holder.pid() << " is not named in:\n"
                                                       << held.err;
}

TEST_F(PrivilegeLockTest, SharedLockOnTheOldLockFileDoesNotFreezeClose)
{
    struct stat st {};
    if (::stat("/run/lock", &st) != 0)
        GTEST_SKIP() << "no /run/lock on this machine: the old lock file cannot be planted";
    DefaultLockDirGuard guard;
    RemoveIfNew newLock(std::string(kDefaultLockDir) + "/orvkest-drive.lock");
    RemoveIfNew planted(kOldLockFile);
    // /run/lock is writable by everybody: the user makes the file when it is
    // not there yet; one that is there already is handed to the user's
    // process open.
    os::UniqueFd existing;
    if (planted.existed()) {
        existing.reset(::open(kOldLockFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(existing.valid()) << kOldLockFile;
    }
    const int inherited = existing.get();
    Attacker holder(user_.get(), [inherited](int ready, std::atomic<uint64_t>&) {
        int fd = inherited >= 0 ? inherited : ::open(kOldLockFile, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_SH) != 0)
            ::_exit(1);
        SignalReady(ready);
        for (;;)
            ::pause();
    });
    existing.reset();
    ASSERT_TRUE(holder.ready()) << "the user's process could not take a shared lock on " << kOldLockFile;

    CliResult r = Cli({"close"}, {}, {"ORVKEST_LOCK_DIR"}, kLockDeadline);
    EXPECT_FALSE(r.timedOut) << "close froze behind the user's shared lock on " << kOldLockFile << ": killed after 15 s";
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PrivilegeLockTest, HeldDriveLockIsGivenUpAfterTheWaitNamingItsHolder)
{
    ASSERT_NO_FATAL_FAILURE(MakeVault(userFolder_, *user_));
    const std::string lockPath = root_ / "lock/orvkest-drive.lock";
    Attacker holder(nullptr, [lockPath](int ready, std::atomic<uint64_t>&) {
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        SignalReady(ready);
        for (;;)
            ::pause();
    });
    ASSERT_TRUE(holder.ready()) << "could not hold " << lockPath;

    struct Command {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    };
    for (const Command& cmd : {Command{"close", {"close"}, ""},
                               Command{"open", {"open", userFolder_, "--password-stdin"}, kInitial + "\n"}}) {
        SCOPED_TRACE(cmd.name);
        CliResult r = Cli(cmd.args, cmd.input, {kShortLockWait}, kLockDeadline);
        EXPECT_FALSE(r.timedOut) << "still waiting for the drive lock after 15 s (ORVKEST_LOCK_WAIT=2): killed";
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(MentionsNumber(r.err, holder.pid())) << "the holder's pid " << holder.pid() << " is not named in:\n"
                                                        << r.err;
    }
    EXPECT_FALSE(Mounted()) << "open went ahead while another process held the drive lock";
}

TEST_F(PrivilegeLockTest, WorldWritableLockFolderIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(MakeVault(userFolder_, *user_));
    const std::string open = root_ / "open-lock";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    for (const auto& [name, args, input] :
         {std::tuple<const char*, std::vector<std::string>, std::string>{"close", {"close"}, ""},
          std::tuple<const char*, std::vector<std::string>, std::string>{"open", {"open", userFolder_, "--password-stdin"},
                                                                         kInitial + "\n"}}) {
        SCOPED_TRACE(name);
        CliResult r = Cli(args, input, {"ORVKEST_LOCK_DIR=" + open, kShortLockWait}, kLockDeadline);
        EXPECT_FALSE(r.timedOut) << "still running after 15 s: killed";
        EXPECT_EQ(r.status, 1) << "a lock folder that everybody may write was used:\n" << r.err;
    }
    EXPECT_FALSE(Mounted()) << "open went ahead with a lock in a world-writable folder";
}
