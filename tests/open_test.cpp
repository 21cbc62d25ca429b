// SPDX-License-Identifier: GPL-3.0-or-later
// Opening vaults end to end on the real drive, and surviving a crash at any
// step; as root for a user: two opens at once, an image renamed or deleted
// while its vault is open, a damaged header. Needs root.

#include "CliRunner.h"
#include "PrivilegeFixture.h"
#include "ScriptedDialogue.h"
#include "TestSupport.h"
#include "commands/KestCommands.h"
#include "local/LocalBackend.h"
#include "commands/KestTexts.h"
#include "commands/Settings.h"
#include "os/Loop.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vault/Kest.h"
#include "image/KestImage.h"
#include "vault/Sectors.h"
#include "drive/Drive.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string Scrambled(std::string text)
{
    // `text` is taken by value, so the caller's string is left as it was. Gives the form in which
    // a password is expected to be stored.
    ScramblePassword(text.data());
    return text;
}

// Members are built in declaration order. ctx_ comes before backend_, and backend_ before
// commands_, because each later one is built from the earlier.
class OpenTest : public DriveFixture {
protected:
    void SetUp() override
    {
        DriveFixture::SetUp();
        image_ = folder_ + "/" + kImgFileName;
    }

    // Creates a 1 GB vault through the open button and leaves it open.
    void CreateOpenVault()
    {
        // Capacity 1 GB. The single true answers the first-open question. kAlreadyOpen as the last
        // message is what a successful open leaves here.
        KestFields fields{folder_, 1};
        ui_.answers = {true};
        ASSERT_EQ(commands_.OpenFromDialog(fields, 1), 1) << Joined(ui_.messages);
        ASSERT_EQ(ui_.messages.back(), texts::kAlreadyOpen);
        ASSERT_EQ(ctx_.bMounted, 1u);
        // A new dialogue, so later checks see only their own messages and answers.
        ui_ = ScriptedDialogue();
    }

    // Opens the existing vault through the open button with `password`.
    int OpenWith(const std::string& password)
    {
        ui_ = ScriptedDialogue();
        ui_.passwords = {password};
        // Capacity 30 is passed, yet the tests expect ui_.capacity to be the vault's real size
        // after opening an existing vault.
        KestFields fields{folder_, 30};
        return commands_.OpenFromDialog(fields, 30);
    }

    void WriteFiles()
    {
        std::filesystem::create_directories(mountPoint_ + "/文档");
        WriteFile(mountPoint_ + "/文档/日记.txt", "今天很好");
        // 3 MiB of changing bytes from a multiplicative hash of the index. A file of zeros would
        // hide data that was damaged or lost.
        std::string big(3 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 2654435761u) >> 13);
        WriteFile(mountPoint_ + "/big.bin", big);
        // The keys are paths relative to the mount point, so the files can be checked again after
        // any later mount.
        digests_["/文档/日记.txt"] = FileDigest(mountPoint_ + "/文档/日记.txt");
        digests_["/big.bin"] = FileDigest(mountPoint_ + "/big.bin");
    }

    void ExpectFilesIntact()
    {
        for (const auto& [name, digest] : digests_)
            EXPECT_EQ(FileDigest(mountPoint_ + name), digest) << name;
    }

    static std::string Joined(const std::vector<std::string>& v)
    {
        std::string s;
        for (const auto& m : v)
            s += m + " | ";
        return s;
    }

    // A reference to the shared context returned by GetVaultContext. The tests also read its
    // fields directly: bMounted and szImgFolder.
    VaultContext& ctx_ = GetVaultContext();
    ScriptedDialogue ui_;
    LocalBackend backend_{ctx_};
    KestCommands commands_{ui_, ctx_, &backend_};
    std::string image_;
    std::map<std::string, uint64_t> digests_;
};

} // namespace

