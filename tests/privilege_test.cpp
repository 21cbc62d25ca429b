// Root acting for a desktop user must never be turned against the machine or
// against other users. Every command here runs as root through orvkest-cli
// with PKEXEC_UID naming an unprivileged user that the test makes, against
// vault folders that user owns (0700); the user attacks from a process of its
// own. Needs root, the loop driver, FUSE, ntfs-3g and useradd/userdel.

#include "CliRunner.h"
#include "TestSupport.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "vault/KestImage.h"
#include "vdisk/Drive.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Far longer than any command on a 1 GB vault takes: a run still going then
// hangs, and is killed.
constexpr auto kCliDeadline = 60s;
// Commands that meet a held lock are told to give up after 2 s.
constexpr auto kLockDeadline = 15s;
const char kShortLockWait[] = "ORVKEST_LOCK_WAIT=2";
const char kLongLockWait[] = "ORVKEST_LOCK_WAIT=60";
const std::string kInitial = kInitialPassword;

// ---------------------------------------------------------------------------
// Users and their processes

std::string UsersUnavailableReason()
{
    for (const char* tool : {"useradd", "userdel"})
        if (os::FindProgram(tool).empty())
            return std::string(tool) + " is not installed: no second user to attack with (Debian package passwd)";
    return {};
}

// A system user of its own (no home, no login shell), deleted again with its
// group at the end.
class TestUser {
public:
    TestUser()
    {
        static int serial = 0;
        name_ = "okatk" + std::to_string(::getpid()) + "n" + std::to_string(++serial);
        int rc = os::RunProgram({os::FindProgram("useradd"), "-M", "-r", "-U", "-s", "/usr/sbin/nologin", name_});
        if (rc != 0) {
            error_ = "useradd " + name_ + " exited with " + std::to_string(rc);
            return;
        }
        made_ = true;
        struct passwd* pw = ::getpwnam(name_.c_str());
        if (!pw) {
            error_ = "useradd made no entry for " + name_;
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    ~TestUser()
    {
        if (!made_)
            return;
        os::RunProgram({os::FindProgram("userdel"), name_});
        if (::getgrnam(name_.c_str()) && !os::FindProgram("groupdel").empty())
            os::RunProgram({os::FindProgram("groupdel"), name_});
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool valid() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    std::string PkexecUid() const { return "PKEXEC_UID=" + std::to_string(uid_); }

private:
    std::string name_;
    std::string error_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Tells the test that the body is under way.
void SignalReady(int fd)
{
    char c = 1;
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
    ::close(fd);
}

// A process of its own running `body`, as `user` (all groups dropped) or as
// root when there is none. The body writes to its ready descriptor once it
// is under way (SignalReady) and then runs until it is stopped; it counts its
// attempts in `progress`. Killed and reaped when the object goes, also when
// the test fails; it dies with the test process too.
class Attacker {
public:
    using Body = std::function<void(int readyFd, std::atomic<uint64_t>& progress)>;

    Attacker(const TestUser* user, const Body& body)
    {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            return;
        progress_ = new (shared) std::atomic<uint64_t>(0);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0)
            return;
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            if (user) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid()) != 0 || ::setuid(user->uid()) != 0)
                    ::_exit(111);
                if (::getuid() != user->uid() || ::geteuid() != user->uid() || ::getegid() != user->gid() || ::setuid(0) == 0)
                    ::_exit(112);
            }
            // Set after the change of user, which clears it.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(113);
            body(p[1], *progress_);
            ::_exit(0);
        }
        ::close(p[1]);
        os::UniqueFd readyEnd(p[0]);
        if (pid_ < 0)
            return;
        struct pollfd pfd {readyEnd.get(), POLLIN, 0};
        char c = 0;
        ready_ = ::poll(&pfd, 1, 10000) == 1 && ::read(readyEnd.get(), &c, 1) == 1;
    }

    ~Attacker()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            for (int i = 0; i < 1000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(10ms);
        }
        if (progress_)
            ::munmap(progress_, sizeof *progress_);
    }
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    uint64_t progress() const { return progress_ ? progress_->load() : 0; }

    // Stops the process where it is, and waits (bounded) until it has.
    bool Pause()
    {
        if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0)
            return false;
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WUNTRACED | WNOHANG);
            if (r == pid_)
                return WIFSTOPPED(status);
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void Resume()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGCONT);
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::atomic<uint64_t>* progress_ = nullptr;
};

