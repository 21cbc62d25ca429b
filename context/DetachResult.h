// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a close or a detach of the vault did, as the front ends are told.

enum class DetachResult {
    Released,    // the vault's volume was unmounted and its device let go
    NothingOpen, // no vault held the drive: nothing was done
    Busy,        // programs hold files on the drive: nothing was cut off
    FlushFailed, // writes did not reach the image: the vault stays open, or at least attached
    LeftBound,   // unmounted, but its device or mapping is still bound
    Refused,     // the drive was not taken (another command holds it, another user's vault)
};

// The drive is free afterwards.
inline bool DriveFreed(DetachResult r) { return r == DetachResult::Released || r == DetachResult::NothingOpen; }
