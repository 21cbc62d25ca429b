// SPDX-License-Identifier: GPL-3.0-or-later
// A crash of orvkest-cli while it holds a password leaves no core dump that
// holds it, where a plain program killed the same way does. Runs as root for
// a user of the test's own (PrivilegeFixture.h); needs root, the loop driver,
// FUSE, ntfs-3g, useradd/userdel and a core_pattern that writes cores into
// the crashing process's folder.

#include "PrivilegeFixture.h"
#include "os/Process.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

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
