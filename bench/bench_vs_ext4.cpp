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
//                 [--random-mib N] [--random-ops N] [--only seq,files,tar,random]
//                 [--tunings ra=KB,fusera=KB,nowq,...]
//
// Where the kernel maps encrypted vaults (dm-crypt), an encrypted vault runs
// beside the plain one. Each tuning in --tunings adds one more vault
// configuration, the engine's mount with that one change made after it:
//   ra=KB      the read-ahead of the block device under the volume (the
//              loop device, or the encrypted mapping)
//   fusera=KB  the read-ahead of the FUSE mount itself (its bdi); FUSE can
//              only lower it at mount time (max_readahead), never raise it
//   opt=NAME   the driver's option NAME (delay_mtime for ntfs-3g; prealloc
//              for ntfs3) after the engine's own; opt=-NAME leaves out
//              the engine's option NAME (-discard). The engine's
//              options are fixed, so this one and its base ("by hand") are
//              vaults made by hand: a direct-I/O loop device, mkntfs as the
//              engine runs it, the engine's driver with its options
//   nowq       an encrypted vault whose mapping does its crypto in the
//              submitting thread (no_read_workqueue, no_write_workqueue)
// The ext4 loop device keeps the kernel's default read-ahead (128 KiB),
// set explicitly: a loop device keeps the value of its last user.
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
#include "drive/Mapping.h"
#include "os/Process.h"
#include "os/DesktopUser.h"
#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <libcryptsetup.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