TEST_F(OpenTest, CreateOpenWriteCloseReopenReadBack)
{
    SKIP_WITHOUT_DRIVE();
    TraceCapture trace;
    CreateOpenVault();
    EXPECT_EQ(FileSize(image_), 1ull << 30);
    EXPECT_EQ(KestCommands::GetDriveCapacityGB(), 1u) << "a 1 GB vault shows as 1 GB";
    char stored[260] = {};
    ASSERT_EQ(LoadImgPath(stored), 1);
    EXPECT_EQ(std::string(stored), image_);
    WriteFiles();

    ASSERT_EQ(commands_.Close(), 1);
    EXPECT_EQ(ctx_.bMounted, 0u);
    // After close, the header is disguised. "OVKS" is at bytes 3 to 6, and byte 0 and byte 510 are
    // XORed with 3. The password field holds the scrambled initial password followed by a zero.
    auto header = ReadBytes(image_, 0, kHeaderSize);
    ASSERT_EQ(header.size(), kHeaderSize);
    EXPECT_EQ(std::string(header.begin() + 3, header.begin() + 7), "OVKS");
    EXPECT_EQ(std::string(header.begin() + PWD_OFFSET, header.begin() + PWD_OFFSET + 7), std::string("2?7360\0", 7));
    EXPECT_EQ(header[0], 0xEB ^ 3);
    EXPECT_EQ(header[510], 0x55 ^ 3);
    // Neither the plain nor the scrambled password may appear anywhere in the trace.
    EXPECT_FALSE(trace.Mentions(kInitialPassword));
    EXPECT_FALSE(trace.Mentions("2?7360"));

    // Opening an existing vault shows no message, and it reports 1 GB although 30 was passed.
    ASSERT_EQ(OpenWith(kInitialPassword), 1) << Joined(ui_.messages);
    EXPECT_TRUE(ui_.messages.empty()) << "opening an existing vault shows no message";
    EXPECT_EQ(ui_.capacity, 1u);
    ExpectFilesIntact();
}

TEST_F(OpenTest, ExistingOpenTracesItsStepsInOrder)
{
    SKIP_WITHOUT_DRIVE();
    CreateOpenVault();
    ASSERT_EQ(commands_.Close(), 1);
    TraceCapture trace;
    // This calls OpenKest directly, without the dialogue layer. The expected lines show that both
    // passwords are masked as "******" and that the header is written once before the disk is
    // loaded.
    ASSERT_EQ(OpenKest(ctx_, folder_.c_str(), kInitialPassword), 1);
    std::vector<std::string> expected{
        "OpenKest:用户传入的凯斯匣密码=[******]\r\n",
        "OpenKest:从文件头读取的凯斯匣密码=[******]\r\n",
        "WriteKSTHeadByFile:dwBlockBytes=[65536] dwBufSize=[512] i=[512]\r\n",
        "OpenKest:加载虚拟盘\r\n",
        "OpenKest:虚拟盘是否格式化\r\n",
        "OpenKest:虚拟盘已经格式化\r\n",
    };
    // `next` moves on only when a line matches the next expected one. Other lines may come between
    // them, but the expected ones must appear in this order.
    size_t next = 0;
    for (const auto& line : trace.lines())
        if (next < expected.size() && line == expected[next])
            ++next;
    EXPECT_EQ(next, expected.size()) << "missing or out of order: " << (next < expected.size() ? expected[next] : "");
    EXPECT_FALSE(trace.Mentions("格式化虚拟盘\r\n") && trace.Contains("OpenKest:格式化虚拟盘\r\n"));

    trace.Clear();
    std::string folderBefore = ctx_.szImgFolder;
    // While a vault is open, OpenKest returns 1 at once and traces nothing. It leaves szImgFolder
    // as it was, even for another folder and a wrong password.
    EXPECT_EQ(OpenKest(ctx_, "/somewhere/else", "wrong"), 1) << "already open";
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_EQ(folderBefore, ctx_.szImgFolder);
}

