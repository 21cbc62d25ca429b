#include "TestSupport.h"

#include "DriveCleanup.h"
#include "context/VaultContext.h"
#include "os/Process.h"

#include <filesystem>

namespace testsupport {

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