namespace {

using namespace bench;

enum class Kind { Vault, Ext4OnLoop, Host, HandVault };

constexpr const char* kPassword = "bench password";
constexpr int kKernelReadAheadKb = 128;

struct Config {
    Config(std::string n, Kind k, bool enc = false) : name(std::move(n)), kind(k), encrypted(enc) {}
    std::string name;
    Kind kind;
    bool encrypted = false;
    int deviceReadAheadKb = 0; // 0: as the engine leaves it
    int fuseReadAheadKb = 0;
    bool noWorkqueues = false;
    std::string driverOption;
};

// The read-ahead the engine left on the plain and the encrypted vault's
// device, as seen in the last run.
int (&EngineReadAhead())[2]
{
    static int kb[2] = {-1, -1};
    return kb;
}

// Writes `kb` into a sysfs read_ahead_kb file; throws when it does not take.
void WriteReadAhead(const std::string& file, int kb)
{
    {
        std::ofstream out(file);
        out << kb << "\n";
    }
    std::ifstream in(file);
    int now = -1;
    in >> now;
    if (now != kb)
        throw Failure(file + " stays at " + std::to_string(now) + " KiB, not " + std::to_string(kb));
}

// The block device a mount sits on, as its sysfs folder.
std::string DeviceSysfs(const std::string& root)
{
    MountEntry top;
    struct stat st {};
    if (!TopMountAt(root, &top) || ::stat(top.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        throw Failure("no block device under " + root);
    return "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The open encrypted vault's mapping made again with its crypto done in the
// thread that submits the I/O (what cryptsetup refresh
// --perf-no_read_workqueue --perf-no_write_workqueue does).
void RefreshWithoutWorkqueues()
{
    const std::string name = VaultMapperName();
    crypt_device* cd = nullptr;
    if (crypt_init_by_name(&cd, name.c_str()) < 0)
        throw Failure("no mapping " + name);
    std::unique_ptr<crypt_device, decltype(&crypt_free)> owner(cd, crypt_free);
    crypt_active_device active {};
    if (crypt_get_active_device(cd, name.c_str(), &active) < 0)
        throw Failure("mapping " + name + " unreadable");
    const uint32_t flags = (active.flags & CRYPT_ACTIVATE_ALLOW_DISCARDS) | CRYPT_ACTIVATE_REFRESH |
                           CRYPT_ACTIVATE_NO_READ_WORKQUEUE | CRYPT_ACTIVATE_NO_WRITE_WORKQUEUE;
    const int rc = crypt_activate_by_passphrase(cd, name.c_str(), CRYPT_ANY_SLOT, kPassword, std::strlen(kPassword),
                                                flags);
    if (rc < 0)
        throw Failure("refresh of " + name + " without workqueues failed: " + std::strerror(-rc));
    if (crypt_get_active_device(cd, name.c_str(), &active) < 0 || !(active.flags & CRYPT_ACTIVATE_NO_READ_WORKQUEUE))
        throw Failure("mapping " + name + " still uses its workqueues after the refresh");
}

// Parses --tunings; each entry becomes a configuration of its own.
std::vector<Config> Tunings(const std::string& list, bool encryptedToo)
{
    std::vector<Config> out;
    std::stringstream parts(list);
    for (std::string t; std::getline(parts, t, ',');) {
        if (t.empty())
            continue;
        Config c{"vault " + t, Kind::Vault};
        if (t.rfind("ra=", 0) == 0)
            c.deviceReadAheadKb = std::atoi(t.c_str() + 3);
        else if (t.rfind("fusera=", 0) == 0)
            c.fuseReadAheadKb = std::atoi(t.c_str() + 7);
        else if (t.rfind("opt=", 0) == 0 && t.size() > 4) {
            if (std::none_of(out.begin(), out.end(), [](const Config& o) { return o.kind == Kind::HandVault; }))
                out.emplace_back("by hand", Kind::HandVault);
            c = Config(t, Kind::HandVault);
            c.driverOption = t.substr(4);
        } else if (t == "nowq") {
            if (!encryptedToo)
                throw Failure("nowq needs dm-crypt, which this kernel lacks");
            c = Config("encrypted nowq", Kind::Vault, true);
            c.noWorkqueues = true;
        } else
            throw Failure("unknown tuning " + t + " (ra=KB, fusera=KB, opt=NAME, opt=-NAME, nowq)");
        if ((c.deviceReadAheadKb < 0 || c.fuseReadAheadKb < 0) ||
            (t != "nowq" && c.driverOption.empty() && !c.deviceReadAheadKb && !c.fuseReadAheadKb))
            throw Failure("tuning " + t + " needs a size in KiB");
        out.push_back(c);
    }
    return out;
}

// `options` with `option` added, or, written -NAME, with NAME taken out.
std::string WithOption(const std::string& options, const std::string& option)
{
    if (option.empty())
        return options;
    if (option[0] != '-')
        return options + "," + option;
    std::string out;
    std::stringstream parts(options);
    for (std::string o; std::getline(parts, o, ',');) {
        if (o != option.substr(1))
            out += (out.empty() ? "" : ",") + o;
    }
    if (out == options)
        throw Failure("opt=" + option + ": the engine does not mount with " + option.substr(1));
    return out;
}

// The driver the engine mounts a vault with here.
std::string VaultDriver()
{
    for (NtfsDriver driver : NtfsDriversToTry()) {
        if (driver == NtfsDriver::Ntfs3 ? KernelHasNtfs3() : !os::FindProgram(NtfsDriverName(driver)).empty())
            return NtfsDriverName(driver);
    }
    return "none";
}

// One configuration's volume, mounted for a rep and released after it.
class Mounted {
public:
    // A new vault, ext4 volume or folder; `folder` holds the image.
    Mounted(const Config& c, const std::string& folder, const std::string& ext4Mp, unsigned imageGB)
    {
        const std::string image = folder + "/" + kImgFileName;
        switch (c.kind) {
        case Kind::Vault: {
            root_ = MountPoint();
            VaultContext& ctx = GetVaultContext();
            KestError why;
            int ok = 0;
            if (c.encrypted) {
                // Created and opened by the engine; the first open formats.
                if (!InitEncryptedKest(ctx, folder.c_str(), static_cast<int>(imageGB), kPassword, &why))
                    throw Failure("encrypted vault not created");
                engine_ = true;
                ok = OpenKest(ctx, folder.c_str(), kPassword, &why);
            } else {
                MakeSparseFile(image, static_cast<unsigned long long>(imageGB) << 30);
                if (AttachImgFile(image.c_str(), ctx, 0, 0) != 1)
                    throw Failure("attach " + image);
                engine_ = true;
                ok = FormatVirtualDisk(ctx);
            }
            if (ok != 1 || !MountedAt(root_))
                throw Failure("the engine did not mount the vault");
            ctx.bMounted = 1;
            if (c.noWorkqueues)
                RefreshWithoutWorkqueues();
            if (!c.deviceReadAheadKb && !c.noWorkqueues) {
                std::ifstream in(DeviceSysfs(root_) + "/queue/read_ahead_kb");
                int kb = -1;
                in >> kb;
                EngineReadAhead()[c.encrypted ? 1 : 0] = kb;
            }
            if (c.deviceReadAheadKb)
                Tune(DeviceSysfs(root_) + "/queue/read_ahead_kb", c.deviceReadAheadKb);
            if (c.fuseReadAheadKb) {
                struct stat st {};
                if (::stat(root_.c_str(), &st) != 0)
                    throw Failure("stat " + root_);
                Tune("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                         "-fuseblk/read_ahead_kb",
                     c.fuseReadAheadKb);
            }
            return;
        }
        case Kind::HandVault:
            root_ = ext4Mp;
            MakeSparseFile(image, static_cast<unsigned long long>(imageGB) << 30);
            loop_.Attach(image, true);
            Run(MkntfsArgv(loop_.node()));
            std::filesystem::create_directories(root_);
            if (VaultDriver() == NtfsDriverName(NtfsDriver::Ntfs3)) {
                // The engine's ntfs3 options and flags.
                const os::DesktopUser user = os::GetDesktopUser();
                Run({Program("mount"), "-t", "ntfs3", "-o",
                     WithOption("uid=" + std::to_string(user.uid) + ",gid=" + std::to_string(user.gid) +
                                    ",umask=077,iocharset=utf8,discard,windows_names,noatime,nodev,nosuid",
                                c.driverOption),
                     loop_.node(), root_});
                mounted_ = true;
            } else {
                mount_.Mount(loop_.node(), root_, WithOption(EngineMountOptions(), c.driverOption));
            }
            return;
        case Kind::Ext4OnLoop:
            root_ = ext4Mp;
            MakeSparseFile(image, static_cast<unsigned long long>(imageGB) << 30);
            loop_.Attach(image, true);
            WriteReadAhead("/sys/block/" + std::filesystem::path(loop_.node()).filename().string() +
                               "/queue/read_ahead_kb",
                           kKernelReadAheadKb);
            Run({Program("mkfs.ext4"), "-q", "-F", loop_.node()});
            std::filesystem::create_directories(root_);
            Run({Program("mount"), "-t", "ext4", loop_.node(), root_});
            mounted_ = true;
            return;
        case Kind::Host:
            root_ = folder + "/host";
            std::filesystem::create_directories(root_);
            return;
        }
    }
    ~Mounted()
    {
        try {
            // A loop device keeps its read-ahead for its next user: the
            // configurations after this one must not inherit the tuning.
            if (!tunedFile_.empty())
                WriteReadAhead(tunedFile_, tunedWas_);
            if (engine_)
                DetachVirtualDisk(GetVaultContext(), true);
            if (mounted_)
                Run({Program("umount"), root_});
            if (mount_.mounted())
                mount_.Unmount();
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
    // Sets a read-ahead, remembering the value it had.
    void Tune(const std::string& file, int kb)
    {
        std::ifstream in(file);
        in >> tunedWas_;
        if (!in)
            throw Failure("cannot read " + file);
        tunedFile_ = file;
        WriteReadAhead(file, kb);
    }

    std::string root_;
    bool engine_ = false;
    bool mounted_ = false;
    std::string tunedFile_;
    int tunedWas_ = 0;
    EngineDriveGuard guard_;
    HandLoop loop_;
    HandMount mount_;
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

        const std::string only = "," + StringArg(argc, argv, "--only", "seq,files,tar,random") + ",";
        auto runs = [&](const char* workload) { return only.find(std::string(",") + workload + ",") != std::string::npos; };
        std::string noDmCrypt;
        const bool encryptedToo = KernelHasDmCrypt(&noDmCrypt);
        std::vector<Config> configs{{"vault", Kind::Vault}, {"ext4 on loop", Kind::Ext4OnLoop}, {"host folder", Kind::Host}};
        if (encryptedToo)
            configs.push_back({"encrypted", Kind::Vault, true});
        for (const Config& c : Tunings(StringArg(argc, argv, "--tunings", ""), encryptedToo))
            configs.push_back(c);
        const std::string archive = ws.Dir("data") + "/tree.tar";
        if (runs("tar"))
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
                // A fresh image or folder every time, gone once measured:
                // the runs' images would fill the disk (or a guest's
                // memory) under the runs that follow.
                const std::string dir = ws.Dir("run" + std::to_string(r) + "-" + std::to_string(k));
                struct Removed {
                    std::string dir;
                    ~Removed()
                    {
                        std::error_code ignored;
                        std::filesystem::remove_all(dir, ignored);
                    }
                } removed{dir};
                Mounted m(configs[k], dir, ext4Mp, imageGB);
                Clock::time_point start;
                if (runs("seq")) {
                    const std::string big = m.root() + "/big.bin";
                    start = Clock::now();
                    SequentialWrite(big, seqBytes);
                    add(std::to_string(seqBytes >> 20) + " MiB write + fsync", k, MsSince(start));
                    start = Clock::now();
                    SequentialRead(big, seqBytes);
                    add(std::to_string(seqBytes >> 20) + " MiB read (cold)", k, MsSince(start));
                    ::unlink(big.c_str());
                }
                if (runs("files")) {
                    for (const auto& [pass, ms] : SmallFilePasses(m.root(), files))
                        add(std::to_string(files) + " x 4 KiB files: " + pass, k, ms);
                }
                if (runs("tar")) {
                    start = Clock::now();
                    Run({Program("tar"), "-xf", archive, "-C", m.root()});
                    SyncRoot(m.root());
                    add("unpack " + tree + " + syncfs", k, MsSince(start));
                    std::filesystem::remove_all(m.root() + "/" + std::filesystem::path(tree).filename().string());
                }
                if (runs("random")) {
                    const std::string random = m.root() + "/random.bin";
                    add(std::to_string(randomOps) + " x 4 KiB random write + fsync", k,
                        RandomWrites(random, randomBytes, randomOps));
                    add(std::to_string(randomOps) + " x 4 KiB random read (cold)", k,
                        RandomReads(random, randomBytes, randomOps));
                    ::unlink(random.c_str());
                }
                SyncRoot(m.root());
            }
        }

        struct utsname uts {};
        ::uname(&uts);
        std::printf("\n== The vault (%s) against ext4 on a loop device and the host folder, ms; median of %d "
                    "±spread; kernel %s; read-ahead of the vault's device %d KiB, of the encrypted one's %d KiB\n",
                    VaultDriver().c_str(), reps, uts.release, EngineReadAhead()[0], EngineReadAhead()[1]);
        std::printf("%-44s", "workload");
        for (const Config& c : configs)
            std::printf(" %15s", c.name.c_str());
        std::printf(" %11s %11s", "vault/ext4", "ext4/host");
        // Each further configuration against the one it changes: the
        // encrypted vault against the plain one, a tuning against its base.
        auto base = [&](size_t k) {
            for (size_t b = 3; b < k; ++b) {
                if (configs[k].noWorkqueues && configs[b].encrypted && !configs[b].noWorkqueues)
                    return b;
                if (!configs[k].driverOption.empty() && configs[b].kind == Kind::HandVault && configs[b].driverOption.empty())
                    return b;
            }
            return size_t{0};
        };
        auto width = [&](size_t k) {
            return static_cast<int>(std::max<size_t>(11, configs[k].name.size() + configs[base(k)].name.size() + 1));
        };
        for (size_t k = 3; k < configs.size(); ++k)
            std::printf(" %*s", width(k), (configs[k].name + "/" + configs[base(k)].name).c_str());
        std::printf("\n");
        for (const std::string& what : order) {
            const auto& per = figures[what];
            const double vault = Median(per[0]), ext4 = Median(per[1]), host = Median(per[2]);
            std::printf("%-44s", what.c_str());
            for (const auto& values : per)
                std::printf(" %15s", Cell(values).c_str());
            std::printf(" %11.2f %11.2f", ext4 > 0 ? vault / ext4 : 0.0, host > 0 ? ext4 / host : 0.0);
            for (size_t k = 3; k < configs.size(); ++k) {
                const double ref = Median(per[base(k)]);
                std::printf(" %*.2f", width(k), ref > 0 ? Median(per[k]) / ref : 0.0);
            }
            std::printf("\n");
        }
        if (!encryptedToo)
            std::printf("  no encrypted vault: %s\n", noDmCrypt.c_str());
        std::printf("  cost ratios: 1.00 is parity, above is slower; a fresh %u GB image (or folder) per run; "
                    "configurations interleaved; caches dropped before every cold step\n",
                    imageGB);
        return 0;
    });
}