TEST_F(OpenTest, WrongPasswordLeavesTheImageByteForByte)
{
    SKIP_WITHOUT_DRIVE();
    CreateOpenVault();
    WriteFiles();
    ASSERT_EQ(commands_.Close(), 1);
    uint64_t before = FileDigest(image_);
    // Wrong passwords include one that is one digit off, one that is a character too short and one
    // that is a character too long. Each gives only kOpenFailed, nothing is mounted, and the
    // image's digest is unchanged.
    for (std::string wrong : {"wrong", "580418", "58041", "5804177"}) {
        EXPECT_EQ(OpenWith(wrong), 0) << wrong;
        EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kOpenFailed});
    }
    EXPECT_EQ(VolumeName(), "");
    EXPECT_EQ(FileDigest(image_), before);
}

TEST_F(OpenTest, PasswordBoundariesCountGbkBytes)
{
    SKIP_WITHOUT_DRIVE();
    CreateOpenVault();
    WriteFiles();
    // "密" is 3 bytes in UTF-8 but 2 in GBK, 0xC3 0xDC. Sixteen of them make 48 UTF-8 bytes but
    // exactly the 32 GBK bytes that the field holds.
    const std::string sixteen = Repeat("密", 16); // 32 bytes
    KestPasswordChange change{kInitialPassword, sixteen, sixteen};
    ASSERT_EQ(commands_.ChangePassword(change), 1) << Joined(ui_.messages);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kPwdChanged});
    unsigned char sector[kHeaderSize];
    ASSERT_EQ(ReadSectors(sector), 1);
    std::string gbk(32, '\0');
    for (int i = 0; i < 16; ++i) {
        gbk[2 * i] = static_cast<char>(0xC3);
        gbk[2 * i + 1] = static_cast<char>(0xDC);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector + PWD_OFFSET), 32), Scrambled(gbk)) << "stored without a terminating zero";

    ASSERT_EQ(commands_.Close(), 1);
    // 33 GBK bytes are refused with kWrongPassword before an open is tried. 15 characters make 30
    // bytes, which do reach the open and fail as kOpenFailed.
    EXPECT_EQ(OpenWith(sixteen + "a"), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kWrongPassword}) << "33 bytes never reach the engine";
    EXPECT_EQ(OpenWith(Repeat("密", 15)), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kOpenFailed});
    ASSERT_EQ(OpenWith(sixteen), 1) << Joined(ui_.messages);
    ExpectFilesIntact();

    // A shorter password leaves zeros behind it, not the rest of the old one.
    ui_ = ScriptedDialogue();
    KestPasswordChange shorter{sixteen, "ab", "ab"};
    ASSERT_EQ(commands_.ChangePassword(shorter), 1);
    unsigned char after[kHeaderSize];
    ASSERT_EQ(ReadSectors(after), 1);
    // "ab" scrambled is 'a'^7 'f' and 'b'^7 'e'. The remaining 30 bytes of the 32-byte field must
    // be zero.
    EXPECT_EQ(std::memcmp(after + PWD_OFFSET, "fe\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32), 0);
    // Every byte before PWD_OFFSET, or from PWD_OFFSET + 32 onward, must equal the sector as it
    // was read before the change.
    for (size_t i = 0; i < kHeaderSize; ++i) {
        if (i < PWD_OFFSET || i >= PWD_OFFSET + 32) {
            ASSERT_EQ(after[i], sector[i]) << "only the password field may change, byte " << i;
        }
    }
}

TEST_F(OpenTest, WrongCurrentPasswordClearsAllThreeAndWritesNothing)
{
    SKIP_WITHOUT_DRIVE();
    CreateOpenVault();
    unsigned char before[kHeaderSize];
    ASSERT_EQ(ReadSectors(before), 1);
    // One current password is a digit off. The other is 40 bytes, longer than the 32-byte field.
    // Both must fail the same way.
    for (std::string old : {std::string("580418"), std::string(40, 'x')}) {
        ui_ = ScriptedDialogue();
        KestPasswordChange change{old, "newpass", "newpass"};
        EXPECT_EQ(commands_.ChangePassword(change), 0);
        EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kOldPwdWrong});
        EXPECT_EQ(ui_.focus, std::vector<KestField>{KestField::OldPwd});
        EXPECT_EQ(ui_.cleared.size(), 3u);
        // All three fields must be cleared in the dialogue and emptied in `change` itself.
        EXPECT_TRUE(change.strOldPwd.empty() && change.strNewPwd.empty() && change.strConfirmPwd.empty());
    }
    unsigned char after[kHeaderSize];
    ASSERT_EQ(ReadSectors(after), 1);
    EXPECT_EQ(std::memcmp(before, after, kHeaderSize), 0);
}

