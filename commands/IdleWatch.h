// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Tells how long nobody has used the open vault: no program held a file in
// it and its drive's I/O counters did not move. The clock counts wall time
// across a suspend (CLOCK_BOOTTIME), so a machine that slept through the
// idle time finds the vault idle when it wakes.

#include <cstdint>
#include <functional>

// One look at the vault.
struct VaultActivity {
    bool known = false;       // the drive's counters could be read
    uint64_t requests = 0;    // its completed I/O requests so far
    bool inFlight = false;    // it is working on a request right now
    bool filesHeld = false;   // some program holds a file or folder in it
};

// The open vault as it is now: its drive's counters and whether any program
// this user may look at holds a file or folder in it.
VaultActivity LookAtVault();

// Seconds since boot, suspend included.
int64_t BootClockSeconds();

class IdleWatch {
public:
    using Clock = std::function<int64_t()>;
    explicit IdleWatch(Clock clock = BootClockSeconds);

    // Starts over: the next look is the first one (a vault opened or closed).
    void Reset();
    // Takes a look and returns the seconds the vault has been idle since.
    // The first look after a reset counts as use; so does a look whose
    // counters could not be read, one whose counters changed, one with
    // files held, and a clock that went backwards.
    int64_t Look(const VaultActivity& now);
    // True when the last look found the vault idle for `minutes` or longer.
    bool IdleFor(unsigned minutes) const;

private:
    Clock clock_;
    bool started_ = false;
    uint64_t requests_ = 0;
    int64_t lastUse_ = 0;
    int64_t idle_ = 0;
};
