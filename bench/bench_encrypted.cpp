// SPDX-License-Identifier: GPL-3.0-or-later
// Encrypted vaults against plain ones: the same workloads on a plain vault
// and on an encrypted vault (LUKS2, AES-XTS through dm-crypt), each opened
// by the engine with the same NTFS driver, in one run, as ratios. Also the
// open itself, where the encrypted vault pays for its key slot's Argon2id.
//
//   bench_encrypted [--reps N] [--seq-mib N] [--files N] [--image-gb N]
//
// The cipher's own speed on this CPU comes from `cryptsetup benchmark` when
// the kernel offers its crypto interface to programs (algif_skcipher); the
// run says so when it does not. Under an emulator without AES instructions
// the cipher is far slower than on the hardware it emulates.

#include "bench/BenchSupport.h"

#include "context/VaultContext.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "vdisk/CryptVolume.h"
#include "drive/Drive.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

namespace {

using namespace bench;

constexpr const char* kPassword = "bench password";

// Whether the CPU's flags (first CPU) name `flag`.
bool CpuFlag(const char* flag)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "flags") == 0)
            return (line + " ").find(std::string(" ") + flag + " ") != std::string::npos;
    }
    return false;
}

// Runs a program, its output (both streams) into `out`. Its exit status.
int RunCapture(const std::vector<std::string>& argv, std::string& out)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    os::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    os::LaunchOptions options;
    options.stdoutFd = writeEnd.get();
    options.stderrFd = writeEnd.get();
    int err = 0;
    os::ChildProcess child = os::LaunchProgram(argv, options, &err);
    writeEnd.reset();
    if (!child.valid())
        return -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return child.Wait();
}

// cryptsetup benchmark's lines for AES-XTS with a 512-bit key, or why not.
std::string CipherFigures()
{
    std::string program = os::FindProgram("cryptsetup");
    if (program.empty())
        return "cryptsetup not found";
    std::string out;
    int status = RunCapture({program, "benchmark", "--cipher", "aes-xts-plain64", "--key-size", "512"}, out);
    if (status != 0)
        return "cryptsetup benchmark failed here: " + out;
    return out;
}

// One vault of each kind, opened and closed by the engine.
class Vault {
public:
    Vault(const std::string& folder, bool encrypted) : folder_(folder), encrypted_(encrypted) {}
    double Open()
    {
        VaultContext& ctx = GetVaultContext();
        ctx.bMounted = 0;
        KestError why;
        Clock::time_point start = Clock::now();
        if (!OpenKest(ctx, folder_.c_str(), encrypted_ ? kPassword : kInitialPassword, &why))
            throw Failure(std::string("open of the ") + (encrypted_ ? "encrypted" : "plain") + " vault failed");
        return MsSince(start);
    }
    double Close()
    {
        VaultContext& ctx = GetVaultContext();
        Clock::time_point start = Clock::now();
        KestError why;
        if (DetachVirtualDisk(ctx, true, &why) != DETACH_RAN || why.reason != KestReason::None)
            throw Failure("close failed");
        return MsSince(start);
    }

private:
    std::string folder_;
    bool encrypted_;
    EngineDriveGuard guard_;
};

} // namespace

int main(int argc, char** argv)
{
    return Main("bench_encrypted", [&] {
        const std::string missing = MissingPrerequisite({"mkntfs", "ntfs-3g"});
        if (!missing.empty()) {
            std::printf("bench_encrypted: skipped: %s\n", missing.c_str());
            return 0;
        }
        std::string whyNot;
        if (!KernelHasDmCrypt(&whyNot)) {
            std::printf("bench_encrypted: skipped: this kernel cannot map encrypted vaults (%s); run it in the "
                        "virtual-machine tier: tests/vm/run-in-vm.sh --kernel trixie --share BUILD -- "
                        "BUILD/bench/bench_encrypted\n",
                        whyNot.c_str());
            return 0;
        }
        const int reps = RepsFromArgs(argc, argv, 3);
        const unsigned long long seqBytes = static_cast<unsigned long long>(IntArg(argc, argv, "--seq-mib", 512)) << 20;
        const int files = IntArg(argc, argv, "--files", 5000);
        const int imageGB = IntArg(argc, argv, "--image-gb", 4);
        SilenceTraces();
        Workspace ws;
        ws.UseForEngine();
        VaultContext& ctx = GetVaultContext();

        const std::string plainFolder = ws.Dir("plain"), encryptedFolder = ws.Dir("encrypted");
        KestError why;
        if (!InitKest(ctx, plainFolder.c_str(), imageGB, &why))
            throw Failure("plain vault not created");
        if (!InitEncryptedKest(ctx, encryptedFolder.c_str(), imageGB, kPassword, &why))
            throw Failure("encrypted vault not created");
        // The first open formats; the figures below are of later opens.
        for (const std::string& f : {plainFolder, encryptedFolder}) {
            Vault v(f, f == encryptedFolder);
            v.Open();
            v.Close();
        }

        std::map<std::string, std::vector<double>> plain, encrypted;
        std::vector<std::string> order;
        auto add = [&](bool enc, const std::string& what, double ms) {
            if (!enc && plain.find(what) == plain.end())
                order.push_back(what);
            (enc ? encrypted : plain)[what].push_back(ms);
        };
        for (int r = 0; r < reps; ++r) {
            // Interleaved, each rep starting with the other kind.
            for (int j = 0; j < 2; ++j) {
                const bool enc = ((j + r) % 2) == 1;
                Vault v(enc ? encryptedFolder : plainFolder, enc);
                DropCaches();
                add(enc, "open (unlock, mount)", v.Open());
                const std::string root = MountPoint();
                const std::string big = root + "/big.bin";
                Clock::time_point start = Clock::now();
                SequentialWrite(big, seqBytes);
                add(enc, "sequential write + fsync", MsSince(start));
                start = Clock::now();
                SequentialRead(big, seqBytes);
                add(enc, "sequential read (cold)", MsSince(start));
                ::unlink(big.c_str());
                for (const auto& [pass, ms] : SmallFilePasses(root, files))
                    add(enc, std::to_string(files) + " files: " + pass, ms);
                add(enc, "close", v.Close());
            }
        }

        Table table("Encrypted vault against plain vault (ms, median of " + std::to_string(reps) + "; " +
                        std::to_string(seqBytes >> 20) + " MiB sequential, NTFS driver: " +
                        NtfsDriverName(NtfsDriversToTry().front()) + ")",
                    "encrypted", "plain");
        for (const std::string& what : order)
            table.Add(what, Median(encrypted[what]), Median(plain[what]));
        table.Note(std::string("CPU flag aes: ") + (CpuFlag("aes") ? "yes" : "no (the cipher runs in software)"));
        if (CpuFlag("hypervisor"))
            table.Note("a virtual machine: under an emulator (QEMU without KVM) the AES instructions are emulated in "
                       "software, and the ratios overstate the cipher's cost on real hardware");
        table.Print();
        std::printf("\ncryptsetup benchmark (this kernel, this CPU):\n%s\n", CipherFigures().c_str());
        return 0;
    });
}
