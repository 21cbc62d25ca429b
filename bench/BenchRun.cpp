// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BenchRun.h"

#include "context/VaultContext.h"
#include "drive/Drive.h"
#include "os/Process.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// Set by OnStop and read only by CheckStop; a volatile sig_atomic_t is the type a handler may
// write.
volatile std::sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

} // namespace

void InstallStopHandlers()
{
    // sa_flags is 0, so without SA_RESTART an interrupted slow system call fails with EINTR
    // instead of resuming.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

void CheckStop()
{
    if (g_stop)
        throw Failure("interrupted");
}

std::string MissingPrerequisite(const std::vector<std::string>& programs)
{
    if (::geteuid() != 0)
        return "needs root: it attaches loop devices and mounts file systems";
    os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control)
        return std::string("no loop driver: ") + kLoopControl + ": " + std::strerror(errno);
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("no FUSE: /dev/fuse: ") + std::strerror(errno);
    for (const auto& p : programs) {
        if (os::FindProgram(p).empty())
            return "program not found: " + p;
    }
    if (::access("/proc/sys/vm/drop_caches", W_OK) != 0)
        return std::string("cannot drop caches: /proc/sys/vm/drop_caches: ") + std::strerror(errno);
    return {};
}

std::string Program(const std::string& name)
{
    std::string path = os::FindProgram(name);
    if (path.empty())
        throw Failure("program not found: " + name);
    return path;
}

void Run(const std::vector<std::string>& argv)
{
    CheckStop();
    int err = 0;
    // A negative status means the program never started, with the errno in err; otherwise it is
    // the exit code.
    int status = os::RunProgram(argv, &err);
    if (status < 0)
        throw Failure("could not start " + os::JoinArgs(argv) + ": " + std::strerror(err));
    if (status != 0)
        throw Failure(os::JoinArgs(argv) + " exited with status " + std::to_string(status));
}

void SilenceTraces()
{
    SetTraceSink([](std::string_view) {});
}

int RepsFromArgs(int argc, char** argv, int fallback)
{
    // The bound i + 1 < argc keeps argv[i + 1] in range. A zero or non-numeric value makes atoi
    // return 0, and the search goes on: "--reps x --reps 5" gives 5.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0) {
            int n = std::atoi(argv[i + 1]);
            if (n > 0)
                return n;
        }
    }
    return fallback;
}

bool HasFlag(int argc, char** argv, std::string_view flag)
{
    for (int i = 1; i < argc; ++i)
        if (flag == argv[i])
            return true;
    return false;
}

std::string StringArg(int argc, char** argv, const char* name, const std::string& fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

int IntArg(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0 && std::atoi(argv[i + 1]) > 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

int Main(const char* name, const std::function<int()>& body)
{
    InstallStopHandlers();
    SilenceTraces();
    try {
        // Failure derives from std::runtime_error, so it is caught here too. The destructors of
        // body's locals run during unwinding, before the message is printed.
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: failed: %s\n", name, e.what());
        return 1;
    }
}

} // namespace bench
