// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/MemoryFile.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace os {

// MFD_CLOEXEC keeps the descriptor out of programs this process execs; when memfd_create fails,
// valid() is false.
MemoryFile::MemoryFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {}

// The name works only while this object keeps the descriptor open, and only inside this process,
// since /proc/self is the caller's own folder.
std::string MemoryFile::Path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

int RunWithPrivateTmp(const std::function<int()>& work, unsigned tmpMiB)
{
    const pid_t child = ::fork();
    if (child < 0)
        return 0;
    if (child == 0) {
        // Mounts made from here on are the child's alone.
        const std::string options = "mode=0700,size=" + std::to_string(tmpMiB) + "m";
        // Making / recursively private keeps the new /tmp mount from propagating to the parent's
        // namespace. Status 2 marks setup failure.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
            ::_exit(2);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 0;
    }
    // Exit status 2 becomes EPERM whatever errno the child saw.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        errno = EPERM;
        return 0;
    }
    // A child ended by a signal gives 0 without setting errno here.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace os
