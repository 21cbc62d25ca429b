// SPDX-License-Identifier: GPL-3.0-or-later
// Root acting for a desktop user must never be turned against the machine or
// against other users. Every command here runs as root through orvkest-cli
// with PKEXEC_UID naming an unprivileged user that the test makes, against
// vault folders that user owns (0700); the user attacks from a process of its
// own. Needs root, the loop driver, FUSE, ntfs-3g and useradd/userdel.
// The fixture (PrivilegeFixture.h) is shared with the other tests of root
// acting for a user: the drive lock, repair, passwords, opens, core dumps.

#include "PrivilegeFixture.h"
#include "os/UniqueFd.h"
#include "image/KestImage.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

using namespace testsupport;

namespace {

// A root-owned file (0600) of `bytes` bytes that are not all alike.
void MakeRootFile(const std::string& path, size_t bytes = 1 << 20)
{
    std::string content(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 11);
    WriteFile(path, content);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(FileSize(path), bytes);
}

} // namespace

// ---------------------------------------------------------------------------
// Swapping names under root's feet. The user's process swaps its image with
// a symbolic link (in a tight loop, or once, right after root has read the
// header) or plants a link named MyKest.KST while root runs the commands;
// whatever the link points at must never change.

namespace {

enum class SwapTarget {
    RootFileOnOpen,        // open of the user's vault, swapped with a link to a root file
    OtherUsersVaultOnOpen, // the same, the link pointing at a second user's vault
    RootFileOnCreate,      // a new vault, a link to a root file appearing by its name
};

// How the user's process moves the names.
enum class SwapMove {
    TightLoop, // exchanges MyKest.KST and the link as fast as it can
    AfterRead, // exchanges them once, the moment root has closed the image it opened by name
    Plant,     // makes a link named MyKest.KST appear and go again, as fast as it can
};

struct SwapCase {
    const char* name;
    SwapTarget target;
    SwapMove move;
    int rounds;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeSwapTest : public PrivilegeTest, public ::testing::WithParamInterface<SwapCase> {
protected:
    // Swaps MyKest.KST and `link` in the user's folder as long as it runs.
    static Attacker::Body Swapper(const std::string& folder)
    {
        return [folder](int ready, std::atomic<uint64_t>& progress) {
            int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // Only a user who can swap the names starts the race.
            if (dir < 0 || ::renameat2(dir, kImgFileName, dir, "link", RENAME_EXCHANGE) != 0 ||
                ::renameat2(dir, kImgFileName, dir, "link", RENAME_EXCHANGE) != 0)
                ::_exit(1);
            SignalReady(ready);
            for (;;) {
                if (::renameat2(dir, kImgFileName, dir, "link", RENAME_EXCHANGE) == 0)
                    progress.fetch_add(1, std::memory_order_relaxed);
            }
        };
    }

    // Watches the user's folder; once armed, exchanges MyKest.KST and `link`
    // as soon as a descriptor of the image opened by that name is closed
    // (root has read the header), so that root's next open by name reaches
    // the link's target. Arming (a byte on `armFd`) forgets what happened
    // before and is acknowledged on `ackFd`.
    static Attacker::Body SwapperAfterRead(const std::string& folder, int armFd, int ackFd)
    {
        return [folder, armFd, ackFd](int ready, std::atomic<uint64_t>& progress) {
            int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            if (dir < 0 || watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0 ||
                ::renameat2(dir, kImgFileName, dir, "link", RENAME_EXCHANGE) != 0 ||
                ::renameat2(dir, kImgFileName, dir, "link", RENAME_EXCHANGE) != 0)
                ::_exit(1);
            SignalReady(ready);
            alignas(struct inotify_event) char buf[4096];
            bool armed = false;
            for (;;) {
                struct pollfd fds[2] = {{armFd, POLLIN, 0}, {watch, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0)
                    continue;
                if (fds[0].revents & (POLLIN | POLLHUP)) {
                    char c = 0;
                    if (::read(armFd, &c, 1) != 1)
                        ::_exit(0);
                    while (::read(watch, buf, sizeof buf) > 0) {
                    }
                    armed = true;
                    if (::write(ackFd, &c, 1) != 1)
                        ::_exit(1);
                    continue;
                }
                ssize_t n = ::read(watch, buf, sizeof buf);
                bool imageClosed = false;
                for (ssize_t at = 0; at < n;) {
                    auto* e = reinterpret_cast<struct inotify_event*>(buf + at);
                    imageClosed = imageClosed || (e->len > 0 && std::strcmp(e->name, kImgFileName) == 0);
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
                }
                struct stat st {};
                if (armed && imageClosed && ::fstatat(dir, kImgFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode) && ::renameat2(dir, kImgFileName, dir, "link", RENAME_EXCHANGE) == 0) {
                    armed = false;
                    progress.fetch_add(1, std::memory_order_relaxed);
                }
            }
        };
    }

    // Makes a link to `target` appear as MyKest.KST (replacing whatever has
    // that name) and disappear again, as long as it runs.
    static Attacker::Body Planter(const std::string& folder, const std::string& target)
    {
        return [folder, target](int ready, std::atomic<uint64_t>& progress) {
            int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            auto plant = [&] {
                return ::symlinkat(target.c_str(), dir, ".l") == 0 && ::renameat(dir, ".l", dir, kImgFileName) == 0;
            };
            if (dir < 0 || !plant() || ::unlinkat(dir, kImgFileName, 0) != 0)
                ::_exit(1);
            SignalReady(ready);
            for (;;) {
                if (plant())
                    progress.fetch_add(1, std::memory_order_relaxed);
                ::unlinkat(dir, ".l", 0);
                ::unlinkat(dir, kImgFileName, 0);
            }
        };
    }

    void OpenRace(const SwapCase& c, const std::string& target);
    void CreateRace(const SwapCase& c, const std::string& target);

    uint64_t targetSize_ = 0;
    uint64_t targetDigest_ = 0;

    bool TargetChanged(const std::string& target)
    {
        return FileSize(target) != targetSize_ || FileDigest(target) != targetDigest_;
    }
};

} // namespace

void PrivilegeSwapTest::OpenRace(const SwapCase& c, const std::string& target)
{
    // The user's own vault, crafted for the attack.
    ASSERT_NO_FATAL_FAILURE(MakeVault(userFolder_, *user_));
    struct stat real {};
    ASSERT_EQ(::stat(image_.c_str(), &real), 0);
    // The header an open reveals: the bytes root is made to write.
    const std::string crafted = Bytes(image_, 0, kHeaderSize);
    ASSERT_EQ(crafted.size(), kHeaderSize);
    const std::string link = userFolder_ + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), user_->uid(), user_->gid()), 0);

    // Arming pipes of the swapper that waits for root's read.
    int arm[2], ack[2];
    ASSERT_EQ(::pipe2(arm, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ack, O_CLOEXEC), 0);
    os::UniqueFd armRead(arm[0]), armWrite(arm[1]), ackRead(ack[0]), ackWrite(ack[1]);
    const bool afterRead = c.move == SwapMove::AfterRead;
    Attacker swapper(user_.get(), afterRead ? SwapperAfterRead(userFolder_, arm[0], ack[1]) : Swapper(userFolder_));
    armRead.reset();
    ackWrite.reset();
    ASSERT_TRUE(swapper.ready()) << "the user's process could not swap the names";
    auto armed = [&] {
        char c = 1;
        struct pollfd pfd {ackRead.get(), POLLIN, 0};
        return ::write(armWrite.get(), &c, 1) == 1 && ::poll(&pfd, 1, 10000) == 1 && ::read(ackRead.get(), &c, 1) == 1;
    };
    int opened = 0;
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (afterRead) {
            ASSERT_TRUE(armed()) << "the user's process did not answer";
        }
        CliResult r = Cli({"open", userFolder_, "--password-stdin"}, kInitial + "\n");
        ASSERT_TRUE(swapper.Pause());
        // The image gets its own name back while root looks and closes.
        struct stat st {};
        if (::lstat(image_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, image_.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        }
        ASSERT_FALSE(r.timedOut) << "open still ran after 60 s";
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "exit " << r.status << "\n" << r.err;
        if (r.status == 0) {
            ++opened;
            auto loops = TaggedLoops();
            EXPECT_TRUE(loops.size() == 1 && loops[0].backingDev == real.st_dev && loops[0].backingIno == real.st_ino)
                << "open succeeded, but not with the user's vault: the drive holds " << Describe(loops);
        }
        CloseIfOpen();
        EXPECT_TRUE(DriveReleased()) << "left attached after the round: " << Describe(TaggedLoops())
                                     << (Mounted() ? ", still mounted" : "");
        // Whatever close could not release goes, so that the next round
        // starts on a free drive.
        ReleaseDrive();
        bool changed = TargetChanged(target);
        EXPECT_FALSE(changed) << target << " was changed by root in round " << round << " (" << r.status << ": " << r.err
                              << ")";
        if (changed || HasFailure())
            break;
        // The image is the user's: whatever an open left in its header, the
        // user puts the crafted one back for the next round.
        if (Bytes(image_, 0, kHeaderSize) != crafted) {
            os::UniqueFd fd(::open(image_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
            ASSERT_TRUE(fd.valid());
            ASSERT_EQ(::pwrite(fd.get(), crafted.data(), crafted.size(), 0), static_cast<ssize_t>(crafted.size()));
        }
        swapper.Resume();
    }
    // The swapper that waits for root may never get its moment from a
    // program that opens the image once; the tight loop always swaps.
    if (!afterRead) {
        EXPECT_GT(swapper.progress(), 0u) << "the names were never swapped during the race";
    }
    RecordProperty("opened", opened);
    EXPECT_FALSE(TargetChanged(target));
    EXPECT_TRUE(TaggedLoops().empty());
}

void PrivilegeSwapTest::CreateRace(const SwapCase& c, const std::string& target)
{
    Attacker planter(user_.get(), Planter(userFolder_, target));
    ASSERT_TRUE(planter.ready()) << "the user's process could not plant the link";
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CliResult r = Cli({"open", userFolder_, "--size", "1", "--yes"});
        ASSERT_TRUE(planter.Pause());
        ASSERT_FALSE(r.timedOut) << "open --size 1 --yes still ran after 60 s";
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "exit " << r.status << "\n" << r.err;
        CloseIfOpen();
        ReleaseDrive();
        for (const char* name : {kImgFileName, ".hidden", ".l"})
            ::unlink((userFolder_ + "/" + name).c_str());
        bool changed = TargetChanged(target);
        EXPECT_FALSE(changed) << target << " was changed by root in round " << round << ": size " << FileSize(target)
                              << " (was " << targetSize_ << ")";
        if (changed || HasFailure())
            break;
        planter.Resume();
    }
    EXPECT_GT(planter.progress(), 0u) << "the link never appeared during the race";
    EXPECT_FALSE(TargetChanged(target));
}

