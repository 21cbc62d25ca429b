// SPDX-License-Identifier: GPL-3.0-or-later
#include "PrivilegeFixture.h"

#include "drive/Drive.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "image/KestImage.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <thread>

using namespace std::chrono_literals;

namespace testsupport {

namespace {

// Returns the reason for the first of useradd and userdel that is not found, or an empty string
// when both are there.
std::string UsersUnavailableReason()
{
    for (const char* tool : {"useradd", "userdel"})
        if (os::FindProgram(tool).empty())
            return std::string(tool) + " is not installed: no second user to attack with (Debian package passwd)";
    return {};
}

} // namespace

// ---------------------------------------------------------------------------
// Users and their processes

TestUser::TestUser()
{
    // The process id and a per-process counter keep names apart across test processes and across
    // users made by one process, e.g. okatk4242n1 then okatk4242n2.
    static int serial = 0;
    name_ = "okatk" + std::to_string(::getpid()) + "n" + std::to_string(++serial);
    // -M makes no home, -r a system user, -U a group of the same name, and the nologin shell
    // refuses logins.
    int rc = os::RunProgram({os::FindProgram("useradd"), "-M", "-r", "-U", "-s", "/usr/sbin/nologin", name_});
    if (rc != 0) {
        error_ = "useradd " + name_ + " exited with " + std::to_string(rc);
        return;
    }
    // Set as soon as useradd succeeds, so the destructor deletes the user even when its entry
    // cannot be read back.
    made_ = true;
    struct passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
        error_ = "useradd made no entry for " + name_;
        return;
    }
    // A failed constructor leaves uid_ and gid_ at 0, and valid() false because error_ is set.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
}

TestUser::~TestUser()
{
    if (!made_)
        return;
    os::RunProgram({os::FindProgram("userdel"), name_});
    // The group of the same name is removed only if it still exists and groupdel is present.
    if (::getgrnam(name_.c_str()) && !os::FindProgram("groupdel").empty())
        os::RunProgram({os::FindProgram("groupdel"), name_});
}

// One byte is enough: the constructor waits for any single byte, and closing here ends the child's
// write side of the pipe.
void SignalReady(int fd)
{
    char c = 1;
    ssize_t ignored = ::write(fd, &c, 1);
    (void)ignored;
    ::close(fd);
}

Attacker::Attacker(const TestUser* user, const Body& body)
{
    // A shared anonymous mapping lets the parent read the counter the child raises after fork;
    // placement new builds the atomic inside it.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // If the mapping or the pipe fails, pid_ stays -1 and ready_ false, so the destructor has no
    // process to kill.
    if (shared == MAP_FAILED)
        return;
    progress_ = new (shared) std::atomic<uint64_t>(0);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return;
    // Taken before fork so the child can check that its parent is still this process.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(p[0]);
        // Groups are dropped and the group id set before the user id, since after setuid the
        // process could no longer change them. The checks confirm every id changed and that
        // setuid(0) fails; exit codes 111 and 112 tell these failures apart.
        if (user) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid()) != 0 || ::setuid(user->uid()) != 0)
                ::_exit(111);
            if (::getuid() != user->uid() || ::geteuid() != user->uid() || ::getegid() != user->gid() || ::setuid(0) == 0)
                ::_exit(112);
        }
        // Set after the change of user, which clears it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(113);
        // The body gets the pipe's write end and the shared counter; if it returns, the child
        // exits with 0.
        body(p[1], *progress_);
        ::_exit(0);
    }
    ::close(p[1]);
    // The parent has closed its write end, so a child that exits without signalling makes the read
    // return 0 instead of blocking.
    os::UniqueFd readyEnd(p[0]);
    if (pid_ < 0)
        return;
    struct pollfd pfd {readyEnd.get(), POLLIN, 0};
    char c = 0;
    // Ready only if one byte arrives within ten seconds.
    ready_ = ::poll(&pfd, 1, 10000) == 1 && ::read(readyEnd.get(), &c, 1) == 1;
}

Attacker::~Attacker()
{
    // SIGKILL cannot be caught; the child is then reaped for at most 1000 rounds of 10 ms, about
    // ten seconds.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        for (int i = 0; i < 1000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(10ms);
    }
    if (progress_)
        ::munmap(progress_, sizeof *progress_);
}

