#include "TestSupport.h"

#include "DriveCleanup.h"
#include "context/VaultContext.h"
#include "os/Process.h"

#include <sys/mount.h>

#include <filesystem>

namespace testsupport {

SmallTmpfs::SmallTmpfs(const std::string& at, const char* size) : at_(at)
{
    std::filesystem::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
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
    std::filesystem::create_directories(stateDir_ + "/Orv.Kest");
    std::filesystem::create_directories(root_ / "lock");
    env_.push_back(std::make_unique<ScopedEnv>("ORVKEST_DRIVE", mountPoint_));
    env_.push_back(std::make_unique<ScopedEnv>("ORVKEST_STATE_DIR", stateDir_));
    env_.push_back(std::make_unique<ScopedEnv>("ORVKEST_LOCK_DIR", root_ / "lock"));
    GetVaultContext().bMounted = 0;
}

void DriveFixture::ReleaseDrive() { ReleaseVaultDrive(); }

void DriveFixture::TearDown()
{
    os::SetProgramRunner(nullptr);
    ReleaseDrive();
}

} // namespace testsupport
