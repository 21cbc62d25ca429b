// SPDX-License-Identifier: GPL-3.0-or-later
// Opening and closing a vault: OpenKest of an existing vault, the first open
// of a new one (InitKest + OpenKest: create, attach, format, mount) and the
// close (forced DetachVirtualDisk), each against the same work done by hand
// with truncate, losetup, mkntfs -Q, ntfs-3g, umount and losetup --detach
// (same loop flags, mkntfs arguments and ntfs-3g options as the engine).
//
//   bench_open [--reps N] [--vault-gb N] [--phases]

#include "bench/BenchSupport.h"
#include "commands/HelperLink.h"
#include "commands/KestTexts.h"
#include "os/Loop.h"

#include "vault/Kest.h"
#include "image/KestImage.h"
#include "vault/Sectors.h"
#include "context/VaultContext.h"
#include "drive/Drive.h"
#include "vdisk/VDisk.h"

#include <blkid/blkid.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

using namespace bench;

// Times opening and closing a vault through the engine against the same steps done by hand (a loop
// device plus a mount with the engine's FUSE driver), and against the engine driven through the
// root helper. Body first runs the opens of one existing vault three ways, in an alternating
// order. It then times the helper's start and the first opens of new vaults. It prints tables of
// medians, and with --phases a step-by-step breakdown and timelines. Samples pairs the engine's
// and the hand-made times of one figure, and HandDrive holds what a hand-made run needs to undo.
// EngineClose and HandClose time the two kinds of close.
struct Samples {
    std::vector<double> engine, hand;
};

// Hand-made counterpart of a vault: a loop device and a mount by the
// engine's own FUSE driver.
struct HandDrive {
    // Declared before mount, so it is destroyed after the mount. HandClose likewise unmounts
    // before it detaches the loop device the mount sits on.
    HandLoop loop;
    HandMount mount;
};

// Only the forced DetachVirtualDisk call is timed. The checks that nothing is still attached or
// mounted run after the clock stops. Any result other than DETACH_RAN counts as a failure.
double EngineClose()
{
    Clock::time_point start = Clock::now();
    int rc = DetachVirtualDisk(GetVaultContext(), true);
    double ms = MsSince(start);
    if (rc != DETACH_RAN || FindVaultAttachment() || MountedAt(MountPoint()))
        throw Failure("DetachVirtualDisk left the vault attached or mounted");
    return ms;
}

// Only the unmount and the detach are timed. WaitUnbound runs after the clock stops, so the wait
// for the device to unbind is not counted in the close.
double HandClose(HandDrive& d)
{
    Clock::time_point start = Clock::now();
    d.mount.Unmount();
    d.loop.Detach();
    double ms = MsSince(start);
    d.loop.WaitUnbound();
    return ms;
}

