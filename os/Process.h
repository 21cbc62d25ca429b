#pragma once
// Running helper programs: looked up first, started with an argument vector
// (never through a shell), waited for.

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

private:
    pid_t pid_ = -1;
};

// Finds an executable by name in PATH and in the system folders that hold
// administrators' tools (/usr/sbin, /sbin). Empty when it is nowhere.
std::string FindProgram(const std::string& name);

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
