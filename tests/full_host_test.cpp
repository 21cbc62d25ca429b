// SPDX-License-Identifier: GPL-3.0-or-later
// A vault whose folder sits on a file system smaller than the vault: what
// does not fit there is never let go of silently. A close that cannot flush
// the vault into its image fails, says why and keeps the vault open; once
// there is room again it closes, and what was synced before is all there.

#include "CliRunner.h"
#include "TestSupport.h"
#include "commands/KestTexts.h"
#include "context/VaultContext.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "drive/Drive.h"
#include "vdisk/LoopDevice.h"
#include "vdisk/VDisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>

using namespace testsupport;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
const std::chrono::milliseconds kCliDeadline{300000};

enum class HostKind { Tmpfs, Ext4 };

// A small file system of the test's own at `dir`: a tmpfs, or ext4 on an
// image file in its own loop device. Unmounted and released when dropped.
class HostFs {
public:
    HostFs(HostKind kind, const std::string& dir, const std::string& imagePath, uint64_t bytes)
        : dir_(dir), imagePath_(imagePath)
    {
        std::filesystem::create_directories(dir_);
        if (kind == HostKind::Tmpfs) {
            std::string opts = "size=" + std::to_string(bytes);
            if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
                error_ = std::string("mount tmpfs: ") + std::strerror(errno);
                return;
            }
            mounted_ = true;
            return;
        }
        std::string mkfs = os::FindProgram("mkfs.ext4");
        if (mkfs.empty()) {
            skip_ = "mkfs.ext4 is not installed (Debian package e2fsprogs)";
            return;
        }
        {
            os::UniqueFd img(::open(imagePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!img || ::ftruncate(img.get(), static_cast<off_t>(bytes)) != 0) {
                error_ = std::string("image: ") + std::strerror(errno);
                return;
            }
        }
        // No blocks reserved for root: the free space is what anybody gets.
        int rc = os::RunProgram({mkfs, "-q", "-F", "-m", "0", imagePath_});
        if (rc != 0) {
            error_ = "mkfs.ext4 exited " + std::to_string(rc);
            return;
        }
        os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
        os::UniqueFd backing(::open(imagePath_.c_str(), O_RDWR | O_CLOEXEC));
        int err = 0;
        loop_ = LoopDevice::Attach(control, backing, "orvkest-test-host", &err);
        if (!loop_.valid()) {
            error_ = std::string("loop attach: ") + std::strerror(err);
            return;
        }
        if (::mount(loop_.node().c_str(), dir_.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) {
            error_ = std::string("mount ext4: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }

    ~HostFs()
    {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0)
            ::umount2(dir_.c_str(), MNT_DETACH);
        // The loop device (ext4) is cleared by its owner.
    }
    HostFs(const HostFs&) = delete;
    HostFs& operator=(const HostFs&) = delete;

    const std::string& skip() const { return skip_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    std::string imagePath_;
    LoopDevice loop_;
    bool mounted_ = false;
    std::string skip_;
    std::string error_;
};

// What a program run to its end gave: its exit status and its error output.
struct Ran {
    int status = -1;
    std::string err;
    bool timedOut = false;
};

std::ostream& operator<<(std::ostream& os, const Ran& r)
{
    return os << "exit " << r.status << (r.timedOut ? " (killed at its deadline)" : "") << ": " << r.err;
}

// Runs a program with its error output in `errFile`, killed (and reported
// as such) past `deadline`.
Ran RunBounded(const std::vector<std::string>& argv, const std::string& errFile, std::chrono::milliseconds deadline)
{
    Ran r;
    os::UniqueFd err(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    os::LaunchOptions opts;
    opts.stderrFd = err.get();
    os::ChildProcess child = os::LaunchProgram(argv, opts);
    if (!child.valid())
        return r;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        siginfo_t info {};
        // Only looked at: the child stays to be reaped by its owner.
        if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            break;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(child.pid(), SIGKILL);
            r.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    r.status = child.Wait();
    r.err = ReadFile(errFile);
    return r;
}

uint64_t FreeBytes(const std::string& path)
{
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0)
        return 0;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool VaultAttached() { return FindVaultAttachment(); }

// Writes `mib` MiB from `source` to `path` with dd.
Ran Dd(const std::string& source, const std::string& path, unsigned mib, bool fsync, const std::string& errFile)
{
    std::vector<std::string> argv{os::FindProgram("dd"), "if=" + source, "of=" + path, "bs=1M",
                                  "count=" + std::to_string(mib)};
    if (fsync)
        argv.push_back("conv=fsync");
    return RunBounded(argv, errFile, kCliDeadline);
}

enum class AfterOverflow { CloseAtOnce, DeleteThenClose };

struct FullHostCase {
    const char* name;
    HostKind host;
    AfterOverflow after;
};

void PrintTo(const FullHostCase& c, std::ostream* os) { *os << c.name; }

class FullHostTest : public DriveFixture, public ::testing::WithParamInterface<FullHostCase> {
protected:
    // Declared after the fixture's members and released after its TearDown,
    // which lets go of the vault first.
    std::unique_ptr<HostFs> host_;
};

} // namespace

// A 1 GB vault on a 200 MB file system: 100 MB synced, then 300 MB more.
TEST_P(FullHostTest, CloseThatCannotFlushKeepsTheVaultAndItsSyncedData)
{
    SKIP_WITHOUT_DRIVE();
    const FullHostCase& c = GetParam();
    const std::string hostDir = root_ / "host";
    host_ = std::make_unique<HostFs>(c.host, hostDir, root_ / "host.img", 200 * kMiB);
    if (!host_->skip().empty())
        GTEST_SKIP() << host_->skip();
    ASSERT_TRUE(host_->error().empty()) << host_->error();

    // Room the test can give back later: a filler next to the image.
    const std::string filler = hostDir + "/filler.bin";
    ASSERT_EQ(Dd("/dev/urandom", filler, 60, true, root_ / "dd-filler.err").status, 0);
    const std::string vaultDir = hostDir + "/vault";
    std::filesystem::create_directories(vaultDir);
    const std::vector<std::string> noEnv;
    CliBounds bounds;
    bounds.deadline = kCliDeadline;

    CliResult created = RunCli({"open", vaultDir, "--size", "1", "--yes"}, {}, noEnv, bounds);
    ASSERT_EQ(created.status, 0) << created.err;
    std::cout << "[ host     ] " << FreeBytes(hostDir) / kMiB << " MiB free after the vault was made\n";

    // 100 MB of known data, synced.
    const std::string source = root_ / "keep.src";
    ASSERT_EQ(Dd("/dev/urandom", source, 100, true, root_ / "dd-src.err").status, 0);
    const uint64_t digest = FileDigest(source);
    Ran keep = Dd(source, mountPoint_ + "/keep.bin", 100, true, root_ / "dd-keep.err");
    ASSERT_EQ(keep.status, 0) << keep;
    Ran synced = RunBounded({os::FindProgram("sync"), "-f", mountPoint_ + "/keep.bin"}, root_ / "sync.err",
                            kCliDeadline);
    ASSERT_EQ(synced.status, 0) << "the host still has room for the 100 MB: " << synced;
    std::cout << "[ host     ] " << FreeBytes(hostDir) / kMiB << " MiB free after 100 MB synced\n";

    // 300 MB more than the host can take. The writer may or may not be told.
    Ran big = Dd("/dev/urandom", mountPoint_ + "/big.bin", 300, false, root_ / "dd-big.err");
    std::cout << "[ overflow ] dd of 300 MB: " << big << "\n";
    EXPECT_FALSE(big.timedOut);
    if (c.after == AfterOverflow::DeleteThenClose) {
        std::error_code ec;
        std::filesystem::remove(mountPoint_ + "/big.bin", ec);
        std::cout << "[ overflow ] delete in the vault: " << (ec ? ec.message() : "done") << "\n";
    }
    CliResult status = RunCli({"status"}, {}, noEnv, bounds);
    std::cout << "[ overflow ] status:\n" << status.out;

    // The host is full: the close cannot flush, says so, and lets go of nothing.
    CliResult refused = RunCli({"close"}, {}, noEnv, bounds);
    std::cout << "[ close    ] exit " << refused.status << ": " << refused.err;
    EXPECT_NE(refused.status, 0) << "writes that never reached the image were not reported";
    EXPECT_NE(refused.err.find(texts::kCloseFailed), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("磁盘已满"), std::string::npos) << refused.err;
    EXPECT_NE(RunCli({"status"}, {}, noEnv, bounds).out.find("state: open\n"), std::string::npos);
    EXPECT_TRUE(VaultAttached());

    // Room again: the close goes through.
    ASSERT_EQ(::unlink(filler.c_str()), 0) << std::strerror(errno);
    CliResult closed = RunCli({"close"}, {}, noEnv, bounds);
    std::cout << "[ close    ] with room again, exit " << closed.status << ": " << closed.err;
    EXPECT_EQ(closed.status, 0) << closed.err;
    EXPECT_NE(RunCli({"status"}, {}, noEnv, bounds).out.find("state: closed\n"), std::string::npos);
    EXPECT_FALSE(VaultAttached());

    // The same password opens it, after a repair where the lost writes left
    // the volume inconsistent (the failed open offers it), and the synced
    // file is whole.
    const std::string password = std::string(kInitialPassword) + "\n";
    CliResult reopened = RunCli({"open", vaultDir, "--password-stdin"}, password, noEnv, bounds);
    std::cout << "[ reopen   ] exit " << reopened.status << ": " << reopened.err;
    if (reopened.status != 0) {
        EXPECT_NE(reopened.err.find(texts::kRepairQuestion), std::string::npos)
            << "an open that failed did not offer the repair: " << reopened.err;
        CliResult repaired = RunCli({"repair", vaultDir, "--password-stdin"}, password, noEnv, bounds);
        std::cout << "[ repair   ] exit " << repaired.status << ": " << repaired.err;
        ASSERT_EQ(repaired.status, 0) << repaired.err << repaired.out;
        reopened = RunCli({"open", vaultDir, "--password-stdin"}, password, noEnv, bounds);
        std::cout << "[ reopen   ] after the repair, exit " << reopened.status << ": " << reopened.err;
    }
    ASSERT_EQ(reopened.status, 0) << reopened.err;
    EXPECT_EQ(FileSize(mountPoint_ + "/keep.bin"), 100 * kMiB);
    EXPECT_EQ(FileDigest(mountPoint_ + "/keep.bin"), digest) << "the synced 100 MB changed";
    EXPECT_EQ(RunCli({"close"}, {}, noEnv, bounds).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, FullHostTest,
                         ::testing::Values(FullHostCase{"tmpfs_close", HostKind::Tmpfs, AfterOverflow::CloseAtOnce},
                                           FullHostCase{"tmpfs_delete_close", HostKind::Tmpfs,
                                                        AfterOverflow::DeleteThenClose},
                                           FullHostCase{"ext4_close", HostKind::Ext4, AfterOverflow::CloseAtOnce},
                                           FullHostCase{"ext4_delete_close", HostKind::Ext4,
                                                        AfterOverflow::DeleteThenClose}),
                         [](const ::testing::TestParamInfo<FullHostCase>& info) { return std::string(info.param.name); });

class FullHostDetachTest : public DriveFixture {
protected:
    std::unique_ptr<HostFs> host_;
};

// The engine's detach on a host tmpfs that the vault's unflushed writes
// overran: nothing is unmounted or detached, the context still says mounted,
// and the reason is the full disk.
TEST_F(FullHostDetachTest, FailedFlushLeavesEverythingInPlace)
{
    SKIP_WITHOUT_DRIVE();
    const std::string hostDir = root_ / "host";
    host_ = std::make_unique<HostFs>(HostKind::Tmpfs, hostDir, std::string(), 48 * kMiB);
    ASSERT_TRUE(host_->error().empty()) << host_->error();
    const std::string filler = hostDir + "/filler.bin";
    ASSERT_EQ(Dd("/dev/zero", filler, 16, true, root_ / "dd-filler.err").status, 0);
    const std::string vaultDir = hostDir + "/vault";
    std::filesystem::create_directories(vaultDir);
    CliBounds bounds;
    bounds.deadline = kCliDeadline;
    ASSERT_EQ(RunCli({"open", vaultDir, "--size", "1", "--yes"}, {}, {}, bounds).status, 0);

    Ran big = Dd("/dev/urandom", mountPoint_ + "/big.bin", 64, false, root_ / "dd-big.err");
    std::cout << "[ overflow ] dd of 64 MB: " << big << "\n";

    os::LoopInfo vault;
    ASSERT_TRUE(FindVaultAttachment(&vault));
    VaultContext& ctx = GetVaultContext();
    ctx.bMounted = 1;
    TraceCapture trace;
    KestError why;
    EXPECT_EQ(DetachVirtualDisk(ctx, false, &why), DETACH_FLUSH_FAILED);
    EXPECT_EQ(why.reason, KestReason::DiskFull) << "errno " << why.err;
    EXPECT_EQ(why.detail, vault.node);
    EXPECT_EQ(ctx.bMounted, 1u);
    EXPECT_TRUE(IsVaultMounted(vault)) << "the volume was unmounted";
    EXPECT_TRUE(FindVaultAttachment()) << "the image was detached";
    EXPECT_TRUE(trace.Mentions("DeviceIoControl1 VolumeName[4]=[" + vault.node + "] fail") ||
                trace.Mentions("DetachVirtualDisk:flush image VolumeName=[" + vault.node + "] fail"));
    uint64_t free = 0;
    ASSERT_TRUE(HostFreeBytes(vault, free)) << "the tmpfs under the image was not found";
    EXPECT_LT(free, kHostFullBelow);

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_TRUE(HostFreeBytes(vault, free));
    EXPECT_GE(free, kHostFullBelow);
    why = KestError();
    trace.Clear();
    EXPECT_EQ(DetachVirtualDisk(ctx, false, &why), DETACH_RAN) << ::testing::PrintToString(trace.lines()) << "reason " << static_cast<int>(why.reason) << " errno " << why.err;
}
