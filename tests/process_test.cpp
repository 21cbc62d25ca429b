// SPDX-License-Identifier: GPL-3.0-or-later
// Starting programs: the argument vector as given, the environment, the
// standard streams, exec failures, detached programs, running as another
// user, and what waiting reports.

#include "TestSupport.h"
#include "os/Process.h"
#include "os/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A pipe whose write end becomes a program's standard output.
struct OutputPipe {
    // Opened with O_CLOEXEC so neither end stays open in other programs this process starts. A
    // stray copy of the write end would keep ReadAll from ever seeing end of file. If pipe2 fails,
    // both descriptors stay empty.
    OutputPipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
    // Everything written until every writer has closed its end.
    std::string ReadAll()
    {
        // Closes this process's own copy of the write end first. While that copy is open, this
        // process still counts as a writer, so read would block instead of returning 0. This also
        // makes the call return at once with an empty string when the launch failed and nothing
        // else holds the write end.
        write.reset();
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(read.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            // A return of 0 means every write end is closed. Any other error also stops the loop,
            // and the text read so far is returned.
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // One line, without waiting for the writers to finish.
    std::string ReadLine()
    {
        // Closes our write end as ReadAll does. Bytes are then read one at a time, so nothing past
        // the newline is taken from the pipe. This matters for a writer that stays alive, such as
        // a detached sleep holding the pipe as its standard output, which would keep ReadAll
        // waiting.
        write.reset();
        std::string line;
        char c;
        for (;;) {
            ssize_t n = ::read(read.get(), &c, 1);
            if (n < 0 && errno == EINTR)
                continue;
            // The newline is dropped. If the writers close before sending one, the partial line is
            // returned; if nothing arrives, the result is empty.
            if (n <= 0 || c == '\n')
                break;
            line += c;
        }
        return line;
    }
    os::UniqueFd read;
    os::UniqueFd write;
};

struct Result {
    int started = 0; // 1 when the launch reported no error
    int error = 0;
    int status = -1;
    std::string out;
};

// Runs argv to its end with its standard output captured.
Result RunCaptured(const std::vector<std::string>& argv, os::LaunchOptions options = {})
{
    // Only the standard output in the caller's options is replaced; every other option passes
    // through as given.
    OutputPipe pipe;
    options.stdoutFd = pipe.write.get();
    Result r;
    os::ChildProcess child = os::LaunchProgram(argv, options, &r.error);
    r.started = child.valid() && r.error == 0;
    // Reads before waiting. A program that writes more than the pipe holds would block on a full
    // pipe while we sat in Wait, and neither side would move.
    r.out = pipe.ReadAll();
    r.status = child.Wait();
    return r;
}

// Splits on newlines without an empty last element, so "a\nb\n" gives {"a", "b"} and empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The fields of /proc/<pid>/stat after the command name, from the state on.
std::vector<std::string> StatFields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    // Searches from the end because the command name in parentheses can itself hold spaces or ')'.
    // For "42 (a b) S 1 7 7 ..." the fields are "S", "1", "7", "7": state, parent, process group,
    // session. An unreadable file gives empty text, no ')' and no fields.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close + 1));
    std::string f;
    while (rest >> f)
        fields.push_back(f);
    return fields;
}

// Kills a program that is not our child when the test ends, however it ends.
struct Stray {
    pid_t pid = -1;
    ~Stray()
    {
        // The pid > 0 guard matters because kill with 0 or -1 would signal a whole process group
        // or every process we may signal.
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
};

// Blocks one signal and ignores another for the test's duration.
struct SignalState {
    // The blocked signal goes into this thread's mask only, while the ignored disposition applies
    // to the whole process. Both previous settings are saved here so the destructor can put them
    // back.
    SignalState(int blocked, int ignored) : ignored_(ignored)
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, blocked);
        ::pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(ignored, &ign, &oldAction_);
    }
    ~SignalState()
    {
        ::sigaction(ignored_, &oldAction_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    int ignored_;
    sigset_t oldMask_;
    struct sigaction oldAction_ {};
};

// Gives this process other supplementary groups for the test's duration.
struct GroupsOfOurs {
    explicit GroupsOfOurs(const std::vector<gid_t>& groups)
    {
        // A call with size 0 only returns the count. On failure (-1), old stays empty and set
        // stays false, so the destructor changes nothing. setgroups is tried only after the
        // current list was read in full, so the destructor can restore it exactly.
        int n = ::getgroups(0, nullptr);
        old.resize(static_cast<size_t>(n > 0 ? n : 0));
        if (n >= 0 && ::getgroups(n, old.data()) == n)
            set = ::setgroups(groups.size(), groups.data()) == 0;
    }
    ~GroupsOfOurs()
    {
        if (set)
            ::setgroups(old.size(), old.data());
    }
    std::vector<gid_t> old;
    bool set = false;
};

} // namespace

// The arguments hold quotes, $, a backslash, a glob, a semicolon, a tab and an empty string, all
// of which a shell would change. printf reuses "%s\n" for each argument, so every argument must
// come back on its own line, unsplit and unexpanded, with the empty one as an empty line.
TEST(ProcessLaunch, PassesTheArgumentVectorVerbatim)
{
    const std::vector<std::string> args = {"two words", "\"double\"", "'single'", "$HOME", "back\\slash",
                                           "",          "*",          "semi;colon", "tab\there", "私密凯斯匣"};
    std::vector<std::string> argv = {"printf", "%s\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = RunCaptured(argv);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.status, 0);
    std::string expected;
    for (const auto& a : args)
        expected += a + "\n";
    EXPECT_EQ(r.out, expected);
}

struct EnvCase {
    const char* name;
    bool clear;
    std::vector<std::string> unset;
    // Whole "NAME=value" entries, while unset holds bare names.
    std::vector<std::string> set;
    std::vector<std::string> present; // whole lines of `env` that must be there
    std::vector<std::string> absent;  // variables that must not be there
    bool exact;                       // nothing but `present`
};

class ProcessEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ProcessEnvironment, IsBuiltAsAsked)
{
    const EnvCase& c = GetParam();
    // Set in this process so the launched program can inherit it unless a case removes or replaces
    // it.
    ScopedEnv probe("ORVKEST_PROBE", "ours");
    os::LaunchOptions options;
    options.clearEnvironment = c.clear;
    options.unsetEnvironment = c.unset;
    options.setEnvironment = c.set;
    Result r = RunCaptured({"env"}, options);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines = Lines(r.out);
    for (const auto& want : c.present) {
        // A count of exactly 1 also catches an override that appends a second entry instead of
        // replacing the first.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want << " in\n" << r.out;
    }
    for (const auto& name : c.absent) {
        for (const auto& line : lines) {
            // rfind with position 0 is a prefix test. A result of 0 would mean the line begins
            // with "NAME=".
            EXPECT_NE(line.rfind(name + "=", 0), 0u) << line;
        }
    }
    if (c.exact) {
        // Compares the whole list in order. In the "replaced" case, env must print exactly the two
        // set entries, in the order they were given.
        EXPECT_EQ(lines, c.present);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessEnvironment,
    ::testing::Values(
        EnvCase{"replaced", true, {}, {"ONLY=1", "ALSO=two words"}, {"ONLY=1", "ALSO=two words"}, {}, true},
        EnvCase{"inherited", false, {}, {}, {"ORVKEST_PROBE=ours"}, {}, false},
        EnvCase{"added", false, {}, {"ORVKEST_ADDED=yes"}, {"ORVKEST_ADDED=yes", "ORVKEST_PROBE=ours"}, {}, false},
        EnvCase{"overridden", false, {}, {"ORVKEST_PROBE=theirs"}, {"ORVKEST_PROBE=theirs"}, {}, false},
        EnvCase{"removed", false, {"ORVKEST_PROBE"}, {}, {}, {"ORVKEST_PROBE"}, false},
        EnvCase{"removed then set", false, {"ORVKEST_PROBE"}, {"ORVKEST_PROBE=again"}, {"ORVKEST_PROBE=again"}, {},
                false}),
    [](const ::testing::TestParamInfo<EnvCase>& info) {
        // Spaces become underscores because test parameter names may not contain them; for
        // example, "removed then set" becomes "removed_then_set".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

struct FailureCase {
    const char* name;
    const char* kind;
    bool detached;
    int err;
};

class ProcessExecFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProcessExecFailure, ReportsTheErrno)
{
    const FailureCase& c = GetParam();
    TempDir dir;
    std::string path = dir / "prog";
    const std::string kind = c.kind;
    if (kind == "missing") {
        path = dir / "missing";
    } else if (kind == "not executable" || kind == "not a program") {
        // The same file that is not a program is used for two cases. Mode 0644 makes exec fail
        // with EACCES; with mode 0755, exec runs it and fails with ENOEXEC.
        testsupport::WriteFile(path, "\x01\x02\x03 not a program\n");
        ASSERT_EQ(::chmod(path.c_str(), kind == "not executable" ? 0644 : 0755), 0);
    } else if (kind == "file on the way") {
        testsupport::WriteFile(path, "x");
        // The path goes through a regular file as if it were a folder, so exec fails with ENOTDIR.
        path += "/prog";
    } else if (kind == "unknown name") {
        // A bare name without a slash, so the launch has to search for it and finds nothing
        // (ENOENT).
        path = "orvkest-no-such-program";
    }
    os::LaunchOptions options;
    options.detached = c.detached;
    // Starts at -1 so that a launch that never writes err fails every case, including those
    // expecting 0.
    int err = -1;
    os::ChildProcess child = os::LaunchProgram({path, "arg"}, options, &err);
    EXPECT_FALSE(child.valid());
    EXPECT_EQ(err, c.err) << std::strerror(err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessExecFailure,
    ::testing::Values(FailureCase{"missing", "missing", false, ENOENT},
                      FailureCase{"missing_detached", "missing", true, ENOENT},
                      FailureCase{"not_executable", "not executable", false, EACCES},
                      FailureCase{"not_executable_detached", "not executable", true, EACCES},
                      FailureCase{"not_a_program", "not a program", false, ENOEXEC},
                      FailureCase{"file_on_the_way", "file on the way", false, ENOTDIR},
                      FailureCase{"unknown_name", "unknown name", false, ENOENT}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(ProcessLaunch, EmptyArgumentVectorIsRefused)
{
    int err = 0;
    os::ChildProcess child = os::LaunchProgram({}, {}, &err);
    EXPECT_FALSE(child.valid());
    EXPECT_EQ(err, EINVAL);
}

struct StatusCase {
    const char* name;
    const char* script;
    int status;
};

class ProcessExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ProcessExitStatus, IsReportedByWait)
{
    const StatusCase& c = GetParam();
    int err = -1;
    os::ChildProcess child = os::LaunchProgram({"/bin/sh", "-c", c.script}, {}, &err);
    ASSERT_TRUE(child.valid());
    EXPECT_EQ(err, 0);
    // A program killed by a signal is reported as 128 plus the signal number, as a shell reports
    // it; an exit code comes back as it is.
    EXPECT_EQ(child.Wait(), c.status);
    EXPECT_FALSE(child.valid());
    // The first Wait consumed the child and made it invalid, so a second Wait returns -1.
    EXPECT_EQ(child.Wait(), -1); // nothing left to wait for
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessExitStatus,
                         ::testing::Values(StatusCase{"success", "exit 0", 0}, StatusCase{"failure", "exit 7", 7},
                                           StatusCase{"highest", "exit 255", 255},
                                           StatusCase{"terminated", "kill -TERM $$", 128 + SIGTERM},
                                           StatusCase{"killed", "kill -KILL $$", 128 + SIGKILL}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(ProcessLaunch, WaitStatusGivesTheRawStatus)
{
    os::ChildProcess child = os::LaunchProgram({"/bin/sh", "-c", "kill -HUP $$"}, {});
    ASSERT_TRUE(child.valid());
    // Unlike Wait, the status is not converted, so the wait macros decode it directly.
    int status = child.WaitStatus();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

TEST(ProcessLaunch, DroppedChildIsKilledAndReaped)
{
    pid_t pid = -1;
    {
        // Leaving the block destroys the ChildProcess, and that alone must kill the sleep and reap
        // it.
        os::ChildProcess child = os::LaunchProgram({"sleep", "600"}, {});
        ASSERT_TRUE(child.valid());
        pid = child.pid();
    }
    // Reaped: no longer our child, not even a zombie.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // errno is read right after waitpid, before any other call can change it.
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessLaunch, OtherDescriptorsDoNotReachTheProgram)
{
    os::UniqueFd leaky(::open("/dev/null", O_RDONLY)); // no O_CLOEXEC on purpose
    ASSERT_TRUE(leaky.valid());
    const std::string fd = std::to_string(leaky.get());
    // /proc/self inside the shell is the shell itself, and -e follows the link, so "open" would
    // mean the descriptor was inherited.
    Result r = RunCaptured({"/bin/sh", "-c", "if [ -e /proc/self/fd/" + fd + " ]; then echo open; else echo closed; fi"});
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.out, "closed\n");
}

TEST(ProcessLaunch, GivenStreamsAreUsed)
{
    TempDir dir;
    testsupport::WriteFile(dir / "in", "from the file\n");
    os::UniqueFd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    OutputPipe err;
    os::LaunchOptions options;
    options.stdinFd = in.get();
    options.stderrFd = err.write.get();
    // Standard input and standard error come from the options; standard output is set by
    // RunCaptured.
    Result r = RunCaptured({"/bin/sh", "-c", "read line; echo \"out: $line\"; echo \"err: $line\" >&2"}, options);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.out, "out: from the file\n");
    // Read only after RunCaptured has waited. This is enough here because the child has exited and
    // its one short line fits in the pipe.
    EXPECT_EQ(err.ReadAll(), "err: from the file\n");
}

TEST(ProcessLaunch, StartsInTheGivenFolderOrInTheRoot)
{
    TempDir dir;
    os::LaunchOptions options;
    options.workingDirectory = dir.path();
    EXPECT_EQ(RunCaptured({"pwd"}, options).out, dir.path() + "\n");
    options.workingDirectory = dir / "missing";
    // A working folder that does not exist does not fail the launch; the program starts in "/"
    // instead.
    EXPECT_EQ(RunCaptured({"pwd"}, options).out, "/\n");
}

TEST(ProcessLaunch, DetachedProgramIsNotOurChildAndHasItsOwnSession)
{
    OutputPipe pipe;
    os::LaunchOptions options;
    options.detached = true;
    options.stdoutFd = pipe.write.get();
    int err = -1;
    // The shell prints its own pid and then execs sleep under that same pid. The line read
    // therefore names the process that keeps running.
    os::ChildProcess child = os::LaunchProgram({"/bin/sh", "-c", "echo $$; exec sleep 600"}, options, &err);
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(child.valid()); // nothing of ours to wait for
    Stray stray;
    // The "0" prefix makes an empty line parse as 0 instead of making stol throw, so the ASSERT_GT
    // below reports the problem.
    stray.pid = static_cast<pid_t>(std::stol("0" + pipe.ReadLine()));
    ASSERT_GT(stray.pid, 0);

    // ECHILD shows the detached program is no child of ours, which the parent-pid check below
    // confirms from the other side.
    EXPECT_EQ(::waitpid(stray.pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Fields from the state on: state, ppid, pgrp, session.
    std::vector<std::string> fields = StatFields(stray.pid);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_NE(std::stol(fields[1]), static_cast<long>(::getpid()));
    const long session = std::stol(fields[3]);
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    // Not the leader of that session: it can never take a terminal.
    EXPECT_NE(session, static_cast<long>(stray.pid));
}

TEST(ProcessLaunch, StartProgramGivesCLocaleAndNullStreams)
{
    TempDir dir;
    // Both are set here so that the launched shell printing "C C" proves StartProgram replaced
    // them rather than inheriting them.
    ScopedEnv lang("LANG", "zh_CN.UTF-8");
    ScopedEnv all("LC_ALL", "zh_CN.UTF-8");
    const std::string out = dir / "seen";
    int err = -1;
    // "sh" becomes $0 and out becomes $1. $$ is the shell's pid, not readlink's, so the links read
    // are the shell's descriptors 0 and 2 after its output has gone to the file.
    os::ChildProcess child = os::StartProgram(
        {"/bin/sh", "-c", "exec > \"$1\"; echo \"$LANG $LC_ALL\"; readlink /proc/$$/fd/0 /proc/$$/fd/2", "sh", out},
        &err);
    ASSERT_TRUE(child.valid());
    EXPECT_EQ(err, 0);
    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(testsupport::ReadFile(out), "C C\n/dev/null\n/dev/null\n");
}

TEST(ProcessLaunch, SignalsAreUnblockedAndAtTheirDefaults)
{
    // SIGUSR2 is blocked and SIGUSR1 ignored here before the launch; both masks in the child must
    // still come out empty.
    SignalState signals(SIGUSR2, SIGUSR1);
    // grep reads its own status: nothing between us and it touches signals.
    Result r = RunCaptured({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    ASSERT_EQ(r.error, 0);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    ASSERT_EQ(lines[1].rfind("SigIgn:\t", 0), 0u);
    // "SigIgn:\t" is 8 characters long; the rest is a hexadecimal mask that must be zero.
    EXPECT_EQ(std::stoull(lines[1].substr(8), nullptr, 16), 0u) << lines[1];
}

TEST(ProcessLaunch, RunsAsAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can give up its rights for another user";
    struct passwd* pw = ::getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "this system has no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::string name = pw->pw_name;
    const std::string home = pw->pw_dir;
    // Room for 256 groups. getgrouplist fails with -1 if the user has more, and on success n
    // becomes the number actually filled.
    std::vector<gid_t> groups(256);
    int n = static_cast<int>(groups.size());
    ASSERT_GE(::getgrouplist(name.c_str(), gid, groups.data(), &n), 0);
    std::set<std::string> expectedGroups;
    for (int i = 0; i < n; ++i)
        expectedGroups.insert(std::to_string(groups[static_cast<size_t>(i)]));

    // A supplementary group of ours that the program must not keep.
    GroupsOfOurs ours({4242});
    ASSERT_TRUE(ours.set);
    // This process claims to be root so the program must get the target user's name, not inherit
    // ours.
    ScopedEnv user("USER", "root");
    ScopedEnv logname("LOGNAME", "root");
    os::LaunchOptions options;
    options.dropCredentials = true;
    options.runAsUid = uid;
    options.runAsGid = gid;
    Result r = RunCaptured({"/bin/sh", "-c", "id -u; id -g; id -G; echo \"$HOME\"; echo \"$USER\"; echo \"$LOGNAME\""},
                   options);
    ASSERT_EQ(r.error, 0) << std::strerror(r.error);
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], std::to_string(uid));
    EXPECT_EQ(lines[1], std::to_string(gid));
    std::istringstream ids(lines[2]);
    // A set compares regardless of order and collapses a group listed twice, such as the primary
    // group also appearing among the supplementary ones.
    std::set<std::string> gotGroups{std::istream_iterator<std::string>(ids), std::istream_iterator<std::string>()};
    EXPECT_EQ(gotGroups, expectedGroups);
    EXPECT_EQ(lines[3], home);
    EXPECT_EQ(lines[4], name);
    EXPECT_EQ(lines[5], name);
}
