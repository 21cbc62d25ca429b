// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A benchmark's private workspace, which cleans up after itself: every loop
// device and mount a benchmark makes lives under the workspace's folder and
// is released by an owner object, and once more by the workspace's final
// sweep, also when a step fails or the run is interrupted.

#include <string>
#include <vector>

namespace bench {

// A private folder under /var/tmp (on disk, so that a loop device may use
// direct I/O on its images). Its destructor releases whatever is still
// mounted or attached below it, then removes it.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& root() const { return root_; }
    // root/name, made as a folder when `make` is set.
    std::string Dir(const std::string& name, bool make = true) const;
    // Points the engine at folders of this workspace: ORVKEST_DRIVE,
    // ORVKEST_STATE_DIR and ORVKEST_LOCK_DIR.
    void UseForEngine() const;
    // Releases every mount and loop device below root (the vault's drive
    // first, through the engine). Returns what it had to release.
    std::vector<std::string> Sweep();

private:
    std::string root_;
};

// Detaches the loop device `node` with LOOP_CLR_FD, no questions asked: for
// cleaning up.
void ClearLoop(const std::string& node);

// True when something is mounted exactly at `target`.
bool MountedAt(const std::string& target);

// Detaches the vault's drive (forced) when it is still attached on scope exit.
class EngineDriveGuard {
public:
    EngineDriveGuard() = default;
    ~EngineDriveGuard();
    EngineDriveGuard(const EngineDriveGuard&) = delete;
    EngineDriveGuard& operator=(const EngineDriveGuard&) = delete;
};

} // namespace bench
