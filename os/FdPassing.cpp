// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/FdPassing.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace os {

namespace {

// One byte of payload with room for one descriptor.
struct FdMessage {
    // A stream socket carries the control message only with at least one byte of ordinary data.
    char byte = 0;
    struct iovec iov {&byte, 1};
    // Aligned as the CMSG macros require; CMSG_SPACE leaves room for one int plus padding.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg {};
    FdMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    // `msg` points into this object's own `iov` and `control`, so a copy would point at the
    // original.
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

} // namespace

bool SendFd(int socketFd, int fd)
{
    FdMessage m;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    // Succeeds only when the one byte went; MSG_NOSIGNAL turns a closed peer into EPIPE instead of
    // SIGPIPE.
    return ::sendmsg(socketFd, &m.msg, MSG_NOSIGNAL) == 1;
}

UniqueFd ReceiveFd(int socketFd, int timeoutMs)
{
    struct pollfd p {socketFd, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) give an invalid descriptor.
    if (::poll(&p, 1, timeoutMs) != 1)
        return {};
    FdMessage m;
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec at once.
    if (::recvmsg(socketFd, &m.msg, MSG_CMSG_CLOEXEC) != 1)
        return {};
    struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
        return {};
    int fd = -1;
    // Copied out because CMSG_DATA need not be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return UniqueFd(fd);
}

} // namespace os
