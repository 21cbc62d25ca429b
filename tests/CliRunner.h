#pragma once
// Runs orvkest-cli as a user would, with standard input and both outputs.

#include <string>
#include <vector>

struct CliResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

CliResult RunCli(const std::vector<std::string>& args, const std::string& input = {},
                 const std::vector<std::string>& extraEnv = {});
