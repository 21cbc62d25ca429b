#pragma once
// Shared fixtures of the engine tests.

#include "context/VaultContext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under /var/tmp (a real disk: loop devices want direct I/O),
// removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Collects the trace lines written while it lives.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    const std::vector<std::string>& lines() const { return lines_; }
    bool Contains(const std::string& line) const;
    // True when some line holds `text` anywhere.
    bool Mentions(const std::string& text) const;
    void Clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

// Sets an environment variable for the fixture's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

std::string Repeat(const std::string& s, int n);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::vector<unsigned char> ReadBytes(const std::string& path, uint64_t offset, size_t count);
// FNV-1a over the file from byte `from` (the whole file by default).
uint64_t FileDigest(const std::string& path, uint64_t from = 0);
uint64_t FileSize(const std::string& path);
uint64_t AllocatedBytes(const std::string& path);

// Why tests of the real drive cannot run here, or empty when they can.
std::string DriveUnavailableReason();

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
