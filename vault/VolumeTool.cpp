// SPDX-License-Identifier: GPL-3.0-or-later
#include "vault/VolumeTool.h"

#include "context/VaultContext.h"
#include "os/DesktopUser.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vdisk/UserFuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A tool's report is read up to this size; the rest is dropped.
constexpr size_t kReportMax = 64 * 1024;

} // namespace

int RunVolumeTool(const char* tool, const std::vector<std::string>& args, int volumeFd, const std::string& device,
                  std::string* report, int& err)
{
    const std::string program = os::FindProgram(tool);
    if (program.empty()) {
        err = ENOENT;
        return -1;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    os::LaunchOptions options;
    if (device.empty()) {
        // /proc rather than /dev/stdin: a system without udev may lack the link.
        argv.push_back("/proc/self/fd/0");
    } else {
        std::string path;
        if (!VolumeToolAsUser(device, options, path)) {
            err = errno;
            return -1;
        }
        argv.push_back(path);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        err = errno;
        return -1;
    }
    os::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    options.stdinFd = volumeFd;
    options.stdoutFd = writeEnd.get();
    options.stderrFd = writeEnd.get();
    options.setEnvironment = {"LANG=C", "LC_ALL=C"};
    os::DesktopUser user = os::GetDesktopUser();
    if (!options.dropCredentials && ::geteuid() == 0 && user.uid != 0) {
        options.dropCredentials = true;
        options.runAsUid = user.uid;
        options.runAsGid = user.gid;
    }
    os::ChildProcess child = os::LaunchProgram(argv, options, &err);
    writeEnd.reset();
    if (!child.valid())
        return -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (out.size() < kReportMax)
            out.append(buf, static_cast<size_t>(n));
    }
    if (report) {
        // The name the tool was given is ours, not the user's: its report
        // names the vault's file instead.
        const std::string& given = argv.back();
        for (size_t at; (at = out.find(given)) != std::string::npos;)
            out.replace(at, given.size(), kImgFileName);
        *report = out;
    }
    return child.Wait();
}