TEST_F(OpenTest, ConfigGateAsksTheOpenVaultsPassword)
{
    SKIP_WITHOUT_DRIVE();
    CreateOpenVault();
    KestFields fields{folder_, 30};
    ui_.passwords = {"nope"};
    // With a wrong password, the settings are not shown. With the right one they are shown once,
    // and fields.nCapacity becomes the open vault's 1 GB.
    EXPECT_EQ(commands_.ConfigGate(fields), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kWrongPassword});
    EXPECT_EQ(ui_.configShown, 0);
    ui_ = ScriptedDialogue();
    ui_.passwords = {kInitialPassword};
    EXPECT_EQ(commands_.ConfigGate(fields), 1);
    EXPECT_EQ(ui_.configShown, 1);
    EXPECT_EQ(fields.nCapacity, 1u);
}

TEST_F(OpenTest, AnotherFolderReplacesTheOpenVault)
{
    SKIP_WITHOUT_DRIVE();
    CreateOpenVault();
    std::string second = root_ / "second";
    std::filesystem::create_directories(second);
    // An unsuitable capacity for the new folder: the open vault is closed
    // first all the same.
    KestFields fields{second, 2000};
    // Another folder is not refused as "open here", so the open goes ahead.
    EXPECT_FALSE(commands_.RefuseIfOpenHere(KestFields{folder_, 30}, second));
    // 2000 GB is refused as kBadSize. The open vault was already closed by then: not mounted, and
    // no volume name.
    EXPECT_EQ(commands_.OpenFromDialog(fields, 2000), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kBadSize});
    EXPECT_EQ(ctx_.bMounted, 0u);
    EXPECT_EQ(VolumeName(), "");

    ui_ = ScriptedDialogue();
    // Yes to the first-open question, and to the one about free space that
    // comes first where the disk holds less than 1024 GB.
    ui_.answers = {true, true};
    fields.nCapacity = 1024;
    // A 1024 GB image is exactly 2^40 bytes. The open button's state was set twice, off and then
    // on.
    ASSERT_EQ(commands_.OpenFromDialog(fields, 1024), 1) << Joined(ui_.messages);
    EXPECT_EQ(FileSize(second + "/" + kImgFileName), 1ull << 40);
    EXPECT_EQ(ui_.capacity, 1024u);
    EXPECT_EQ(ui_.openEnabled, (std::vector<bool>{false, true}));
}

TEST_F(OpenTest, RevealedHeaderLeftByACrashOpensAsItIs)
{
    SKIP_WITHOUT_DRIVE();
    CreateOpenVault();
    WriteFiles();
    ASSERT_EQ(commands_.Close(), 1);
    unsigned char header[kHeaderSize];
    // Stands in for a crash during an open: the header is read, revealed and written back, as an
    // interrupted open would leave it.
    ASSERT_EQ(ReadKSTHeadByFile(image_.c_str(), header), 1);
    RevealHeader(header);
    ASSERT_EQ(WriteKSTHeadByFile(image_.c_str(), header), 1);

    TraceCapture trace;
    // A revealed header must open without being formatted. The files are intact, and the close
    // disguises the header again.
    ASSERT_EQ(OpenWith(kInitialPassword), 1) << Joined(ui_.messages);
    EXPECT_FALSE(trace.Contains("OpenKest:格式化虚拟盘\r\n"));
    ExpectFilesIntact();
    ASSERT_EQ(commands_.Close(), 1);
    auto disguised = ReadBytes(image_, 3, 4);
    EXPECT_EQ(std::string(disguised.begin(), disguised.end()), "OVKS");
}

