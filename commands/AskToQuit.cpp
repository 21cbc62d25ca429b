// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/AskToQuit.h"

#include "context/VaultContext.h"
#include "os/PidFd.h"
#include "os/ProcStat.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

enum class Pinned { Ours, Ended, Refused };

void Trace(const char* what, const BusyHolder& h, int err = 0)
{
    char buf[256];
    KestTrace(buf, sizeof buf, "AskProgramsToQuit:%s pid=[%d] name=[%s] error=[%d]\r\n", what, static_cast<int>(h.pid),
              h.command.c_str(), err);
}

// Pins the named process and checks, through the pin, that it is still the
// one that was named and that it is `user`'s. The /proc reads come after the
// pin: while the pinned process lives, its pid cannot belong to another one,
// so an identity read while it still lives is its own.
Pinned Pin(const BusyHolder& h, uid_t user, os::PidFd& pin)
{
    if (h.uid == kUnknownUid || h.uid != user || h.pid == ::getpid()) {
        Trace("not asked", h, EPERM);
        return Pinned::Refused;
    }
    int err = 0;
    switch (os::PinNamedProcess(h.pid, h.startTime, h.uid, pin, &err)) {
    case os::PinnedAs::Same:
        return Pinned::Ours;
    case os::PinnedAs::Ended:
        Trace("already gone", h, err);
        return Pinned::Ended;
    case os::PinnedAs::Other:
        break;
    }
    Trace(pin.valid() ? "another process now" : "no pidfd", h, err);
    return Pinned::Refused;
}

// Waits until every pin in `asked` has ended or `waitMs` has passed; the
// ones that ended are marked in `ended`.
void WaitForEnd(const std::vector<os::PidFd>& asked, int waitMs, std::vector<bool>& ended)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
    std::vector<struct pollfd> fds;
    for (const auto& p : asked)
        fds.push_back({p.get(), POLLIN, 0});
    ended.assign(asked.size(), false);
    size_t left = asked.size();
    while (left > 0) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int r = ::poll(fds.data(), fds.size(), rest > 0 ? static_cast<int>(rest) : 0);
        if (r < 0 && errno != EINTR)
            break;
        for (size_t i = 0; r > 0 && i < fds.size(); ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ended[i] = true;
                fds[i].fd = -1; // poll skips it from now on
                --left;
            }
        }
        if (rest <= 0)
            break;
    }
}

} // namespace

int AskProgramsToQuit(const std::vector<BusyHolder>& holders, uid_t user, int waitMs, QuitOutcome& outcome, KestError* why)
{
    outcome = QuitOutcome();
    std::vector<os::PidFd> asked;
    std::vector<const BusyHolder*> askedHolders;
    for (const auto& h : holders) {
        os::PidFd pin;
        switch (Pin(h, user, pin)) {
        case Pinned::Ended:
            outcome.ended.push_back(h);
            continue;
        case Pinned::Refused:
            outcome.refused.push_back(h);
            continue;
        case Pinned::Ours:
            break;
        }
        const int err = pin.Signal(SIGTERM);
        if (err == ESRCH) {
            outcome.ended.push_back(h);
        } else if (err != 0) {
            Trace("SIGTERM refused", h, err);
            outcome.refused.push_back(h);
        } else {
            Trace("SIGTERM sent", h);
            asked.push_back(std::move(pin));
            askedHolders.push_back(&h);
        }
    }
    std::vector<bool> ended;
    WaitForEnd(asked, waitMs, ended);
    for (size_t i = 0; i < asked.size(); ++i)
        (ended[i] ? outcome.ended : outcome.running).push_back(*askedHolders[i]);
    if (outcome.running.empty() && outcome.refused.empty())
        return 1;
    if (why) {
        Fail(why, KestReason::Busy, EBUSY);
        why->holders = outcome.running;
        why->holders.insert(why->holders.end(), outcome.refused.begin(), outcome.refused.end());
    }
    return 0;
}
