// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/BenchMeasure.h"

#include "bench/BenchRun.h"
#include "context/VaultContext.h"
#include "os/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

namespace bench {

// Takes a copy, so sorting leaves the caller's values as they were.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // An odd count takes the middle value, an even one the mean of the two middle ones: {3,1,2}
    // gives 2, {4,1,3,2} gives (2+3)/2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void DropCaches()
{
    ::sync();
    os::UniqueFd fd(::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC));
    // "3" drops the page cache as well as dentries and inodes. Writing it needs root; otherwise
    // this throws.
    if (!fd || ::write(fd.get(), "3", 1) != 1)
        throw Failure(std::string("drop caches: ") + std::strerror(errno));
}

constexpr size_t kChunk = 1 << 20;

// Writes `bytes` to a new file in 1 MiB writes and fsyncs it. MiB/s.
double SequentialWrite(const std::string& path, unsigned long long bytes)
{
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    for (size_t i = 0; i < kChunk; ++i)
        buf[i] = static_cast<unsigned char>((i * 131u) ^ (i >> 9)); // not zeros, not compressible runs
    Clock::time_point start = Clock::now();
    os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        throw Failure("open " + path + ": " + std::strerror(errno));
    // Each pass writes a whole 1 MiB chunk.
    for (unsigned long long done = 0; done < bytes; done += kChunk) {
        CheckStop();
        const ssize_t n = ::write(fd.get(), buf.get(), kChunk);
        if (n != static_cast<ssize_t>(kChunk))
            throw Failure("write " + path + ": " + (n < 0 ? std::strerror(errno) : "short write (the disk is full?)"));
    }
    // The fsync is inside the timing, so the rate is that of data on the disk, not in the cache.
    if (::fsync(fd.get()) != 0)
        throw Failure("fsync " + path + ": " + std::strerror(errno));
    fd.reset();
    // The rate counts bytes in MiB over seconds: 1024 MiB in 4000 ms gives 1024 / 4 = 256 MiB/s.
    return static_cast<double>(bytes) / (1 << 20) / (MsSince(start) / 1000.0);
}

// Reads a file to its end in 1 MiB reads, caches dropped first. MiB/s.
double SequentialRead(const std::string& path, unsigned long long bytes)
{
    // Dropped before the clock starts, so the read comes from the disk and the drop is not timed.
    DropCaches();
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    Clock::time_point start = Clock::now();
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw Failure("open " + path + ": " + std::strerror(errno));
    unsigned long long total = 0;
    for (;;) {
        CheckStop();
        ssize_t n = ::read(fd.get(), buf.get(), kChunk);
        if (n < 0)
            throw Failure("read " + path + ": " + std::strerror(errno));
        if (n == 0)
            break;
        total += static_cast<unsigned long long>(n);
    }
    fd.reset();
    // Reading fewer or more bytes than expected throws instead of returning a rate.
    if (total != bytes)
        throw Failure("read " + path + ": short file");
    return static_cast<double>(bytes) / (1 << 20) / (MsSince(start) / 1000.0);
}