TEST_F(OpenTest, NtfsVolumeThatWillNotMountIsNeverFormatted)
{
    SKIP_WITHOUT_DRIVE();
    CreateOpenVault();
    WriteFiles();
    ASSERT_EQ(commands_.Close(), 1);
    // The FUSE driver is the one that refuses here (the kernel's ntfs3 is no
    // program to stand in for).
    ScopedEnv fuse("ORVKEST_NTFS_DRIVER", "ntfs-3g");
    int formats = 0;
    // Every ntfs-3g run returns 14 without running. On the first call for any other program, the
    // hook counts it if it is mkntfs, removes itself and runs the program for real.
    os::SetProgramRunner([&](const std::vector<std::string>& argv, int* err) {
        if (argv[0].find("ntfs-3g") != std::string::npos)
            return 14; // ntfs-3g's "unclean file system"
        formats += argv[0].find("mkntfs") != std::string::npos;
        os::SetProgramRunner(nullptr);
        int status = os::RunProgram(argv, err);
        return status;
    });
    TraceCapture trace;
    // The open fails, mkntfs never runs, and the trace says the NTFS volume could not be mounted
    // and so was not formatted.
    EXPECT_EQ(OpenKest(ctx_, folder_.c_str(), kInitialPassword), 0);
    EXPECT_EQ(formats, 0);
    EXPECT_TRUE(trace.Mentions("OpenKest:NTFS卷无法挂载,不格式化"));
    EXPECT_FALSE(trace.Contains("OpenKest:格式化虚拟盘\r\n"));
    os::SetProgramRunner(nullptr);
    // Once the hook is removed and the drive released, a normal open succeeds with every file
    // intact.
    ReleaseDrive();

    ASSERT_EQ(OpenWith(kInitialPassword), 1) << Joined(ui_.messages);
    ExpectFilesIntact();
}

TEST_F(OpenTest, VolumeThatNeverBecomesNtfsGivesUpAfterTwoFormats)
{
    SKIP_WITHOUT_DRIVE();
    // InitKest makes a new 1 GB vault, whose volume is not yet formatted.
    ASSERT_EQ(InitKest(ctx_, folder_.c_str(), 1), 1);
    int formats = 0;
    // Every program "succeeds" without running, so the volume never becomes NTFS.
    os::SetProgramRunner([&](const std::vector<std::string>& argv, int*) {
        formats += argv[0].find("mkntfs") != std::string::npos;
        return 0; // the formatter "succeeds" and writes nothing
    });
    TraceCapture trace;
    EXPECT_EQ(OpenKest(ctx_, folder_.c_str(), kInitialPassword), 0);
    EXPECT_EQ(formats, 2);
    int checks = 0;
    for (const auto& line : trace.lines())
        checks += line == "OpenKest:虚拟盘是否格式化\r\n";
    // The open formats twice and checks four times, going by the exact trace line, and then gives
    // up. It returns 0 and leaves nothing mounted.
    EXPECT_EQ(checks, 4);
    EXPECT_EQ(ctx_.bMounted, 0u);
}

// Crash safety: the command line killed at each step of an open or a
// password change; the next open with the right password must succeed and
// the files written before must be intact.
struct CrashCase {
    // The step name is passed on as ORVKEST_FAULT_AT=<step>.
    const char* step;
    bool newVault;          // the crash hits the first open of a new vault
    // The password that must open the vault after the crash. It is "changed" only once the
    // passwd.written step was reached.
    const char* passwordAfter;
};

