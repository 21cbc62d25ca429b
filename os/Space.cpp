// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/Space.h"

#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/quota.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#ifndef SYS_quotactl_fd
#define SYS_quotactl_fd 443 // Linux 5.14; older C libraries do not name it
#endif

namespace os {

bool SpaceLeftForUser(const std::string& folder, uid_t uid, uint64_t& bytes)
{
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statvfs vfs {};
    if (!dir || ::fstatvfs(dir.get(), &vfs) != 0)
        return false;
    bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Without quotas (or a kernel without them) the call fails: no limit.
    struct dqblk quota {};
    if (::syscall(SYS_quotactl_fd, dir.get(), QCMD(Q_GETQUOTA, USRQUOTA), uid, &quota) != 0)
        return true;
    if (!(quota.dqb_valid & QIF_BLIMITS) || !(quota.dqb_valid & QIF_SPACE))
        return true;
    // Limits count 1 KiB blocks; a soft limit is where the warnings start.
    uint64_t limit = 0;
    if (quota.dqb_bhardlimit)
        limit = quota.dqb_bhardlimit * 1024ull;
    if (quota.dqb_bsoftlimit && (!limit || quota.dqb_bsoftlimit * 1024ull < limit))
        limit = quota.dqb_bsoftlimit * 1024ull;
    if (limit)
        bytes = std::min<uint64_t>(bytes, quota.dqb_curspace >= limit ? 0 : limit - quota.dqb_curspace);
    return true;
}

} // namespace os
