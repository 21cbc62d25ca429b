// SPDX-License-Identifier: GPL-3.0-or-later
// Drive B:: attaching and detaching the vault's drive against the same steps
// by hand (losetup, ntfs-3g, umount, losetup --detach), and the throughput of
// the mounted volume under the engine's loop and ntfs-3g options against
// ntfs-3g's defaults on a hand-made loop device, with the options one at a
// time in between.
//
//   bench_drive [--reps N] [--io-reps N] [--file-mib N] [--image-gb N] [--small-files N] [--no-io] [--phases]

#include "bench/BenchSupport.h"

#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "image/KestImage.h"
#include "context/VaultContext.h"
#include "drive/Drive.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

using namespace bench;

// Many small files: written (then syncfs), read back after dropping caches
// (then syncfs, so that access-time updates are paid for). ms for each pass.
struct SmallFiles {
    double writeMs;
    double readMs;
};
SmallFiles SmallFilesPass(const std::string& root, int count)
{
    std::string dir = root + "/small";
    if (::mkdir(dir.c_str(), 0700) != 0)
        throw Failure("mkdir " + dir + ": " + std::strerror(errno));
    char data[4096];
    std::memset(data, 'k', sizeof data);
    auto syncfs = [&] {
        os::UniqueFd d(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d || ::syncfs(d.get()) != 0)
            throw Failure("syncfs " + root + ": " + std::strerror(errno));
    };
    SmallFiles r {};
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        CheckStop();
        std::string p = dir + "/file" + std::to_string(i) + ".txt";
        os::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || ::write(fd.get(), data, sizeof data) != static_cast<ssize_t>(sizeof data))
            throw Failure("write " + p + ": " + std::strerror(errno));
    }
    syncfs();
    r.writeMs = MsSince(start);
    DropCaches();
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        CheckStop();
        std::string p = dir + "/file" + std::to_string(i) + ".txt";
        os::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::read(fd.get(), data, sizeof data) != static_cast<ssize_t>(sizeof data))
            throw Failure("read " + p + ": " + std::strerror(errno));
    }
    syncfs();
    r.readMs = MsSince(start);
    return r;
}

// One way to serve the volume: the engine's drive, or a loop device and an
// ntfs-3g mount made by hand.
struct Variant {
    std::string name;
    bool engine = false;
    bool directIo = false;
    std::string options; // ntfs-3g -o; empty: its defaults
};

// Serves the (formatted, revealed) image the variant's way for the time of
// `work(mountPoint)`; everything is released afterwards.
template <typename Work>
void WithVolume(Workspace& ws, const std::string& image, const Variant& v, Work work)
{
    if (v.engine) {
        EngineDriveGuard guard;
        VaultContext& ctx = GetVaultContext();
        if (!AttachImgFile(image.c_str(), ctx, 0, 0) || !MountedAt(MountPoint()))
            throw Failure("AttachImgFile did not mount " + image);
        work(MountPoint());
        if (DetachVirtualDisk(ctx, true) != DETACH_RAN)
            throw Failure("DetachVirtualDisk did not run");
    } else {
        HandLoop loop;
        loop.Attach(image, v.directIo);
        HandMount mount;
        std::string mp = ws.Dir("io-mnt");
        mount.Mount(loop.node(), mp, v.options);
        work(mp);
        mount.Unmount();
        loop.Detach();
        loop.WaitUnbound();
    }
}

void RemoveTree(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec)
        throw Failure("remove " + path + ": " + ec.message());
}

double AllocatedMiB(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw Failure("stat " + path + ": " + std::strerror(errno));
    return static_cast<double>(st.st_blocks) * 512.0 / (1 << 20);
}

// A sparse image of `imageGB` GiB named like a vault, formatted NTFS by hand.
std::string MakeNtfsImage(const std::string& folder, unsigned imageGB)
{
    std::string image = folder + "/" + kImgFileName;
    MakeSparseFile(image, static_cast<unsigned long long>(imageGB) << 30);
    HandLoop loop;
    loop.Attach(image, true);
    Run(MkntfsArgv(loop.node()));
    loop.Detach();
    loop.WaitUnbound();
    return image;
}

