// SPDX-License-Identifier: GPL-3.0-or-later
// orvkest-cli as a user or a script meets it.

#include "BusyProcess.h"
#include "CliRunner.h"
#include "TestSupport.h"
#include "commands/AutoCloseSettings.h"
#include "commands/KestTexts.h"
#include "os/FileLock.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "image/KestImage.h"
#include "vault/Kest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace testsupport;

// Runs --help and checks that its standard output contains each command and option as a substring,
// so the exact spelling matters: "open [FOLDER]" is matched only with that bracket form and
// spacing.
TEST(CliUsageTest, HelpDescribesEveryCommand)
{
    CliResult r = RunCli({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* command : {"open [FOLDER]", "--size N", "close", "--ask-programs-to-quit", "passwd", "status",
                                "--password-stdin", "config [KEY VALUE]", "idle_minutes", "start_at_login"})
        EXPECT_NE(r.out.find(command), std::string::npos) << command;
}

// Every argument list here must be refused before any drive work is done. Exit status 2, not 1,
// marks wrong usage rather than a failed command, and the reason must go to standard error.
TEST(CliUsageTest, UsageErrorsExitWithTwo)
{
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"open", "--size"}, {"open", "--size", "ten"}, {"open", "--bogus"},
             {"close", "extra"}, {"status", "--yes"}, {"passwd", "x"}, {"open", "a", "b"},
             {"open", "--ask-programs-to-quit"}, {"status", "--ask-programs-to-quit"}}) {
        CliResult r = RunCli(args);
        // The empty argument list is printed as "(none)" because args[0] would be out of range for
        // it.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_FALSE(r.err.empty());
    }
}

// Adds nothing to DriveFixture; the tests below use its folder_, mountPoint_ and root_ members and
// run the command line as a separate process each time, so every step sees only the state the
// earlier runs left on the drive.
class CliTest : public DriveFixture {};

