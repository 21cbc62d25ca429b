// SPDX-License-Identifier: GPL-3.0-or-later
// The root helper, spoken to as a front end does: the real orvkest-helper
// program on a socket pair, every request, and messages no front end sends.

#include "BusyProcess.h"
#include "TestSupport.h"
#include "commands/HelperLink.h"
#include "commands/HelperProtocol.h"
#include "commands/KestTexts.h"
#include "vault/Kest.h"
#include "vault/Unlocked.h"
#include "vdisk/VDisk.h"
#include "os/FileLock.h"
#include "os/Process.h"
#include "drive/Drive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

using namespace testsupport;

namespace {

// A system bus of the test's own whose logind knows sessions of `uids` only
// (tests/logind_sessions.py), named to the helpers this test starts; or, with
// `withLogind` false, no system bus at all, as on a machine without logind.
class SessionsOnly {
public:
    SessionsOnly(bool withLogind, std::vector<uid_t> uids = {})
    {
        if (!withLogind) {
            env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_ / "none");
            ready_ = true;
            return;
        }
        // Debian's python3, which has the D-Bus and GLib modules, before any
        // other on the PATH.
        const std::string daemon = os::FindProgram("dbus-daemon");
        const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : os::FindProgram("python3");
        if (daemon.empty() || python.empty()) {
            missing_ = "dbus-daemon or python3 is not installed";
            return;
        }
        const std::string address = "unix:path=" + dir_ / "bus";
        bus_ = os::LaunchProgram({daemon, "--session", "--nofork", "--nopidfile", "--address=" + address}, {});
        if (!WaitUntil(std::chrono::seconds(10), [&] { return ::access((dir_ / "bus").c_str(), F_OK) == 0; })) {
            missing_ = "the private bus did not start";
            return;
        }
        env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address);
        std::vector<std::string> argv{python, ORVKEST_TESTS_DIR "/logind_sessions.py"};
        for (uid_t uid : uids)
            argv.push_back(std::to_string(uid));
        os::UniqueFd out(::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        os::LaunchOptions options;
        options.stdoutFd = out.get();
        options.stderrFd = 2;
        logind_ = os::LaunchProgram(argv, options);
        ready_ = WaitUntil(std::chrono::seconds(20), [&] {
            return ReadFile(dir_ / "out") == "ready\n" || ::waitpid(logind_.pid(), nullptr, WNOHANG) != 0;
        }) && ReadFile(dir_ / "out") == "ready\n";
        if (!ready_)
            missing_ = "the stand-in logind did not start (python3-dbus, python3-gi)";
    }
    // Empty when it runs; else why not.
    const std::string& missing() const { return missing_; }

private:
    TempDir dir_{"/tmp", "orvkest-logind-"};
    os::ChildProcess bus_, logind_;
    std::unique_ptr<ScopedEnv> env_;
    bool ready_ = false;
    std::string missing_;
};

// A process of `uid` that does nothing: the user is still at the machine.
HolderPlan PresentUser(uid_t uid, std::string cwd = "/")
{
    return {"session", uid, uid, uid, false, std::move(cwd)};
}

// The helper started as root, acting for `uid` as pkexec would tell it.
std::vector<std::string> HelperAsRoot() { return {ORVKEST_HELPER_BIN}; }

std::unique_ptr<HelperBackend> StartHelper(uid_t forUid, KestError& why)
{
    ScopedEnv uid("PKEXEC_UID", std::to_string(forUid));
    return HelperBackend::Start(HelperAsRoot(), why);
}

// A raw channel to a started helper, for messages no front end would send.
struct RawHelper {
    os::UniqueFd ours;
    os::ChildProcess child;