void AttachDetach(Workspace& ws, int reps, unsigned imageGB, bool phases)
{
    VaultContext& ctx = GetVaultContext();
    // One NTFS image, formatted by hand; attached in turn by the engine and
    // by hand, with the same loop flags and ntfs-3g options.
    std::string folder = ws.Dir("attach");
    const std::string image = MakeNtfsImage(folder, imageGB);
    const std::string handMp = ws.Dir("attach-mnt");
    const std::string options = EngineMountOptions();
    std::vector<double> engAttach, engDetach, handAttach, handDetach;
    double lingerMs = 0.0;

    auto engine = [&] {
        EngineDriveGuard guard;
        Clock::time_point start = Clock::now();
        int ok = AttachImgFile(image.c_str(), ctx, 0, 0);
        double attachMs = MsSince(start);
        if (!ok || !MountedAt(MountPoint()))
            throw Failure("AttachImgFile did not mount the image");
        start = Clock::now();
        int rc = DetachVirtualDisk(ctx, true);
        double detachMs = MsSince(start);
        if (rc != DETACH_RAN || FindVaultAttachment() || MountedAt(MountPoint()))
            throw Failure("DetachVirtualDisk left the drive attached or mounted");
        engAttach.push_back(attachMs);
        engDetach.push_back(detachMs);
    };
    auto hand = [&] {
        HandLoop loop;
        HandMount mount;
        Clock::time_point start = Clock::now();
        loop.Attach(image, true);
        mount.Mount(loop.node(), handMp, options);
        double attachMs = MsSince(start);
        start = Clock::now();
        mount.Unmount();
        loop.Detach();
        double detachMs = MsSince(start);
        lingerMs = std::max(lingerMs, loop.WaitUnbound());
        handAttach.push_back(attachMs);
        handDetach.push_back(detachMs);
    };
    for (int i = 0; i < reps; ++i) {
        CheckStop();
        // Alternate who goes first, so neither always finds warm caches.
        if (i % 2 == 0) {
            engine();
            hand();
        } else {
            hand();
            engine();
        }
    }

    Table table("Drive B: attach and detach, " + std::to_string(imageGB) + " GiB NTFS image; engine against losetup + ntfs-3g by hand "
                "(same flags and options); median of " + std::to_string(reps) + " runs");
    table.Add("attach + mount (ms): AttachImgFile vs losetup --find --direct-io=on, ntfs-3g -o <engine's>",
              Median(engAttach), Median(handAttach), 1);
    table.Add("unmount + detach (ms): DetachVirtualDisk(force) vs umount, losetup --detach", Median(engDetach),
              Median(handDetach), 1);
    char note[200];
    std::snprintf(note, sizeof note,
                  "ntfs-3g options: %s. After losetup --detach the hand-made device stayed bound for up to %.1f ms (not counted).",
                  options.c_str(), lingerMs);
    table.Note(note);
    table.Print();

    if (phases) {
        TraceTimeline timeline;
        EngineDriveGuard guard;
        timeline.Start();
        AttachImgFile(image.c_str(), ctx, 0, 0);
        timeline.Print("\nAttachImgFile");
        timeline.Start();
        DetachVirtualDisk(ctx, true);
        timeline.Print("DetachVirtualDisk(force)");
    }
    std::filesystem::remove_all(folder);
}

