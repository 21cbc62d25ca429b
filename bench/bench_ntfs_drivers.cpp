// SPDX-License-Identifier: GPL-3.0-or-later
// The vault's NTFS drivers side by side: the kernel's ntfs3 (where the
// kernel has it), lowntfs-3g and ntfs-3g, each mounted by the engine with its
// own options, on the same workloads in one run. The baseline is ntfs-3g.
// lowntfs-3g with FUSE's kernel_cache and attribute/entry timeouts is
// measured against lowntfs-3g without them, both mounted by hand on a
// loop device like the engine's.
//
//   bench_ntfs_drivers [--reps N] [--seq-mib N] [--files N] [--image-gb N] [--tree DIR]
//
// Workloads: a sequential write with fsync and a read after dropping caches;
// N files of 4 KiB in 200 folders created (then syncfs), listed with stat,
// read back after dropping caches, removed (then syncfs); a source tree
// (DIR, default /usr/include) unpacked from a tar archive (then syncfs).

#include "bench/BenchSupport.h"

#include "context/VaultContext.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "drive/Drive.h"
#include "vdisk/VDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

using namespace bench;

// How the volume is served in one configuration.
struct Config {
    std::string name;
    std::string engineDriver; // ORVKEST_NTFS_DRIVER for the engine's mount; empty: by hand
    std::string handProgram;  // by hand: lowntfs-3g
    std::string handExtra;    // by hand: options added to the engine's
};

class Mounted {
public:
    Mounted(Workspace& ws, const Config& c, const std::string& image, bool format) : c_(c)
    {
        mp_ = MountPoint();
        if (!c.engineDriver.empty()) {
            ::setenv("ORVKEST_NTFS_DRIVER", c.engineDriver.c_str(), 1);
            VaultContext& ctx = GetVaultContext();
            if (AttachImgFile(image.c_str(), ctx, 0, 0) != 1)
                throw Failure("attach " + image);
            const int ok = format ? FormatVirtualDisk(ctx) : MountVaultVolume(ctx);
            ::unsetenv("ORVKEST_NTFS_DRIVER");
            if (ok != 1 || !MountedAt(mp_))
                throw Failure(c.name + ": the engine did not mount the volume");
            ctx.bMounted = 1;
            engine_ = true;
            return;
        }
        (void)ws;
        loop_.Attach(image, true);
        if (format)
            Run(MkntfsArgv(loop_.node()));
        std::filesystem::create_directories(mp_);
        mount_.Mount(loop_.node(), mp_, EngineMountOptions() + c.handExtra, c.handProgram);
    }
    ~Mounted()
    {
        try {
            if (engine_) {
                VaultContext& ctx = GetVaultContext();
                DetachVirtualDisk(ctx, true);
            } else {
                mount_.Unmount();
                loop_.Detach();
                loop_.WaitUnbound();
            }
        } catch (...) {
            // The workspace's sweep releases what is left.
        }
    }
    const std::string& root() const { return mp_; }

private:
    Config c_;
    std::string mp_;
    bool engine_ = false;
    EngineDriveGuard guard_;
    HandLoop loop_;
    HandMount mount_;
};

} // namespace

