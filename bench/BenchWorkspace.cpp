// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BenchWorkspace.h"

#include "bench/BenchRun.h"
#include "context/VaultContext.h"
#include "drive/Drive.h"
#include "os/Loop.h"
#include "os/UniqueFd.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace bench {

namespace {

bool Under(const std::string& path, const std::string& root)
{
    // True for root itself or for a path below it by whole components: with root "/var/tmp/x",
    // "/var/tmp/x/drive" matches but "/var/tmp/xy" does not, because the character after the
    // prefix must be '/'.
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Mount points of this mount namespace.
std::vector<std::string> MountTargets()
{
    std::vector<std::string> targets;
    for (const auto& m : AllMounts())
        targets.push_back(m.target);
    return targets;
}

} // namespace

void ClearLoop(const std::string& node)
{
    // When the node cannot be opened nothing happens, and the ioctl's result is ignored, so
    // clearing an already released device does not fail.
    os::UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd)
        ::ioctl(fd.get(), LOOP_CLR_FD, 0);
}

// ---------------------------------------------------------------- Workspace

Workspace::Workspace()
{
    // mkdtemp rewrites the XXXXXX in place and creates the folder with mode 0700, which is why the
    // template is a writable array and not a literal.
    char tmpl[] = "/var/tmp/orvkest-bench.XXXXXX";
    if (!::mkdtemp(tmpl))
        throw Failure(std::string("mkdtemp /var/tmp: ") + std::strerror(errno));
    root_ = tmpl;
}

Workspace::~Workspace()
{
    // A destructor must not throw, so every failure of the cleanup is only reported on stderr.
    try {
        auto released = Sweep();
        for (const auto& r : released)
            std::fprintf(stderr, "cleanup: released %s\n", r.c_str());
        // remove_all would descend into a file system still mounted below root, so the folder is
        // kept whenever any target under it survived the sweep.
        for (const auto& t : MountTargets()) {
            if (Under(t, root_)) {
                std::fprintf(stderr, "cleanup: %s is still mounted; %s left in place\n", t.c_str(), root_.c_str());
                return;
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        if (ec)
            std::fprintf(stderr, "cleanup: cannot remove %s: %s\n", root_.c_str(), ec.message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cleanup: %s\n", e.what());
    }
}

std::string Workspace::Dir(const std::string& name, bool make) const
{
    std::string path = root_ + "/" + name;
    // EEXIST is accepted so the same name may be asked for twice; with make unset the path is
    // returned without touching the disk.
    if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure("mkdir " + path + ": " + std::strerror(errno));
    return path;
}

void Workspace::UseForEngine() const
{
    // The engine makes the mount point itself (and removes it again).
    ::setenv("ORVKEST_DRIVE", (root_ + "/drive").c_str(), 1);
    ::setenv("ORVKEST_STATE_DIR", Dir("state").c_str(), 1);
    ::setenv("ORVKEST_LOCK_DIR", Dir("lock").c_str(), 1);
}

std::vector<std::string> Workspace::Sweep()
{
    std::vector<std::string> released;
    // The vault's drive, when the engine serves a mount point of ours.
    const char* drive = ::getenv("ORVKEST_DRIVE");
    // Only a drive path below root, as UseForEngine sets it, lets the sweep detach the vault's
    // drive; a drive elsewhere is left alone.
    if (drive && Under(drive, root_)) {
        os::LoopInfo vault;
        if (FindVaultAttachment(&vault)) {
            released.push_back("vault drive " + vault.node);
            DetachVirtualDisk(GetVaultContext(), true);
        }
    }
    // Mounts below the workspace, innermost first.
    std::vector<std::string> targets;
    for (const auto& t : MountTargets())
        if (Under(t, root_))
            targets.push_back(t);
    // Longest path first, so a nested mount such as root/a/b goes before root/a, which would
    // otherwise still be busy.
    std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& t : targets) {
        released.push_back("mount " + t);
        // A busy target gets one more try after 200 ms and then a lazy MNT_DETACH; it is listed as
        // released whichever attempt worked.
        if (::umount2(t.c_str(), UMOUNT_NOFOLLOW) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (::umount2(t.c_str(), UMOUNT_NOFOLLOW) != 0)
                ::umount2(t.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
    }
    // Loop devices whose image lies below the workspace.
    auto ours = [&] {
        std::vector<os::LoopInfo> found;
        for (auto& info : os::ListBoundLoopDevices())
            if (Under(info.backingFile, root_))
                found.push_back(info);
        return found;
    };
    // The lambda is called again in the waiting loop below, each time listing the bound devices
    // afresh.
    for (const auto& info : ours()) {
        released.push_back("loop device " + info.node + " (" + info.backingFile + ")");
        ClearLoop(info.node);
    }
    // A cleared device can stay bound for a while: this waits at most 500 × 10 ms = 5 s for all of
    // them to go, and gives up silently after that.
    for (int i = 0; i < 500 && !ours().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return released;
}

bool MountedAt(const std::string& target) { return TopMountAt(target); }

EngineDriveGuard::~EngineDriveGuard()
{
    // Either sign, a loop attachment or a mount at the engine's mount point, is enough for the
    // forced detach.
    if (FindVaultAttachment() || MountedAt(MountPoint()))
        DetachVirtualDisk(GetVaultContext(), true);
}

} // namespace bench