// One vault is taken through create, open, password change, close and reopen. The steps depend on
// each other in order: the file written after creation is read back only after the reopen with the
// new password.
TEST_F(CliTest, CreateOpenChangePasswordCloseReopen)
{
    SKIP_WITHOUT_DRIVE();
    CliResult status = RunCli({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("state: closed\n"), std::string::npos) << status.out;

    // A folder with no vault and no --size fails with status 1. The message spans two lines: the
    // hint about --size, then the folder in full-width parentheses.
    CliResult missing = RunCli({"open", folder_, "--password-stdin"}, "580417\n");
    EXPECT_EQ(missing.status, 1);
    // The terminal is pointed at --size, not at a dialog's button.
    EXPECT_NE(missing.err.find("凯斯匣不存在：用 --size N 创建 N GB（1 到 1024）的新凯斯匣\n（目录中没有凯斯匣文件：" +
                               folder_ + "）"),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.err.find("按钮"), std::string::npos) << missing.err;

    // Without --yes, the first-open question is still printed to standard error, so the user sees
    // what went unanswered.
    CliResult declined = RunCli({"open", folder_, "--size", "1"});
    EXPECT_EQ(declined.status, 1) << "no terminal to say yes, and no --yes";
    EXPECT_NE(declined.err.find(texts::kFirstOpenQuestion), std::string::npos);

    // Standard output holds only the mount point and a newline, so a script can capture it;
    // progress messages go to standard error.
    CliResult created = RunCli({"open", folder_, "--size", "1", "--yes"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, mountPoint_ + "\n");
    EXPECT_NE(created.err.find("新的凯斯匣已创建并打开"), std::string::npos) << created.err;
    EXPECT_EQ(created.err.find(texts::kAlreadyOpen), std::string::npos) << "said only of a refused open";
    WriteFile(mountPoint_ + "/a.txt", "alpha");

    status = RunCli({"status"});
    // Status prints one "key: value" line per field, and the image path is the folder followed by
    // MyKest.KST.
    for (std::string line : std::vector<std::string>{"state: open\n", "image: " + folder_ + "/MyKest.KST\n", "mountpoint: " + mountPoint_ + "\n",
                             "size_gb: 1\n"})
        EXPECT_NE(status.out.find(line), std::string::npos) << line << " in\n" << status.out;
    // Only the prefix is checked, because the loop device's number differs from run to run.
    EXPECT_NE(status.out.find("device: /dev/loop"), std::string::npos);

    // A second open while one is open is refused with status 1, and the message names where the
    // open vault is mounted.
    CliResult again = RunCli({"open", folder_, "--password-stdin"}, "580417\n");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find(std::string(texts::kAlreadyOpen) + "\n（这个凯斯匣已经打开，挂载在 " + mountPoint_ + "）"),
              std::string::npos)
        << again.err;

    // passwd reads three lines from standard input: the old password, the new one and its repeat.
    // Two different new ones are refused.
    CliResult mismatch = RunCli({"passwd", "--password-stdin"}, "580417\nnew-one\nnew-two\n");
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_NE(mismatch.err.find(texts::kPwdMismatch), std::string::npos);
    // A new password that no vault can store: the message and why.
    const std::pair<std::string, std::vector<std::string>> unstorable[] = {
        {"\xF0\x9F\x99\x82", {texts::kWrongPassword, texts::kPwdNotStorable}}, // an emoji
        {"tab\there", {texts::kWrongPassword, texts::kPwdNotStorable}},
        {"\xFF\xFE" "bad", {texts::kWrongPassword, texts::kPwdNotStorable}}, // not UTF-8
        {std::string(33, 'x'), {texts::kPwdTooLong, texts::kPwdLimit}},
        {"一二三四五六七八九十一二三四五六七", {texts::kPwdTooLong, texts::kPwdLimit}}, // 34 bytes in GBK
    };
    // Each new password is typed twice alike, so only the storability check can refuse it.
    // Standard error must be exactly the message, a newline, the reason in full-width parentheses
    // and a newline. For example, 33 'x' bytes are one over the 32-byte limit that the bad-open
    // test names, and they give kPwdTooLong then kPwdLimit.
    for (const auto& [typed, said] : unstorable) {
        CliResult r = RunCli({"passwd", "--password-stdin"}, "580417\n" + typed + "\n" + typed + "\n");
        EXPECT_EQ(r.status, 1) << typed;
        EXPECT_EQ(r.err, said[0] + "\n（" + said[1] + "）\n") << typed;
    }
    // A password of non-ASCII characters that can be stored is accepted; the reopen below must use
    // it.
    CliResult changed = RunCli({"passwd", "--password-stdin"}, "580417\n新密码\n新密码\n");
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.out.find(texts::kPwdChanged), std::string::npos);

    ASSERT_EQ(RunCli({"close"}).status, 0);
    EXPECT_NE(RunCli({"status"}).out.find("state: closed\n"), std::string::npos);
    // The old password now fails with kOpenFailed, which shows the change reached the vault and
    // not only the running process.
    CliResult wrong = RunCli({"open", "--password-stdin"}, "580417\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find(texts::kOpenFailed), std::string::npos);
    CliResult reopened = RunCli({"open", "--password-stdin"}, "新密码\n");
    ASSERT_EQ(reopened.status, 0) << "without a folder: the one opened last\n" << reopened.err;
    EXPECT_EQ(ReadFile(mountPoint_ + "/a.txt"), "alpha");

    // Empty input means no old password at all; the error names the prompt text kEnterOldPwd.
    CliResult noPasswd = RunCli({"passwd", "--password-stdin"}, "");
    EXPECT_EQ(noPasswd.status, 1);
    EXPECT_NE(noPasswd.err.find(texts::kEnterOldPwd), std::string::npos);
    ASSERT_EQ(RunCli({"close"}).status, 0);
    // With the vault closed, passwd is refused with kOpenFirst.
    CliResult closedPasswd = RunCli({"passwd", "--password-stdin"}, "a\nb\nb\n");
    EXPECT_EQ(closedPasswd.status, 1);
    EXPECT_NE(closedPasswd.err.find(texts::kOpenFirst), std::string::npos);
}

// An ordinary user asks for the drive's state with no root helper at hand
// (the helper named does not exist): the mount table and sysfs tell it.
TEST_F(CliTest, StatusNeedsNoHelper)
{
    SKIP_WITHOUT_DRIVE();
    // getpwnam returns null when the system has no such user, and the test is then skipped rather
    // than failed.
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody to run the command line as";
    // The vault is opened by the root command line, so the run as nobody below has an open vault
    // to report.
    ASSERT_EQ(RunCli({"open", folder_, "--size", "1", "--yes"}).status, 0);
    int out[2];
    // O_CLOEXEC keeps both raw ends from surviving an exec; the child reaches the write end only
    // as its standard output and standard error.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    os::UniqueFd readEnd(out[0]), writeEnd(out[1]);
    os::LaunchOptions options;
    // The helper path points nowhere, so any attempt by status to use it would fail visibly; HOME
    // and XDG_CONFIG_HOME point nowhere too, and ORVKEST_DRIVE carries this fixture's mount point.
    options.setEnvironment = {"ORVKEST_HELPER=/nonexistent/orvkest-helper", "ORVKEST_DRIVE=" + mountPoint_,
                              "HOME=/nonexistent", "XDG_CONFIG_HOME=/nonexistent"};
    // Removed so the run does not inherit a calling-user identity from a test started under pkexec
    // or sudo.
    options.unsetEnvironment = {"PKEXEC_UID", "SUDO_UID"};
    options.stdoutFd = writeEnd.get();
    options.stderrFd = writeEnd.get();
    // Together with runAsUid and runAsGid, this runs the child as nobody instead of root.
    options.dropCredentials = true;
    options.runAsUid = nobody->pw_uid;
    options.runAsGid = nobody->pw_gid;
    int err = 0;
    os::ChildProcess cli = os::LaunchProgram({ORVKEST_CLI, "status"}, options, &err);
    ASSERT_TRUE(cli.valid()) << std::strerror(err);
    // The parent's copy of the write end must be closed, or the read loop never sees end of file
    // while the child's own copy is already gone.
    writeEnd.reset();
    std::string output;
    char buf[4096];
    // Reads until read returns 0 at end of file, or -1 on an error.
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
        output.append(buf, static_cast<size_t>(n));
    // Exit status 127 with no output is taken to mean nobody could not execute the binary at all,
    // which is a property of this machine's folders and not a failure of status.
    const int status = cli.Wait();
    if (status == 127 && output.empty())
        GTEST_SKIP() << "nobody cannot reach " << ORVKEST_CLI << " (a folder on the way is closed to others)";
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("state: open\n"), std::string::npos) << output;
    EXPECT_NE(output.find("mountpoint: " + mountPoint_ + "\n"), std::string::npos) << output;
    // The absence of kServiceFailed shows that status did not try, and fail, to reach the helper.
    EXPECT_EQ(output.find(texts::kServiceFailed), std::string::npos) << output;
    EXPECT_EQ(RunCli({"close"}).status, 0);
}