// ---------------------------------------------------------------------------
// What the machine shows

std::string Describe(const std::vector<os::LoopInfo>& loops)
{
    std::string s;
    for (const auto& l : loops)
        s += l.node + " <- " + l.backingFile + "; ";
    return s.empty() ? "(none)" : s;
}

// Loop devices whose backing file (as /sys/block/loopN/loop/backing_file
// names it) lies under `prefix`.
std::vector<std::string> LoopsBackedUnder(const std::string& prefix)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        std::string name = entry.path().filename();
        if (name.rfind("loop", 0) != 0)
            continue;
        std::string backing = ReadFile(entry.path().string() + "/loop/backing_file");
        while (!backing.empty() && backing.back() == '\n')
            backing.pop_back();
        if (backing.rfind(prefix + "/", 0) == 0)
            found.push_back(name + " <- " + backing);
    }
    return found;
}

std::string Bytes(const std::string& path, uint64_t offset, size_t count)
{
    auto b = ReadBytes(path, offset, count);
    return std::string(b.begin(), b.end());
}

// The 4 bytes after the jump: "OVKS" for a closed vault, "NTFS" for a
// revealed one.
std::string OemOf(const std::string& image) { return Bytes(image, 3, 4); }

std::string PasswordFieldOf(const std::string& image) { return Bytes(image, PWD_OFFSET, kPwdFieldSize); }

// The same field in the backup boot sector, the image's last 512 bytes.
std::string BackupPasswordFieldOf(const std::string& image)
{
    return Bytes(image, FileSize(image) - kHeaderSize + PWD_OFFSET, kPwdFieldSize);
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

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

// ---------------------------------------------------------------------------
// The fixture: a drive of its own, a user of its own and that user's folder.

class PrivilegeTest : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        SKIP_WITHOUT_DRIVE();
        std::string why = UsersUnavailableReason();
        if (!why.empty())
            GTEST_SKIP() << why;
        // The users reach their folders below the test's own.
        ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
        user_ = std::make_unique<TestUser>();
        ASSERT_TRUE(user_->valid()) << user_->error();
        userFolder_ = UserFolder(*user_, "home");
        image_ = userFolder_ + "/" + kImgFileName;
    }

    // A folder below the test's own that belongs to `owner`, mode 0700.
    std::string UserFolder(const TestUser& owner, const std::string& name)
    {
        std::string path = root_ / name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chown(path.c_str(), owner.uid(), owner.gid()), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), 0700), 0) << path;
        return path;
    }

    // orvkest-cli as root acting for `who` (the fixture's user by default),
    // killed after `deadline`.
    CliResult CliAs(const TestUser& who, const std::vector<std::string>& args, const std::string& input = {},
                    std::vector<std::string> env = {}, std::chrono::milliseconds deadline = kCliDeadline)
    {
        env.push_back(who.PkexecUid());
        return RunCli(args, input, env, CliBounds{deadline, 0});
    }
    CliResult Cli(const std::vector<std::string>& args, const std::string& input = {}, std::vector<std::string> env = {},
                  std::chrono::milliseconds deadline = kCliDeadline)
    {
        return CliAs(*user_, args, input, std::move(env), deadline);
    }

    // A closed 1 GB vault with the initial password in `folder`, made for
    // `owner`; with `marker`, a file which.txt holding it lies inside.
    void MakeVault(const std::string& folder, const TestUser& owner, const std::string& marker = {})
    {
        CliResult made = CliAs(owner, {"open", folder, "--size", "1", "--yes"});
        ASSERT_FALSE(made.timedOut);
        ASSERT_EQ(made.status, 0) << made.err;
        if (!marker.empty()) {
            WriteFile(mountPoint_ + "/which.txt", marker);
            ASSERT_EQ(ReadFile(mountPoint_ + "/which.txt"), marker);
        }
        CliResult closed = CliAs(owner, {"close"});
        ASSERT_EQ(closed.status, 0) << closed.err;
        ASSERT_EQ(OemOf(folder + "/" + kImgFileName), "OVKS");
    }

    // The fixture user's vault, its password changed to `password`, closed.
    void MakeVaultWithPassword(const std::string& password)
    {
        CliResult made = Cli({"open", userFolder_, "--size", "1", "--yes"});
        ASSERT_EQ(made.status, 0) << made.err;
        WriteFile(mountPoint_ + "/kept.txt", "kept");
        CliResult changed = Cli({"passwd", "--password-stdin"}, kInitial + "\n" + password + "\n" + password + "\n");
        ASSERT_EQ(changed.status, 0) << changed.err;
        CliResult closed = Cli({"close"});
        ASSERT_EQ(closed.status, 0) << closed.err;
    }

    // Closes whatever an open left mounted or attached for this drive.
    void CloseIfOpen()
    {
        if (!Mounted() && TaggedLoops().empty())
            return;
        CliResult closed = Cli({"close"});
        EXPECT_EQ(closed.status, 0) << closed.err;
    }

    // The loop devices tagged for this test's drive.
    std::vector<os::LoopInfo> TaggedLoops()
    {
        std::vector<os::LoopInfo> tagged;
        for (auto& info : os::ListBoundLoopDevices())
            if (IsVaultLoopTag(info.fileNameTag))
                tagged.push_back(std::move(info));
        return tagged;
    }

    bool Mounted() { return TopMountAt(mountPoint_); }

    // Nothing mounted at the mount point, no loop device tagged for it: waits
    // a moment for ntfs-3g, which lets the device go after its unmount.
    bool DriveReleased()
    {
        return WaitUntil(10s, [this] { return !Mounted() && TaggedLoops().empty(); });
    }

    std::unique_ptr<TestUser> user_;
    std::string userFolder_;
    std::string image_;
};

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

