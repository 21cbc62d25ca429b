// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Running helper programs: looked up first, started with an argument vector
// (never through a shell), waited for or let go.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace os {

// Owns a started child process: waits for it, or kills and reaps it when it is
// dropped without having been waited for.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& o) noexcept;
    ChildProcess& operator=(ChildProcess&& o) noexcept;

    bool valid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits for the child and returns its exit status, 128+signal when a
    // signal ended it, or -1 when there is no child.
    int Wait();
    // Waits for the child and returns the status as waitpid gives it, or -1
    // when there is no child.
    int WaitStatus();

private:
    pid_t pid_ = -1;
};

// Finds an executable by name in PATH and in the system folders that hold
// administrators' tools (/usr/sbin, /sbin). Empty when it is nowhere.
std::string FindProgram(const std::string& name);

// How LaunchProgram starts a program.
struct LaunchOptions {
    // The environment: ours (or none when `clearEnvironment`), without the
    // variables named in `unsetEnvironment`, with the "NAME=value" entries of
    // `setEnvironment` added or put in place of ours.
    bool clearEnvironment = false;
    std::vector<std::string> unsetEnvironment;
    std::vector<std::string> setEnvironment;

    // Descriptors that become the program's standard input, output and
    // error; kNullStream for /dev/null. Pass 0, 1 or 2 to hand on our own.
    // No other descriptor of ours reaches the program.
    static constexpr int kNullStream = -1;
    int stdinFd = kNullStream;
    int stdoutFd = kNullStream;
    int stderrFd = kNullStream;

    // The folder the program starts in; empty keeps ours. When it cannot be
    // entered the program starts in "/".
    std::string workingDirectory;

    // Let go of the program: it runs in a session of its own, is nobody's
    // child here and outlives us; it is never waited for.
    bool detached = false;

    // Run the program as this user (a root caller only): the user's
    // supplementary groups, then `runAsGid`, then `runAsUid`; HOME, USER and
    // LOGNAME are the user's. A failed step keeps the program from starting.
    bool dropCredentials = false;
    uid_t runAsUid = 0;
    gid_t runAsGid = 0;

    // A view of its own for the program (a root caller, with
    // dropCredentials): a mount namespace of its own, with an empty tmpfs of
    // the program's user laid over each of `privateFolders`, and, when
    // `privateDevice` is set, a block device node for it at
    // `privateDeviceNode` (inside one of those folders), the user's and
    // nobody else's. The program then opens that one device as the user;
    // nothing of the view outlives the program, and nobody else sees it.
    std::vector<std::string> privateFolders;
    dev_t privateDevice = 0;
    std::string privateDeviceNode;
    // And a /dev/fuse of the user's own in that view, for a FUSE driver: a
    // system without udev leaves the device root's alone (mode 0600).
    bool privateFuseDevice = false;

    // The program's mount(2) calls wait for a supervisor instead of
    // failing: a seccomp filter hands each to the listener descriptor,
    // which is sent (SCM_RIGHTS) over this socket before the program starts.
    int mountListenerSocket = -1;
};

// Starts argv[0] (an absolute path, or a name looked up with FindProgram)
// with the given arguments as they are, every signal unblocked and at its
// default. Without `detached`, returns the started child; when the start
// fails, an empty one. `errorNumber` gets 0 when the program was started
// (its exec succeeded), else the errno of the step that failed.
ChildProcess LaunchProgram(const std::vector<std::string>& argv, const LaunchOptions& options,
                           int* errorNumber = nullptr);

// Starts argv[0] (an absolute path) with the given arguments, with standard
// input, output and error on /dev/null and LANG=C. Fills `errorNumber` with
// errno when the start fails.
ChildProcess StartProgram(const std::vector<std::string>& argv, int* errorNumber = nullptr);

// Runs a program to its end. Returns its exit status, or -1 when it could not
// be started (errno in `errorNumber`).
using ProgramRunner = std::function<int(const std::vector<std::string>& argv, int* errorNumber)>;
int RunProgram(const std::vector<std::string>& argv, int* errorNumber = nullptr);

// Replaces the runner behind RunProgram (tests); an empty runner restores the
// real one.
void SetProgramRunner(ProgramRunner runner);

// Joins an argument vector for a trace line.
std::string JoinArgs(const std::vector<std::string>& argv);

} // namespace os
