// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Runs orvkest-cli as a user would, with standard input and both outputs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct CliResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timedOut = false; // killed at its deadline
    long maxRssKiB = 0;    // the largest resident size the run reached
};

// Bounds for a run that might hang or run away: past the deadline the CLI
// (its whole process group) is killed and the result says so; the address
// space limit turns a runaway allocation into a failure of the CLI instead
// of the machine's. A bounded run never leaves a core file behind.
struct CliBounds {
    std::chrono::milliseconds deadline{0}; // 0: none
    uint64_t addressSpace = 0;             // RLIMIT_AS in bytes, 0: unchanged
};

// `extraEnv` holds NAME=VALUE entries that replace or add variables, or a
// bare NAME that removes one from the CLI's environment.
CliResult RunCli(const std::vector<std::string>& args, const std::string& input = {},
                 const std::vector<std::string>& extraEnv = {});
CliResult RunCli(const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::string>& extraEnv, const CliBounds& bounds);

// The environment of this process with `extraEnv` applied as above.
std::vector<std::string> CliEnvironment(const std::vector<std::string>& extraEnv);
