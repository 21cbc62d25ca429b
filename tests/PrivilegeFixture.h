// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Root acting for a desktop user: a user of the test's own, processes that
// run as that user (or as root) against what root does, and the fixture that
// runs orvkest-cli as root with PKEXEC_UID naming that user, against vault
// folders the user owns (0700). Needs root, the loop driver, FUSE, ntfs-3g
// and useradd/userdel; the fixture skips without them.

#include "CliRunner.h"
#include "TestSupport.h"
#include "os/Loop.h"
#include "vault/Kest.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Far longer than any command on a 1 GB vault takes: a run still going then
// hangs, and is killed.
inline constexpr std::chrono::seconds kCliDeadline{60};
inline const std::string kInitial = kInitialPassword;

// ---------------------------------------------------------------------------
// Users and their processes

// A system user of its own (no home, no login shell), deleted again with its
// group at the end.
class TestUser {
public:
    TestUser();
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool valid() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    std::string PkexecUid() const { return "PKEXEC_UID=" + std::to_string(uid_); }

private:
    std::string name_;
    std::string error_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Tells the test that the body is under way.
void SignalReady(int fd);

// A process of its own running `body`, as `user` (all groups dropped) or as
// root when there is none. The body writes to its ready descriptor once it
// is under way (SignalReady) and then runs until it is stopped; it counts its
// attempts in `progress`. Killed and reaped when the object goes, also when
// the test fails; it dies with the test process too.
class Attacker {
public:
    using Body = std::function<void(int readyFd, std::atomic<uint64_t>& progress)>;

    Attacker(const TestUser* user, const Body& body);
    ~Attacker();
    Attacker(const Attacker&) = delete;
    Attacker& operator=(const Attacker&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    uint64_t progress() const { return progress_ ? progress_->load() : 0; }

    // Stops the process where it is, and waits (bounded) until it has.
    bool Pause();
    void Resume();

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::atomic<uint64_t>* progress_ = nullptr;
};

// ---------------------------------------------------------------------------
// What the machine shows

std::string Describe(const std::vector<os::LoopInfo>& loops);

std::string Bytes(const std::string& path, uint64_t offset, size_t count);

// The 4 bytes after the jump: "OVKS" for a closed vault, "NTFS" for a
// revealed one.
std::string OemOf(const std::string& image);

// ---------------------------------------------------------------------------
// The fixture: a drive of its own, a user of its own and that user's folder.

class PrivilegeTest : public DriveFixture {
protected:
    void SetUp() override;

    // A folder below the test's own that belongs to `owner`, mode 0700.
    std::string UserFolder(const TestUser& owner, const std::string& name);

    // orvkest-cli as root acting for `who` (the fixture's user by default),
    // killed after `deadline`.
    CliResult CliAs(const TestUser& who, const std::vector<std::string>& args, const std::string& input = {},
                    std::vector<std::string> env = {}, std::chrono::milliseconds deadline = kCliDeadline);
    CliResult Cli(const std::vector<std::string>& args, const std::string& input = {}, std::vector<std::string> env = {},
                  std::chrono::milliseconds deadline = kCliDeadline);

    // A closed 1 GB vault with the initial password in `folder`, made for
    // `owner`; with `marker`, a file which.txt holding it lies inside.
    void MakeVault(const std::string& folder, const TestUser& owner, const std::string& marker = {});

    // The fixture user's vault, its password changed to `password`, closed.
    void MakeVaultWithPassword(const std::string& password);

    // Closes whatever an open left mounted or attached for this drive.
    void CloseIfOpen();

    // The loop devices tagged for this test's drive.
    std::vector<os::LoopInfo> TaggedLoops();

    bool Mounted();

    // Nothing mounted at the mount point, no loop device tagged for it: waits
    // a moment for ntfs-3g, which lets the device go after its unmount.
    bool DriveReleased();

    std::unique_ptr<TestUser> user_;
    std::string userFolder_;
    std::string image_;
};

} // namespace testsupport
