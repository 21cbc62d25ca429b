#pragma once
// Shared fixtures of the engine tests.

#include "TestSupportCore.h"
#include "context/VaultContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A drive of its own for one test: a temporary mount point, settings folder
// and lock folder. Whatever the test leaves attached or mounted for that
// mount point is released at the end, also when the test fails.
class DriveFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Releases the vault's attachment and mounts of this drive.
    void ReleaseDrive();

    TempDir root_;
    std::string folder_;     // where the vault image lives
    std::string mountPoint_;
    std::string stateDir_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

#define SKIP_WITHOUT_DRIVE()                                                   \
    do {                                                                       \
        std::string why = testsupport::DriveUnavailableReason();               \
        if (!why.empty())                                                      \
            GTEST_SKIP() << why;                                               \
    } while (0)

} // namespace testsupport
