#pragma once
// Shared pieces of the benchmarks: a private workspace that cleans up after
// itself, loop devices and ntfs-3g mounts made by hand (the baselines), timing
// and the figures table.
//
// Every loop device and mount a benchmark makes lives under the workspace's
// folder and is released by an owner object, and once more by the
// workspace's final sweep, also when a step fails or the run is interrupted.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values);

// A step that did not work; the benchmark stops and cleans up.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SIGINT, SIGTERM and SIGHUP only set a flag; CheckStop() turns it into a
// Failure at the next step, so that the owners below still clean up.
void InstallStopHandlers();
void CheckStop();

// Why the benchmarks cannot run here (not root, no loop driver, no FUSE, a
// program missing), or empty when they can.
std::string MissingPrerequisite(const std::vector<std::string>& programs);

// The absolute path of a program; a Failure when it is missing.
std::string Program(const std::string& name);
// Runs a program with an argument vector (no shell) through the engine's
// runner; a Failure unless it exits with 0.
void Run(const std::vector<std::string>& argv);

// A private folder under /var/tmp (on disk, so that a loop device may use
// direct I/O on its images). Its destructor releases whatever is still
// mounted or attached below it, then removes it.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    const std::string& root() const { return root_; }
    // root/name, made as a folder when `make` is set.
    std::string Dir(const std::string& name, bool make = true) const;
    // Points the engine at folders of this workspace: ORVKEST_DRIVE,
    // ORVKEST_STATE_DIR and ORVKEST_LOCK_DIR.
    void UseForEngine() const;
    // Releases every mount and loop device below root (the vault's drive
    // first, through the engine). Returns what it had to release.
    std::vector<std::string> Sweep();

private:
    std::string root_;
};

// A loop device attached by hand with losetup.
class HandLoop {
public:
    HandLoop() = default;
    ~HandLoop();
    HandLoop(const HandLoop&) = delete;
    HandLoop& operator=(const HandLoop&) = delete;

    // losetup --find [--direct-io=on] IMAGE, then the node it chose (what
    // --show would print) looked up by the image's device and inode.
    void Attach(const std::string& image, bool directIo);
    // losetup --detach NODE.
    void Detach();
    // Waits (up to 5 s) until the kernel has let go of the image. The time
    // it took, in ms.
    double WaitUnbound();
    bool bound() const;
    const std::string& node() const { return node_; }

private:
    std::string node_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Creates a sparse file of `bytes` bytes.
void MakeSparseFile(const std::string& path, unsigned long long bytes);
// Quick-formats a block device as NTFS exactly as the engine does.
std::vector<std::string> MkntfsArgv(const std::string& device);

// An ntfs-3g mount made by hand.
class HandMount {
public:
    HandMount() = default;
    ~HandMount();
    HandMount(const HandMount&) = delete;
    HandMount& operator=(const HandMount&) = delete;

    // PROGRAM [-o OPTIONS] DEVICE TARGET (no -o when `options` is empty);
    // PROGRAM is ntfs-3g or lowntfs-3g.
    void Mount(const std::string& device, const std::string& target, const std::string& options,
               const std::string& program = "ntfs-3g");
    // umount TARGET.
    void Unmount();
    bool mounted() const;

private:
    std::string target_;
};

// True when something is mounted exactly at `target`.
bool MountedAt(const std::string& target);

// Detaches the vault's drive (forced) when it is still attached on scope exit.
class EngineDriveGuard {
public:
    EngineDriveGuard() = default;
    ~EngineDriveGuard();
    EngineDriveGuard(const EngineDriveGuard&) = delete;
    EngineDriveGuard& operator=(const EngineDriveGuard&) = delete;
};

// ntfs-3g's options as the engine passes them for the current user.
std::string EngineMountOptions();

// sync, then 3 into /proc/sys/vm/drop_caches.
void DropCaches();

// Writes `bytes` to a new file in 1 MiB writes and fsyncs it. MiB/s.
double SequentialWrite(const std::string& path, unsigned long long bytes);
// Reads a file to its end in 1 MiB reads, caches dropped first. MiB/s.
double SequentialRead(const std::string& path, unsigned long long bytes);

// Trace lines off: benchmarks measure the engine, not syslog.
void SilenceTraces();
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

// The figures: one line each with the engine's value, the baseline's and
// their ratio (engine / baseline).
class Table {
public:
    explicit Table(std::string title, std::string engineHeader = "engine", std::string baselineHeader = "baseline");
    void Add(const std::string& name, double engine, double baseline, int decimals = 1);
    void Note(const std::string& text);
    void Print() const;

private:
    struct Row {
        std::string name;
        double engine;
        double baseline;
        int decimals;
    };
    std::string title_, engineHeader_, baselineHeader_;
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
};

// Repetitions from "--reps N" in argv, else `fallback`.
int RepsFromArgs(int argc, char** argv, int fallback);
bool HasFlag(int argc, char** argv, std::string_view flag);
// The positive number after `name` in argv, else `fallback`.
int IntArg(int argc, char** argv, const char* name, int fallback);

// Runs `body` with the stop handlers installed and turns a Failure or any
// other exception into a message and exit status 1.
int Main(const char* name, const std::function<int()>& body);

// syncfs on the file system that holds `root`; a Failure when it fails.
void SyncRoot(const std::string& root);
// `count` files of 4 KiB in 200 folders under root/small: created (then
// syncfs), listed with stat, read back after dropping caches, removed (then
// syncfs). ms of each pass, by its name.
std::map<std::string, double> SmallFilePasses(const std::string& root, int count);

} // namespace bench