void SyncRoot(const std::string& root)
{
    os::UniqueFd d(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs flushes the whole file system under `root`, which includes the mount of a vault.
    if (!d || ::syncfs(d.get()) != 0)
        throw Failure("syncfs " + root + ": " + std::strerror(errno));
}

namespace {

// The 4 KiB blocks of a file of `fileBytes`, `count` of them in a fixed
// pseudo-random order.
std::vector<off_t> RandomBlocks(unsigned long long fileBytes, int count)
{
    // A fixed seed gives the same blocks on every run and in each function, so runs can be
    // compared and RandomReads reads the blocks that RandomWrites wrote.
    std::mt19937_64 gen(4096);
    // Block indexes run from 0 to fileBytes/4096 − 1: a 1 MiB file has 256 blocks, the last at 255
    // × 4096 = 1044480.
    std::uniform_int_distribution<unsigned long long> pick(0, fileBytes / 4096 - 1);
    std::vector<off_t> at(static_cast<size_t>(count));
    for (auto& a : at)
        a = static_cast<off_t>(pick(gen) * 4096);
    return at;
}

} // namespace

double RandomWrites(const std::string& path, unsigned long long fileBytes, int count)
{
    // The file is first written in full, untimed as far as the result is concerned, so each pwrite
    // overwrites existing data.
    SequentialWrite(path, fileBytes);
    os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        throw Failure("open " + path + ": " + std::strerror(errno));
    char block[4096];
    std::memset(block, 'r', sizeof block);
    const std::vector<off_t> at = RandomBlocks(fileBytes, count);
    // Only the block writes and the fsync are timed, in ms; repeated blocks are written again.
    Clock::time_point start = Clock::now();
    for (off_t a : at) {
        if (::pwrite(fd.get(), block, sizeof block, a) != static_cast<ssize_t>(sizeof block))
            throw Failure("pwrite " + path + ": " + std::strerror(errno));
    }
    if (::fsync(fd.get()) != 0)
        throw Failure("fsync " + path + ": " + std::strerror(errno));
    return MsSince(start);
}

double RandomReads(const std::string& path, unsigned long long fileBytes, int count)
{
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw Failure("open " + path + ": " + std::strerror(errno));
    char block[4096];
    const std::vector<off_t> at = RandomBlocks(fileBytes, count);
    // Dropped after the file is open and the offsets made, so that only the reads meet a cold
    // cache.
    DropCaches();
    Clock::time_point start = Clock::now();
    for (off_t a : at) {
        if (::pread(fd.get(), block, sizeof block, a) != static_cast<ssize_t>(sizeof block))
            throw Failure("pread " + path + ": " + std::strerror(errno));
    }
    return MsSince(start);
}

namespace {

constexpr int kFolders = 200;

std::string SmallPath(const std::string& root, int i)
{
    // Files are spread over 200 folders by index: i = 205 gives small/d5/f205.txt.
    return root + "/small/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".txt";
}

} // namespace

std::map<std::string, double> SmallFilePasses(const std::string& root, int count)
{
    std::map<std::string, double> ms;
    char data[4096];
    std::memset(data, 's', sizeof data);
    Clock::time_point start = Clock::now();
    // mkdir fails when "small" already exists, so `root` must not hold one from an earlier run.
    if (::mkdir((root + "/small").c_str(), 0700) != 0)
        throw Failure("mkdir: " + std::string(std::strerror(errno)));
    for (int d = 0; d < kFolders; ++d) {
        const std::string dir = root + "/small/d" + std::to_string(d);
        if (::mkdir(dir.c_str(), 0700) != 0)
            throw Failure("mkdir " + dir + ": " + std::strerror(errno));
    }
    for (int i = 0; i < count; ++i) {
        CheckStop();
        const std::string p = SmallPath(root, i);
        os::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || ::write(fd.get(), data, sizeof data) != static_cast<ssize_t>(sizeof data))
            throw Failure("write " + p + ": " + std::strerror(errno));
    }
    // The create time includes the folders and the syncfs, so it ends with the data on the disk.
    SyncRoot(root);
    ms["create"] = MsSince(start);

    start = Clock::now();
    int seen = 0;
    for (int d = 0; d < kFolders; ++d) {
        const std::string dir = root + "/small/d" + std::to_string(d);
        std::unique_ptr<DIR, int (*)(DIR*)> list(::opendir(dir.c_str()), ::closedir);
        if (!list)
            throw Failure("opendir " + dir + ": " + std::strerror(errno));
        while (struct dirent* e = ::readdir(list.get())) {
            // Skips "." and "..", and any other name that starts with a dot.
            if (e->d_name[0] == '.')
                continue;
            struct stat st {};
            // Each entry must be a 4096-byte file, or the pass throws.
            if (::fstatat(::dirfd(list.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size != 4096)
                throw Failure("stat " + dir + "/" + e->d_name);
            ++seen;
        }
    }
    // A count that differs means entries were lost or added.
    if (seen != count)
        throw Failure("listed " + std::to_string(seen) + " of " + std::to_string(count) + " files");
    ms["list + stat"] = MsSince(start);

    // The caches are dropped before the read pass and not inside its timing.
    DropCaches();
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        CheckStop();
        const std::string p = SmallPath(root, i);
        os::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::read(fd.get(), data, sizeof data) != static_cast<ssize_t>(sizeof data))
            throw Failure("read " + p + ": " + std::strerror(errno));
    }
    ms["read (cold)"] = MsSince(start);

    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string p = SmallPath(root, i);
        if (::unlink(p.c_str()) != 0)
            throw Failure("unlink " + p + ": " + std::strerror(errno));
    }
    for (int d = 0; d < kFolders; ++d)
        ::rmdir((root + "/small/d" + std::to_string(d)).c_str());
    ::rmdir((root + "/small").c_str());
    // The remove time includes writing the deletions out.
    SyncRoot(root);
    ms["remove"] = MsSince(start);
    return ms;
}

// ------------------------------------------------------------------- traces

TraceTimeline::TraceTimeline() : start_(Clock::now())
{
    // Each trace line is stored with the ms since the start, counted at the moment it arrives.
    SetTraceSink([this](std::string_view line) { entries_.push_back({MsSince(start_), std::string(line)}); });
}

// Silenced here, as the sink captures this object and must not be called after it is gone.
TraceTimeline::~TraceTimeline() { SilenceTraces(); }

void TraceTimeline::Start()
{
    // Clears the earlier lines and sets the new zero of time, for example before each measured
    // call.
    entries_.clear();
    start_ = Clock::now();
}

void TraceTimeline::Print(const std::string& title) const
{
    std::printf("%s (ms since the call, at each trace line)\n", title.c_str());
    for (const auto& e : entries_) {
        std::string line = e.line;
        // Trailing line ends are cut so that each entry prints on one row.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::printf("  %9.2f  %s\n", e.ms, line.c_str());
    }
}

} // namespace bench