    bool Start()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        ours.reset(pair[0]);
        os::UniqueFd theirs(pair[1]);
        os::LaunchOptions options;
        options.stdinFd = theirs.get();
        options.stdoutFd = theirs.get();
        child = os::LaunchProgram(HelperAsRoot(), options);
        return child.valid();
    }
    void SendRaw(const std::string& bytes) { ASSERT_EQ(::send(ours.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
    // The helper's exit status, bounded: a helper that stays is killed.
    int ExitStatus()
    {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            pid_t r = ::waitpid(child.pid(), &status, WNOHANG);
            if (r == child.pid()) {
                child = os::ChildProcess(); // reaped
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1; // still running; the owner kills it
    }
};

std::string U32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string Field(const std::string& key, const std::string& value)
{
    return std::string(1, static_cast<char>(key.size())) + key + U32(static_cast<uint32_t>(value.size())) + value;
}

std::string Frame(const std::string& payload) { return U32(static_cast<uint32_t>(payload.size())) + payload; }

struct MalformedCase {
    const char* name;
    std::string bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class HelperMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

} // namespace

TEST_P(HelperMalformedTest, EndsTheConversationAndSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper runs as root only";
    RawHelper helper;
    ASSERT_TRUE(helper.Start());
    helper.SendRaw(GetParam().bytes);
    // A frame cut short only ends when our side closes.
    ::shutdown(helper.ours.get(), SHUT_WR);
    HelperMessage reply;
    int rc = ReceiveHelperMessage(helper.ours.get(), reply, 5000);
    if (rc == 1) {
        EXPECT_EQ(reply.Get("rc"), "-1");
        EXPECT_EQ(reply.Get("reason"), std::to_string(static_cast<int>(KestReason::BadRequest)));
    }
    EXPECT_EQ(helper.ExitStatus(), 1) << "a malformed message must end the helper";
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HelperMalformedTest,
    ::testing::Values(MalformedCase{"zero_length", U32(0)},
                      MalformedCase{"oversized", U32(kHelperMaxPayload + 1) + std::string(64, 'x')},
                      MalformedCase{"cut_short", U32(100) + Field("op", "status")},
                      MalformedCase{"bad_key", Frame(Field("OP!", "status"))},
                      MalformedCase{"duplicate_key", Frame(Field("op", "status") + Field("op", "close"))},
                      MalformedCase{"value_too_long", Frame(Field("op", "open") + Field("folder", std::string(5000, 'a')))},
                      MalformedCase{"value_past_the_end", Frame(std::string("\x02op") + U32(1000) + "status")},
                      MalformedCase{"no_op", Frame(Field("folder", "/tmp"))},
                      MalformedCase{"too_many_fields", [] {
                                        std::string p = Field("op", "status");
                                        for (int i = 0; i < 40; ++i)
                                            p += Field("f" + std::to_string(i), "x");
                                        return Frame(p);
                                    }()}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that stops half-way, or drips in slower than a front end ever
// sends, ends the helper instead of keeping a root process waiting: the
// channel stays open, the helper ends by itself.
struct StalledCase {
    const char* name;
    std::string first;     // sent at once
    std::string dripped;   // then one byte every 100 ms
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class HelperStallTest : public ::testing::TestWithParam<StalledCase> {};

TEST_P(HelperStallTest, EndsTheHelperWithTheChannelStillOpen)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper runs as root only";
    ScopedEnv stall("ORVKEST_HELPER_STALL_MS", "600");
    RawHelper helper;
    ASSERT_TRUE(helper.Start());
    helper.SendRaw(GetParam().first);
    const auto started = std::chrono::steady_clock::now();
    for (char c : GetParam().dripped) {
        // Refused once the helper has ended and its end is closed.
        if (::send(helper.ours.get(), &c, 1, MSG_NOSIGNAL) != 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int status = helper.ExitStatus();
    EXPECT_EQ(status, 1) << "the helper did not end on a stalled request (-1: still running after "
                         << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
                         << " s more)";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HelperStallTest,
    ::testing::Values(StalledCase{"half_a_length", U32(20).substr(0, 2), ""},
                      StalledCase{"half_a_payload", U32(40) + Field("op", "status").substr(0, 5), ""},
                      // 40 bytes at 10 a second: past the limit long before the end.
                      StalledCase{"dripped", "", Frame(Field("op", "status") + Field("folder", std::string(20, 'a')))}),
    [](const auto& info) { return std::string(info.param.name); });

class HelperTest : public DriveFixture {};

TEST_F(HelperTest, EveryRequestOnTheRealDrive)
{
    SKIP_WITHOUT_DRIVE();
    KestError why;
    auto helper = StartHelper(0, why);
    ASSERT_TRUE(helper) << ReasonText(why);

    KestStatus st;
    ASSERT_TRUE(helper->Status(st));
    EXPECT_FALSE(st.open);
    EXPECT_EQ(st.mountPoint, mountPoint_);

    ASSERT_EQ(helper->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    ASSERT_TRUE(helper->Status(st));
    EXPECT_TRUE(st.open);
    EXPECT_EQ(st.image, folder_ + "/MyKest.KST");
    EXPECT_EQ(st.sizeGB, 1u);
    EXPECT_GT(st.freeGB, 0.5);
    WriteFile(mountPoint_ + "/a.txt", "alpha");

    why = KestError();
    EXPECT_EQ(helper->CheckPassword("580417", why), 1);
    EXPECT_EQ(helper->CheckPassword("wrong", why), 0);
    EXPECT_EQ(why.reason, KestReason::WrongPassword);

    why = KestError();
    EXPECT_EQ(helper->ChangePassword("wrong", "secret1", why), PasswordChangeResult::OldWrong);
    why = KestError();
    EXPECT_EQ(helper->ChangePassword("580417", "secret1", why), PasswordChangeResult::Changed) << ReasonText(why);

    // A program holding a file: the close names it and cuts nothing off.
    os::ChildProcess tail = os::StartProgram({os::FindProgram("tail"), "-f", mountPoint_ + "/a.txt"});
    ASSERT_TRUE(tail.valid());
    for (int i = 0; i < 500 && FindBusyHolders(mountPoint_).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    why = KestError();
    EXPECT_EQ(helper->Close(why), DetachResult::Busy);
    ASSERT_EQ(why.holders.size(), 1u);
    EXPECT_EQ(why.holders[0].pid, tail.pid());
    EXPECT_EQ(why.holders[0].command, "tail");
    // Which process it was reaches the front end too.
    EXPECT_EQ(why.holders[0].startTime, StartTimeOf(tail.pid()));
    EXPECT_EQ(why.holders[0].uid, 0u);
    tail = os::ChildProcess();

    why = KestError();
    EXPECT_EQ(helper->Close(why), DetachResult::Released) << ReasonText(why);
    ASSERT_TRUE(helper->Status(st));
    EXPECT_FALSE(st.attached);

    why = KestError();
    EXPECT_EQ(helper->Open(folder_, "580417", NewVaultPlan{}, why), 0) << "the old password no longer opens";
    EXPECT_EQ(why.reason, KestReason::WrongPassword);
    why = KestError();
    ASSERT_EQ(helper->Open(folder_, "secret1", NewVaultPlan{}, why), 1) << ReasonText(why);
    EXPECT_EQ(ReadFile(mountPoint_ + "/a.txt"), "alpha");
    why = KestError();
    EXPECT_EQ(helper->Close(why), DetachResult::Released);
}

TEST_F(HelperTest, RefusesFieldsOutOfRangeAndGoesOnServing)
{
    SKIP_WITHOUT_DRIVE();
    KestError why;
    auto helper = StartHelper(0, why);
    ASSERT_TRUE(helper) << ReasonText(why);
    struct {
        const char* name;
        std::string folder;
        std::string password;
        unsigned createGB;
    } cases[] = {
        {"relative_folder", "vault", "580417", 0},
        {"folder_too_long", "/" + std::string(300, 'a'), "580417", 0},
        {"password_too_long", folder_, std::string(33, 'p'), 0},
        {"capacity_too_large", folder_, "", 2000},
        // A folder that exists, named with a line break: it would forge a
        // line of root's log.
        {"newline_in_folder", folder_ + "/x\nDetachVirtualDisk ok", "580417", 0},
        {"escape_in_folder", folder_ + "/\x1b[2J", "580417", 0},
    };
    ASSERT_EQ(::mkdir((folder_ + "/x\nDetachVirtualDisk ok").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder_ + "/\x1b[2J").c_str(), 0700), 0);
    for (const auto& c : cases) {
        why = KestError();
        EXPECT_EQ(helper->Open(c.folder, c.password, NewVaultPlan{c.createGB}, why), 0) << c.name;
        EXPECT_EQ(why.reason, KestReason::BadRequest) << c.name;
    }
    KestStatus st;
    EXPECT_TRUE(helper->Status(st)) << "the helper still answers";
    EXPECT_FALSE(st.attached);
}

TEST_F(HelperTest, RefusesEncryptedRequestsOutOfRange)
{
    const NewVaultPlan kNewEncrypted{1, VaultKind::Encrypted};
    SKIP_WITHOUT_DRIVE();
    KestError why;
    auto helper = StartHelper(0, why);
    ASSERT_TRUE(helper) << ReasonText(why);
    struct {
        const char* name;
        std::function<int(KestError&)> call;
    } cases[] = {
        {"create: relative folder", [&](KestError& e) { return helper->Open("vault", "pw", kNewEncrypted, e); }},
        {"create: no password", [&](KestError& e) { return helper->Open(folder_, "", kNewEncrypted, e); }},
        {"create: password too long",
         [&](KestError& e) { return helper->Open(folder_, std::string(33, 'p'), kNewEncrypted, e); }},
        {"create: capacity too large",
         [&](KestError& e) { return helper->Open(folder_, "pw", NewVaultPlan{2000, VaultKind::Encrypted}, e); }},
        {"backup: relative file", [&](KestError& e) { return helper->BackupHeader(folder_, "h.bak", e); }},
        {"restore: relative folder", [&](KestError& e) { return helper->RestoreHeader("v", "/tmp/h.bak", e); }},
    };
    for (const auto& c : cases) {
        why = KestError();
        EXPECT_EQ(c.call(why), 0) << c.name;
        EXPECT_EQ(why.reason, KestReason::BadRequest) << c.name << ": " << ReasonText(why);
    }
    struct stat st {};
    EXPECT_NE(::lstat((folder_ + "/MyKest.KST").c_str(), &st), 0) << "a refused request made an image";
    KestStatus status;
    EXPECT_TRUE(helper->Status(status)) << "the helper still answers";
}

TEST_F(HelperTest, HeaderBackupReadsAndWritesOnlyWhatTheUserMay)
{
    SKIP_WITHOUT_DRIVE();
    // An encrypted image of user nobody (65534), in a folder nobody may use.
    ScopedEnv fast("ORVKEST_KDF_MS", "40");
    KestError why;
    ASSERT_EQ(MakeEncryptedImage(GetVaultContext(), folder_.c_str(), 1, "pw", &why), 1) << ReasonText(why);
    const std::string image = folder_ + "/MyKest.KST";
    ASSERT_EQ(::chown(image.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    // Root's private folder, and a header backup root keeps in it.
    TempDir rootOnly;
    ASSERT_EQ(::chmod(rootOnly.path().c_str(), 0700), 0);
    const std::string rootsBackup = rootOnly / "root.bak";
    ASSERT_EQ(BackupKestHeader(GetVaultContext(), folder_.c_str(), rootsBackup.c_str(), &why), 1) << ReasonText(why);
    const uint64_t before = FileDigest(image);

    auto helper = StartHelper(65534, why);
    ASSERT_TRUE(helper) << ReasonText(why);
    // Root would write the backup into its own folder for the user: refused.
    why = KestError();
    EXPECT_EQ(helper->BackupHeader(folder_, rootOnly / "stolen.bak", why), 0);
    EXPECT_EQ(why.reason, KestReason::AccessDenied) << ReasonText(why);
    EXPECT_EQ(why.detail, rootOnly / "stolen.bak") << "refused for another reason than the file";
    struct stat st {};
    EXPECT_NE(::lstat((rootOnly / "stolen.bak").c_str(), &st), 0) << "root wrote where the user may not";
    // Root would read its own file for the user: refused, the image unchanged.
    why = KestError();
    EXPECT_EQ(helper->RestoreHeader(folder_, rootsBackup, why), 0);
    EXPECT_EQ(why.reason, KestReason::AccessDenied) << ReasonText(why);
    EXPECT_EQ(why.detail, rootsBackup) << "refused for another reason than the file";
    EXPECT_EQ(FileDigest(image), before);
    // Where the user may write, the backup is theirs.
    TempDir usersDir;
    ASSERT_EQ(::chown(usersDir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(usersDir.path().c_str(), 0700), 0);
    why = KestError();
    ASSERT_EQ(helper->BackupHeader(folder_, usersDir / "mine.bak", why), 1) << ReasonText(why);
    ASSERT_EQ(::lstat((usersDir / "mine.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Nothing a request carries goes to swap: the helper locks its memory.
TEST(HelperMemoryTest, LocksAllItsMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer turns mlock and mlockall into no-ops; the plain build runs this test";
#endif
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper runs as root only";
    KestError why;
    auto helper = StartHelper(0, why);
    ASSERT_TRUE(helper) << ReasonText(why);
    KestStatus st;
    ASSERT_TRUE(helper->Status(st));
    const std::string status = ReadFile("/proc/" + std::to_string(helper->pid()) + "/status");
    const size_t at = status.find("VmLck:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stol(status.substr(at + 6)), 1000) << status.substr(at, 30);
}

TEST_F(HelperTest, ActsWithTheRightsOfTheUserPkexecNames)
{
    SKIP_WITHOUT_DRIVE();
    // The folder is root's and private: user nobody (65534) may not see in.
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    KestError why;
    auto helper = StartHelper(65534, why);
    ASSERT_TRUE(helper) << ReasonText(why);
    EXPECT_EQ(helper->Open(folder_, "", NewVaultPlan{1}, why), 0);
    EXPECT_TRUE(why.reason == KestReason::AccessDenied || why.reason == KestReason::NoFolder) << ReasonText(why);
    struct stat st {};
    EXPECT_NE(::lstat((folder_ + "/MyKest.KST").c_str(), &st), 0) << "root created a file where the user may not";
}

TEST_F(HelperTest, EndsWithItsClientAndLeavesAVaultThatClosesAgain)
{
    SKIP_WITHOUT_DRIVE();
    pid_t helperPid = 0;
    {
        KestError why;
        auto helper = StartHelper(0, why);
        ASSERT_TRUE(helper) << ReasonText(why);
        helperPid = helper->pid();
        ASSERT_EQ(helper->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
        // The client goes away without a close.
    }
    EXPECT_NE(::kill(helperPid, 0), 0) << "the helper outlived its client";

    KestError why;
    auto again = StartHelper(0, why);
    ASSERT_TRUE(again) << ReasonText(why);
    KestStatus st;
    ASSERT_TRUE(again->Status(st));
    EXPECT_TRUE(st.open) << "the vault stays open for its user";
    EXPECT_EQ(again->Close(why), DetachResult::Released) << ReasonText(why);
    ASSERT_TRUE(again->Status(st));
    EXPECT_FALSE(st.attached);
}

namespace {

// Two users for the drive: 65534 (nobody) opens first in folder_, 4242 has
// a folder of its own for the second vault.
class TwoUsersTest : public HelperTest {
protected:
    void SetUp() override
    {
        HelperTest::SetUp();
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
        second_ = root_ / "second";
        ASSERT_EQ(::mkdir(second_.c_str(), 0700), 0);
        ASSERT_EQ(::chown(second_.c_str(), 4242, 4242), 0);
    }

    // The first user opens a vault, then their front end goes away.
    void FirstUserOpensAndLeaves()
    {
        KestError why;
        auto first = StartHelper(65534, why);
        ASSERT_TRUE(first) << ReasonText(why);
        ASSERT_EQ(first->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    }

    bool FirstVaultAttached() { return FindVaultAttachment(nullptr, (folder_ + "/MyKest.KST").c_str()); }

    std::string second_;
};

} // namespace

TEST_F(TwoUsersTest, OneUsersRequestsNeverTouchAnotherUsersOpenVault)
{
    SKIP_WITHOUT_DRIVE();
    const std::string& second = second_;

    // The owner is still at the machine: a process of theirs runs.
    BusyProcess present(PresentUser(65534));
    ASSERT_TRUE(present.ready());
    SessionsOnly noLogind(false);
    KestError why;
    auto owner = StartHelper(65534, why);
    ASSERT_TRUE(owner) << ReasonText(why);
    ASSERT_EQ(owner->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);

    auto other = StartHelper(4242, why);
    ASSERT_TRUE(other) << ReasonText(why);
    struct Step {
        const char* name;
        std::function<int(KestError&)> run;
    } steps[] = {
        {"detach", [&](KestError& e) { return other->Detach(e) == DetachResult::Released; }},
        {"open", [&](KestError& e) { return other->Open(second, "", NewVaultPlan{1}, e); }},
        {"check", [&](KestError& e) { return other->CheckPassword("580417", e); }},
        {"passwd", [&](KestError& e) { return other->ChangePassword("580417", "mine", e) == PasswordChangeResult::Changed ? 1 : 0; }},
        {"close", [&](KestError& e) { return other->Close(e) == DetachResult::Released; }},
    };
    for (auto& step : steps) {
        KestError e;
        EXPECT_EQ(step.run(e), 0) << step.name;
        EXPECT_EQ(e.reason, KestReason::OtherUsersDrive) << step.name << ": " << ReasonText(e);
        KestStatus st;
        ASSERT_TRUE(owner->Status(st));
        EXPECT_TRUE(st.open) << step.name << " closed the other user's vault";
    }
    struct stat st {};
    EXPECT_NE(::lstat((second + "/MyKest.KST").c_str(), &st), 0) << "a vault was created for the second user";
    why = KestError();
    EXPECT_EQ(owner->CheckPassword("580417", why), 1) << "the password was changed by the other user";
    EXPECT_EQ(owner->Close(why), DetachResult::Released) << ReasonText(why);
}


namespace {

// A backend whose close fails with the reason it is given.
class RefusingBackend : public NoBackend {
public:
    KestReason reason = KestReason::None;
    DetachResult Close(KestError& why) override
    {
        why.Set(reason, 5, "detail");
        return DetachResult::LeftBound;
    }
};

// A backend whose check says what it was asked and answers with a deep
// read's findings.
class DeepCheckBackend : public NoBackend {
public:
    int calls = 0;
    bool askedDeep = false;
    int Check(const std::string&, const std::string&, bool repair, bool deep, CheckOutcome& outcome,
              KestError&) override
    {
        ++calls;
        askedDeep = deep;
        outcome.clean = 1;
        outcome.report = "consistent";
        if (deep && !repair) {
            outcome.deepRan = 1;
            outcome.deepMounted = 1;
            outcome.deepFolders = 7;
            outcome.deepFiles = 12;
            outcome.deepOthers = 2;
            outcome.deepBytes = 5ull << 32;
            outcome.deepUnreadable = "5 a/b.txt\n61 c\n";
            outcome.deepUnreadableCount = 23;
        }
        return 1;
    }
};

} // namespace

TEST(HelperChannelTest, ADeepCheckCrossesTheChannelAndIsCheckedLikeTheOthers)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    DeepCheckBackend backend;
    os::UniqueFd served(pair[1]);
    HelperBackend client{os::UniqueFd(pair[0])};
    std::thread server([&] { ServeHelper(served.get(), backend); });

    KestError why;
    CheckOutcome outcome;
    EXPECT_EQ(client.Check("/tmp", "", false, true, outcome, why), 1) << ReasonText(why);
    EXPECT_TRUE(backend.askedDeep);
    EXPECT_EQ(outcome.report, "consistent");
    EXPECT_EQ(outcome.deepRan, 1);
    EXPECT_EQ(outcome.deepMounted, 1);
    EXPECT_EQ(outcome.deepFolders, 7u);
    EXPECT_EQ(outcome.deepFiles, 12u);
    EXPECT_EQ(outcome.deepOthers, 2u);
    EXPECT_EQ(outcome.deepBytes, 5ull << 32);
    EXPECT_EQ(outcome.deepUnreadable, "5 a/b.txt\n61 c\n");
    EXPECT_EQ(outcome.deepUnreadableCount, 23u);

    // The plain check asks for no deep read and gets none.
    outcome = CheckOutcome();
    EXPECT_EQ(client.Check("/tmp", "", false, false, outcome, why), 1);
    EXPECT_FALSE(backend.askedDeep);
    EXPECT_EQ(outcome.deepRan, 0);
    EXPECT_TRUE(outcome.deepUnreadable.empty());

    // Refused before the backend hears of it: a deep repair, a deep field
    // out of its range.
    const int before = backend.calls;
    outcome = CheckOutcome();
    why = KestError();
    EXPECT_EQ(client.Check("/tmp", "580417", true, true, outcome, why), 0);
    EXPECT_EQ(why.reason, KestReason::BadRequest);
    EXPECT_EQ(why.detail, "deep");
    HelperMessage request;
    request.Set("op", "check");
    request.Set("folder", "/tmp");
    request.Set("repair", 0);
    request.Set("deep", 2);
    ASSERT_EQ(SendHelperMessage(pair[0], request), 1);
    HelperMessage reply;
    ASSERT_EQ(ReceiveHelperMessage(pair[0], reply, 5000), 1);
    long long reason = 0;
    EXPECT_TRUE(reply.GetNumber("reason", 0, 1000, reason));
    EXPECT_EQ(reason, static_cast<long long>(KestReason::BadRequest));
    EXPECT_EQ(reply.Get("detail"), "deep");
    EXPECT_EQ(backend.calls, before);

    ::shutdown(pair[0], SHUT_RDWR);
    server.join();
}

// Every reason the helper gives reaches the front end as it is: a reason the
// client cannot read would turn into a failure without a cause (and a check
// that needs the vault's password would never ask for it).
// A helper that never answers is explained, not called a refusal: the
// question dismissed (pkexec's 126), no system bus for pkexec to ask polkit
// through.
TEST(HelperStartTest, AHelperThatNeverAnswersSaysWhy)
{
    {
        KestError why;
        EXPECT_FALSE(HelperBackend::Start({"/bin/sh", "-c", "exit 126"}, why));
        EXPECT_EQ(why.reason, KestReason::NoHelper);
        EXPECT_EQ(why.detail, "授权被取消");
    }
    {
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
        KestError why;
        EXPECT_FALSE(HelperBackend::Start({"/bin/sh", "-c", "exit 127"}, why));
        EXPECT_EQ(why.reason, KestReason::NoHelper);
        EXPECT_NE(ReasonText(why).find("系统 D-Bus 总线没有运行"), std::string::npos) << ReasonText(why);
    }
}

TEST(HelperChannelTest, EveryReasonCrossesTheChannel)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    RefusingBackend backend;
    os::UniqueFd served(pair[1]);
    HelperBackend client{os::UniqueFd(pair[0])};
    std::thread server([&] { ServeHelper(served.get(), backend); });
    for (int r = 1; r <= static_cast<int>(kLastKestReason); ++r) {
        backend.reason = static_cast<KestReason>(r);
        KestError why;
        EXPECT_EQ(client.Close(why), DetachResult::LeftBound) << r;
        EXPECT_EQ(static_cast<int>(why.reason), r);
        EXPECT_EQ(why.err, 5) << r;
        EXPECT_EQ(why.detail, "detail") << r;
    }
    ::shutdown(pair[0], SHUT_RDWR);
    server.join();
}

// The FUSE driver runs as the vault's user: the trim of a close and of a
// compact still reaches the image through it, and the helper reports the
// allocation and the use in its status.
TEST_F(TwoUsersTest, AUsersVaultGivesBackTheSpaceOfDeletedFiles)
{
    SKIP_WITHOUT_DRIVE();
    BusyProcess present(PresentUser(65534));
    ASSERT_TRUE(present.ready());
    SessionsOnly noLogind(false);
    KestError why;
    auto owner = StartHelper(65534, why);
    ASSERT_TRUE(owner) << ReasonText(why);
    ASSERT_EQ(owner->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    const std::string image = folder_ + "/MyKest.KST";
    const uint64_t before = AllocatedBytes(image);
    const std::string noise(32 << 20, 'x');
    for (int round = 0; round < 2; ++round) {
        WriteFile(mountPoint_ + "/gone.bin", noise);
        ::sync();
        ASSERT_GT(AllocatedBytes(image), before + (30u << 20)) << "the file did not reach the image";
        ASSERT_EQ(::unlink((mountPoint_ + "/gone.bin").c_str()), 0);
        ::sync();
        if (round == 0) {
            uint64_t trimmed = 0;
            ASSERT_EQ(owner->Compact(trimmed, why), 1) << ReasonText(why);
            EXPECT_GT(trimmed, 30u << 20);
            KestStatus st;
            ASSERT_TRUE(owner->Status(st));
            EXPECT_GE(st.allocatedGB, 0.0);
            EXPECT_LT(st.allocatedGB * 1073741824.0, static_cast<double>(before + (8u << 20)));
            EXPECT_GE(st.usedGB, 0.0);
        } else {
            ASSERT_EQ(owner->Close(why), DetachResult::Released) << ReasonText(why);
        }
        EXPECT_LT(AllocatedBytes(image), before + (8u << 20)) << (round == 0 ? "compact" : "close");
    }
}

// Between an open's attach and its mount the vault is already its owner's:
// another user's password checks, looped while the owner opens and closes,
// never get an answer about it.
TEST_F(TwoUsersTest, ChecksOfAnotherUserNeverAnswerWhileTheVaultOpens)
{
    SKIP_WITHOUT_DRIVE();
    BusyProcess present(PresentUser(65534));
    ASSERT_TRUE(present.ready());
    SessionsOnly noLogind(false);
    KestError why;
    auto owner = StartHelper(65534, why);
    ASSERT_TRUE(owner) << ReasonText(why);
    ASSERT_EQ(owner->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    ASSERT_EQ(owner->Close(why), DetachResult::Released) << ReasonText(why);

    std::atomic<bool> done{false};
    int answered = 0, asked = 0;
    std::string answers;
    std::thread prober([&] {
        KestError e;
        auto other = StartHelper(4242, e);
        if (!other)
            return;
        for (int i = 0; !done; ++i) {
            KestError probe;
            const int rc = other->CheckPassword(i % 2 ? "580417" : "wrong", probe);
            ++asked;
            if (rc == 1 || probe.reason == KestReason::WrongPassword) {
                ++answered;
                answers += (rc == 1 ? "right " : "wrong ");
            }
        }
    });
    for (int round = 0; round < 6; ++round) {
        KestError e;
        EXPECT_EQ(owner->Open(folder_, "580417", NewVaultPlan{}, e), 1) << ReasonText(e);
        EXPECT_EQ(owner->Close(e), DetachResult::Released) << ReasonText(e);
    }
    done = true;
    prober.join();
    EXPECT_GT(asked, 0);
    EXPECT_EQ(answered, 0) << "another user learned about the vault: " << answers;
}

// Nobody would ever close the vault of a user who has left the machine (no
// process of theirs, no logind here): the next user's open closes it the
// normal way and opens their own.
TEST_F(TwoUsersTest, TheVaultOfAUserWhoLeftIsClosedForTheNext)
{
    SKIP_WITHOUT_DRIVE();
    SessionsOnly noLogind(false);
    FirstUserOpensAndLeaves();
    ASSERT_TRUE(FirstVaultAttached());

    KestError why;
    auto next = StartHelper(4242, why);
    ASSERT_TRUE(next) << ReasonText(why);
    ASSERT_EQ(next->Open(second_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    EXPECT_FALSE(FirstVaultAttached()) << "the first user's vault is still bound";
    KestStatus st;
    ASSERT_TRUE(next->Status(st));
    EXPECT_TRUE(st.open);
    EXPECT_EQ(st.image, second_ + "/MyKest.KST");
    EXPECT_EQ(next->Close(why), DetachResult::Released) << ReasonText(why);
}

// Where logind runs, it decides who is at the machine: a user with a session
// keeps the drive although no process of theirs runs here; a user without
// one whose program still holds a file in the vault keeps it too (nothing is
// cut off), and the refusal names them. Once the program ends, the next user
// gets the drive.
TEST_F(TwoUsersTest, LogindSaysWhoIsHereAndABusyVaultStays)
{
    SKIP_WITHOUT_DRIVE();
    {
        SessionsOnly logind(true, {65534});
        if (!logind.missing().empty())
            GTEST_SKIP() << logind.missing();
        FirstUserOpensAndLeaves();
        KestError why;
        auto next = StartHelper(4242, why);
        ASSERT_TRUE(next) << ReasonText(why);
        EXPECT_EQ(next->Open(second_, "", NewVaultPlan{1}, why), 0);
        EXPECT_EQ(why.reason, KestReason::OtherUsersDrive) << ReasonText(why);
        EXPECT_TRUE(FirstVaultAttached()) << "a user with a session lost the vault";
    }
    SessionsOnly logind(true, {4242});
    ASSERT_EQ(logind.missing(), "");
    BusyProcess holder(PresentUser(65534, MountPoint()));
    ASSERT_TRUE(holder.ready());
    KestError why;
    auto next = StartHelper(4242, why);
    ASSERT_TRUE(next) << ReasonText(why);
    EXPECT_EQ(next->Open(second_, "", NewVaultPlan{1}, why), 0);
    EXPECT_EQ(why.reason, KestReason::OtherUsersDrive) << ReasonText(why);
    EXPECT_NE(ReasonText(why).find("nobody"), std::string::npos) << ReasonText(why);
    EXPECT_TRUE(FirstVaultAttached()) << "a busy vault was let go";
    EXPECT_TRUE(holder.Running());

    holder.EndingSignal();
    why = KestError();
    ASSERT_EQ(next->Open(second_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    EXPECT_FALSE(FirstVaultAttached());
    EXPECT_EQ(next->Close(why), DetachResult::Released) << ReasonText(why);
}

// The image is its user's, who may shrink it at any moment. The helper reads
// and writes its header with pread and pwrite, never through a shared
// mapping, where a shrunk file raises SIGBUS: whatever the timing, the helper
// answers and lives on.
TEST_F(TwoUsersTest, AnImageShrunkUnderTheHelperNeverKillsIt)
{
    SKIP_WITHOUT_DRIVE();
    SessionsOnly noLogind(false);
    KestError why;
    auto helper = StartHelper(65534, why);
    ASSERT_TRUE(helper) << ReasonText(why);
    ASSERT_EQ(helper->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    ASSERT_EQ(helper->Close(why), DetachResult::Released) << ReasonText(why);
    const std::string image = folder_ + "/MyKest.KST";
    const off_t size = static_cast<off_t>(FileSize(image));

    // The user, shrinking the image to nothing and back, as fast as it can.
    const pid_t shrinker = ::fork();
    ASSERT_GE(shrinker, 0);
    if (shrinker == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            ::_exit(3);
        for (;;) {
            (void)!::ftruncate(fd, 0);
            (void)!::ftruncate(fd, size);
        }
    }
    int opened = 0;
    for (int i = 0; i < 200 && helper->alive(); ++i) {
        KestError e;
        if (helper->Open(folder_, "580417", NewVaultPlan{}, e) == 1) {
            ++opened;
            helper->Close(e);
        }
        helper->CheckPassword("580417", e);
    }
    ::kill(shrinker, SIGKILL);
    int status = 0;
    ::waitpid(shrinker, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the shrinker could not run as the user (exit " << WEXITSTATUS(status) << ")";
    KestStatus st;
    EXPECT_TRUE(helper->alive() && helper->Status(st)) << "the helper died while the image was shrunk under it";
    if (st.attached)
        helper->Close(why);
    RecordProperty("opens_that_got_through", opened);
}

// The user resizes their own vault through the helper while swapping its
// image for a link to a file of root's, as fast as they can: every resize
// either works on the user's own image or is refused, and root's file is
// never grown, cut or written.
TEST_F(TwoUsersTest, AResizeNeverFollowsTheUsersLinkToRootsFile)
{
    SKIP_WITHOUT_DRIVE();
    if (os::FindProgram("ntfsresize").empty())
        GTEST_SKIP() << "ntfsresize is not installed (Debian package ntfs-3g)";
    SessionsOnly noLogind(false);
    KestError why;
    auto helper = StartHelper(65534, why);
    ASSERT_TRUE(helper) << ReasonText(why);
    ASSERT_EQ(helper->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    ASSERT_EQ(helper->Close(why), DetachResult::Released) << ReasonText(why);
    const std::string image = folder_ + "/MyKest.KST";
    const std::string moved = folder_ + "/kept.KST";
    const std::string link = folder_ + "/link.KST";
    TempDir rootsDir;
    const std::string roots = rootsDir / "roots-file";
    WriteFile(roots, std::string(4096, 'r'));
    const uint64_t rootsDigest = FileDigest(roots);
    ASSERT_EQ(::symlink(roots.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

    // The user swaps the image and the link under the name, in a loop.
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        for (;;) {
            if (::rename(image.c_str(), moved.c_str()) == 0) {
                (void)!::rename(link.c_str(), image.c_str());
                (void)!::rename(image.c_str(), link.c_str());
                (void)!::rename(moved.c_str(), image.c_str());
            }
        }
    }
    int resized = 0;
    for (int i = 0; i < 40 && helper->alive(); ++i) {
        KestError e;
        if (helper->Resize(folder_, "580417", 1 + (i % 2), e) == 1)
            ++resized;
    }
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper could not run as the user (exit " << WEXITSTATUS(status) << ")";
    if (::access(moved.c_str(), F_OK) == 0) {
        ::rename(image.c_str(), link.c_str());
        ::rename(moved.c_str(), image.c_str());
    }
    EXPECT_TRUE(helper->alive());
    EXPECT_EQ(FileSize(roots), 4096u) << "root's file was resized through the user's link";
    EXPECT_EQ(FileDigest(roots), rootsDigest) << "root's file was written through the user's link";
    // The image is the user's still, and opens.
    struct stat st {};
    ASSERT_EQ(::lstat(image.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(helper->Open(folder_, "580417", NewVaultPlan{}, why), 1) << ReasonText(why);
    EXPECT_EQ(helper->Close(why), DetachResult::Released) << ReasonText(why);
    RecordProperty("resizes_that_got_through", resized);
}

// A fresh volume is made the owner's alone before it appears at the drive
// folder: another user trying to create something there in a loop, while the
// owner creates vault after vault, never gets in, however the timing falls.
TEST_F(TwoUsersTest, NobodyElseCreatesAnythingInAFreshVault)
{
    SKIP_WITHOUT_DRIVE();
    BusyProcess present(PresentUser(65534));
    ASSERT_TRUE(present.ready());
    SessionsOnly noLogind(false);
    const std::string drive = MountPoint();
    ASSERT_TRUE(::mkdir(drive.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(::chmod(drive.c_str(), 0755), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t intruder = ::fork();
    ASSERT_GE(intruder, 0);
    if (intruder == 0) {
        ::close(report[0]);
        ::raise(SIGSTOP);
        if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0)
            ::_exit(2);
        const std::string dir = drive + "/intruder", file = drive + "/intruder.txt";
        for (;;) {
            if (::mkdir(dir.c_str(), 0777) == 0)
                (void)!::write(report[1], "d", 1);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                (void)!::write(report[1], "f", 1);
            }
        }
    }
    ::close(report[1]);
    // Killed and reaped on every way out of the test.
    os::ChildProcess intruderProcess(intruder);
    int stopped = 0;
    ASSERT_EQ(::waitpid(intruder, &stopped, WUNTRACED), intruder);
    ASSERT_TRUE(WIFSTOPPED(stopped)) << "the intruder did not start";
    KestError why;
    auto owner = StartHelper(65534, why);
    ASSERT_TRUE(owner) << ReasonText(why);
    // The intruder tries while the owner opens; it stops during the close,
    // which its endless lookups on the drive would keep busy.
    auto pause = [&](bool stop) {
        ::kill(intruder, stop ? SIGSTOP : SIGCONT);
        int status = 0;
        ::waitpid(intruder, &status, stop ? WUNTRACED : WCONTINUED);
    };
    for (int round = 0; round < 8; ++round) {
        const std::string folder = folder_ + "/v" + std::to_string(round);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        KestError e;
        pause(false);
        const int opened = owner->Open(folder, "", NewVaultPlan{1}, e);
        pause(true);
        ASSERT_EQ(opened, 1) << ReasonText(e);
        EXPECT_EQ(owner->Close(e), DetachResult::Released) << ReasonText(e);
        ::unlink((folder + "/MyKest.KST").c_str());
    }
    intruderProcess = os::ChildProcess();
    char got[64] = {};
    const ssize_t n = ::read(report[0], got, sizeof got - 1);
    ::close(report[0]);
    EXPECT_LE(n, 0) << "another user created something in a fresh vault: " << got;
}

namespace {

// The uid of every process running `comm`, by pid.
std::map<pid_t, uid_t> Running(const std::string& comm)
{
    std::map<pid_t, uid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string c = ReadFile(e.path() / "comm");
        if (!c.empty() && c.back() == '\n')
            c.pop_back();
        struct stat st {};
        if (c == comm && ::stat(e.path().c_str(), &st) == 0)
            found[static_cast<pid_t>(std::stol(name))] = st.st_uid;
    }
    return found;
}

// The uids of the processes running `comm` that are not in `before`.
std::vector<uid_t> NewUidsRunning(const std::string& comm, const std::map<pid_t, uid_t>& before)
{
    std::vector<uid_t> uids;
    for (const auto& [pid, uid] : Running(comm))
        if (!before.count(pid))
            uids.push_back(uid);
    return uids;
}

} // namespace

// The volume inside the user's image is the user's to shape at will: its
// FUSE driver runs as the user, never as root, and the vault works as ever.
TEST_F(TwoUsersTest, TheFuseDriverRunsAsTheVaultsUser)
{
    SKIP_WITHOUT_DRIVE();
    ScopedEnv fuse("ORVKEST_NTFS_DRIVER", "lowntfs-3g");
    // Drivers of other vaults (earlier tests', other users') are not ours.
    const std::map<pid_t, uid_t> before = Running("lowntfs-3g");
    SessionsOnly noLogind(false);
    KestError why;
    auto owner = StartHelper(65534, why);
    ASSERT_TRUE(owner) << ReasonText(why);
    ASSERT_EQ(owner->Open(folder_, "", NewVaultPlan{1}, why), 1) << ReasonText(why);
    // The mount was made in the lock folder's stage and moved from there:
    // nothing of it stays behind.
    EXPECT_FALSE(TopMountAt(os::LockDir() + "/stage")) << "the staging mount stayed";
    const std::vector<uid_t> drivers = NewUidsRunning("lowntfs-3g", before);
    EXPECT_EQ(drivers, std::vector<uid_t>{65534}) << "the vault's driver does not run as its user alone";
    // The user's own file, written and read back through the driver.
    const std::string file = MountPoint() + "/mine.txt";
    const pid_t writer = ::fork();
    if (writer == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ::_exit(fd >= 0 && ::write(fd, "kept", 4) == 4 && ::close(fd) == 0 ? 0 : 3);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user cannot write in the vault";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(owner->Close(why), DetachResult::Released) << ReasonText(why);
    EXPECT_TRUE(WaitUntil(std::chrono::seconds(10), [&] { return NewUidsRunning("lowntfs-3g", before).empty(); }))
        << "the driver outlived the close";
    ASSERT_EQ(owner->Open(folder_, "580417", NewVaultPlan{}, why), 1) << ReasonText(why);
    EXPECT_EQ(ReadFile(file), "kept");
    EXPECT_EQ(owner->Close(why), DetachResult::Released) << ReasonText(why);
}
