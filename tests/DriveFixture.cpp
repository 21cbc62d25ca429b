// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"

#include "DriveCleanup.h"
#include "context/VaultContext.h"
#include "os/Process.h"

#include <sys/mount.h>

#include <filesystem>

namespace testsupport {

// Writes a 32 MiB file in 64 KiB blocks with crc32c checksums and an fsync at the end. With verify
// it only reads the file back and checks those checksums. Returns fio's exit status, or -1 when
// fio could not be launched.
int Fio(const std::string& dir, bool verify)
{
    std::vector<std::string> argv{os::FindProgram("fio"), "--name=kept", "--directory=" + dir, "--filename=kept.fio",
                                  "--rw=write", "--bs=64k", "--size=32m", "--verify=crc32c", "--output=/dev/null",
                                  "--verify_state_save=0"};
    argv.push_back(verify ? "--verify_only=1" : "--do_verify=0");
    if (!verify)
        argv.push_back("--end_fsync=1");
    os::LaunchOptions options;
    int err = 0;
    os::ChildProcess fio = os::LaunchProgram(argv, options, &err);
    return fio.valid() ? fio.Wait() : -1;
}

std::string FioUnavailableReason()
{
    // An empty string means fio was found and its tests can run.
    return os::FindProgram("fio").empty() ? "fio is not installed (Debian package fio): it checks the data" : "";
}

SmallTmpfs::SmallTmpfs(const std::string& at, const char* size, bool readOnly) : at_(at)
{
    std::filesystem::create_directories(at);
    // Example: size "8m" gives the option "size=8m". mounted_ records success, so the destructor
    // detaches only a mount made here.
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, (std::string("size=") + size).c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs()
{
    if (mounted_)
        ::umount2(at_.c_str(), MNT_DETACH);
}

void DriveFixture::SetUp()
{
    folder_ = root_ / "vault";
    mountPoint_ = root_ / "B";
    stateDir_ = root_ / "state";
    std::filesystem::create_directories(folder_);
    // stateDir_ is a string here, so the subfolder is joined with a plain '/'.
    std::filesystem::create_directories(stateDir_ + "/Orv.Kest");
    std::filesystem::create_directories(root_ / "lock");
    // Each ScopedEnv is kept in env_, so these variables hold for the whole test and go back to
    // their old values when the ScopedEnv objects are destroyed.
    env_.push_back(std::make_unique<ScopedEnv>("ORVKEST_DRIVE", mountPoint_));
    env_.push_back(std::make_unique<ScopedEnv>("ORVKEST_STATE_DIR", stateDir_));
    env_.push_back(std::make_unique<ScopedEnv>("ORVKEST_LOCK_DIR", root_ / "lock"));
    GetVaultContext().bMounted = 0;
}

void DriveFixture::ReleaseDrive() { ReleaseVaultDrive(); }

void DriveFixture::TearDown()
{
    // The program runner hook is cleared before the drive is released.
    os::SetProgramRunner(nullptr);
    ReleaseDrive();
}

} // namespace testsupport