// status --json: one object with the same fields, numbers as numbers, what
// is not known as null, and a folder's quotes and backslashes escaped.
TEST_F(CliTest, StatusAsJson)
{
    SKIP_WITHOUT_DRIVE();
    // The folder name holds two double quotes and one backslash, so the image path in the JSON
    // needs escaping.
    const std::string odd = root_ / "a \"quoted\" \\ folder";
    std::filesystem::create_directories(odd);
    ASSERT_EQ(RunCli({"open", odd, "--size", "1", "--yes"}).status, 0);
    CliResult open = RunCli({"status", "--json"});
    EXPECT_EQ(open.status, 0) << open.err;
    const std::string escaped = (root_ / "a \\\"quoted\\\" \\\\ folder") + "/MyKest.KST";
    // Each piece is matched with its separator, so size_gb must be a bare number and encrypted a
    // bare false, not strings.
    for (const std::string& part : {std::string("{\"state\": \"open\", "), "\"image\": \"" + escaped + "\", ",
                                    std::string("\"size_gb\": 1, "), std::string("\"encrypted\": false, ")})
        EXPECT_NE(open.out.find(part), std::string::npos) << part << " not in " << open.out;
    // The output must end with "}\n": one object closed and followed by a newline.
    EXPECT_EQ(open.out.back(), '\n');
    EXPECT_EQ(open.out[open.out.size() - 2], '}');
    ASSERT_EQ(RunCli({"close"}).status, 0);
    CliResult closed = RunCli({"status", "--json"});
    // Once closed, the free and used space are unknown and printed as null. used_gb followed
    // directly by } shows that it is the last field.
    EXPECT_NE(closed.out.find("\"free_gb\": null, "), std::string::npos) << closed.out;
    EXPECT_NE(closed.out.find("\"used_gb\": null}"), std::string::npos) << closed.out;
}

// An open that is plainly wrong (no folder, a file, a size out of range, no
// password, a password no vault can have) says why and leaves the vault
// that is open alone. A wrong password for another vault closes the open
// one first, as the dialog does, and says so. A close says what it closed.
TEST_F(CliTest, ABadOpenLeavesTheOpenVaultOpen)
{
    SKIP_WITHOUT_DRIVE();
    // kept.txt in the open vault is read after every bad open below; losing it would mean the bad
    // open closed this vault.
    ASSERT_EQ(RunCli({"open", folder_, "--size", "1", "--yes"}).status, 0);
    WriteFile(mountPoint_ + "/kept.txt", "kept");
    const std::string file = root_ / "a-file";
    WriteFile(file, "not a folder");
    const std::string empty = root_ / "empty";
    std::filesystem::create_directories(empty);
    const std::string other = root_ / "other";
    std::filesystem::create_directories(other);
    // InitKest makes a second vault in `other` directly, and returns 1 on success; the password
    // cases open it.
    ASSERT_EQ(InitKest(GetVaultContext(), other.c_str(), 1), 1);
    // A 1m tmpfs for the read-only folder case, where creating a vault must fail with a permission
    // reason.
    SmallTmpfs readOnly(root_ / "read-only", "1m", true);
    ASSERT_TRUE(readOnly.mounted());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        // Each expected text is found after the end of the previous match, so both presence and
        // order are checked.
        std::vector<std::string> said; // on standard error, in this order
    };
    const Case cases[] = {
        {"no such folder", {"open", root_ / "nowhere"}, "", {texts::kNoFolder, "目录不存在："}},
        {"a file", {"open", file}, "", {texts::kNoFolder, "不是目录：" + file}},
        {"size 0", {"open", empty, "--size", "0"}, "", {texts::kBadSize, "--size"}},
        {"size past 1024", {"open", empty, "--size", "1025"}, "", {texts::kBadSize}},
        {"no vault, no size", {"open", empty}, "", {"凯斯匣不存在：用 --size N", "目录中没有凯斯匣文件：" + empty}},
        // Said before any question about the free space ("0.0 GB").
        {"read-only folder", {"open", readOnly.path(), "--size", "4", "--yes"}, "",
         {texts::kCreateFailed, "没有读写权限：" + readOnly.path()}},
        {"no password", {"open", other, "--password-stdin"}, "\n", {"没有输入密码"}},
        {"longer than a vault's", {"open", other, "--password-stdin"}, std::string(33, 'x') + "\n",
         {texts::kWrongPassword, "超过 32 字节"}},
        {"not GBK", {"open", other, "--password-stdin"}, "\xF0\x9F\x99\x82\n", {texts::kWrongPassword, "GBK"}},
    };
    // Every case must fail with status 1 and leave the open vault and its kept.txt untouched.
    for (const Case& c : cases) {
        CliResult r = RunCli(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.name;
        size_t at = 0;
        for (const std::string& text : c.said) {
            // Searching from the previous match's position enforces the order. After a miss, `at`
            // is npos, and every later text is reported as missing too.
            at = r.err.find(text, at);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << text << " not said in: " << r.err;
        }
        EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept") << c.name << " closed the open vault";
    }

    // Unlike the cases above, a wrong password for another vault closes the open one first. It
    // still exits 1, but names the image it closed.
    CliResult wrong = RunCli({"open", other, "--password-stdin"}, "wrong\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("之前打开的凯斯匣已经关闭：" + folder_ + "/" + kImgFileName), std::string::npos)
        << wrong.err;
    // A close with nothing open is not an error: it exits 0 and says so on standard output.
    CliResult nothing = RunCli({"close"});
    EXPECT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "没有打开的凯斯匣\n");

    // Reopening with the password the vault accepted earlier, then closing, names the closed image
    // on standard output.
    ASSERT_EQ(RunCli({"open", folder_, "--password-stdin"}, "580417\n").status, 0);
    CliResult closed = RunCli({"close"});
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_EQ(closed.out, "已关闭：" + folder_ + "/" + kImgFileName + "\n");
}

