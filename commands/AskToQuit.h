// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Asking the programs that keep the vault busy to quit. Runs in the user's
// own process, with the user's rights (never in the root helper): SIGTERM to
// exactly the processes a refused close named, each pinned by a pidfd and
// checked to be the same process (start time) of the same user, then a
// bounded wait for them to end. Nothing is ever killed.

#include "context/KestError.h"

#include <sys/types.h>

#include <vector>

// How long the programs get to end.
inline constexpr int kQuitWaitMs = 5000;

struct QuitOutcome {
    std::vector<BusyHolder> ended;   // gone: asked, or ended by themselves
    std::vector<BusyHolder> running; // asked, and still there after the wait
    std::vector<BusyHolder> refused; // not asked: another user's, no longer the
                                     // process that was named, unknown, or us
};

// Asks each of `holders` to quit when it is still the process that was named
// and `user` is its real user, and waits up to `waitMs` for the asked ones to
// end. 1 when every one of them has ended; else 0, with Busy in `why` naming
// the ones still there (running, then refused).
int AskProgramsToQuit(const std::vector<BusyHolder>& holders, uid_t user, int waitMs, QuitOutcome& outcome,
                      KestError* why = nullptr);
