// SPDX-License-Identifier: GPL-3.0-or-later
// Resizing a closed vault: the file and its volume grow and shrink, the
// data comes through (checked by fio's own crc32c blocks, written and read
// by a program that is not ours), the password stays in both boot sectors,
// the disguise and the label stay, and a repair tool finds the volume
// consistent. A resize killed at each of its steps leaves a vault that opens
// with its files and that the next resize finishes. Needs root, the loop
// driver, FUSE and ntfs-3g (with ntfsresize); fio for the data.

#include "CliRunner.h"
#include "TestSupport.h"
#include "commands/KestTexts.h"
#include "context/KestError.h"
#include "drive/Drive.h"
#include "image/KestImage.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "vault/VolumeTool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

using namespace testsupport;

namespace {

constexpr uint64_t kGB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
const char kPassword[] = "580417\n";

// Text shown for a refusal of the resize.
const char kOpenRefused[] = "凯斯匣正在打开：请先关闭它";
const char kBelowData[] = "最小可缩小到（GB）：";

std::string Bytes(const std::string& path, uint64_t offset, size_t count)
{
    auto bytes = ReadBytes(path, offset, count);
    return std::string(bytes.begin(), bytes.end());
}

// Copies the data of the sparse file `from` to `to`, keeping its holes.
bool SparseCopy(const std::string& from, const std::string& to)
{
    os::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    os::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    struct stat st {};
    if (!in || !out || ::fstat(in.get(), &st) != 0 || ::ftruncate(out.get(), st.st_size) != 0)
        return false;
    std::vector<char> buf(kMiB);
    for (off_t at = 0;;) {
        const off_t data = ::lseek(in.get(), at, SEEK_DATA);
        if (data < 0)
            return errno == ENXIO;
        const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        for (at = data; at < hole;) {
            const ssize_t n = ::pread(in.get(), buf.data(), std::min<off_t>(hole - at, kMiB), at);
            if (n <= 0 || ::pwrite(out.get(), buf.data(), static_cast<size_t>(n), at) != n)
                return false;
            at += n;
        }
    }
}

#define SKIP_WITHOUT_RESIZE()                                                              \
    do {                                                                                   \
        SKIP_WITHOUT_DRIVE();                                                              \
        if (os::FindProgram("ntfsresize").empty())                                         \
            GTEST_SKIP() << "ntfsresize is not installed (Debian package ntfs-3g)";        \
        if (!FioUnavailableReason().empty())                                               \
            GTEST_SKIP() << FioUnavailableReason();                                        \
    } while (0)

class ResizeTest : public DriveFixture {
protected:
    std::string image() const { return folder_ + "/" + kImgFileName; }

    // A closed plain vault of `gb` GB with fio's blocks and a file of ours.
    void MakeVault(unsigned gb)
    {
        CliResult made = RunCli({"open", folder_, "--size", std::to_string(gb), "--yes"});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_EQ(Fio(mountPoint_, false), 0) << "fio could not write its blocks";
        WriteFile(mountPoint_ + "/kept.txt", "kept through the resize");
        ASSERT_EQ(RunCli({"close"}).status, 0);
    }

    // A resize that says yes to the question of a growth past the free
    // space (the virtual machines' folders are small), unless `yes` is false.
    CliResult Resize(unsigned gb, const std::vector<std::string>& env = {}, bool yes = true)
    {
        std::vector<std::string> args{"resize", std::to_string(gb), folder_, "--password-stdin"};
        if (yes)
            args.push_back("--yes");
        return RunCli(args, kPassword, env);
    }

    // Opens the vault, checks its files with fio and by content, and closes
    // it again.
    void ExpectFilesKept()
    {
        CliResult open = RunCli({"open", folder_, "--password-stdin"}, kPassword);
        ASSERT_EQ(open.status, 0) << open.err;
        EXPECT_EQ(Fio(mountPoint_, true), 0) << "fio found blocks that changed";
        EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept through the resize");
        EXPECT_EQ(RunCli({"close"}).status, 0);
    }

