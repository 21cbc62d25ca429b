#pragma once
// Start-up of the desktop program: one copy per machine, administrator
// rights, the drive's services, then the configuration dialog for the life of
// the process.

class COrvKestApp {
public:
    // Runs the program; returns its exit status.
    int InitInstance(int argc, char** argv);
};

// The name of the single-instance lock; its file lives in os::LockDir().
inline constexpr const char* kSelfLockName = "ORVKEST_SELF";