TEST_F(CliTest, BusyCloseNamesTheProgramsAndKeepsTheVaultOpen)
{
    SKIP_WITHOUT_DRIVE();
    ASSERT_EQ(RunCli({"open", folder_, "--size", "1", "--yes"}).status, 0);
    // This test process itself holds a file there.
    {
        // The test process itself keeps held.txt open, so close must find this process, named
        // engine_tests, among the holders.
        std::string path = mountPoint_ + "/held.txt";
        WriteFile(path, "x");
        FILE* held = std::fopen(path.c_str(), "r");
        ASSERT_NE(held, nullptr);
        CliResult busy = RunCli({"close"});
        // The handle is released before the checks, so the last close can succeed whatever the
        // checks report.
        std::fclose(held);
        EXPECT_EQ(busy.status, 1);
        EXPECT_NE(busy.err.find(texts::kBusyPrefix), std::string::npos) << busy.err;
        EXPECT_NE(busy.err.find("engine_tests"), std::string::npos) << busy.err;
        // A refused busy close leaves the vault mounted and reported open.
        EXPECT_NE(RunCli({"status"}).out.find("state: open\n"), std::string::npos);
    }
    // With the file released, nothing holds the volume and close succeeds.
    EXPECT_EQ(RunCli({"close"}).status, 0);
}

TEST_F(CliTest, AskProgramsToQuitClosesOnceTheyEndAndNamesThoseThatStay)
{
    SKIP_WITHOUT_DRIVE();
    ASSERT_EQ(RunCli({"open", folder_, "--size", "1", "--yes"}).status, 0);
    const std::string held = mountPoint_ + "/held.txt";
    WriteFile(held, "x");
    {
        // quitter holds the file and heeds SIGTERM; stubborn ignores SIGTERM and keeps the mount
        // point busy as its working folder. Both end when this block's scope ends, so the next
        // block starts without them.
        BusyProcess quitter({"quitter", 0, 0, 0, false, "", held});
        BusyProcess stubborn({"stubborn", 0, 0, 0, true, mountPoint_});
        ASSERT_TRUE(quitter.ready());
        ASSERT_TRUE(stubborn.ready());
        CliResult busy = RunCli({"close", "--ask-programs-to-quit"});
        EXPECT_EQ(busy.status, 1) << busy.err;
        // Standard error is split at the asking text. Names before it come from the first busy
        // message; names after it are what still runs after SIGTERM.
        const size_t asking = busy.err.find(texts::kAskingToQuit);
        ASSERT_NE(asking, std::string::npos) << busy.err;
        const std::string before = busy.err.substr(0, asking), after = busy.err.substr(asking);
        for (const char* name : {"quitter", "stubborn"})
            EXPECT_NE(before.find(name), std::string::npos) << busy.err;
        EXPECT_NE(after.find(texts::kBusyPrefix), std::string::npos) << busy.err;
        EXPECT_NE(after.find("stubborn"), std::string::npos) << "what still runs is named again\n" << busy.err;
        EXPECT_EQ(after.find("quitter"), std::string::npos) << busy.err;
        EXPECT_NE(RunCli({"status"}).out.find("state: open\n"), std::string::npos);
        // quitter ended on the request's SIGTERM. stubborn outlived it, so the only signal that
        // ends it is the test's SIGKILL.
        EXPECT_EQ(quitter.EndingSignal(), SIGTERM);
        EXPECT_TRUE(stubborn.Running());
        EXPECT_EQ(stubborn.EndingSignal(), SIGKILL);
    }
    {
        // Without the option the programs are only named.
        BusyProcess holder({"holder", 0, 0, 0, false, "", held});
        ASSERT_TRUE(holder.ready());
        // Without --ask-programs-to-quit the holder is named but never signalled, and it keeps
        // running.
        CliResult named = RunCli({"close"});
        EXPECT_EQ(named.status, 1);
        EXPECT_NE(named.err.find("holder"), std::string::npos) << named.err;
        EXPECT_EQ(named.err.find(texts::kAskingToQuit), std::string::npos) << named.err;
        EXPECT_TRUE(holder.Running());

        // With the option, the lone holder heeds SIGTERM, the volume comes free, and close exits 0
        // in the same run.
        CliResult closed = RunCli({"close", "--ask-programs-to-quit"});
        EXPECT_EQ(closed.status, 0) << closed.err;
        EXPECT_NE(RunCli({"status"}).out.find("state: closed\n"), std::string::npos);
        EXPECT_EQ(holder.EndingSignal(), SIGTERM);
    }
}