int main(int argc, char** argv)
{
    return Main("bench_ntfs_drivers", [&] {
        const std::string missing = MissingPrerequisite({"mkntfs", "ntfs-3g", "tar"});
        if (!missing.empty()) {
            std::printf("bench_ntfs_drivers: skipped: %s\n", missing.c_str());
            return 0;
        }
        const int reps = RepsFromArgs(argc, argv, 3);
        const unsigned long long seqBytes = static_cast<unsigned long long>(IntArg(argc, argv, "--seq-mib", 1024)) << 20;
        const int files = IntArg(argc, argv, "--files", 20000);
        const unsigned imageGB = static_cast<unsigned>(IntArg(argc, argv, "--image-gb", 16));
        const std::string tree = StringArg(argc, argv, "--tree", "/usr/include");
        SilenceTraces();
        Workspace ws;
        ws.UseForEngine();

        std::vector<Config> configs{{"ntfs-3g", "ntfs-3g", "", ""}};
        const bool haveLow = !os::FindProgram("lowntfs-3g").empty();
        if (haveLow)
            configs.push_back({"lowntfs-3g", "lowntfs-3g", "", ""});
        if (KernelHasNtfs3())
            configs.push_back({"ntfs3", "ntfs3", "", ""});
        if (haveLow) {
            configs.push_back({"lowntfs-3g (by hand)", "", "lowntfs-3g", ""});
            configs.push_back(
                {"lowntfs-3g + kernel_cache", "", "lowntfs-3g", ",kernel_cache,attr_timeout=30,entry_timeout=30"});
        }

        // The source tree as one archive, read from the workspace.
        const std::string archive = ws.Dir("data") + "/tree.tar";
        Run({Program("tar"), "-cf", archive, "-C", std::filesystem::path(tree).parent_path().string(),
             std::filesystem::path(tree).filename().string()});

        std::vector<std::string> images;
        for (size_t k = 0; k < configs.size(); ++k) {
            images.push_back(ws.Dir("img" + std::to_string(k)) + "/" + kImgFileName);
            MakeSparseFile(images.back(), static_cast<unsigned long long>(imageGB) << 30);
            Mounted m(ws, configs[k], images.back(), true);
        }

        // name of the figure -> per configuration, one value per rep
        std::map<std::string, std::vector<std::vector<double>>> figures;
        auto add = [&](const std::string& what, size_t k, double v) {
            auto& per = figures[what];
            per.resize(configs.size());
            per[k].push_back(v);
        };
        for (int r = 0; r < reps; ++r) {
            // Interleaved, each rep starting with another configuration.
            for (size_t j = 0; j < configs.size(); ++j) {
                const size_t k = (j + static_cast<size_t>(r)) % configs.size();
                Mounted m(ws, configs[k], images[k], false);
                const std::string big = m.root() + "/big.bin";
                Clock::time_point start = Clock::now();
                SequentialWrite(big, seqBytes);
                add("sequential write + fsync", k, MsSince(start));
                start = Clock::now();
                SequentialRead(big, seqBytes);
                add("sequential read (cold)", k, MsSince(start));
                ::unlink(big.c_str());
                for (const auto& [pass, ms] : SmallFilePasses(m.root(), files))
                    add(std::to_string(files) + " files: " + pass, k, ms);
                start = Clock::now();
                Run({Program("tar"), "-xf", archive, "-C", m.root()});
                SyncRoot(m.root());
                add("unpack " + tree + " + syncfs", k, MsSince(start));
                std::filesystem::remove_all(m.root() + "/" + std::filesystem::path(tree).filename().string());
            }
        }

        auto index = [&](const std::string& name) {
            for (size_t k = 0; k < configs.size(); ++k)
                if (configs[k].name == name)
                    return static_cast<int>(k);
            return -1;
        };
        for (size_t k = 1; k < configs.size(); ++k) {
            const bool kernelCache = configs[k].name == "lowntfs-3g + kernel_cache";
            if (configs[k].name == "lowntfs-3g (by hand)")
                continue;
            const int base = kernelCache ? index("lowntfs-3g (by hand)") : 0;
            Table t(configs[k].name + " against " + configs[base].name + ", ms, medians of " + std::to_string(reps) +
                        " (lower is better; ratio = " + configs[k].name + " / " + configs[base].name + ")",
                    configs[k].name, configs[base].name);
            for (const auto& [what, per] : figures)
                t.Add(what, Median(per[k]), Median(per[static_cast<size_t>(base)]), 0);
            t.Note(std::to_string(seqBytes >> 20) + " MiB sequential; " + std::to_string(imageGB) +
                   " GB vault; configurations interleaved");
            t.Print();
        }
        return 0;
    });
}
