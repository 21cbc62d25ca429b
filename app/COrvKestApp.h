// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Start-up of the desktop program: one copy per user, the drive's services,
// then the configuration dialog for the life of the process. It runs as
// whoever starts it: as a user it leaves the drive work to the root helper,
// as root it does that work itself.

class COrvKestApp {
public:
    // Runs the program; returns its exit status.
    int InitInstance(int argc, char** argv);
};

// The name of the single-instance lock; its file lives in the user's runtime
// folder (os::OpenUserRuntimeDir).
inline constexpr const char* kSelfLockName = "ORVKEST_SELF";