bool Attacker::Pause()
{
    // WUNTRACED makes waitpid report the stop. The result is true only when the reported status is
    // a stop, and false after about ten seconds without a report.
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

void Attacker::Resume()
{
    if (pid_ > 0)
        ::kill(pid_, SIGCONT);
}

// ---------------------------------------------------------------------------
// What the machine shows

std::string Describe(const std::vector<os::LoopInfo>& loops)
{
    // Example: one device gives "node <- backing; ", and an empty list gives "(none)".
    std::string s;
    for (const auto& l : loops)
        s += l.node + " <- " + l.backingFile + "; ";
    return s.empty() ? "(none)" : s;
}

std::string Bytes(const std::string& path, uint64_t offset, size_t count)
{
    // A file shorter than offset + count gives fewer bytes, and an unreadable one gives an empty
    // string.
    auto b = ReadBytes(path, offset, count);
    return std::string(b.begin(), b.end());
}

// Bytes 3 to 6 of the image.
std::string OemOf(const std::string& image) { return Bytes(image, 3, 4); }

// ---------------------------------------------------------------------------
// The fixture

void PrivilegeTest::SetUp()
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

std::string PrivilegeTest::UserFolder(const TestUser& owner, const std::string& name)
{
    std::string path = root_ / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chown(path.c_str(), owner.uid(), owner.gid()), 0) << path;
    // chmod sets 0700 again because mkdir's mode is narrowed by the umask.
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0) << path;
    return path;
}

CliResult PrivilegeTest::CliAs(const TestUser& who, const std::vector<std::string>& args, const std::string& input,
                               std::vector<std::string> env, std::chrono::milliseconds deadline)
{
    // env is a copy, so adding PKEXEC_UID leaves the caller's list alone; an address space of 0
    // leaves the limit unchanged.
    env.push_back(who.PkexecUid());
    return RunCli(args, input, env, CliBounds{deadline, 0});
}

CliResult PrivilegeTest::Cli(const std::vector<std::string>& args, const std::string& input, std::vector<std::string> env,
                             std::chrono::milliseconds deadline)
{
    return CliAs(*user_, args, input, std::move(env), deadline);
}

void PrivilegeTest::MakeVault(const std::string& folder, const TestUser& owner, const std::string& marker)
{
    // The open leaves the vault mounted at mountPoint_, which is where the marker is written and
    // read back before the close.
    CliResult made = CliAs(owner, {"open", folder, "--size", "1", "--yes"});
    ASSERT_FALSE(made.timedOut);
    ASSERT_EQ(made.status, 0) << made.err;
    if (!marker.empty()) {
        WriteFile(mountPoint_ + "/which.txt", marker);
        ASSERT_EQ(ReadFile(mountPoint_ + "/which.txt"), marker);
    }
    CliResult closed = CliAs(owner, {"close"});
    ASSERT_EQ(closed.status, 0) << closed.err;
    // After the close the image's OEM field has to read OVKS, the closed form.
    ASSERT_EQ(OemOf(folder + "/" + kImgFileName), "OVKS");
}

void PrivilegeTest::MakeVaultWithPassword(const std::string& password)
{
    CliResult made = Cli({"open", userFolder_, "--size", "1", "--yes"});
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(mountPoint_ + "/kept.txt", "kept");
    // passwd reads three lines from stdin: the current password, then the new one twice.
    CliResult changed = Cli({"passwd", "--password-stdin"}, kInitial + "\n" + password + "\n" + password + "\n");
    ASSERT_EQ(changed.status, 0) << changed.err;
    CliResult closed = Cli({"close"});
    ASSERT_EQ(closed.status, 0) << closed.err;
}

void PrivilegeTest::CloseIfOpen()
{
    // When nothing is mounted and no tagged loop device is bound, no close is run.
    if (!Mounted() && TaggedLoops().empty())
        return;
    CliResult closed = Cli({"close"});
    EXPECT_EQ(closed.status, 0) << closed.err;
}

std::vector<os::LoopInfo> PrivilegeTest::TaggedLoops()
{
    std::vector<os::LoopInfo> tagged;
    for (auto& info : os::ListBoundLoopDevices())
        if (IsVaultLoopTag(info.fileNameTag))
            tagged.push_back(std::move(info));
    return tagged;
}

bool PrivilegeTest::Mounted() { return TopMountAt(mountPoint_); }

bool PrivilegeTest::DriveReleased()
{
    // Checks every 20 ms through WaitUntil for up to ten seconds.
    return WaitUntil(10s, [this] { return !Mounted() && TaggedLoops().empty(); });
}

} // namespace testsupport