// ---------------------------------------------------------------------------
// The drive lock: in a folder only root may write, never waited for without
// end.

namespace {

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

// ---------------------------------------------------------------------------
// Two opens at once.

TEST_F(PrivilegeTest, ParallelOpensOfTwoVaultsLeaveOneOpenAndTheOtherClosed)
{
    struct Vault {
        std::string marker, folder, image;
        struct stat st {};
    };
    Vault vaults[2] = {{"X", UserFolder(*user_, "X"), "", {}}, {"Y", UserFolder(*user_, "Y"), "", {}}};
    for (Vault& v : vaults) {
        ASSERT_NO_FATAL_FAILURE(MakeVault(v.folder, *user_, v.marker));
        v.image = v.folder + "/" + kImgFileName;
        ASSERT_EQ(::stat(v.image.c_str(), &v.st), 0);
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both start from a closed drive: neither is refused as open already,
        // both go all the way.
        CliResult closedFirst = Cli({"close"});
        ASSERT_EQ(closedFirst.status, 0) << closedFirst.err;
        ASSERT_TRUE(DriveReleased());
        CliResult results[2];
        // Both wait for each other as long as it takes: only the outcome counts.
        std::thread other([&] {
            results[1] = Cli({"open", vaults[1].folder, "--password-stdin"}, kInitial + "\n", {kLongLockWait});
        });
        results[0] = Cli({"open", vaults[0].folder, "--password-stdin"}, kInitial + "\n", {kLongLockWait});
        other.join();
        for (const CliResult& r : results) {
            ASSERT_FALSE(r.timedOut);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << "exit " << r.status << "\n" << r.err;
        }
        EXPECT_TRUE(results[0].status == 0 || results[1].status == 0)
            << "neither open succeeded:\nX: " << results[0].err << "\nY: " << results[1].err;

        auto loops = TaggedLoops();
        EXPECT_EQ(loops.size(), 1u) << Describe(loops);
        CliResult status = Cli({"status"});
        EXPECT_NE(status.out.find("state: open\n"), std::string::npos) << status.out;
        int open = -1;
        for (int i = 0; i < 2; ++i)
            if (status.out.find("image: " + vaults[i].image + "\n") != std::string::npos)
                open = i;
        ASSERT_GE(open, 0) << "status names neither image:\n" << status.out;
        const Vault& shown = vaults[open];
        const Vault& closed = vaults[1 - open];
        EXPECT_EQ(ReadFile(mountPoint_ + "/which.txt"), shown.marker)
            << "status names vault " << shown.marker << ", but the mounted volume is another";
        EXPECT_EQ(OemOf(closed.image), "OVKS") << "vault " << closed.marker << " was left with its header revealed (X: "
                                               << results[0].status << " " << results[0].err << " / Y: "
                                               << results[1].status << " " << results[1].err << ")";
        EXPECT_FALSE(os::FindLoopByBacking(closed.st.st_dev, closed.st.st_ino))
            << "a loop device still holds vault " << closed.marker;
        if (HasFailure())
            break;
    }
}

// ---------------------------------------------------------------------------
// An image renamed or deleted while its vault is open.

namespace {

enum class GoneHow { Renamed, Deleted };

struct GoneCase {
    const char* name;
    GoneHow how;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeGoneImageTest : public PrivilegeTest, public ::testing::WithParamInterface<GoneCase> {};

} // namespace

TEST_P(PrivilegeGoneImageTest, StatusAndCloseStillKnowTheOpenVault)
{
    const GoneCase& c = GetParam();
    CliResult made = Cli({"open", userFolder_, "--size", "1", "--yes"});
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(mountPoint_ + "/kept.txt", "kept");
    if (c.how == GoneHow::Renamed)
        ASSERT_EQ(::rename(image_.c_str(), (userFolder_ + "/Renamed.KST").c_str()), 0);
    else
        ASSERT_EQ(::unlink(image_.c_str()), 0);
    ASSERT_TRUE(Mounted());

    CliResult status = Cli({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out.find("state: closed\n"), std::string::npos)
        << "status says closed while the volume is mounted at " << mountPoint_ << ":\n"
        << status.out;

    CliResult closed = Cli({"close"});
    ASSERT_FALSE(closed.timedOut);
    EXPECT_EQ(closed.status, 0) << closed.err;
    bool released = WaitUntil(10s, [&] {
        return !Mounted() && TaggedLoops().empty() && LoopsBackedUnder(userFolder_).empty();
    });
    EXPECT_TRUE(released) << "after close: " << (Mounted() ? "still mounted; " : "") << "tagged loops "
                          << Describe(TaggedLoops()) << "; loops backed by the folder: " << LoopsBackedUnder(userFolder_).size();
}

INSTANTIATE_TEST_SUITE_P(Ways, PrivilegeGoneImageTest,
                         ::testing::Values(GoneCase{"Renamed", GoneHow::Renamed}, GoneCase{"Deleted", GoneHow::Deleted}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The header after a failed open and after the NTFS repair tool.

namespace {

class PrivilegeRepairTest : public PrivilegeTest {};

// Mounts a small tmpfs at `path` (made if missing) for as long as it lives.
class TmpfsAt {
public:
    explicit TmpfsAt(std::string path) : path_(std::move(path))
    {
        made_ = ::mkdir(path_.c_str(), 0755) == 0;
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
    }
    ~TmpfsAt()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        if (made_)
            ::rmdir(path_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool made_ = false;
    bool mounted_ = false;
};

} // namespace

TEST_F(PrivilegeRepairTest, FailedOpenLeavesTheHeaderDisguised)
{
    ASSERT_NO_FATAL_FAILURE(MakeVaultWithPassword("userpw1"));
    ASSERT_EQ(OemOf(image_), "OVKS");
    {
        TmpfsAt occupied(mountPoint_);
        ASSERT_TRUE(occupied.mounted());
        CliResult r = Cli({"open", userFolder_, "--password-stdin"}, "userpw1\n");
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1) << "the drive folder holds somebody's tmpfs: " << r.err;
    }
    EXPECT_EQ(OemOf(image_), "OVKS") << "the failed open left the header revealed";
}

TEST_F(PrivilegeRepairTest, BackupBootSectorCarriesThePasswordField)
{
    ASSERT_NO_FATAL_FAILURE(MakeVaultWithPassword("userpw1"));
    EXPECT_EQ(Hex(BackupPasswordFieldOf(image_)), Hex(PasswordFieldOf(image_)));
}

TEST_F(PrivilegeRepairTest, NtfsfixDoesNotResetThePassword)
{
    std::string ntfsfix = os::FindProgram("ntfsfix");
    if (ntfsfix.empty())
        GTEST_SKIP() << "ntfsfix is not installed (Debian package ntfs-3g)";
    ASSERT_NO_FATAL_FAILURE(MakeVaultWithPassword("userpw1"));
    // Undo the disguise by hand, as somebody who wants the repair tool to
    // see an NTFS volume would.
    {
        os::UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        unsigned char header[kHeaderSize];
        ASSERT_EQ(::pread(fd.get(), header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        ASSERT_EQ(std::memcmp(header + 3, "OVKS", 4), 0);
        for (size_t i : {0u, 1u, 2u, 510u, 511u})
            header[i] ^= 3;
        std::memcpy(header + 3, "NTFS", 4);
        ASSERT_EQ(::pwrite(fd.get(), header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        ASSERT_EQ(::fsync(fd.get()), 0);
    }
    ASSERT_EQ(os::RunProgram({ntfsfix, image_}), 0) << "ntfsfix " << image_;

    CliResult initial = Cli({"open", userFolder_, "--password-stdin"}, kInitial + "\n");
    EXPECT_EQ(initial.status, 1) << "after ntfsfix the initial password opens the vault";
    if (initial.status == 0)
        CloseIfOpen();
    CliResult own = Cli({"open", userFolder_, "--password-stdin"}, "userpw1\n");
    EXPECT_EQ(own.status, 0) << "after ntfsfix the vault's own password no longer opens it: " << own.err;
    if (own.status == 0) {
        EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept");
    }
    CloseIfOpen();
    EXPECT_EQ(Hex(BackupPasswordFieldOf(image_)), Hex(PasswordFieldOf(image_)))
        << "after the vault was opened and closed again";
}

// ---------------------------------------------------------------------------
// A password byte that scrambles to zero (0x07 ^ 7).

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

// ---------------------------------------------------------------------------
// A damaged header is never formatted over.

TEST_F(PrivilegeTest, DamagedHeaderIsNeverFormatted)
{
    ASSERT_NO_FATAL_FAILURE(MakeVault(userFolder_, *user_, "data that must survive"));
    {
        os::UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        unsigned char header[kHeaderSize];
        ASSERT_EQ(::pread(fd.get(), header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        unsigned char damaged[kHeaderSize] = {};
        std::memcpy(damaged + 3, "OVKS", 4);
        std::memcpy(damaged + PWD_OFFSET, header + PWD_OFFSET, kPwdFieldSize);
        ASSERT_EQ(::pwrite(fd.get(), damaged, sizeof damaged, 0), static_cast<ssize_t>(sizeof damaged));
        ASSERT_EQ(::fsync(fd.get()), 0);
    }
    const uint64_t rest = FileDigest(image_, kHeaderSize);
    CliResult r = Cli({"open", userFolder_, "--password-stdin"}, kInitial + "\n");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << "a vault whose boot sector is gone was opened";
    CloseIfOpen();
    ReleaseDrive();
    EXPECT_EQ(FileDigest(image_, kHeaderSize), rest) << "the volume beyond the header was written: formatted over";
}

// ---------------------------------------------------------------------------
// The password in a core dump.

namespace {

// "core" or "core.%p": a name relative to the crashing process's folder,
// not a pipe to a collector.
bool CorePatternIsRelative(std::string& pattern)
{
    pattern = ReadFile("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' '))
        pattern.pop_back();
    return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

// A process started in `cwd` with unlimited cores, its standard input a pipe
// that the test writes to and keeps open. Killed and reaped at the end.
class DumpableChild {
public:
    DumpableChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd)
    {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> a = argv, e = env;
        std::vector<char*> cargv, cenv;
        for (auto& s : a)
            cargv.push_back(s.data());
        cargv.push_back(nullptr);
        for (auto& s : e)
            cenv.push_back(s.data());
        cenv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(125);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(in[0], 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setsid();
            struct rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
            if (::chdir(cwd.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &unlimited) != 0)
                ::_exit(126);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        readEnd_.reset(in[0]);
        writeEnd_.reset(in[1]);
    }
    ~DumpableChild()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            for (int i = 0; i < 1000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(10ms);
        }
    }
    DumpableChild(const DumpableChild&) = delete;
    DumpableChild& operator=(const DumpableChild&) = delete;

    bool Write(const std::string& text)
    {
        return ::write(writeEnd_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // True once the child has taken everything written from the pipe and
    // sleeps (waiting for more); gives up after 10 s.
    bool WaitUntilRead()
    {
        return WaitUntil(10s, [this] {
            int left = -1;
            if (::ioctl(readEnd_.get(), FIONREAD, &left) != 0 || left != 0)
                return false;
            std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
            size_t paren = stat.rfind(')');
            return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
        });
    }

    // Sends SIGSEGV and reaps the child; its wait status, or -1 when it did
    // not end within 10 s.
    int Crash()
    {
        ::kill(pid_, SIGSEGV);
        int status = 0;
        bool ended = WaitUntil(10s, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended)
            return -1;
        reaped_ = true;
        return status;
    }

    bool valid() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    os::UniqueFd readEnd_, writeEnd_;
};

struct FolderFiles {
    std::vector<std::string> names;
    bool anyHolds = false;
};

// The files in `folder`, and whether any of them holds `secret`.
FolderFiles FilesIn(const std::string& folder, const std::string& secret)
{
    FolderFiles files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.names.push_back(entry.path().filename());
        if (entry.is_regular_file() && ReadFile(entry.path()).find(secret) != std::string::npos)
            files.anyHolds = true;
    }
    return files;
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string s;
    for (const auto& n : names)
        s += n + " ";
    return s.empty() ? "(none)" : s;
}

} // namespace

TEST_F(PrivilegeTest, CoreDumpNeverHoldsThePassword)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer the program catches SIGSEGV and never dumps core itself; "
                    "the plain build runs this test";
#endif
    std::string pattern;
    if (!CorePatternIsRelative(pattern))
        GTEST_SKIP() << "core_pattern is \"" << pattern << "\": cores do not land in the crashing process's folder";
    const std::string secret = "Dump-Secret-7v3q";
    ASSERT_NO_FATAL_FAILURE(MakeVaultWithPassword(secret));
    ASSERT_EQ(Cli({"open", userFolder_, "--password-stdin"}, secret + "\n").status, 0);

    // The control: a plain program killed the same way leaves a core that
    // holds what it read.
    TempDir controlDir;
    std::string cat = os::FindProgram("cat");
    ASSERT_FALSE(cat.empty());
    {
        DumpableChild control({cat}, CliEnvironment({}), controlDir.path());
        ASSERT_TRUE(control.valid());
        ASSERT_TRUE(control.Write(secret + "\n"));
        ASSERT_TRUE(control.WaitUntilRead()) << "cat did not read its input within 10 s";
        int status = control.Crash();
        ASSERT_NE(status, -1) << "cat did not end after SIGSEGV";
        if (!WIFSIGNALED(status) || !WCOREDUMP(status))
            GTEST_SKIP() << "this machine wrote no core for a control process (cat): nothing to compare with";
    }
    FolderFiles controlFiles = FilesIn(controlDir.path(), secret);
    ASSERT_FALSE(controlFiles.names.empty()) << "the kernel reported a core for cat, but none is in its folder";
    EXPECT_TRUE(controlFiles.anyHolds) << "cat's core does not hold what it read: the search would find nothing";

    TempDir cliDir;
    {
        DumpableChild cli({ORVKEST_CLI, "passwd", "--password-stdin"}, CliEnvironment({user_->PkexecUid()}), cliDir.path());
        ASSERT_TRUE(cli.valid());
        ASSERT_TRUE(cli.Write(secret + "\n"));
        ASSERT_TRUE(cli.WaitUntilRead()) << "passwd did not read the current password within 10 s";
        int status = cli.Crash();
        ASSERT_NE(status, -1) << "passwd did not end after SIGSEGV";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
        EXPECT_FALSE(WCOREDUMP(status)) << "passwd dumped core while it held the password";
    }
    FolderFiles cliFiles = FilesIn(cliDir.path(), secret);
    EXPECT_TRUE(cliFiles.names.empty()) << "files left by the crashed passwd: " << Joined(cliFiles.names);
    EXPECT_FALSE(cliFiles.anyHolds) << "the password is written in a file of the crashed passwd's folder";
    CloseIfOpen();
}
