// SPDX-License-Identifier: GPL-3.0-or-later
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

// A small tmpfs of its own for a test (`size` as mount(8) writes it, "100m"),
// read-only when asked, unmounted at the end.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string& at, const char* size, bool readOnly = false);
    const std::string& path() const { return at_; }
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

// fio writes 32 MiB of blocks that carry their own crc32c into `dir`
// (kept.fio), or, with `verify`, reads them back and checks every one: a
// checker of the data that is not ours. Its exit status, -1 when it could
// not start.
int Fio(const std::string& dir, bool verify);
// Why fio cannot check the data here ("" when it can).
std::string FioUnavailableReason();

#define SKIP_WITHOUT_DRIVE()                                                   \
    do {                                                                       \
        std::string why = testsupport::DriveUnavailableReason();               \
        if (!why.empty())                                                      \
            GTEST_SKIP() << why;                                               \
    } while (0)

} // namespace testsupport
