// SPDX-License-Identifier: GPL-3.0-or-later
#include "CliRunner.h"

#include "os/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// The name is everything before the first '='; a bare "LANG" has no '=', so find gives npos and
// the whole string is the name.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

} // namespace

// Builds the child's environment in two passes. Each inherited entry whose name matches any
// extraEnv entry is dropped, then only the extraEnv entries holding '=' are appended. Example:
// inherited HOME=/root and LANG=C with extraEnv {"HOME=/x", "LANG"} give HOME=/x and no LANG at
// all.
std::vector<std::string> CliEnvironment(const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extraEnv)
            replaced = replaced || NameOf(extra) == NameOf(entry);
        if (!replaced)
            env.push_back(std::move(entry));
    }
    for (const auto& extra : extraEnv)
        if (extra.find('=') != std::string::npos)
            env.push_back(extra);
    return env;
}

// A default CliBounds has no deadline and no address space limit, so this run is waited for as
// long as the CLI takes.
CliResult RunCli(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& extraEnv)
{
    return RunCli(args, input, extraEnv, CliBounds{});
}

CliResult RunCli(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& extraEnv,
                 const CliBounds& bounds)
{
    CliResult result;
    int in[2], out[2], err[2];
    // If any pipe cannot be made, the result keeps status -1, as if the CLI never ran.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        return result;
    // execve does no PATH search, so ORVKEST_CLI has to name the program's path; it also becomes
    // argv[0].
    std::vector<std::string> argv{ORVKEST_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envStore = CliEnvironment(extraEnv);
    // These char* arrays point into argv and envStore, which stay alive in this frame until execve
    // has used them.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envStore)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const bool bounded = bounds.deadline.count() > 0 || bounds.addressSpace > 0;

    pid_t pid = ::fork();
    // In the child, dup2 onto 0, 1 and 2 makes descriptors without O_CLOEXEC. They survive execve
    // while every pipe end made with O_CLOEXEC closes. If execve fails the child exits with 127.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setsid(); // no controlling terminal: passwords only from stdin
        // setsid also gives the CLI a process group of its own whose id is its pid, so kill(-pid)
        // below reaches its children too. Only a bounded run gets a core size limit of zero.
        if (bounded) {
            struct rlimit none {0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
        }
        // AddressSanitizer reserves terabytes of address space up front: its
        // builds are bounded by the peak memory check alone.
#if !defined(__SANITIZE_ADDRESS__)
        if (bounds.addressSpace > 0) {
            // The same value serves as soft and hard limit, so the CLI cannot raise it again.
            struct rlimit as {static_cast<rlim_t>(bounds.addressSpace), static_cast<rlim_t>(bounds.addressSpace)};
            ::setrlimit(RLIMIT_AS, &as);
        }
#endif
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed above, so each output pipe reaches end of file once every
    // process holding it has gone. These objects close the parent's ends on every return.
    os::UniqueFd toChild(in[1]), fromOut(out[0]), fromErr(err[0]);
    // A failed fork still has its descriptors closed by the UniqueFd objects, and the result stays
    // at status -1.
    if (pid < 0)
        return result;
    // The CLI reads its passwords line by line: a pipe's buffer holds them all.
    ssize_t ignored = ::write(toChild.get(), input.data(), input.size());
    (void)ignored;
    // Closing the write end gives the CLI end of file on stdin after the last line.
    toChild.reset();

    using Clock = std::chrono::steady_clock;
    const bool hasDeadline = bounds.deadline.count() > 0;
    auto end = Clock::now() + bounds.deadline;
    struct pollfd fds[2] = {{fromOut.get(), POLLIN, 0}, {fromErr.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the output pipes still open; reading ends when both have reached end of file or
    // failed.
    int open = 2;
    while (open > 0) {
        int timeout = -1;
        if (hasDeadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            // On the first expiry the run is marked timed out, and both the group and the CLI
            // itself are killed. Two more seconds are then allowed for the pipes to close. A
            // second expiry means something still holds them, so reading stops.
            if (left <= 0) {
                if (result.timedOut)
                    break; // killed, and its outputs still not closed: stop reading
                result.timedOut = true;
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                end = Clock::now() + std::chrono::seconds(2);
                continue;
            }
            // Example: 1500 ms left gives a poll timeout of 1500; poll returning 0 loops back to
            // recompute the time left.
            timeout = static_cast<int>(left);
        }
        int ready = ::poll(fds, 2, timeout);
        // EINTR and a zero return both go round again; any other poll error ends reading with what
        // was gathered so far.
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so a closed pipe yields a read of 0 or -1 and is
            // retired below. poll skips an entry whose fd is negative.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    struct rusage usage {};
    pid_t reaped = 0;
    // Without a deadline the wait blocks until the CLI exits and fills in its usage.
    if (!hasDeadline) {
        reaped = ::wait4(pid, &status, 0, &usage);
    } else {
        // A process killed in the middle of a mount can take a moment to go;
        // one that will not go at all is left behind rather than waited for.
        auto giveUp = end + std::chrono::seconds(10);
        // Polls every 10 ms until the CLI is reaped or ten seconds have passed since its deadline.
        // A CLI whose outputs closed in time but which is still running past the deadline is
        // killed here and given ten more seconds.
        while (reaped == 0 && Clock::now() < giveUp) {
            reaped = ::wait4(pid, &status, WNOHANG, &usage);
            if (reaped != 0)
                break;
            if (Clock::now() > end && !result.timedOut) {
                result.timedOut = true;
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                giveUp = Clock::now() + std::chrono::seconds(10);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // If the CLI was not reaped or wait4 failed, status stays -1 and maxRssKiB 0.
    if (reaped != pid)
        return result;
    // On Linux ru_maxrss is given in kilobytes.
    result.maxRssKiB = usage.ru_maxrss;
    // Example: exit(3) gives 3 and SIGKILL gives 128 + 9 = 137; any other status gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return result;
}
