// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How a benchmark program runs: a step that does not work throws a Failure,
// an interruption becomes one at the next step, and Main() turns either into
// a message and exit status 1 once the owners of loop devices and mounts
// have cleaned up. Also the programs a benchmark starts and its arguments.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A step that did not work; the benchmark stops and cleans up.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SIGINT, SIGTERM and SIGHUP only set a flag; CheckStop() turns it into a
// Failure at the next step, so that the owners of loop devices and mounts
// still clean up.
void InstallStopHandlers();
void CheckStop();

// Why the benchmarks cannot run here (not root, no loop driver, no FUSE, a
// program missing), or empty when they can.
std::string MissingPrerequisite(const std::vector<std::string>& programs);

// The absolute path of a program; a Failure when it is missing.
std::string Program(const std::string& name);
// Runs a program with an argument vector (no shell) through the engine's
// runner; a Failure unless it exits with 0.
void Run(const std::vector<std::string>& argv);

// Trace lines off: benchmarks measure the engine, not syslog.
void SilenceTraces();

// Repetitions from "--reps N" in argv, else `fallback`.
int RepsFromArgs(int argc, char** argv, int fallback);
bool HasFlag(int argc, char** argv, std::string_view flag);
// The positive number after `name` in argv, else `fallback`.
int IntArg(int argc, char** argv, const char* name, int fallback);
// The word after `name` in argv, else `fallback`.
std::string StringArg(int argc, char** argv, const char* name, const std::string& fallback);

// Runs `body` with the stop handlers installed and turns a Failure or any
// other exception into a message and exit status 1.
int Main(const char* name, const std::function<int()>& body);

} // namespace bench
