// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers shared by the engine tests and the desktop program's tests: free of
// Qt and of any test framework.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under `base` (by default /var/tmp, a real disk: loop
// devices want direct I/O), removed with everything in it at the end, after
// any mount a failed test left inside it.
class TempDir {
public:
    explicit TempDir(const std::string& base = "/var/tmp", const std::string& prefix = "orvkest-test-");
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
// Whether the UTF-8 `text` holds a Chinese, Japanese or Korean character or
// full-width punctuation (U+2E80 to U+9FFF, U+F900 to U+FAFF, U+FF00 to
// U+FFEF).
bool HasCjk(const std::string& text);

// Polls `done` every 20 ms for at most `limit`; true once it holds.
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done);

// Why tests of the real drive cannot run here, or empty when they can.
std::string DriveUnavailableReason();

} // namespace testsupport
