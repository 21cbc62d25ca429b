// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/IdleWatch.h"

#include "drive/Activity.h"
#include "drive/Drive.h"

#include <time.h>

#include <utility>

// Whole seconds only: the nanoseconds are dropped, so idle times advance in steps of one second.
int64_t BootClockSeconds()
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

VaultActivity LookAtVault()
{
    VaultActivity now;
    BlockIo io;
    // When the counters cannot be read, known is false, and Look counts that look as use rather
    // than guessing.
    now.known = MountedDeviceIo(io);
    now.requests = io.requests;
    now.inFlight = io.inFlight > 0;
    now.filesHeld = !FindBusyHolders(MountPoint()).empty();
    return now;
}

IdleWatch::IdleWatch(Clock clock) : clock_(std::move(clock)) {}

void IdleWatch::Reset()
{
    started_ = false;
    idle_ = 0;
}

int64_t IdleWatch::Look(const VaultActivity& now)
{
    const int64_t t = clock_();
    // Example: a first look at t=100 is use, so lastUse_ is 100; a look at t=160 with unchanged
    // counters, nothing held and nothing in flight gives idle 60.
    const bool used = !started_ || !now.known || now.filesHeld || now.inFlight || now.requests != requests_ ||
                      t < lastUse_;
    started_ = true;
    // An unreadable look keeps the last good count, so the next readable look is compared against
    // it.
    if (now.known)
        requests_ = now.requests;
    if (used)
        lastUse_ = t;
    idle_ = t - lastUse_;
    return idle_;
}

bool IdleWatch::IdleFor(unsigned minutes) const
{
    // A limit of 0 minutes never counts as idle; 5 minutes needs idle_ of at least 300.
    return started_ && minutes > 0 && idle_ >= static_cast<int64_t>(minutes) * 60;
}
