// SPDX-License-Identifier: GPL-3.0-or-later
// The vault against the limit of this machine's disk for a file system in an
// image: ext4 on a loop device (direct I/O) over a sparse file on the same
// disk, and beside both the host folder itself. The vault is mounted by the
// engine with its own driver and options (lowntfs-3g through FUSE here,
// ntfs3 on kernels that have it). Configurations are interleaved, each rep
// starting with another one; every cell is the median of the reps with its
// spread ((max - min) / median) beside it.
//
//   bench_vs_ext4 [--reps N] [--seq-mib N] [--files N] [--image-gb N] [--tree DIR]
//                 [--random-mib N] [--random-ops N]
//
// Workloads: a sequential write with fsync and a read after dropping caches;
// N files of 4 KiB in 200 folders created (then syncfs), listed with stat,
// read back after dropping caches, removed (then syncfs); a source tree
// (DIR, default /usr/include) unpacked from a tar archive (then syncfs);
// random 4 KiB writes through the page cache with the final fsync, and
// random 4 KiB reads after dropping caches, in a file of --random-mib.

#include "bench/BenchSupport.h"

#include "context/VaultContext.h"
#include "drive/Drive.h"
#include "os/Process.h"
#include "vault/Kest.h"
#include "vdisk/VDisk.h"

#include <sys/mount.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

using namespace bench;

enum class Kind { Vault, Ext4OnLoop, Host };

struct Config {
    const char* name;
    Kind kind;
};

// One configuration's volume, mounted for a rep and released after it.
class Mounted {
public:
    Mounted(const Config& c, const std::string& image, const std::string& ext4Mp, const std::string& hostDir,
            bool format)
    {
        switch (c.kind) {
        case Kind::Vault: {
            root_ = MountPoint();
            VaultContext& ctx = GetVaultContext();
            if (AttachImgFile(image.c_str(), ctx, 0, 0) != 1)
                throw Failure("attach " + image);
            const int ok = format ? FormatVirtualDisk(ctx) : MountVaultVolume(ctx);
            if (ok != 1 || !MountedAt(root_))
                throw Failure("the engine did not mount the vault");
            ctx.bMounted = 1;
            engine_ = true;
            return;
        }
        case Kind::Ext4OnLoop:
            root_ = ext4Mp;
            loop_.Attach(image, true);
            if (format)
                Run({Program("mkfs.ext4"), "-q", "-F", loop_.node()});
            std::filesystem::create_directories(root_);
            Run({Program("mount"), "-t", "ext4", loop_.node(), root_});
            mounted_ = true;
            return;
        case Kind::Host:
            root_ = hostDir;
            return;
        }
    }
    ~Mounted()
    {
        try {
            if (engine_)
                DetachVirtualDisk(GetVaultContext(), true);
            if (mounted_)
                Run({Program("umount"), root_});
            if (loop_.bound()) {
                loop_.Detach();
                loop_.WaitUnbound();
            }
        } catch (...) {
            // The workspace's sweep releases what is left.
        }
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    const std::string& root() const { return root_; }

private:
    std::string root_;
    bool engine_ = false;
    bool mounted_ = false;
    EngineDriveGuard guard_;
    HandLoop loop_;
};

// "12.3 ±4%": the median and the spread of the values.
std::string Cell(const std::vector<double>& values)
{
    const double median = Median(values);
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f ±%.0f%%", median, median > 0 ? 100.0 * (*hi - *lo) / median : 0.0);
    return buf;
}

std::string VaultDriver()
{
    for (NtfsDriver driver : NtfsDriversToTry()) {
        if (driver == NtfsDriver::Ntfs3 ? KernelHasNtfs3() : !os::FindProgram(NtfsDriverName(driver)).empty())
            return NtfsDriverName(driver);
    }
    return "none";
}

} // namespace