void Throughput(Workspace& ws, int reps, unsigned fileMiB, unsigned imageGB, int smallCount)
{
    // One image for every variant: each mount starts allocating where the
    // last one did, so all of them write to the same, already allocated
    // blocks of the image. A fresh sparse image would add the backing file
    // system's allocation, which on this kind of disk varies from run to run
    // far more than the options do. A first pass, not counted, allocates.
    std::string folder = ws.Dir("io");
    const std::string image = MakeNtfsImage(folder, imageGB);
    const std::string engineOptions = EngineMountOptions();
    const unsigned long long bytes = static_cast<unsigned long long>(fileMiB) << 20;
    const Variant warmup{"warm-up", false, true, "big_writes"};
    WithVolume(ws, image, warmup, [&](const std::string& mp) {
        SequentialWrite(mp + "/big.bin", bytes);
        RemoveTree(mp + "/big.bin");
        SmallFilesPass(mp, smallCount);
        RemoveTree(mp + "/small");
    });
    const double allocatedBefore = AllocatedMiB(image);

    const std::vector<Variant> variants{
        {"vault drive (engine)", true, true, engineOptions},
        {"hand: buffered loop, ntfs-3g defaults", false, false, ""},
        {"hand: direct-I/O loop, ntfs-3g defaults", false, true, ""},
        {"hand: buffered loop, big_writes", false, false, "big_writes"},
        {"hand: direct-I/O loop, engine's options", false, true, engineOptions},
    };
    const size_t kBaseline = 1; // ntfs-3g's defaults on a plain losetup device
    const size_t kSameByHand = 4;
    std::vector<std::vector<double>> writes(variants.size()), reads(variants.size());
    for (int r = 0; r < reps; ++r) {
        for (size_t j = 0; j < variants.size(); ++j) {
            // A different order each round: no variant always comes first.
            size_t k = (j + static_cast<size_t>(r)) % variants.size();
            CheckStop();
            WithVolume(ws, image, variants[k], [&](const std::string& mp) {
                std::string file = mp + "/big.bin";
                writes[k].push_back(SequentialWrite(file, bytes));
                reads[k].push_back(SequentialRead(file, bytes));
                RemoveTree(file);
            });
        }
    }
    const double grewMiB = AllocatedMiB(image) - allocatedBefore;
    std::string size = fileMiB % 1024 == 0 ? std::to_string(fileMiB / 1024) + " GiB" : std::to_string(fileMiB) + " MiB";
    Table table("Sequential " + size + " file on a " + std::to_string(imageGB) +
                    " GiB volume, MiB/s (higher is better; ratio = variant / baseline); baseline: ntfs-3g defaults on a "
                    "buffered losetup device; median of " + std::to_string(reps),
                "variant", "baseline");
    for (size_t k = 0; k < variants.size(); ++k)
        table.Add("write, fsync: " + variants[k].name, Median(writes[k]), Median(writes[kBaseline]), 0);
    for (size_t k = 0; k < variants.size(); ++k)
        table.Add("read, caches dropped: " + variants[k].name, Median(reads[k]), Median(reads[kBaseline]), 0);
    table.Add("write: vault drive vs " + variants[kSameByHand].name, Median(writes[0]), Median(writes[kSameByHand]), 0);
    table.Add("read: vault drive vs " + variants[kSameByHand].name, Median(reads[0]), Median(reads[kSameByHand]), 0);
    table.Note("engine's ntfs-3g options: " + engineOptions);
    table.Note("the last two lines compare identical settings: their spread is the noise of this disk");
    char note[200];
    std::snprintf(note, sizeof note,
                  "one image for all, blocks allocated by an uncounted first pass; it grew by %.0f MiB during the counted passes",
                  grewMiB);
    table.Note(note);
    table.Print();

    // Access times: every read of a file written since its last read makes
    // ntfs-3g write the inode again, unless noatime.
    const std::vector<Variant> small{
        {"direct-I/O loop, big_writes (relatime)", false, true, "big_writes"},
        {"direct-I/O loop, big_writes,noatime", false, true, "big_writes,noatime"},
        {"direct-I/O loop, engine's options", false, true, engineOptions},
        {"vault drive (engine)", true, true, engineOptions},
    };
    std::vector<std::vector<double>> sw(small.size()), sr(small.size());
    for (int r = 0; r < reps; ++r) {
        for (size_t j = 0; j < small.size(); ++j) {
            size_t k = (j + static_cast<size_t>(r)) % small.size();
            CheckStop();
            WithVolume(ws, image, small[k], [&](const std::string& mp) {
                SmallFiles s = SmallFilesPass(mp, smallCount);
                sw[k].push_back(s.writeMs);
                sr[k].push_back(s.readMs);
                RemoveTree(mp + "/small");
            });
        }
    }
    Table t2(std::to_string(smallCount) + " files of 4 KiB, ms (lower is better; ratio = variant / baseline); baseline: "
                 "direct-I/O loop with big_writes and ntfs-3g's default relatime; median of " + std::to_string(reps),
             "variant", "baseline");
    for (size_t k = 0; k < small.size(); ++k)
        t2.Add("create + syncfs: " + small[k].name, Median(sw[k]), Median(sw[0]), 0);
    for (size_t k = 0; k < small.size(); ++k)
        t2.Add("read, caches dropped, + syncfs: " + small[k].name, Median(sr[k]), Median(sr[0]), 0);
    t2.Print();
    RemoveTree(folder);
}

int Body(int argc, char** argv)
{
    std::string why = MissingPrerequisite({"losetup", "mkntfs", "ntfs-3g", "umount"});
    if (!why.empty()) {
        std::printf("bench_drive: skipped, %s\n", why.c_str());
        return 0;
    }
    Workspace ws;
    ws.UseForEngine();
    const int reps = RepsFromArgs(argc, argv, 7);
    // Each round writes and reads 1 GiB five times: two rounds keep the
    // whole run at a few minutes.
    const int ioReps = IntArg(argc, argv, "--io-reps", 2);
    const unsigned fileMiB = static_cast<unsigned>(IntArg(argc, argv, "--file-mib", 1024));
    // ntfs-3g honours big_writes only when the NTFS volume holds 4 GiB or
    // more; on an image of exactly 4 GiB it is a little less (the backup boot
    // sector), so ntfs-3g drops the option without a word: 5 GiB.
    const unsigned imageGB = static_cast<unsigned>(std::max(5, IntArg(argc, argv, "--image-gb", 5)));
    const int smallCount = IntArg(argc, argv, "--small-files", 2000);

    AttachDetach(ws, reps, imageGB, HasFlag(argc, argv, "--phases"));
    if (!HasFlag(argc, argv, "--no-io"))
        Throughput(ws, ioReps, fileMiB, imageGB, smallCount);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return bench::Main("bench_drive", [&] { return Body(argc, argv); });
}