    // What must hold after a resize to `gb` GB.
    void ExpectResizedTo(unsigned gb)
    {
        ASSERT_EQ(FileSize(image()), gb * kGB);
        const std::string sector0 = Bytes(image(), 0, kHeaderSize);
        EXPECT_EQ(sector0.substr(3, 4), "OVKS") << "the closed vault is not disguised";
        // The backup boot sector is the image's last sector: the volume's
        // boot sector, with the password.
        std::string revealed = sector0;
        RevealHeader(reinterpret_cast<unsigned char*>(revealed.data()));
        EXPECT_EQ(Bytes(image(), gb * kGB - kHeaderSize, kHeaderSize), revealed)
            << "the backup boot sector is not at the new end, or lacks the password";

        // The label, on a copy whose sector 0 is revealed: the vault keeps
        // it disguised, also while open.
        const std::string copy = root_ / "revealed.img";
        ASSERT_TRUE(SparseCopy(image(), copy));
        {
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(0);
            f.write(revealed.data(), static_cast<std::streamsize>(revealed.size()));
        }
        std::string label;
        EXPECT_EQ(ProbeSignature(copy, nullptr, &label), Signature::Ntfs);
        EXPECT_EQ(label, kVolumeLabel);
        std::filesystem::remove(copy);

        CliResult check = RunCli({"check", folder_});
        EXPECT_EQ(check.status, 0) << "the repair tool found the resized volume inconsistent: " << check.out;

        CliResult open = RunCli({"open", folder_, "--password-stdin"}, kPassword);
        ASSERT_EQ(open.status, 0) << open.err;
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(mountPoint_.c_str(), &vfs), 0);
        const uint64_t volume = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        EXPECT_LE(volume, gb * kGB);
        EXPECT_GE(volume, gb * kGB - 16 * kMiB) << "the volume does not fill the file";
        CliResult status = RunCli({"status"});
        EXPECT_NE(status.out.find("size_gb: " + std::to_string(gb) + "\n"), std::string::npos) << status.out;
        EXPECT_EQ(Fio(mountPoint_, true), 0) << "fio found blocks that changed";
        EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept through the resize");
        EXPECT_EQ(RunCli({"close"}).status, 0);
    }
};

} // namespace

