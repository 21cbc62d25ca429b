// SPDX-License-Identifier: GPL-3.0-or-later
// Creating a vault: InitKest of a new 1024 GB (and 1 GB) image against the
// least a program could do for the same file by hand: create it, set its
// length (ftruncate), write the 512-byte header (pwrite) and make it durable
// (fsync). Wall time and the bytes the image holds on disk (st_blocks * 512).

#include "bench/BenchSupport.h"

#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "image/KestImage.h"
#include "context/VaultContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>

namespace {

using namespace bench;

// One creation's result: its wall time and the space its image takes on disk.
struct Sample {
    double ms;
    double allocatedKiB;
};

Sample Measure(const std::string& image)
{
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0)
        throw Failure("stat " + image + ": " + std::strerror(errno));
    // st_blocks counts 512-byte units whatever the file system's block size, so 8 blocks give 4
    // KiB; ms stays 0 for the caller to fill in.
    return {0.0, static_cast<double>(st.st_blocks) * 512.0 / 1024.0};
}

void CheckSize(const std::string& image, unsigned long long bytes)
{
    struct stat st {};
    // Throws both when stat fails and when the size differs: for 1024 GB the image must have 1024
    // << 30 = 2^40 bytes.
    if (::stat(image.c_str(), &st) != 0 || static_cast<unsigned long long>(st.st_size) != bytes)
        throw Failure(image + " does not have " + std::to_string(bytes) + " bytes");
}

Sample EngineCreate(const std::string& folder, int sizeGB)
{
    Clock::time_point start = Clock::now();
    int ok = InitKest(GetVaultContext(), folder.c_str(), sizeGB);
    // The clock stops before the size check and the stat, so only InitKest itself is timed.
    double ms = MsSince(start);
    if (!ok)
        throw Failure("InitKest failed in " + folder);
    std::string image = folder + "/" + kImgFileName;
    CheckSize(image, static_cast<unsigned long long>(sizeGB) << 30);
    Sample s = Measure(image);
    s.ms = ms;
    return s;
}

Sample HandCreate(const std::string& folder, int sizeGB)
{
    // The header is built before the clock starts: the scrambled initial password at PWD_OFFSET,
    // every other byte zero.
    unsigned char header[kHeaderSize] = {};
    char pwd[64] = {};
    // Copying at most 63 bytes into the zeroed buffer keeps its last byte zero, so strlen below
    // always finds an end.
    std::strncpy(pwd, kInitialPassword, sizeof pwd - 1);
    ScramblePassword(pwd);
    std::memcpy(header + PWD_OFFSET, pwd, std::strlen(pwd));
    std::string image = folder + "/" + kImgFileName;
    const unsigned long long bytes = static_cast<unsigned long long>(sizeGB) << 30;

    Clock::time_point start = Clock::now();
    // O_EXCL fails when the image already exists, which is why every run gets a folder of its own.
    os::UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The calls stop at the first that fails and errno is that call's; a short pwrite counts as a
    // failure too.
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0 ||
        ::pwrite(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) || ::fsync(fd.get()) != 0)
        throw Failure("hand-made image " + image + ": " + std::strerror(errno));
    // Closing before the clock stops puts the close in the timed span as well.
    fd.reset();
    double ms = MsSince(start);
    CheckSize(image, bytes);
    Sample s = Measure(image);
    s.ms = ms;
    return s;
}

int Body(int argc, char** argv)
{
    // Creating an image needs neither root nor the loop driver.
    Workspace ws;
    ws.UseForEngine();
    // Nine runs unless the arguments ask for another count.
    const int reps = RepsFromArgs(argc, argv, 9);

    Table table("Creating a vault (InitKest) against create + ftruncate + pwrite 512 B + fsync; median of " +
                std::to_string(reps) + " runs");
    // Each size gets its own medians; 1024 GB runs first.
    for (int sizeGB : {1024, 1}) {
        std::vector<double> engMs, handMs, engKiB, handKiB;
        for (int i = 0; i < reps; ++i) {
            CheckStop();
            // A fresh folder each time: the vault's first creation, .hidden included.
            std::string e = ws.Dir("create-engine-" + std::to_string(sizeGB) + "-" + std::to_string(i));
            std::string h = ws.Dir("create-hand-" + std::to_string(sizeGB) + "-" + std::to_string(i));
            Sample se = EngineCreate(e, sizeGB);
            Sample sh = HandCreate(h, sizeGB);
            engMs.push_back(se.ms);
            handMs.push_back(sh.ms);
            engKiB.push_back(se.allocatedKiB);
            handKiB.push_back(sh.allocatedKiB);
            // Without an error_code these throw on failure; removing each pair at once keeps the
            // images from piling up over the runs.
            std::filesystem::remove_all(e);
            std::filesystem::remove_all(h);
        }
        std::string n = "create " + std::to_string(sizeGB) + " GB";
        // Wall times keep three decimals, allocations none.
        table.Add(n + ": wall time (ms)", Median(engMs), Median(handMs), 3);
        table.Add(n + ": allocated (KiB)", Median(engKiB), Median(handKiB), 0);
        // For 1024 GB the note adds the worst run, which a median hides.
        if (sizeGB == 1024) {
            double worstMs = *std::max_element(engMs.begin(), engMs.end());
            double worstKiB = *std::max_element(engKiB.begin(), engKiB.end());
            char note[160];
            std::snprintf(note, sizeof note, "1024 GB, slowest of %d: %.3f ms, most allocated: %.0f KiB (file size 2^40 bytes, checked)",
                          reps, worstMs, worstKiB);
            table.Note(note);
        }
    }
    table.Print();
    if (HasFlag(argc, argv, "--phases")) {
        // Where the engine's time goes: the trace lines of one more creation.
        std::string e = ws.Dir("create-phases");
        TraceTimeline timeline;
        timeline.Start();
        EngineCreate(e, 1024);
        timeline.Print("\nInitKest 1024 GB");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Main runs Body and gives back its return value as the exit status.
    return bench::Main("bench_create", [&] { return Body(argc, argv); });
}
