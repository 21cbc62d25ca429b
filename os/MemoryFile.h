// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Files that live in memory only, for data that must not outlive the
// process on any path, a crash included.

#include "os/UniqueFd.h"

#include <functional>
#include <string>

namespace os {

// An anonymous file (memfd): gone with its last descriptor. Path() names it
// for libraries that want a file name.
class MemoryFile {
public:
    // `name` shows in /proc for whoever debugs; it is no path.
    explicit MemoryFile(const char* name);
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    std::string Path() const;

private:
    UniqueFd fd_;
};

// Runs `work` in a child process with a mount namespace of its own and an
// empty tmpfs on /tmp (mode 0700, at most `tmpMiB` MiB): what `work` writes
// there vanishes with the child, whatever ends it. 1 when `work` returned
// nonzero; 0 when it returned 0, or the child could not be set up (errno
// says why then) or died.
int RunWithPrivateTmp(const std::function<int()>& work, unsigned tmpMiB);

} // namespace os