// A volume tool's report names the vault's file where the tool names the
// path it was given (/proc/self/fd/0, which means nothing to the user).
TEST(VolumeToolTest, ReportsNameTheVaultsFile)
{
    if (os::FindProgram("ntfsresize").empty())
        GTEST_SKIP() << "no ntfsresize (ntfs-3g)";
    TempDir dir;
    const std::string notNtfs = dir / "zeros.img";
    WriteFile(notNtfs, std::string(1 << 20, '\0'));
    os::UniqueFd fd(::open(notNtfs.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string report;
    int err = 0;
    EXPECT_NE(RunVolumeTool("ntfsresize", {"--info", "--force"}, fd.get(), "", &report, err), 0);
    EXPECT_NE(report.find("'MyKest.KST'"), std::string::npos) << report;
    EXPECT_EQ(report.find("/proc/"), std::string::npos) << report;
}

TEST_F(ResizeTest, GrowAndShrinkKeepTheFilesPasswordDisguiseAndLabel)
{
    SKIP_WITHOUT_RESIZE();
    ASSERT_NO_FATAL_FAILURE(MakeVault(2));
    const std::string oldBackup = Bytes(image(), 2 * kGB - kHeaderSize, kHeaderSize);

    CliResult grown = Resize(6);
    ASSERT_EQ(grown.status, 0) << grown.err;
    EXPECT_EQ(grown.out, "size_gb: 6\n");
    ASSERT_NO_FATAL_FAILURE(ExpectResizedTo(6));
    EXPECT_EQ(Bytes(image(), 2 * kGB - kHeaderSize, kHeaderSize).find(oldBackup.substr(PWD_OFFSET, kPwdFieldSize)),
              std::string::npos)
        << "the old backup boot sector kept its copy of the password in the free space";
    EXPECT_LT(AllocatedBytes(image()), 1 * kGB) << "the growth wrote the new space instead of leaving it sparse";

    CliResult shrunk = Resize(3);
    ASSERT_EQ(shrunk.status, 0) << shrunk.err;
    ASSERT_NO_FATAL_FAILURE(ExpectResizedTo(3));

    CliResult same = Resize(3);
    EXPECT_EQ(same.status, 0) << "a resize to the size the vault has: " << same.err;
    ASSERT_NO_FATAL_FAILURE(ExpectResizedTo(3));
}

TEST_F(ResizeTest, RefusalsChangeNothing)
{
    SKIP_WITHOUT_RESIZE();
    ASSERT_NO_FATAL_FAILURE(MakeVault(1));
    const uint64_t before = FileDigest(image());

    CliResult wrong = RunCli({"resize", "2", folder_, "--password-stdin", "--yes"}, "not-the-password\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find(texts::kWrongPassword), std::string::npos) << wrong.err;

    ASSERT_EQ(RunCli({"open", folder_, "--password-stdin"}, kPassword).status, 0);
    CliResult whileOpen = Resize(2);
    EXPECT_EQ(whileOpen.status, 1);
    EXPECT_NE(whileOpen.err.find(kOpenRefused), std::string::npos) << whileOpen.err;
    ASSERT_EQ(RunCli({"close"}).status, 0);

    CliResult noVault = RunCli({"resize", "2", root_ / "nowhere", "--password-stdin", "--yes"}, kPassword);
    EXPECT_EQ(noVault.status, 1);
    EXPECT_NE(noVault.err.find("凯斯匣不存在!\n（目录中没有凯斯匣文件：" + (root_ / "nowhere") + "）"), std::string::npos)
        << noVault.err;

    EXPECT_EQ(FileDigest(image()), before) << "a refused resize changed the image";
    ASSERT_NO_FATAL_FAILURE(ExpectFilesKept());
}

// Long work turns a spinner on a terminal, and on nothing else: the same
// resize under a pseudo-terminal (script(1)) and into a pipe.
TEST_F(ResizeTest, ASpinnerTurnsOnlyOnATerminal)
{
    SKIP_WITHOUT_RESIZE();
    const std::string script = os::FindProgram("script");
    if (script.empty())
        GTEST_SKIP() << "script(1) is not installed (Debian package bsdutils)";
    ASSERT_NO_FATAL_FAILURE(MakeVault(1));
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    os::UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
    os::LaunchOptions options;
    options.clearEnvironment = true;
    options.setEnvironment = CliEnvironment({});
    options.stdinFd = inRead.get();
    options.stdoutFd = outWrite.get();
    options.stderrFd = outWrite.get();
    const std::string command = std::string(ORVKEST_CLI) + " resize 2 " + folder_ + " --password-stdin --yes";
    os::ChildProcess onTerminal = os::LaunchProgram({script, "-qec", command, "/dev/null"}, options);
    ASSERT_TRUE(onTerminal.valid());
    inRead.reset();
    outWrite.reset();
    ASSERT_EQ(::write(inWrite.get(), kPassword, sizeof kPassword - 1), static_cast<ssize_t>(sizeof kPassword - 1));
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(outRead.get(), buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(onTerminal.Wait(), 0) << seen;
    EXPECT_NE(seen.find("请稍候"), std::string::npos) << "no spinner on the terminal: " << seen;
    EXPECT_NE(seen.find("\r\033[K"), std::string::npos) << "the spinner's line was not cleared: " << seen;

    CliResult piped = Resize(3);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find("请稍候"), std::string::npos) << "a spinner into a pipe: " << piped.err;
}

// The data decides how small the vault may get: the least size is named,
// and the vault stays as it was.
TEST_F(ResizeTest, ShrinkBelowTheDataIsRefusedWithTheLeastSize)
{
    SKIP_WITHOUT_RESIZE();
    // In memory: the 1.1 GiB of data need not reach the disk.
    const std::string inMemory = root_ / "memory";
    SmallTmpfs fs(inMemory, "4g");
    ASSERT_TRUE(fs.mounted());
    folder_ = inMemory;
    ASSERT_NO_FATAL_FAILURE(MakeVault(3));
    ASSERT_EQ(RunCli({"open", folder_, "--password-stdin"}, kPassword).status, 0);
    {
        // 1.1 GiB that no file system can store sparsely.
        os::UniqueFd big(::open((mountPoint_ + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(big);
        std::mt19937_64 gen(7);
        std::string block(kMiB, '\0');
        for (int i = 0; i < 1126; ++i) {
            for (size_t j = 0; j < block.size(); j += 8) {
                const uint64_t v = gen();
                std::memcpy(&block[j], &v, 8);
            }
            ASSERT_EQ(::write(big.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
        }
    }
    ASSERT_EQ(RunCli({"close"}).status, 0);
    const std::string header = Bytes(image(), 0, kHeaderSize);

    CliResult refused = Resize(1);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(std::string(kBelowData) + "2"), std::string::npos) << refused.err;
    EXPECT_EQ(FileSize(image()), 3 * kGB);
    EXPECT_EQ(Bytes(image(), 0, kHeaderSize), header) << "the refusal left sector 0 changed";

    CliResult fits = Resize(2);
    ASSERT_EQ(fits.status, 0) << fits.err;
    ASSERT_NO_FATAL_FAILURE(ExpectResizedTo(2));
}

// A growth past what the disk has left is the user's choice, asked as at
// creation; a no leaves the vault as it was.
TEST_F(ResizeTest, GrowthPastTheFreeSpaceAsksFirst)
{
    SKIP_WITHOUT_RESIZE();
    const std::string small = root_ / "small";
    SmallTmpfs fs(small, "100m");
    ASSERT_TRUE(fs.mounted());
    folder_ = small;
    CliResult made = RunCli({"open", folder_, "--size", "1", "--yes"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(RunCli({"close"}).status, 0);

    CliResult declined = Resize(2, {}, false);
    EXPECT_EQ(declined.status, 1);
    EXPECT_NE(declined.err.find("凯斯匣最大容量 2 GB，但该位置只剩"), std::string::npos) << declined.err;
    EXPECT_EQ(FileSize(image()), 1 * kGB) << "grown without a yes";

    CliResult agreed = Resize(2);
    ASSERT_EQ(agreed.status, 0) << agreed.err;
    EXPECT_EQ(FileSize(image()), 2 * kGB);
}

// Sizes that are no vault's size are refused before anything is looked at;
// a vault never opened has no volume yet: only its file changes, and the
// first open formats all of it.
TEST_F(ResizeTest, EngineRefusesSizesOutOfRangeAndResizesANewVaultsFile)
{
    SKIP_WITHOUT_RESIZE();
    VaultContext& ctx = GetVaultContext();
    for (int gb : {0, -1, 1025, 4096}) {
        KestError why;
        EXPECT_EQ(ResizeVault(ctx, folder_.c_str(), "580417", gb, &why), 0) << gb;
        EXPECT_EQ(why.reason, KestReason::SizeOutOfRange) << gb;
    }
    EXPECT_FALSE(std::filesystem::exists(image()));

    ASSERT_EQ(InitKest(ctx, folder_.c_str(), 1), 1);
    KestError why;
    ASSERT_EQ(ResizeVault(ctx, folder_.c_str(), "580417", 3, &why), 1) << static_cast<int>(why.reason);
    EXPECT_EQ(FileSize(image()), 3 * kGB);
    CliResult open = RunCli({"open", folder_, "--password-stdin", "--yes"}, kPassword);
    ASSERT_EQ(open.status, 0) << open.err;
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(mountPoint_.c_str(), &vfs), 0);
    EXPECT_GE(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize, 3 * kGB - 16 * kMiB);
    EXPECT_EQ(RunCli({"close"}).status, 0);
}

namespace {

struct KillCase {
    const char* name;
    unsigned from, to; // GB
    const char* step;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class ResizeKillTest : public ResizeTest, public ::testing::WithParamInterface<KillCase> {};

} // namespace

// Killed at a step: the vault opens with its files, and the same resize
// again finishes it.
TEST_P(ResizeKillTest, VaultOpensAndTheNextResizeFinishes)
{
    SKIP_WITHOUT_RESIZE();
    const KillCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeVault(c.from));
    CliResult killed = Resize(c.to, {std::string("ORVKEST_FAULT_AT=") + c.step});
    ASSERT_EQ(killed.status, 128 + 9) << "the resize was not killed at " << c.step << ": " << killed.err;

    ASSERT_NO_FATAL_FAILURE(ExpectFilesKept());
    CliResult again = Resize(c.to);
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_NO_FATAL_FAILURE(ExpectResizedTo(c.to));
}

INSTANTIATE_TEST_SUITE_P(Steps, ResizeKillTest,
                         ::testing::Values(KillCase{"grow_revealed", 2, 4, "resize.revealed"},
                                           KillCase{"grow_extended", 2, 4, "resize.extended"},
                                           KillCase{"grow_resized", 2, 4, "resize.resized"},
                                           KillCase{"grow_closed", 2, 4, "resize.closed"},
                                           KillCase{"shrink_revealed", 4, 2, "resize.revealed"},
                                           KillCase{"shrink_resized", 4, 2, "resize.resized"},
                                           KillCase{"shrink_cut", 4, 2, "resize.cut"},
                                           KillCase{"shrink_closed", 4, 2, "resize.closed"}),
                         [](const auto& info) { return std::string(info.param.name); });