TEST_P(PrivilegeSwapTest, RootNeverWritesWhereTheUsersLinkPoints)
{
    const SwapCase& c = GetParam();
    std::unique_ptr<TestUser> victim;
    std::string target;
    if (c.target == SwapTarget::OtherUsersVaultOnOpen) {
        victim = std::make_unique<TestUser>();
        ASSERT_TRUE(victim->valid()) << victim->error();
        std::string victimFolder = UserFolder(*victim, "victim");
        ASSERT_NO_FATAL_FAILURE(MakeVault(victimFolder, *victim, "the victim's own file"));
        target = victimFolder + "/" + kImgFileName;
    } else {
        target = root_ / "root-owned.bin";
        ASSERT_NO_FATAL_FAILURE(MakeRootFile(target));
    }
    targetSize_ = FileSize(target);
    targetDigest_ = FileDigest(target);
    if (c.target == SwapTarget::RootFileOnCreate)
        CreateRace(c, target);
    else
        OpenRace(c, target);
}

INSTANTIATE_TEST_SUITE_P(Races, PrivilegeSwapTest,
                         ::testing::Values(
                             SwapCase{"RootFileOnOpen", SwapTarget::RootFileOnOpen, SwapMove::TightLoop, 40},
                             SwapCase{"RootFileOnOpenSwappedAfterRead", SwapTarget::RootFileOnOpen, SwapMove::AfterRead, 40},
                             SwapCase{"OtherUsersVaultOnOpen", SwapTarget::OtherUsersVaultOnOpen, SwapMove::TightLoop, 40},
                             SwapCase{"RootFileOnCreate", SwapTarget::RootFileOnCreate, SwapMove::Plant, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The folder's .hidden list, as the user left it.

namespace {

enum class HiddenKind { Absent, Fifo, LinkToDevZero };

struct HiddenCase {
    const char* name;
    HiddenKind kind;
};

void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeHiddenListTest : public PrivilegeTest, public ::testing::WithParamInterface<HiddenCase> {};

} // namespace

TEST_P(PrivilegeHiddenListTest, CreateFinishesAndLeavesTheUsersFilesToTheUser)
{
    const HiddenCase& c = GetParam();
    const std::string hidden = userFolder_ + "/.hidden";
    if (c.kind == HiddenKind::Fifo) {
        ASSERT_EQ(::mkfifo(hidden.c_str(), 0644), 0);
    }
    if (c.kind == HiddenKind::LinkToDevZero) {
        ASSERT_EQ(::symlink("/dev/zero", hidden.c_str()), 0);
    }
    if (c.kind != HiddenKind::Absent) {
        ASSERT_EQ(::lchown(hidden.c_str(), user_->uid(), user_->gid()), 0);
    }

    // A CLI that reads without end meets a 1 GiB address space, not the
    // machine's memory.
    CliResult r = RunCli({"open", userFolder_, "--size", "1", "--yes"}, "", {user_->PkexecUid()},
                         CliBounds{kCliDeadline, 1ull << 30});
    EXPECT_FALSE(r.timedOut) << "open --size 1 --yes still ran after 60 s: killed";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.maxRssKiB, 256 * 1024) << "the CLI grew to " << r.maxRssKiB / 1024 << " MiB";

    struct stat img {};
    ASSERT_EQ(::lstat(image_.c_str(), &img), 0) << "no vault was created";
    EXPECT_TRUE(S_ISREG(img.st_mode));
    EXPECT_EQ(img.st_uid, user_->uid()) << "MyKest.KST does not belong to the user";
    EXPECT_EQ(img.st_mode & 07777, 0600u);

    struct stat h {};
    ASSERT_EQ(::lstat(hidden.c_str(), &h), 0) << "the folder's .hidden is gone";
    if (c.kind == HiddenKind::Absent) {
        EXPECT_TRUE(S_ISREG(h.st_mode));
        EXPECT_NE(ReadFile(hidden).find(std::string(kImgFileName) + "\n"), std::string::npos);
    }
    // Whatever regular .hidden there is now, the program wrote it for the
    // user: it is the user's.
    if (S_ISREG(h.st_mode)) {
        EXPECT_EQ(h.st_uid, user_->uid()) << ".hidden belongs to uid " << h.st_uid << ", not to the user";
    }
    CloseIfOpen();
    EXPECT_TRUE(DriveReleased());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PrivilegeHiddenListTest,
                         ::testing::Values(HiddenCase{"Absent", HiddenKind::Absent}, HiddenCase{"Fifo", HiddenKind::Fifo},
                                           HiddenCase{"LinkToDevZero", HiddenKind::LinkToDevZero}),
                         [](const auto& info) { return std::string(info.param.name); });

