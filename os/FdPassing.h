// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Handing a descriptor to another process over a Unix socket (SCM_RIGHTS).

#include "os/UniqueFd.h"

namespace os {

// Sends `fd` with one byte. True when it went. Uses only system calls: safe
// in a child between fork and exec.
bool SendFd(int socketFd, int fd);

// Receives a descriptor sent so, waiting at most `timeoutMs`; invalid when
// none came.
UniqueFd ReceiveFd(int socketFd, int timeoutMs);

} // namespace os