// OpenKest of an existing vault, step by step through the engine's own
// routines, each timed: where the time over the hand-made steps goes.
void OpenSteps(const std::string& folder, int reps)
{
    VaultContext& ctx = GetVaultContext();
    const std::string image = folder + "/" + kImgFileName;
    const char* names[] = {"ReadKSTHeadByFile", "reveal: WriteKSTHeadByFile (msync, fsync)", "AttachVirtualDisk (loop device)",
                           "ProbeNtfs (libblkid, NTFS only)", "SetVaultVolumeLabel (label known)", "MountVaultVolume (ntfs-3g)",
                           "IsNtfsVolume", "disguise: WriteSectors (write, fsync)"};
    // The count comes from the names array. It must equal the number of lap calls in each rep,
    // which is eight, or ms and names fall out of step.
    constexpr size_t kSteps = sizeof names / sizeof names[0];
    std::vector<std::vector<double>> ms(kSteps);
    for (int r = 0; r < reps; ++r) {
        EngineDriveGuard guard;
        // Keeps the header exactly as stored, so WriteSectors can put the stored bytes back at the
        // end of the rep.
        unsigned char header[kHeaderSize] = {};
        size_t step = 0;
        Clock::time_point start = Clock::now();
        // Each lap records the time since the previous lap and restarts the clock. Work done
        // between two laps, such as copying the header or filling the request, is charged to the
        // next step. A failed step throws with that step's name.
        auto lap = [&](bool ok) {
            if (!ok)
                throw Failure(std::string("step failed: ") + names[step]);
            ms[step++].push_back(MsSince(start));
            start = Clock::now();
        };
        lap(ReadKSTHeadByFile(image.c_str(), header) != 0);
        unsigned char revealed[kHeaderSize];
        std::memcpy(revealed, header, sizeof revealed);
        RevealHeader(revealed);
        lap(WriteKSTHeadByFile(image.c_str(), revealed) != 0);
        ImageAttachRequest request {};
        request.DriveLetter = 'B';
        std::snprintf(request.ImagePath, sizeof request.ImagePath, "%s", image.c_str());
        request.ImagePathLength = static_cast<uint16_t>(image.size());
        lap(AttachVirtualDisk(ctx, request) == 0);
        const std::string node = VolumeName();
        std::string label;
        lap(ProbeNtfs(node, &label));
        lap(SetVaultVolumeLabel(node, label) != 0);
        lap(MountVaultVolume(ctx) != 0);
        lap(IsNtfsVolume(DriveName().c_str()) != 0);
        lap(WriteSectors(header) != 0);
        // The detach is not timed. It leaves the vault closed, so every rep starts from the same
        // state.
        DetachVirtualDisk(ctx, true);
    }
    std::printf("\nOpenKest of the existing vault, step by step (median of %d, ms)\n", reps);
    double total = 0.0;
    // The sum adds the per-step medians; it is not the median of whole runs.
    for (size_t i = 0; i < kSteps; ++i) {
        total += Median(ms[i]);
        std::printf("  %-45s %8.2f\n", names[i], Median(ms[i]));
    }
    std::printf("  %-45s %8.2f\n", "sum", total);
}

