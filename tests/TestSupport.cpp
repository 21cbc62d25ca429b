// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupportCore.h"

#include <thread>

#include "context/VaultContext.h"
#include "os/Process.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

// mkdtemp replaces the six X's in place, e.g. base /tmp and prefix ok- give /tmp/ok-a1B2c3;
// failure throws, so path_ is never left empty.
TempDir::TempDir(const std::string& base, const std::string& prefix)
{
    std::string templ = base + "/" + prefix + "XXXXXX";
    char* p = ::mkdtemp(templ.data());
    if (!p)
        throw std::runtime_error("mkdtemp failed in " + base);
    path_ = p;
}

TempDir::~TempDir()
{
    // Errors from remove_all land in ec, so the destructor never throws.
    std::error_code ec;
    // Never follow into a mount that a failed test left behind.
    for (int i = 0; i < 3; ++i) {
        std::ifstream mounts("/proc/self/mounts");
        std::string dev, target;
        bool busy = false;
        // Each /proc/self/mounts line starts with the device and the target; the rest of the line
        // is skipped.
        while (mounts >> dev >> target) {
            std::string rest;
            std::getline(mounts, rest);
            // The trailing '/' keeps a sibling such as path_ + "x" from matching. Only mounts
            // below the folder count, not the folder itself.
            if (target.rfind(path_ + "/", 0) == 0) {
                ::umount2(target.c_str(), MNT_DETACH);
                busy = true;
            }
        }
        // A pass that finds no mount ends the loop; up to three passes deal with mounts stacked on
        // each other.
        if (!busy)
            break;
    }
    std::filesystem::remove_all(path_, ec);
}

TraceCapture::TraceCapture()
{
    // The sink captures this object, so it must outlive any tracing it receives; the destructor
    // clears the sink.
    SetTraceSink([this](std::string_view line) { lines_.emplace_back(line); });
}

TraceCapture::~TraceCapture() { SetTraceSink(nullptr); }

// Matches a whole line exactly; Mentions below matches a substring.
bool TraceCapture::Contains(const std::string& line) const
{
    for (const auto& l : lines_)
        if (l == line)
            return true;
    return false;
}

bool TraceCapture::Mentions(const std::string& text) const
{
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name)
{
    // The old value is copied before setenv, which may change what getenv returned.
    if (const char* old = ::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    // A variable that was unset before is unset again rather than left empty.
    if (had_)
        ::setenv(name_.c_str(), old_.c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string Repeat(const std::string& s, int n)
{
    std::string r;
    // An n of zero or less gives an empty string.
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<unsigned char> ReadBytes(const std::string& path, uint64_t offset, size_t count)
{
    std::vector<unsigned char> buf(count);
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // There is only one pread, so a short read or a read past the end leaves fewer bytes, and an
    // error leaves none.
    ssize_t n = fd ? ::pread(fd.get(), buf.data(), count, static_cast<off_t>(offset)) : -1;
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

uint64_t FileDigest(const std::string& path, uint64_t from)
{
    // Sparse images: hash where the data lies and what it holds, skipping
    // the holes (which read as zeros anyway).
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    // Each byte is XORed into the hash and then multiplied, so the order of the bytes matters.
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](const unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            hash = (hash ^ p[i]) * 1099511628211ull;
    };
    std::vector<unsigned char> buf(1 << 20);
    off_t pos = static_cast<off_t>(from);
    // SEEK_DATA finds the next data at or after pos and fails past the last data, ending the loop;
    // SEEK_HOLE gives where that extent ends.
    for (;;) {
        off_t data = ::lseek(fd.get(), pos, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = ::lseek(fd.get(), data, SEEK_HOLE);
        // The extent's offset is hashed before its bytes, so the same data moved elsewhere changes
        // the digest.
        mix(reinterpret_cast<const unsigned char*>(&data), sizeof data);
        for (off_t at = data; at < hole;) {
            // Reads at most 1 MiB at a time, so a 3 MiB extent takes three preads.
            size_t want = static_cast<size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buf.size())));
            ssize_t n = ::pread(fd.get(), buf.data(), want, at);
            // A failed or empty read returns 0, the same value as a file that cannot be opened.
            if (n <= 0)
                return 0;
            mix(buf.data(), static_cast<size_t>(n));
            at += n;
        }
        pos = hole;
    }
    struct stat st {};
    ::fstat(fd.get(), &st);
    // The size is hashed last, so files that differ only in a trailing hole still get different
    // digests.
    mix(reinterpret_cast<const unsigned char*>(&st.st_size), sizeof st.st_size);
    return hash;
}

uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool HasCjk(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4.
        // ASCII, stray continuation bytes and sequences cut short by the end are skipped one byte
        // at a time.
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        if (length == 1 || i + length > text.size()) {
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits. Example: C3 A9 gives 0xC3 & 0x1F = 3, then
        // (3 << 6) | 0x29 = 0xE9.
        uint32_t cp = c & (0xff >> (length + 1));
        for (size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        if ((cp >= 0x2e80 && cp <= 0x9fff) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xff00 && cp <= 0xffef))
            return true;
        i += length;
    }
    return false;
}

uint64_t AllocatedBytes(const std::string& path)
{
    struct stat st {};
    // st_blocks counts 512-byte units whatever the file system's block size, so a sparse file can
    // report far less than FileSize.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done)
{
    auto end = std::chrono::steady_clock::now() + limit;
    // Checks every 20 ms. Past the limit it checks once more, so a condition met right at the end
    // still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string DriveUnavailableReason()
{
    // Returns the first requirement that is missing, or an empty string when all are present.
    if (::geteuid() != 0)
        return "needs root: loop devices and mounts";
    struct stat st {};
    if (::stat("/dev/loop-control", &st) != 0)
        return "no /dev/loop-control: the loop driver is missing";
    if (::stat("/dev/fuse", &st) != 0)
        return "no /dev/fuse: FUSE is missing";
    if (os::FindProgram("mkntfs").empty() || os::FindProgram("ntfs-3g").empty())
        return "mkntfs or ntfs-3g is not installed (Debian package ntfs-3g)";
    return {};
}

} // namespace testsupport
