// SPDX-License-Identifier: GPL-3.0-or-later
// What the sparse image takes on the host disk once files are deleted, with
// the trim of every close and without it (ORVKEST_TRIM_AT_CLOSE=0, the
// behaviour before the trim), and what the trim adds to the close.
// Then the time to grow the closed vault and shrink it back, beside the same
// ntfsresize steps by hand.
// --encrypted measures an encrypted vault (needs dm-crypt), made with
// discards allowed when --discards is given too.
//   bench_space [--reps N] [--mib N] [--image-gb N] [--grow-gb N] [--encrypted [--discards]]

#include "bench/BenchBaseline.h"
#include "bench/BenchSupport.h"
#include "context/VaultContext.h"
#include "drive/Drive.h"
#include "image/KestImage.h"
#include "vault/Kest.h"
#include "vdisk/VDisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

using namespace bench;

namespace {

// The vault's password: the initial one of a plain vault, or the one an
// encrypted vault is made with (--encrypted).
const char* gPassword = kInitialPassword;

double AllocatedMiB(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw Failure("no image at " + path);
    return static_cast<double>(st.st_blocks) * 512.0 / 1048576.0;
}

struct Figures {
    double afterWrite = 0, afterDelete = 0, afterClose = 0, closeMs = 0;
};

// Opens the vault, writes `mib` MiB in files of 64 MiB, deletes them, and
// closes it: the image's allocation at each step, and the close's time.
Figures OneRound(VaultContext& ctx, const std::string& folder, const std::string& image, unsigned mib, bool trim)
{
    ::setenv("ORVKEST_TRIM_AT_CLOSE", trim ? "1" : "0", 1);
    EngineDriveGuard guard;
    KestError why;
    if (!OpenKest(ctx, folder.c_str(), gPassword, &why))
        throw Failure("the vault did not open");
    const std::string root = MountPoint();
    std::vector<std::string> files;
    for (unsigned done = 0; done < mib; done += 64) {
        files.push_back(root + "/file" + std::to_string(done / 64) + ".bin");
        SequentialWrite(files.back(), static_cast<unsigned long long>(std::min(64u, mib - done)) << 20);
        CheckStop();
    }
    SyncRoot(root);
    Figures f;
    f.afterWrite = AllocatedMiB(image);
    for (const std::string& file : files)
        ::unlink(file.c_str());
    SyncRoot(root);
    f.afterDelete = AllocatedMiB(image);
    const Clock::time_point start = Clock::now();
    if (DetachVirtualDisk(ctx, true, &why) != DETACH_RAN)
        throw Failure("the vault did not close");
    f.closeMs = MsSince(start);
    f.afterClose = AllocatedMiB(image);
    return f;
}

struct ResizeFigures {
    double growMs = 0, shrinkMs = 0;
};

// The vault grown from `fromGB` to `toGB` and shrunk back, closed, with the
// engine's resize (password check, sector 0, ntfsresize as the user, the
// backup boot sector).
ResizeFigures EngineResize(VaultContext& ctx, const std::string& folder, int fromGB, int toGB)
{
    KestError why;
    ResizeFigures f;
    Clock::time_point start = Clock::now();
    if (!ResizeVault(ctx, folder.c_str(), gPassword, toGB, &why))
        throw Failure("the vault did not grow");
    f.growMs = MsSince(start);
    start = Clock::now();
    if (!ResizeVault(ctx, folder.c_str(), gPassword, fromGB, &why))
        throw Failure("the vault did not shrink");
    f.shrinkMs = MsSince(start);
    return f;
}

// The same by hand on a plain NTFS image of the same kind: truncate, then
// ntfsresize; ntfsresize, then truncate.
ResizeFigures HandResize(const std::string& image, int fromGB, int toGB)
{
    ResizeFigures f;
    const std::string ntfsresize = Program("ntfsresize");
    Clock::time_point start = Clock::now();
    if (::truncate(image.c_str(), static_cast<off_t>(toGB) << 30) != 0)
        throw Failure("truncate " + image);
    Run({ntfsresize, "--force", "--force", "--no-progress-bar", image});
    f.growMs = MsSince(start);
    start = Clock::now();
    Run({ntfsresize, "--force", "--force", "--no-progress-bar", "--size", std::to_string(static_cast<long long>(fromGB) << 30),
         image});
    if (::truncate(image.c_str(), static_cast<off_t>(fromGB) << 30) != 0)
        throw Failure("truncate " + image);
    f.shrinkMs = MsSince(start);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    return Main("bench_space", [&] {
        const std::string missing = MissingPrerequisite({"mkntfs", "ntfsresize"});
        if (!missing.empty()) {
            std::printf("bench_space: skipped: %s\n", missing.c_str());
            return 0;
        }
        const int reps = RepsFromArgs(argc, argv, 3);
        const unsigned mib = static_cast<unsigned>(IntArg(argc, argv, "--mib", 1024));
        const int imageGB = IntArg(argc, argv, "--image-gb", 4);
        SilenceTraces();
        Workspace ws;
        ws.UseForEngine();
        VaultContext& ctx = GetVaultContext();
        const std::string folder = ws.Dir("vault");
        const std::string image = folder + "/" + kImgFileName;
        KestError why;
        const bool encrypted = HasFlag(argc, argv, "--encrypted");
        const bool discards = HasFlag(argc, argv, "--discards");
        if (encrypted) {
            gPassword = "bench password";
            if (!InitEncryptedKest(ctx, folder.c_str(), imageGB, gPassword, &why, discards))
                throw Failure("encrypted vault not created (" + std::to_string(static_cast<int>(why.reason)) + ")");
        } else if (!InitKest(ctx, folder.c_str(), imageGB, &why)) {
            throw Failure("vault not created");
        }
        const std::string kind =
            encrypted ? (discards ? "encrypted vault with discards" : "encrypted vault without discards") : "plain vault";
        {
            // The first open formats; the figures are of later opens.
            EngineDriveGuard guard;
            if (!OpenKest(ctx, folder.c_str(), gPassword, &why) || DetachVirtualDisk(ctx, true) != DETACH_RAN)
                throw Failure("the new vault did not open and close");
        }
        const double empty = AllocatedMiB(image);

        std::map<bool, std::vector<Figures>> runs;
        for (int r = 0; r < reps; ++r) {
            // Interleaved, each rep starting with the other way.
            for (int j = 0; j < 2; ++j) {
                const bool trim = ((j + r) % 2) == 0;
                runs[trim].push_back(OneRound(ctx, folder, image, mib, trim));
                // The way without the trim leaves the space taken: the next
                // round starts from the same image either way.
                ::setenv("ORVKEST_TRIM_AT_CLOSE", "1", 1);
                EngineDriveGuard guard;
                if (!OpenKest(ctx, folder.c_str(), gPassword, &why) ||
                    DetachVirtualDisk(ctx, true) != DETACH_RAN)
                    throw Failure("the vault did not open and close between rounds");
            }
        }
        auto median = [&](bool trim, double Figures::*field) {
            std::vector<double> v;
            for (const Figures& f : runs[trim])
                v.push_back(f.*field);
            return Median(v);
        };
        Table table("The image's allocation on the host (MiB) and the close (ms), " + std::to_string(mib) +
                        " MiB written and deleted, " + kind + ", median of " + std::to_string(reps) + " (NTFS driver: " +
                        NtfsDriverName(NtfsDriversToTry().front()) + ")",
                    "trim at close", "no trim");
        table.Add("image before the files (MiB)", empty, empty);
        table.Add("after writing them (MiB)", median(true, &Figures::afterWrite), median(false, &Figures::afterWrite));
        table.Add("after deleting them (MiB)", median(true, &Figures::afterDelete),
                  median(false, &Figures::afterDelete));
        table.Add("after the close (MiB)", median(true, &Figures::afterClose), median(false, &Figures::afterClose));
        table.Add("close (ms)", median(true, &Figures::closeMs), median(false, &Figures::closeMs));
        table.Note("\"no trim\" is the close before the trim was added (ORVKEST_TRIM_AT_CLOSE=0)");
        table.Print();

        // Resizing the closed vault, against ntfsresize by hand on an image
        // that mkntfs made the same way.
        const int grownGB = IntArg(argc, argv, "--grow-gb", 64);
        const std::string hand = ws.Dir("hand") + "/ntfs.img";
        MakeSparseFile(hand, static_cast<unsigned long long>(imageGB) << 30);
        {
            std::vector<std::string> argv = MkntfsArgv(hand);
            argv.insert(argv.begin() + 1, "-F");
            Run(argv);
        }
        std::vector<ResizeFigures> engine, byHand;
        for (int r = 0; r < reps; ++r) {
            if (r % 2 == 0) {
                engine.push_back(EngineResize(ctx, folder, imageGB, grownGB));
                byHand.push_back(HandResize(hand, imageGB, grownGB));
            } else {
                byHand.push_back(HandResize(hand, imageGB, grownGB));
                engine.push_back(EngineResize(ctx, folder, imageGB, grownGB));
            }
            CheckStop();
        }
        auto resizeMedian = [](const std::vector<ResizeFigures>& v, double ResizeFigures::*field) {
            std::vector<double> values;
            for (const ResizeFigures& f : v)
                values.push_back(f.*field);
            return Median(values);
        };
        Table resize("Resizing the closed vault (ms), " + std::to_string(imageGB) + " GB to " + std::to_string(grownGB) +
                         " GB and back, " + kind + ", median of " + std::to_string(reps),
                     "engine", "by hand");
        resize.Add("grow " + std::to_string(imageGB) + " -> " + std::to_string(grownGB) + " GB (ms)",
                   resizeMedian(engine, &ResizeFigures::growMs), resizeMedian(byHand, &ResizeFigures::growMs));
        resize.Add("shrink " + std::to_string(grownGB) + " -> " + std::to_string(imageGB) + " GB (ms)",
                   resizeMedian(engine, &ResizeFigures::shrinkMs), resizeMedian(byHand, &ResizeFigures::shrinkMs));
        resize.Note("by hand: truncate and ntfsresize on an NTFS image without the vault's header, password or "
                    "backup boot sector");
        resize.Print();
        return 0;
    });
}