namespace {

// True when /proc/locks shows `pid` waiting for a flock.
bool WaitsForFlock(pid_t pid)
{
    // Blocked waiters in /proc/locks carry "->" before the lock type. The three tokens after "->
    // FLOCK" are the advisory flag, the mode and the waiting pid.
    std::istringstream locks(ReadFile("/proc/locks"));
    std::string line;
    const std::string needle = "-> FLOCK";
    while (std::getline(locks, line)) {
        if (line.find(needle) == std::string::npos)
            continue;
        std::istringstream fields(line.substr(line.find(needle) + needle.size()));
        std::string advisory, mode, holder;
        fields >> advisory >> mode >> holder;
        // Comparing whole tokens keeps pid 12 from matching a waiter with pid 123.
        if (holder == std::to_string(pid))
            return true;
    }
    return false;
}

} // namespace

TEST_F(CliTest, CommandsWaitForEachOtherOnTheDrive)
{
    SKIP_WITHOUT_DRIVE();
    // Another program (here: the test) is in the middle of a drive command.
    os::FileLock busy = os::FileLock::Acquire("orvkest-drive.lock", os::FileLock::Mode::Wait);
    ASSERT_TRUE(busy.held());
    os::ChildProcess close = os::StartProgram({ORVKEST_CLI, "close"});
    ASSERT_TRUE(close.valid());
    bool waited = false;
    // Polls for up to 1000 × 10 ms, about ten seconds, until the child appears in /proc/locks as a
    // flock waiter.
    for (int i = 0; i < 1000 && !waited; ++i) {
        waited = WaitsForFlock(close.pid());
        if (!waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waited) << "close went ahead while another command held the drive";
    // Assigning an empty FileLock drops the one held, which lets the blocked close go ahead and
    // exit 0.
    busy = os::FileLock();
    EXPECT_EQ(close.Wait(), 0);
}

TEST_F(CliTest, CreatingAVaultLargerThanTheFreeSpaceAsksFirst)
{
    SKIP_WITHOUT_DRIVE();
    const std::string small = root_ / "small";
    // On a 100m tmpfs a 1 GB vault does not fit. The free space is reported with one decimal as
    // 0.1 GB.
    SmallTmpfs fs(small, "100m");
    ASSERT_TRUE(fs.mounted());

    // Without --yes, the free-space question is answered no. Nothing after it may be asked, and no
    // image file may be left behind.
    CliResult declined = RunCli({"open", small, "--size", "1"});
    EXPECT_EQ(declined.status, 1);
    EXPECT_NE(declined.err.find("凯斯匣最大容量 1 GB，但该位置只剩 0.1 GB 可用空间"), std::string::npos) << declined.err;
    EXPECT_EQ(declined.err.find(texts::kFirstOpenQuestion), std::string::npos) << "asked on after a no";
    EXPECT_FALSE(std::filesystem::exists(small + "/MyKest.KST")) << "created without a yes";

    // --yes answers both questions, and the free-space warning is still printed.
    CliResult created = RunCli({"open", small, "--size", "1", "--yes"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_NE(created.err.find("0.1 GB"), std::string::npos);
    EXPECT_EQ(RunCli({"close"}).status, 0);

    // Where the space suffices, only the first-open question is asked.
    CliResult roomy = RunCli({"open", folder_, "--size", "1", "--yes"});
    ASSERT_EQ(roomy.status, 0) << roomy.err;
    // Enough room means no free-space text at all.
    EXPECT_EQ(roomy.err.find("可用空间"), std::string::npos) << roomy.err;
    EXPECT_EQ(RunCli({"close"}).status, 0);
}

// ---------------------------------------------------------------------------
// config: the auto-close settings and start at login, as the user

namespace {

// What config prints with no settings file: one "key: value" line per setting, in this fixed
// order.
const char kDefaultConfig[] =
    "lock: on\nsleep: on\nlogout: on\nidle: off\nidle_minutes: 15\nstart_at_login: off\n";

// A config folder, a home and a stand-in desktop program of the test's own.
class CliConfigTest : public ::testing::Test {
protected:
    // Creates an executable script that only exits 0, so start_at_login has an existing program to
    // name.
    void SetUp() override
    {
        std::filesystem::create_directories(dir_ / "bin");
        WriteFile(program_, "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    }
    // Keeps config and home inside the temporary folder, so the real user's settings are never
    // read or written.
    std::vector<std::string> Env() const
    {
        return {"XDG_CONFIG_HOME=" + Config(), "HOME=" + (dir_ / "home"), "ORVKEST_DESKTOP_PROGRAM=" + program_};
    }
    // Runs "config" with the given words. A name in `env` removes Env()'s entry of that name, and
    // the `env` entries are then appended. A bare name has no '=', so substr keeps the whole
    // string; {"ORVKEST_DESKTOP_PROGRAM"} thus removes the default entry and adds the bare name.
    CliResult Config(const std::vector<std::string>& args, std::vector<std::string> env = {}) const
    {
        std::vector<std::string> all{"config"};
        all.insert(all.end(), args.begin(), args.end());
        // `env` replaces the entries of the same name (a bare NAME drops one).
        std::vector<std::string> fullEnv;
        for (const std::string& entry : Env()) {
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const std::string& e : env)
                replaced = replaced || e.substr(0, e.find('=')) == name;
            if (!replaced)
                fullEnv.push_back(entry);
        }
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        // A run that waits on something in place of a file is killed.
        return RunCli(all, {}, fullEnv, CliBounds{std::chrono::seconds(60), 0});
    }
    // With no arguments this overload gives the config folder; the other files sit in fixed places
    // beneath it.
    std::string Config() const { return dir_ / "config"; }
    std::string SettingsFile() const { return Config() + "/orvkest/autoclose.conf"; }
    std::string EntryFile() const { return Config() + "/autostart/orvkest.desktop"; }

    // dir_ is declared before program_, and members are built in that order, so program_'s
    // initializer can use dir_.
    TempDir dir_;
    std::string program_ = dir_ / "bin/orvkest";
};

} // namespace

TEST_F(CliConfigTest, ShowsTheSettingsAndChangesOneAtATime)
{
    // Showing the defaults must not create the settings file.
    CliResult shown = Config({});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, kDefaultConfig);
    EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << "showing writes nothing";

    // The minutes alone do not switch the idle close on.
    CliResult minutes = Config({"idle_minutes", "30"});
    ASSERT_EQ(minutes.status, 0) << minutes.err;
    EXPECT_NE(minutes.out.find("idle: off\nidle_minutes: 30\n"), std::string::npos) << minutes.out;
    // Each call changes one key. logout goes off and back on, so the final listing shows on, and
    // lock alone stays off.
    ASSERT_EQ(Config({"idle", "on"}).status, 0);
    ASSERT_EQ(Config({"lock", "off"}).status, 0);
    ASSERT_EQ(Config({"logout", "off"}).status, 0);
    ASSERT_EQ(Config({"logout", "on"}).status, 0);

    shown = Config({});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "lock: off\nsleep: on\nlogout: on\nidle: on\nidle_minutes: 30\nstart_at_login: off\n");
    // What the desktop program will read.
    ScopedEnv xdg{"XDG_CONFIG_HOME", Config()};
    AutoCloseSettings loaded;
    KestError why;
    ASSERT_EQ(LoadAutoCloseSettings(loaded, &why), 1) << ReasonText(why);
    EXPECT_FALSE(loaded.onLock);
    EXPECT_TRUE(loaded.onSleep);
    EXPECT_TRUE(loaded.onLogout);
    EXPECT_TRUE(loaded.onIdle);
    EXPECT_EQ(loaded.idleMinutes, 30u);
}

TEST_F(CliConfigTest, WrongUseIsAUsageErrorAndChangesNothing)
{
    // Each list is refused with status 2: bad values, too few or too many words, an unknown key,
    // values out of 1 to 1440, or open-only options.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"lock"}, {"lock", "maybe"}, {"lock", "true"}, {"lock", "on", "extra"}, {"colour", "on"},
             {"idle_minutes", "0"}, {"idle_minutes", "1441"}, {"idle_minutes", "abc"}, {"idle_minutes", "-1"},
             {"idle_minutes", "on"}, {"idle", "30"}, {"--password-stdin"}, {"--yes"}}) {
        CliResult r = Config(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
        EXPECT_FALSE(r.err.empty());
    }
    // No refused change may even create the config folder.
    EXPECT_FALSE(std::filesystem::exists(Config())) << "a refused change wrote something";
    // 1440 is the accepted upper edge, where 1441 is refused.
    CliResult edge = Config({"idle_minutes", "1440"});
    EXPECT_EQ(edge.status, 0) << edge.err;
    EXPECT_NE(edge.out.find("idle_minutes: 1440\n"), std::string::npos) << edge.out;
}

TEST_F(CliConfigTest, StartAtLoginInstallsAndRemovesTheEntry)
{
    // The autostart entry's Exec line names the program in double quotes, and the listing then
    // reports start_at_login on.
    CliResult on = Config({"start_at_login", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_NE(on.out.find("start_at_login: on\n"), std::string::npos) << on.out;
    EXPECT_NE(ReadFile(EntryFile()).find("\nExec=\"" + program_ + "\"\n"), std::string::npos) << ReadFile(EntryFile());
    EXPECT_NE(Config({}).out.find("start_at_login: on\n"), std::string::npos);

    // Turning it off removes the entry file.
    CliResult off = Config({"start_at_login", "off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_NE(off.out.find("start_at_login: off\n"), std::string::npos) << off.out;
    EXPECT_FALSE(std::filesystem::exists(EntryFile()));

    // A desktop program that does not exist fails with status 1, names the path, and installs no
    // entry.
    CliResult missing = Config({"start_at_login", "on"}, {"ORVKEST_DESKTOP_PROGRAM=" + (dir_ / "bin/gone")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(texts::kSettingsSaveFailed), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find(dir_ / "bin/gone"), std::string::npos) << missing.err;
    EXPECT_FALSE(std::filesystem::exists(EntryFile()));
}

// Without ORVKEST_DESKTOP_PROGRAM the entry starts the desktop program where
// the install step puts it.
TEST_F(CliConfigTest, StartAtLoginNamesTheInstalledDesktopProgram)
{
    // Whether this machine has the program installed at the build's expected path decides which
    // outcome is checked.
    const std::string installed = ORVKEST_EXPECTED_DESKTOP_PROGRAM;
    // The bare name drops the test's override, so the command line falls back to the installed
    // path.
    CliResult r = Config({"start_at_login", "on"}, {"ORVKEST_DESKTOP_PROGRAM"});
    if (::access(installed.c_str(), X_OK) == 0) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(ReadFile(EntryFile()).find("\nExec=\"" + installed + "\"\n"), std::string::npos);
    } else {
        // Not installed on this machine: refused, naming where it was looked for.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(installed), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(EntryFile()));
    }
}

TEST_F(CliConfigTest, FifoInPlaceOfTheFileIsRefusedWithoutWaiting)
{
    std::filesystem::create_directories(Config() + "/orvkest");
    // A FIFO in place of the settings file would block a plain open until a writer comes. The
    // 60-second bound in Config kills such a run, and timedOut reports it.
    ASSERT_EQ(::mkfifo(SettingsFile().c_str(), 0600), 0);
    // Both showing and changing must refuse the FIFO with status 1, name the file and print
    // nothing on standard output.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{}, {"lock", "off"}}) {
        CliResult r = Config(args);
        EXPECT_FALSE(r.timedOut) << "config waited on the FIFO";
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(texts::kSettingsReadFailed), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(SettingsFile()), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    struct stat st {};
    // lstat checks the path itself, which must still be the FIFO afterwards.
    ASSERT_EQ(::lstat(SettingsFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a refused file is left for the user to look at";
}

// An ordinary user changes the settings with no root helper at hand: the
// helper named does not exist, and pkexec could not start it for nobody.
TEST_F(CliConfigTest, AnOrdinaryUserNeedsNoHelper)
{
    // Running the child as another user needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the command line as another user";
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no user nobody to run the command line as";
    // A build under a folder closed to others (say /root) cannot be run by
    // another user at all.
    for (std::filesystem::path p = std::filesystem::path(ORVKEST_CLI).parent_path(); p != p.root_path();
         p = p.parent_path()) {
        struct stat dir {};
        if (::stat(p.c_str(), &dir) != 0 || !(dir.st_mode & S_IXOTH))
            GTEST_SKIP() << "other users cannot reach " << ORVKEST_CLI << ": " << p << " is closed to them";
    }
    // Mode 0711 lets nobody pass through the temporary folder to config without listing it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    std::filesystem::create_directories(Config());
    // Config is handed to nobody, so the run can create the orvkest folder and the settings file
    // inside it.
    ASSERT_EQ(::chown(Config().c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    os::UniqueFd readEnd(out[0]), writeEnd(out[1]);
    os::LaunchOptions options;
    options.setEnvironment = Env();
    options.setEnvironment.push_back("ORVKEST_HELPER=/nonexistent/orvkest-helper");
    options.stdoutFd = writeEnd.get();
    options.stderrFd = writeEnd.get();
    options.dropCredentials = true;
    options.runAsUid = nobody->pw_uid;
    options.runAsGid = nobody->pw_gid;
    int err = 0;
    os::ChildProcess cli = os::LaunchProgram({ORVKEST_CLI, "config", "idle", "on"}, options, &err);
    ASSERT_TRUE(cli.valid()) << "could not start the command line as nobody: " << std::strerror(err);
    writeEnd.reset();
    std::string output;
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
        output.append(buf, static_cast<size_t>(n));
    // The same 127-with-no-output reading as in StatusNeedsNoHelper.
    if (cli.Wait() == 127 && output.empty())
        GTEST_SKIP() << "nobody cannot reach " << ORVKEST_CLI << " (a folder on the way is closed to others)";
    struct stat st {};
    ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0) << output;
    // The settings file belongs to nobody, showing it was written without root help.
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << "written as the user, not as root";
    EXPECT_NE(output.find("idle: on\n"), std::string::npos) << output;
    EXPECT_EQ(output.find(texts::kServiceFailed), std::string::npos) << output;
}

// Both programs say their version, the project's, and end.
TEST(CliUsageTest, BothProgramsSayTheirVersion)
{
    CliResult cli = RunCli({"--version"});
    EXPECT_EQ(cli.status, 0);
    EXPECT_EQ(cli.out, std::string("orvkest-cli ") + ORVKEST_PROJECT_VERSION + "\n");
    // The desktop program's path comes from the command line's path by replacing the last
    // "/cli/..." with "/app/orvkest": /b/cli/orvkest-cli becomes /b/app/orvkest. Without "/cli/",
    // rfind gives npos and "/app/orvkest" is appended to the whole path.
    const std::string desktop = std::string(ORVKEST_CLI).substr(0, std::string(ORVKEST_CLI).rfind("/cli/")) + "/app/orvkest";
    if (::access(desktop.c_str(), X_OK) != 0)
        GTEST_SKIP() << "the desktop program is not built here (" << desktop << ")";
    std::string out;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    os::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    os::LaunchOptions options;
    options.stdoutFd = writeEnd.get();
    // Only standard output is redirected; the version must be its sole content.
    os::ChildProcess program = os::LaunchProgram({desktop, "--version"}, options);
    ASSERT_TRUE(program.valid());
    // Closing the parent's write end lets the read loop reach end of file.
    writeEnd.reset();
    char buf[256];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(program.Wait(), 0);
    EXPECT_EQ(out, std::string("orvkest ") + ORVKEST_PROJECT_VERSION + "\n");
}

// Each way of using the command line wrongly is told in its own words; a
// line wrong in more than one way is told of the first: the options, then
// the command, then its words.
TEST(CliUsageTest, EveryWrongUseSaysWhatIsWrong)
{
    // Texts shared by several cases below.
    const char* const onlyOpen = "--size、--encrypt 只用于 open";
    const char* const yesOnlyOpenResize = "--yes 只用于 open 和 resize";
    const char* const resizeSize = "resize 需要 1 到 1024 之间的整数 (GB)";
    const char* const resizeWords = "resize 需要大小 N (GB)，可选 FOLDER";
    const char* const encryptAlone = "--encrypt 只用于创建新凯斯匣（与 --size N 一起）";
    const char* const askOnlyClose = "--ask-programs-to-quit 只用于 close";
    struct Case {
        std::vector<std::string> args;
        const char* why;
    };
    // The order of checks shows in cases such as frobnicate --yes, which is told of --yes and not
    // of the unknown command, and resize 4 --ask-programs-to-quit, which is told of the option and
    // not of its words. --password-stdin alone does not count against a command.
    const Case cases[] = {
        {{}, "缺少命令"},
        {{"--password-stdin"}, "缺少命令"},
        {{"frobnicate"}, "未知命令 frobnicate"},
        {{"frobnicate", "--password-stdin"}, "未知命令 frobnicate"},
        {{"frobnicate", "--yes"}, yesOnlyOpenResize},
        {{"frobnicate", "--ask-programs-to-quit"}, askOnlyClose},
        {{"open", "--bogus"}, "未知选项 --bogus"},
        {{"open", "--yes=1"}, "未知选项 --yes=1"},
        {{"open", "--size"}, "--size 需要一个整数 (GB)"},
        {{"open", "--size=ten"}, "--size 需要一个整数 (GB)"},
        {{"open", "--size=-1"}, "--size 需要一个整数 (GB)"},
        {{"close", "--size", "1"}, onlyOpen},
        {{"check", "-y"}, yesOnlyOpenResize},
        {{"resize"}, resizeWords},
        {{"close", "--json"}, "--json 只用于 status"},
        {{"resize", "4", "folder", "more"}, resizeWords},
        {{"resize", "4", "--ask-programs-to-quit"}, askOnlyClose},
        {{"resize", "--size", "4"}, onlyOpen},
        {{"resize", "0"}, resizeSize},
        {{"resize", "1025"}, resizeSize},
        {{"resize", "ten"}, resizeSize},
        {{"resize", "4GB", "folder"}, resizeSize},
        {{"resize", "99999999999999999999"}, resizeSize},
        {{"config", "--encrypt"}, onlyOpen},
        {{"open", "--encrypt"}, encryptAlone},
        {{"open", "--encrypt", "--ask-programs-to-quit"}, encryptAlone},
        {{"passwd", "--ask-programs-to-quit"}, askOnlyClose},
        {{"check", "a", "b", "--ask-programs-to-quit"}, askOnlyClose},
        {{"close", "extra"}, "close 不接受参数"},
        {{"close", "--password-stdin"}, "close 不接受参数"},
        {{"status", "--password-stdin"}, "status 不接受参数"},
        {{"status", "extra"}, "status 不接受参数"},
        {{"passwd", "x"}, "passwd 不接受参数"},
        {{"open", "a", "b"}, "open 只接受一个目录"},
        {{"check", "a", "b"}, "check 只接受一个目录"},
        {{"repair", "a", "b", "--password-stdin"}, "repair 只接受一个目录"},
        {{"backup-header"}, "backup-header 需要 FILE，可选 FOLDER"},
        {{"restore-header", "file", "folder", "more"}, "restore-header 需要 FILE，可选 FOLDER"},
        {{"backup-header", "file", "--password-stdin"}, "backup-header 需要 FILE，可选 FOLDER"},
        {{"config", "--password-stdin", "lock"}, "config 不需要密码"},
        {{"config", "lock"}, "config 需要 KEY 和 VALUE 两个参数，或者不带参数"},
        {{"config", "lock", "maybe"}, "lock 的值只能是 on 或 off"},
        {{"config", "colour", "on"}, "未知设置 colour"},
        {{"config", "idle_minutes", "0"}, "idle_minutes 需要 1 到 1440 之间的整数"},
    };
    // Joins the words into one line to name the failing case.
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args)
            line += " " + arg;
        CliResult r = RunCli(c.args);
        EXPECT_EQ(r.status, 2) << line;
        // Standard error must be exactly the "orvkest-cli: " prefix, the reason, a newline and the
        // help hint line, with nothing on standard output.
        EXPECT_EQ(r.err, std::string("orvkest-cli: ") + c.why + "\n(orvkest-cli --help)\n") << line;
        EXPECT_EQ(r.out, "") << line;
    }
}