// For example, an existing vault at "passwd.written" gives "existing_passwd_written": every
// character that is not a letter or digit becomes '_'.
std::string CrashCaseName(const CrashCase& c)
{
    std::string name = std::string(c.newVault ? "new_" : "existing_") + c.step;
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

// gtest and ctest name a case by this, not by its bytes.
void PrintTo(const CrashCase& c, std::ostream* os)
{
    *os << CrashCaseName(c);
}

class CrashTest : public OpenTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashTest, NextOpenSucceedsAndFilesSurvive)
{
    SKIP_WITHOUT_DRIVE();
    const CrashCase& c = GetParam();
    const std::string fault = std::string("ORVKEST_FAULT_AT=") + c.step;
    if (c.newVault) {
        CliResult crashed = RunCli({"open", folder_, "--size", "1", "--yes"}, "", {fault});
        // 137 is 128 plus signal 9, the status these runs expect from a CLI killed at the chosen
        // step.
        ASSERT_EQ(crashed.status, 128 + 9) << crashed.err;
    } else {
        CliResult created = RunCli({"open", folder_, "--size", "1", "--yes"});
        ASSERT_EQ(created.status, 0) << created.err;
        // Only existing vaults have files written before the crash. For new vaults digests_ stays
        // empty, and the check after the crash looks at no file.
        WriteFiles();
        ASSERT_EQ(RunCli({"close"}).status, 0);
        // The password change needs an open vault, so the vault is opened first and the crash
        // comes during passwd.
        if (std::string(c.step).rfind("passwd.", 0) == 0) {
            ASSERT_EQ(RunCli({"open", folder_, "--password-stdin"}, "580417\n").status, 0);
            CliResult crashed = RunCli({"passwd", "--password-stdin"}, "580417\nchanged\nchanged\n", {fault});
            ASSERT_EQ(crashed.status, 128 + 9) << crashed.err;
        } else {
            CliResult crashed = RunCli({"open", folder_, "--password-stdin"}, "580417\n", {fault});
            ASSERT_EQ(crashed.status, 128 + 9) << crashed.err;
        }
    }
    // Whatever the crash left attached or mounted is closed first.
    CliResult closed = RunCli({"close"});
    ASSERT_EQ(closed.status, 0) << closed.err;
    CliResult reopened = RunCli({"open", folder_, "--password-stdin"}, std::string(c.passwordAfter) + "\n");
    ASSERT_EQ(reopened.status, 0) << reopened.err;
    ExpectFilesIntact();
    // A file written, closed and read back after the recovery shows that the vault still works,
    // not just that it opens.
    WriteFile(mountPoint_ + "/after.txt", "written after the crash");
    ASSERT_EQ(RunCli({"close"}).status, 0);
    ASSERT_EQ(RunCli({"open", folder_, "--password-stdin"}, std::string(c.passwordAfter) + "\n").status, 0);
    EXPECT_EQ(ReadFile(mountPoint_ + "/after.txt"), "written after the crash");
    ASSERT_EQ(RunCli({"close"}).status, 0);
}

// The formatted and password-copied steps appear only for new vaults, and passwd steps only for
// existing ones.
INSTANTIATE_TEST_SUITE_P(
    Steps, CrashTest,
    ::testing::Values(CrashCase{"open.revealed", true, "580417"}, CrashCase{"open.attached", true, "580417"},
                      CrashCase{"open.formatted", true, "580417"}, CrashCase{"open.password-copied", true, "580417"},
                      CrashCase{"open.disguised", true, "580417"}, CrashCase{"open.revealed", false, "580417"},
                      CrashCase{"open.attached", false, "580417"}, CrashCase{"open.disguised", false, "580417"},
                      CrashCase{"passwd.read", false, "580417"}, CrashCase{"passwd.written", false, "changed"}),
    [](const auto& info) { return CrashCaseName(info.param); });

// ---------------------------------------------------------------------------
// As root acting for a user of the test's own (PrivilegeFixture.h): needs
// root, the loop driver, FUSE, ntfs-3g and useradd/userdel.