int main(int argc, char** argv)
{
    return Main("bench_vs_ext4", [&] {
        const std::string missing = MissingPrerequisite({"mkntfs", "ntfs-3g", "tar", "mkfs.ext4", "mount", "umount"});
        if (!missing.empty()) {
            std::printf("bench_vs_ext4: skipped: %s\n", missing.c_str());
            return 0;
        }
        const int reps = RepsFromArgs(argc, argv, 3);
        const unsigned long long seqBytes = static_cast<unsigned long long>(IntArg(argc, argv, "--seq-mib", 1024)) << 20;
        const int files = IntArg(argc, argv, "--files", 10000);
        const unsigned imageGB = static_cast<unsigned>(IntArg(argc, argv, "--image-gb", 8));
        const unsigned long long randomBytes = static_cast<unsigned long long>(IntArg(argc, argv, "--random-mib", 256))
                                               << 20;
        const int randomOps = IntArg(argc, argv, "--random-ops", 8192);
        const std::string tree = StringArg(argc, argv, "--tree", "/usr/include");
        SilenceTraces();
        Workspace ws;
        ws.UseForEngine();

        const std::vector<Config> configs{
            {"vault", Kind::Vault}, {"ext4 on loop", Kind::Ext4OnLoop}, {"host folder", Kind::Host}};
        const std::string archive = ws.Dir("data") + "/tree.tar";
        Run({Program("tar"), "-cf", archive, "-C", std::filesystem::path(tree).parent_path().string(),
             std::filesystem::path(tree).filename().string()});
        const std::string ext4Mp = ws.Dir("ext4-mnt");

        // name of the figure -> per configuration, one value per rep
        std::map<std::string, std::vector<std::vector<double>>> figures;
        std::vector<std::string> order;
        auto add = [&](const std::string& what, size_t k, double v) {
            auto& per = figures[what];
            if (per.empty())
                order.push_back(what);
            per.resize(configs.size());
            per[k].push_back(v);
        };
        for (int r = 0; r < reps; ++r) {
            for (size_t j = 0; j < configs.size(); ++j) {
                CheckStop();
                const size_t k = (j + static_cast<size_t>(r)) % configs.size();
                // A fresh image or folder every time.
                const std::string dir = ws.Dir("run" + std::to_string(r) + "-" + std::to_string(k));
                const std::string image = dir + "/" + kImgFileName;
                if (configs[k].kind != Kind::Host)
                    MakeSparseFile(image, static_cast<unsigned long long>(imageGB) << 30);
                // Gone once measured: the runs' images would fill the disk
                // (or a guest's memory) under the runs that follow.
                struct Removed {
                    std::string dir;
                    ~Removed()
                    {
                        std::error_code ignored;
                        std::filesystem::remove_all(dir, ignored);
                    }
                } removed{dir};
                std::filesystem::create_directories(dir + "/host");
                Mounted m(configs[k], image, ext4Mp, dir + "/host", true);
                const std::string big = m.root() + "/big.bin";
                Clock::time_point start = Clock::now();
                SequentialWrite(big, seqBytes);
                add(std::to_string(seqBytes >> 20) + " MiB write + fsync", k, MsSince(start));
                start = Clock::now();
                SequentialRead(big, seqBytes);
                add(std::to_string(seqBytes >> 20) + " MiB read (cold)", k, MsSince(start));
                ::unlink(big.c_str());
                for (const auto& [pass, ms] : SmallFilePasses(m.root(), files))
                    add(std::to_string(files) + " x 4 KiB files: " + pass, k, ms);
                start = Clock::now();
                Run({Program("tar"), "-xf", archive, "-C", m.root()});
                SyncRoot(m.root());
                add("unpack " + tree + " + syncfs", k, MsSince(start));
                std::filesystem::remove_all(m.root() + "/" + std::filesystem::path(tree).filename().string());
                const std::string random = m.root() + "/random.bin";
                add(std::to_string(randomOps) + " x 4 KiB random write + fsync", k,
                    RandomWrites(random, randomBytes, randomOps));
                add(std::to_string(randomOps) + " x 4 KiB random read (cold)", k,
                    RandomReads(random, randomBytes, randomOps));
                ::unlink(random.c_str());
                SyncRoot(m.root());
            }
        }

        struct utsname uts {};
        ::uname(&uts);
        std::printf("\n== The vault (%s) against ext4 on a loop device and the host folder, ms; median of %d "
                    "±spread; kernel %s\n",
                    VaultDriver().c_str(), reps, uts.release);
        std::printf("%-44s %14s %14s %14s %12s %12s\n", "workload", "vault", "ext4 on loop", "host folder",
                    "vault/ext4", "ext4/host");
        for (const std::string& what : order) {
            const auto& per = figures[what];
            const double vault = Median(per[0]), ext4 = Median(per[1]), host = Median(per[2]);
            std::printf("%-44s %14s %14s %14s %12.2f %12.2f\n", what.c_str(), Cell(per[0]).c_str(),
                        Cell(per[1]).c_str(), Cell(per[2]).c_str(), ext4 > 0 ? vault / ext4 : 0.0,
                        host > 0 ? ext4 / host : 0.0);
        }
        std::printf("  cost ratios: 1.00 is parity, above is slower; a fresh %u GB image (or folder) per run; "
                    "configurations interleaved; caches dropped before every cold step\n",
                    imageGB);
        return 0;
    });
}