int Body(int argc, char** argv)
{
    std::string why = MissingPrerequisite({"losetup", "mkntfs", "ntfs-3g", "umount", "truncate"});
    if (!why.empty()) {
        std::printf("bench_open: skipped, %s\n", why.c_str());
        return 0;
    }
    Workspace ws;
    ws.UseForEngine();
    const int reps = RepsFromArgs(argc, argv, 5);
    // Only a positive value after --vault-gb replaces 1024. For example, "--vault-gb 0", or the
    // flag as the last argument, leaves 1024.
    int vaultGB = 1024;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--vault-gb") == 0 && std::atoi(argv[i + 1]) > 0)
            vaultGB = std::atoi(argv[i + 1]);
    // The size in truncate's form, for example 1024 becomes "1024G".
    const std::string sizeArg = std::to_string(vaultGB) + "G";
    const std::string options = EngineMountOptions();
    // One mount point is shared by every hand-made run, so those runs must never overlap.
    const std::string handMp = ws.Dir("hand-mnt");
    VaultContext& ctx = GetVaultContext();

    // ---- first open of a new vault
    Samples first, firstClose;
    // Times InitKest and OpenKest together; the && skips OpenKest when InitKest fails. The folder
    // is removed afterwards, so each call makes a brand-new vault.
    auto engineFirst = [&](int i) {
        std::string folder = ws.Dir("first-engine-" + std::to_string(i));
        EngineDriveGuard guard;
        Clock::time_point start = Clock::now();
        int ok = InitKest(ctx, folder.c_str(), vaultGB) && OpenKest(ctx, folder.c_str(), kInitialPassword);
        double ms = MsSince(start);
        if (!ok || !MountedAt(MountPoint()))
            throw Failure("InitKest + OpenKest did not open a new vault in " + folder);
        first.engine.push_back(ms);
        firstClose.engine.push_back(EngineClose());
        std::filesystem::remove_all(folder);
    };
    // The timed span covers creating the sparse image, attaching it, formatting and mounting. The
    // close is recorded as its own figure.
    auto handFirst = [&](int i) {
        std::string folder = ws.Dir("first-hand-" + std::to_string(i));
        std::string image = folder + "/" + kImgFileName;
        HandDrive d;
        Clock::time_point start = Clock::now();
        Run({Program("truncate"), "-s", sizeArg, image});
        d.loop.Attach(image, true);
        Run(MkntfsArgv(d.loop.node()));
        d.mount.Mount(d.loop.node(), handMp, options);
        first.hand.push_back(MsSince(start));
        firstClose.hand.push_back(HandClose(d));
        std::filesystem::remove_all(folder);
    };

    // ---- an existing vault, and its hand-made twin of the same size
    const std::string vaultFolder = ws.Dir("vault");
    {
        // The first OpenKest formats the new volume. Every open timed later therefore meets an
        // existing NTFS vault.
        EngineDriveGuard guard;
        if (!InitKest(ctx, vaultFolder.c_str(), vaultGB) || !OpenKest(ctx, vaultFolder.c_str(), kInitialPassword))
            throw Failure("could not create the vault in " + vaultFolder);
        EngineClose();
    }
    // The hand-made steps open the very same image, so that both read the
    // same blocks of the disk. They cannot read a disguised header: it is
    // revealed before and disguised again after each of their runs (not
    // counted).
    const std::string vaultImage = vaultFolder + "/" + kImgFileName;
    // Reads the header, turns it to its revealed or disguised form and writes it back. Either
    // failure throws.
    auto toggleHeader = [&](bool reveal) {
        unsigned char header[kHeaderSize];
        if (!ReadKSTHeadByFile(vaultImage.c_str(), header))
            throw Failure("cannot read the header of " + vaultImage);
        if (reveal)
            RevealHeader(header);
        else
            DisguiseHeader(header);
        if (!WriteKSTHeadByFile(vaultImage.c_str(), header))
            throw Failure("cannot write the header of " + vaultImage);
    };
    Samples open, openClose;
    std::vector<double> scans;
    auto engineOpen = [&] {
        EngineDriveGuard guard;
        // The number of loop-device scans made by this OpenKest is the difference of the counter
        // before and after the call.
        const unsigned long scansBefore = os::LoopScanCount();
        Clock::time_point start = Clock::now();
        int ok = OpenKest(ctx, vaultFolder.c_str(), kInitialPassword);
        double ms = MsSince(start);
        scans.push_back(static_cast<double>(os::LoopScanCount() - scansBefore));
        if (!ok || !MountedAt(MountPoint()))
            throw Failure("OpenKest did not open the vault");
        open.engine.push_back(ms);
        openClose.engine.push_back(EngineClose());
    };
    // Revealing and disguising the header happen outside the timing. The inner scope makes
    // HandDrive's destructor run before the header is disguised again.
    auto handOpen = [&] {
        toggleHeader(true);
        {
            HandDrive d;
            Clock::time_point start = Clock::now();
            d.loop.Attach(vaultImage, true);
            d.mount.Mount(d.loop.node(), handMp, options);
            open.hand.push_back(MsSince(start));
            openClose.hand.push_back(HandClose(d));
        }
        toggleHeader(false);
    };

    // The same open through the root helper, as a front end run by a user
    // does it (the helper started as root directly: pkexec's start is
    // measured apart, below).
    KestError helperWhy;
    // One helper process serves every helper open in the loop below, so its start is not part of
    // those times.
    std::unique_ptr<HelperBackend> helper = HelperBackend::Start({ORVKEST_HELPER_BIN}, helperWhy);
    if (!helper)
        throw Failure("cannot start " + std::string(ORVKEST_HELPER_BIN) + ": " + ReasonText(helperWhy));
    std::vector<double> helperOpen, helperClose;
    auto openThroughHelper = [&] {
        EngineDriveGuard guard;
        KestError e;
        Clock::time_point start = Clock::now();
        int ok = helper->Open(vaultFolder, kInitialPassword, NewVaultPlan(), e);
        double ms = MsSince(start);
        if (!ok || !MountedAt(MountPoint()))
            throw Failure("the helper did not open the vault: " + ReasonText(e));
        helperOpen.push_back(ms);
        start = Clock::now();
        // Anything other than DetachResult::Released counts as a failed close.
        if (helper->Close(e) != DetachResult::Released)
            throw Failure("the helper did not close the vault: " + ReasonText(e));
        helperClose.push_back(MsSince(start));
    };

    // Opening an existing vault takes tens of ms and varies with the disk:
    // three times as many runs as for the first open.
    const int openReps = 3 * reps;
    // Even runs go engine, hand, helper; odd runs go in the reverse order.
    for (int i = 0; i < openReps; ++i) {
        CheckStop();
        // Alternate who goes first, so neither always finds warm caches.
        if (i % 2 == 0) {
            engineOpen();
            handOpen();
            openThroughHelper();
        } else {
            openThroughHelper();
            handOpen();
            engineOpen();
        }
    }
    // The long-lived helper is released before the start-up timings begin.
    helper.reset();
    std::vector<double> helperStart;
    // Each helper started here is destroyed at the end of its iteration. Only the time to get a
    // backend back is recorded.
    for (int i = 0; i < openReps; ++i) {
        Clock::time_point start = Clock::now();
        auto h = HelperBackend::Start({ORVKEST_HELPER_BIN}, helperWhy);
        helperStart.push_back(MsSince(start));
        if (!h)
            throw Failure("cannot start the helper: " + ReasonText(helperWhy));
    }
    // The first opens run after the existing-vault opens, with reps runs instead of openReps, and
    // alternate their order in the same way.
    for (int i = 0; i < reps; ++i) {
        CheckStop();
        if (i % 2 == 0) {
            engineFirst(i);
            handFirst(i);
        } else {
            handFirst(i);
            engineFirst(i);
        }
    }

    std::string gb = std::to_string(vaultGB) + " GB";
    // Each Add row holds the engine median against the hand median; the title states the ratio
    // goal.
    Table table("Opening and closing a " + gb + " vault, ms; engine against the same steps by hand; median of " +
                std::to_string(openReps) + " runs (open existing, close) and " + std::to_string(reps) +
                " runs (first open) (goal: ratio <= 1.20)");
    const std::string driver = EngineFuseDriver();
    table.Add("open existing: OpenKest vs losetup --direct-io=on, " + driver + " (same image)", Median(open.engine),
              Median(open.hand), 1);
    table.Add("first open: InitKest + OpenKest vs truncate, losetup, mkntfs -Q, " + driver, Median(first.engine),
              Median(first.hand), 1);
    table.Add("close: DetachVirtualDisk(force) vs umount, losetup --detach", Median(openClose.engine),
              Median(openClose.hand), 1);
    table.Add("close after first open: same", Median(firstClose.engine), Median(firstClose.hand), 1);
    table.Note("mkntfs -Q -p 0 -H 0 -S 0 -L <label>; " + driver + " -o " + options +
               " (the engine's own driver and options)");
    table.Print();

    Table through("Through the root helper against in the same process, ms; median of " + std::to_string(openReps) +
                      " runs (goal: ratio <= 1.10)",
                  "helper", "in-process");
    through.Add("open existing: HelperBackend::Open vs OpenKest", Median(helperOpen), Median(open.engine), 1);
    through.Add("close: HelperBackend::Close vs DetachVirtualDisk(force)", Median(helperClose), Median(openClose.engine), 1);
    // std::to_string prints six decimals, and substr keeps five characters. For example, 12.345678
    // becomes "12.34" and 123.456 becomes "123.4".
    through.Note("the helper's start (exec and its first answer), not counted above: " +
                 std::to_string(Median(helperStart)).substr(0, 5) + " ms; through pkexec add pkexec's own start");
    through.Print();
    std::printf("loop device scans (/sys/block) per OpenKest of the existing vault: %.0f\n", Median(scans));

    // The breakdown uses the existing vault, left closed by the loops above, and the same number
    // of runs as the opens.
    if (HasFlag(argc, argv, "--phases")) {
        OpenSteps(vaultFolder, openReps);
        TraceTimeline timeline;
        {
            EngineDriveGuard guard;
            timeline.Start();
            OpenKest(ctx, vaultFolder.c_str(), kInitialPassword);
            timeline.Print("\nOpenKest, existing vault");
            timeline.Start();
            DetachVirtualDisk(ctx, true);
            timeline.Print("DetachVirtualDisk(force)");
        }
        // The phase timeline of a first open needs a folder that holds no vault yet.
        std::string folder = ws.Dir("first-phases");
        EngineDriveGuard guard;
        timeline.Start();
        InitKest(ctx, folder.c_str(), vaultGB);
        OpenKest(ctx, folder.c_str(), kInitialPassword);
        timeline.Print("InitKest + OpenKest, new vault");
        DetachVirtualDisk(ctx, true);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Body runs inside bench::Main, which receives its return value.
    return bench::Main("bench_open", [&] { return Body(argc, argv); });
}