namespace {

// Each parallel open may wait up to 60 s for the drive lock, so the two queue behind each other
// instead of giving up.
const char kLongLockWait[] = "ORVKEST_LOCK_WAIT=60";

// Loop devices whose backing file (as /sys/block/loopN/loop/backing_file
// names it) lies under `prefix`.
std::vector<std::string> LoopsBackedUnder(const std::string& prefix)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        std::string name = entry.path().filename();
        if (name.rfind("loop", 0) != 0)
            continue;
        // Each loop device's backing file name is read, with trailing line feeds removed before
        // the match.
        std::string backing = ReadFile(entry.path().string() + "/loop/backing_file");
        while (!backing.empty() && backing.back() == '\n')
            backing.pop_back();
        // The "/" keeps a folder such as /a/bc from matching the prefix /a/b.
        if (backing.rfind(prefix + "/", 0) == 0)
            found.push_back(name + " <- " + backing);
    }
    return found;
}

} // namespace

// ---------------------------------------------------------------------------
// Two opens at once.

TEST_F(PrivilegeTest, ParallelOpensOfTwoVaultsLeaveOneOpenAndTheOtherClosed)
{
    // `marker` is the content MakeVault puts into the vault, which the test reads back from
    // which.txt. `st` keeps the image's device and inode, to find loop devices attached to that
    // file.
    struct Vault {
        std::string marker, folder, image;
        struct stat st {};
    };
    Vault vaults[2] = {{"X", UserFolder(*user_, "X"), "", {}}, {"Y", UserFolder(*user_, "Y"), "", {}}};
    for (Vault& v : vaults) {
        ASSERT_NO_FATAL_FAILURE(MakeVault(v.folder, *user_, v.marker));
        v.image = v.folder + "/" + kImgFileName;
        ASSERT_EQ(::stat(v.image.c_str(), &v.st), 0);
    }
    // Ten rounds, each starting from a closed drive, give the two opens ten chances to race.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both start from a closed drive: neither is refused as open already,
        // both go all the way.
        CliResult closedFirst = Cli({"close"});
        ASSERT_EQ(closedFirst.status, 0) << closedFirst.err;
        ASSERT_TRUE(DriveReleased());
        CliResult results[2];
        // Both wait for each other as long as it takes: only the outcome counts.
        std::thread other([&] {
            results[1] = Cli({"open", vaults[1].folder, "--password-stdin"}, kInitial + "\n", {kLongLockWait});
        });
        results[0] = Cli({"open", vaults[0].folder, "--password-stdin"}, kInitial + "\n", {kLongLockWait});
        other.join();
        for (const CliResult& r : results) {
            ASSERT_FALSE(r.timedOut);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << "exit " << r.status << "\n" << r.err;
        }
        // Each open exits with 0 or 1, and at least one with 0.
        EXPECT_TRUE(results[0].status == 0 || results[1].status == 0)
            << "neither open succeeded:\nX: " << results[0].err << "\nY: " << results[1].err;

        auto loops = TaggedLoops();
        // Exactly one tagged loop device is left. The image that status names must be the one
        // whose marker is mounted.
        EXPECT_EQ(loops.size(), 1u) << Describe(loops);
        CliResult status = Cli({"status"});
        EXPECT_NE(status.out.find("state: open\n"), std::string::npos) << status.out;
        int open = -1;
        for (int i = 0; i < 2; ++i)
            if (status.out.find("image: " + vaults[i].image + "\n") != std::string::npos)
                open = i;
        ASSERT_GE(open, 0) << "status names neither image:\n" << status.out;
        const Vault& shown = vaults[open];
        const Vault& closed = vaults[1 - open];
        EXPECT_EQ(ReadFile(mountPoint_ + "/which.txt"), shown.marker)
            << "status names vault " << shown.marker << ", but the mounted volume is another";
        // The other vault's header must be disguised again, and no loop device may still hold its
        // inode.
        EXPECT_EQ(OemOf(closed.image), "OVKS") << "vault " << closed.marker << " was left with its header revealed (X: "
                                               << results[0].status << " " << results[0].err << " / Y: "
                                               << results[1].status << " " << results[1].err << ")";
        EXPECT_FALSE(os::FindLoopByBacking(closed.st.st_dev, closed.st.st_ino))
            << "a loop device still holds vault " << closed.marker;
        // Stops at the first failing round instead of repeating the same report for every round.
        if (HasFailure())
            break;
    }
}

