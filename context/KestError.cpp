// SPDX-License-Identifier: GPL-3.0-or-later
#include "context/KestError.h"

#include <cerrno>

KestReason ReasonOfErrno(int err, KestReason missing, KestReason otherwise)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return KestReason::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
        return KestReason::AccessDenied;
    // Which reason a missing name means depends on what the caller looked for.
    case ENOENT:
    case ENOTDIR:
        return missing;
    // Any other errno, 0 included, gives `otherwise`.
    default:
        return otherwise;
    }
}
