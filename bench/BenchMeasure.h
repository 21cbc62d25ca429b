// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Measuring: the clock and the median of repeated runs, cold caches, the
// file workloads timed on a mounted volume, and the engine's trace lines
// with the time each was written.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values);

// sync, then 3 into /proc/sys/vm/drop_caches.
void DropCaches();

// Writes `bytes` to a new file in 1 MiB writes and fsyncs it. MiB/s.
double SequentialWrite(const std::string& path, unsigned long long bytes);
// Reads a file to its end in 1 MiB reads, caches dropped first. MiB/s.
double SequentialRead(const std::string& path, unsigned long long bytes);

// Random 4 KiB I/O in a file of `fileBytes` (written in full first, then
// synced, not timed): `count` writes at random 4 KiB-aligned offsets through
// the page cache, then one fsync (timed together); or `count` reads at
// random offsets after dropping caches. ms. The same offsets every run.
double RandomWrites(const std::string& path, unsigned long long fileBytes, int count);
double RandomReads(const std::string& path, unsigned long long fileBytes, int count);

// syncfs on the file system that holds `root`; a Failure when it fails.
void SyncRoot(const std::string& root);
// `count` files of 4 KiB in 200 folders under root/small: created (then
// syncfs), listed with stat, read back after dropping caches, removed (then
// syncfs). ms of each pass, by its name.
std::map<std::string, double> SmallFilePasses(const std::string& root, int count);

// Records the time of every trace line of the engine until destroyed, then
// silences traces again; Print() lists them with the time since Start().
class TraceTimeline {
public:
    TraceTimeline();
    ~TraceTimeline();
    void Start();
    void Print(const std::string& title) const;

private:
    struct Entry {
        double ms;
        std::string line;
    };
    Clock::time_point start_;
    std::vector<Entry> entries_;
};

} // namespace bench