// ---------------------------------------------------------------------------
// An image renamed or deleted while its vault is open.

namespace {

enum class GoneHow { Renamed, Deleted };

struct GoneCase {
    const char* name;
    GoneHow how;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class PrivilegeGoneImageTest : public PrivilegeTest, public ::testing::WithParamInterface<GoneCase> {};

} // namespace

TEST_P(PrivilegeGoneImageTest, StatusAndCloseStillKnowTheOpenVault)
{
    const GoneCase& c = GetParam();
    // The vault is created and opened; its image is then renamed within the folder or unlinked
    // while the volume is mounted.
    CliResult made = Cli({"open", userFolder_, "--size", "1", "--yes"});
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(mountPoint_ + "/kept.txt", "kept");
    if (c.how == GoneHow::Renamed)
        ASSERT_EQ(::rename(image_.c_str(), (userFolder_ + "/Renamed.KST").c_str()), 0);
    else
        ASSERT_EQ(::unlink(image_.c_str()), 0);
    ASSERT_TRUE(Mounted());

    CliResult status = Cli({"status"});
    EXPECT_EQ(status.status, 0);
    // status must not claim the drive is closed while the volume is still mounted.
    EXPECT_EQ(status.out.find("state: closed\n"), std::string::npos)
        << "status says closed while the volume is mounted at " << mountPoint_ << ":\n"
        << status.out;

    CliResult closed = Cli({"close"});
    ASSERT_FALSE(closed.timedOut);
    EXPECT_EQ(closed.status, 0) << closed.err;
    // Within 10 s of close, nothing may be mounted or tagged, and no loop device may be backed by
    // a file under the user's folder.
    bool released = WaitUntil(10s, [&] {
        return !Mounted() && TaggedLoops().empty() && LoopsBackedUnder(userFolder_).empty();
    });
    EXPECT_TRUE(released) << "after close: " << (Mounted() ? "still mounted; " : "") << "tagged loops "
                          << Describe(TaggedLoops()) << "; loops backed by the folder: " << LoopsBackedUnder(userFolder_).size();
}

INSTANTIATE_TEST_SUITE_P(Ways, PrivilegeGoneImageTest,
                         ::testing::Values(GoneCase{"Renamed", GoneHow::Renamed}, GoneCase{"Deleted", GoneHow::Deleted}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A damaged header is never formatted over.

TEST_F(PrivilegeTest, DamagedHeaderIsNeverFormatted)
{
    ASSERT_NO_FATAL_FAILURE(MakeVault(userFolder_, *user_, "data that must survive"));
    {
        // The header is cut down to the "OVKS" name and the real password field, with every other
        // byte zero. It is flushed with fsync before the digest is taken.
        os::UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        unsigned char header[kHeaderSize];
        ASSERT_EQ(::pread(fd.get(), header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        unsigned char damaged[kHeaderSize] = {};
        std::memcpy(damaged + 3, "OVKS", 4);
        std::memcpy(damaged + PWD_OFFSET, header + PWD_OFFSET, kPwdFieldSize);
        ASSERT_EQ(::pwrite(fd.get(), damaged, sizeof damaged, 0), static_cast<ssize_t>(sizeof damaged));
        ASSERT_EQ(::fsync(fd.get()), 0);
    }
    // A digest of everything after the header, taken before the open.
    const uint64_t rest = FileDigest(image_, kHeaderSize);
    CliResult r = Cli({"open", userFolder_, "--password-stdin"}, kInitial + "\n");
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << "a vault whose boot sector is gone was opened";
    // Whatever the failed open left behind is closed and released before the image is checked.
    CloseIfOpen();
    ReleaseDrive();
    // If the open formatted the volume, the bytes after the header would change and this digest
    // would differ.
    EXPECT_EQ(FileDigest(image_, kHeaderSize), rest) << "the volume beyond the header was written: formatted over";
}
