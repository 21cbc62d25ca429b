// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Whether a user is still at the machine: a vault whose owner has gone would
// otherwise hold the one drive for ever.

#include <sys/types.h>

enum class Presence {
    Here,    // a session, or (without logind) a process of the user
    Gone,    // logind knows no session of the user / no process of theirs runs
    Unknown, // logind did not answer in time: assume here
};

// Asks logind (ListSessions on the system bus) where it runs; where there is
// no logind, looks for any process of the user, not counting NTFS drivers,
// which serve the vault itself.
Presence UserPresence(uid_t uid);
