// SPDX-License-Identifier: GPL-3.0-or-later
// Checking and repairing a closed vault's volume from the command line: a
// clean vault stays as it is, a damaged one opens again with its password
// and its files, a wrong password changes nothing, and a repair killed at
// any step leaves a vault that the next repair or open takes. As root acting
// for a user of the test's own (PrivilegeFixture.h): a failed open leaves the
// header disguised, and the NTFS repair tool never resets the password.

#include "CliRunner.h"
#include "PrivilegeFixture.h"
#include "TestSupport.h"
#include "commands/KestTexts.h"
#include "drive/Drive.h"
#include "drive/Mapping.h"
#include "image/KestImage.h"
#include "os/Loop.h"
#include "os/Process.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace testsupport;

namespace {

class RepairTest : public DriveFixture {
protected:
    std::string image() const { return folder_ + "/" + kImgFileName; }

    // A closed 1 GB vault with a file in it.
    void MakeVault()
    {
        CliResult made = RunCli({"open", folder_, "--size", "1", "--yes"});
        ASSERT_EQ(made.status, 0) << made.err;
        WriteFile(mountPoint_ + "/kept.txt", "kept through the repair");
        ASSERT_EQ(RunCli({"close"}).status, 0);
    }

    // Flips one byte of the first record of $MFTMirr: ntfs-3g then refuses
    // the volume ($MFTMirr does not match $MFT), as after a lost write.
    void DamageMftMirror()
    {
        std::fstream f(image(), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f);
        unsigned char boot[512];
        f.read(reinterpret_cast<char*>(boot), sizeof boot);
        uint16_t bytesPerSector = static_cast<uint16_t>(boot[11] | boot[12] << 8);
        int64_t mirrorCluster = 0;
        std::memcpy(&mirrorCluster, boot + 0x38, sizeof mirrorCluster);
        std::streamoff at = static_cast<std::streamoff>(mirrorCluster) * bytesPerSector * boot[13] + 100;
        f.seekg(at);
        char c = 0;
        f.read(&c, 1);
        c = static_cast<char>(c ^ 0xff);
        f.seekp(at);
        f.write(&c, 1);
    }

    std::string Header() const
    {
        auto bytes = ReadBytes(image(), 0, 512);
        return std::string(bytes.begin(), bytes.end());
    }

    // Makes the first run of the $DATA attribute of the file `name` (in the
    // volume's root, non-resident) start at a negative cluster: its MFT
    // record is found by the file's UTF-16 name among the first records of
    // $MFT (the boot sector gives its cluster at 0x30). Nothing that the
    // consistency check looks at changes.
    void DamageRunlistOf(const std::string& name)
    {
        std::fstream f(image(), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f);
        unsigned char boot[512];
        f.read(reinterpret_cast<char*>(boot), sizeof boot);
        const uint64_t clusterBytes = static_cast<uint64_t>(boot[11] | boot[12] << 8) * boot[13];
        int64_t mftCluster = 0;
        std::memcpy(&mftCluster, boot + 0x30, sizeof mftCluster);
        const uint64_t mft = static_cast<uint64_t>(mftCluster) * clusterBytes;
        constexpr size_t kRecord = 1024, kRecords = 1024;
        std::vector<unsigned char> records = ReadBytes(image(), mft, kRecord * kRecords);
        ASSERT_EQ(records.size(), kRecord * kRecords);
        std::string utf16;
        for (char c : name)
            utf16 += std::string{c, '\0'};
        for (size_t r = 0; r < kRecords; ++r) {
            unsigned char* rec = records.data() + r * kRecord;
            if (std::memcmp(rec, "FILE", 4) != 0 ||
                std::search(rec, rec + kRecord, utf16.begin(), utf16.end()) == rec + kRecord)
                continue;
            // The attributes: type (4 bytes), length (4), non-resident flag
            // at 8, the mapping pairs' offset at 0x20.
            for (size_t at = rec[0x14] | rec[0x15] << 8; at + 0x40 < kRecord;) {
                uint32_t type = 0, length = 0;
                std::memcpy(&type, rec + at, 4);
                std::memcpy(&length, rec + at + 4, 4);
                if (type == 0xffffffff || length == 0)
                    break;
                if (type == 0x80 && rec[at + 8] == 1) {
                    const size_t run = at + (rec[at + 0x20] | rec[at + 0x21] << 8);
                    const unsigned lengthBytes = rec[run] & 0x0f, offsetBytes = rec[run] >> 4;
                    ASSERT_GT(offsetBytes, 0u);
                    // The run's cluster: its highest byte 0x80, the others
                    // 0: far below zero, whatever the field's width.
                    const size_t lcn = run + 1 + lengthBytes;
                    for (unsigned i = 0; i < offsetBytes; ++i)
                        rec[lcn + i] = i + 1 == offsetBytes ? 0x80 : 0;
                    f.seekp(static_cast<std::streamoff>(mft + r * kRecord + lcn));
                    f.write(reinterpret_cast<const char*>(rec + lcn), offsetBytes);
                    ASSERT_TRUE(f.good());
                    return;
                }
                at += length;
            }
        }
        FAIL() << "no MFT record with a non-resident $DATA for " << name;
    }
};

} // namespace

TEST_F(RepairTest, CheckOfACleanVaultSaysCleanAndChangesNothing)
{
    SKIP_WITHOUT_DRIVE();
    MakeVault();
    const uint64_t before = FileDigest(image());
    CliResult check = RunCli({"check", folder_});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find(texts::kCheckClean), std::string::npos) << check.out;
    EXPECT_EQ(FileDigest(image()), before) << "the check changed the image";
}

TEST_F(RepairTest, DeepCheckReadsEveryFileAndLeavesTheVaultAsItWas)
{
    SKIP_WITHOUT_DRIVE();
    CliResult made = RunCli({"open", folder_, "--size", "1", "--yes"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::filesystem::create_directories(mountPoint_ + "/a/b");
    std::filesystem::create_directories(mountPoint_ + "/c");
    WriteFile(mountPoint_ + "/one.txt", "one");
    WriteFile(mountPoint_ + "/a/two.txt", "two!");
    WriteFile(mountPoint_ + "/a/b/three.bin", std::string(200000, 'x'));
    ASSERT_EQ(::symlink("one.txt", (mountPoint_ + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((mountPoint_ + "/c/fifo").c_str(), 0600), 0);
    ASSERT_EQ(RunCli({"close"}).status, 0);
    const uint64_t before = FileDigest(image());
    const std::string header = Header();

    CliResult deep = RunCli({"check", "--deep", folder_});
    EXPECT_EQ(deep.status, 0) << deep.err << deep.out;
    // The ordinary check's finding first, then the deep read's: the root and
    // a, a/b, c; three files of 3 + 4 + 200000 bytes; the link and the FIFO
    // counted, never opened.
    const size_t clean = deep.out.find(texts::kCheckClean);
    const size_t read = deep.out.find("深度检查：读取了 4 个文件夹、3 个文件，共 0.2 MB，没有发现读取错误。");
    EXPECT_NE(clean, std::string::npos) << deep.out;
    ASSERT_NE(read, std::string::npos) << deep.out;
    EXPECT_LT(clean, read) << deep.out;
    EXPECT_NE(deep.out.find("（2 个链接或特殊文件没有读取）"), std::string::npos) << deep.out;

    // Closed as before: not a byte of the image changed, its sector 0
    // disguised again, no loop device and no mount left, nothing in the
    // lock folder but what was there.
    EXPECT_EQ(FileDigest(image()), before) << "the deep check changed the image";
    EXPECT_EQ(Header(), header);
    EXPECT_EQ(Header().substr(3, 4), "OVKS");
    for (const auto& loop : os::ListBoundLoopDevices())
        EXPECT_EQ(loop.backingFile.find(folder_), std::string::npos) << loop.node << " left bound";
    EXPECT_EQ(ReadFile("/proc/self/mountinfo").find(root_ / "lock"), std::string::npos) << "a mount left";
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "lock"))
        EXPECT_EQ(entry.path().filename().string().rfind("deep-", 0), std::string::npos) << entry.path();
    CliResult status = RunCli({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("state: closed\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("device: \n"), std::string::npos) << status.out;
    EXPECT_FALSE(std::filesystem::exists(mountPoint_ + "/one.txt"));

    CliResult open = RunCli({"open", folder_, "--password-stdin"}, "580417\n");
    ASSERT_EQ(open.status, 0) << open.err;
    EXPECT_EQ(ReadFile(mountPoint_ + "/a/two.txt"), "two!");
}

TEST_F(RepairTest, DeepCheckFindsAFileThatTheCheckDoesNotSee)
{
    SKIP_WITHOUT_DRIVE();
    CliResult made = RunCli({"open", folder_, "--size", "1", "--yes"});
    ASSERT_EQ(made.status, 0) << made.err;
    std::filesystem::create_directories(mountPoint_ + "/docs");
    WriteFile(mountPoint_ + "/docs/fine.txt", "fine");
    WriteFile(mountPoint_ + "/lost.bin", std::string(64 * 1024, 'l'));
    ASSERT_EQ(RunCli({"close"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(DamageRunlistOf("lost.bin"));

    CliResult check = RunCli({"check", folder_});
    EXPECT_EQ(check.status, 0) << "ntfsfix now sees the damage: " << check.out;
    EXPECT_NE(check.out.find(texts::kCheckClean), std::string::npos) << check.out;

    CliResult deep = RunCli({"check", "--deep", folder_});
    EXPECT_EQ(deep.status, 1) << deep.out;
    EXPECT_NE(deep.out.find("深度检查：读取了 2 个文件夹、1 个文件，共 0.0 MB，1 个路径无法读取。\n"), std::string::npos)
        << deep.out;
    EXPECT_NE(deep.out.find("\n  lost.bin: "), std::string::npos) << deep.out;
    EXPECT_EQ(deep.out.find("fine.txt"), std::string::npos) << deep.out;
    EXPECT_EQ(Header().substr(3, 4), "OVKS");
}

TEST_F(RepairTest, DeepCheckOfTheOpenVaultIsRefusedAndLeavesItOpen)
{
    SKIP_WITHOUT_DRIVE();
    CliResult made = RunCli({"open", folder_, "--size", "1", "--yes"});
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(mountPoint_ + "/kept.txt", "still open");

    CliResult deep = RunCli({"check", "--deep", folder_});
    EXPECT_EQ(deep.status, 1) << deep.out;
    EXPECT_NE(deep.err.find("凯斯匣正在打开：请先关闭它"), std::string::npos) << deep.err;
    EXPECT_EQ(deep.out.find("深度检查"), std::string::npos) << deep.out;
    EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "still open");
    EXPECT_EQ(RunCli({"close"}).status, 0);
}

// An encrypted vault is read on its unlocked mapping, with its password;
// the mapping and its loop device go again. Only where the kernel maps
// encrypted vaults (the virtual-machine tier's guests).
TEST_F(RepairTest, DeepCheckOfAnEncryptedVaultReadsItUnlocked)
{
    SKIP_WITHOUT_DRIVE();
    std::string whyNot;
    if (!KernelHasDmCrypt(&whyNot)) {
        const char* expect = ::getenv("ORVKEST_EXPECT_DM_CRYPT");
        if (expect && std::string(expect) == "1")
            FAIL() << "dm-crypt was expected in this kernel: " << whyNot;
        GTEST_SKIP() << "this kernel cannot map encrypted vaults: " << whyNot;
    }
    CliResult made = RunCli({"open", folder_, "--size", "1", "--encrypt", "--yes", "--password-stdin"}, "pw\npw\n");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::filesystem::create_directories(mountPoint_ + "/d");
    WriteFile(mountPoint_ + "/d/f.txt", "secret");
    ASSERT_EQ(RunCli({"close"}).status, 0);
    const uint64_t before = FileDigest(image());

    CliResult wrong = RunCli({"check", "--deep", folder_, "--password-stdin"}, "bad\n");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find(texts::kWrongPassword), std::string::npos) << wrong.err;
    CliResult deep = RunCli({"check", "--deep", folder_, "--password-stdin"}, "pw\n");
    EXPECT_EQ(deep.status, 0) << deep.out << deep.err;
    EXPECT_NE(deep.out.find("深度检查：读取了 2 个文件夹、1 个文件，共 0.0 MB，没有发现读取错误。\n"), std::string::npos)
        << deep.out;
    EXPECT_EQ(FileDigest(image()), before) << "the deep check changed the image";
    struct stat st {};
    EXPECT_NE(::stat(("/dev/mapper/" + VaultMapperName()).c_str(), &st), 0) << "the mapping was left";
    EXPECT_FALSE(FindVaultAttachment());
    for (const auto& loop : os::ListBoundLoopDevices())
        EXPECT_EQ(loop.backingFile.find(folder_), std::string::npos) << loop.node << " left bound";
}

TEST_F(RepairTest, DamagedVaultIsFoundRepairedAndOpensWithItsFiles)
{
    SKIP_WITHOUT_DRIVE();
    MakeVault();
    DamageMftMirror();

    CliResult check = RunCli({"check", folder_});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find(texts::kCheckProblems), std::string::npos) << check.out;
    // ntfsfix's report never names what it was given to open.
    EXPECT_EQ(check.out.find("/proc/"), std::string::npos) << check.out;

    CliResult open = RunCli({"open", folder_, "--password-stdin"}, "580417\n");
    EXPECT_EQ(open.status, 1) << "the damaged volume opened";
    EXPECT_NE(open.err.find(texts::kRepairQuestion), std::string::npos) << "no repair was offered: " << open.err;

    CliResult repair = RunCli({"repair", folder_, "--password-stdin"}, "580417\n");
    ASSERT_EQ(repair.status, 0) << repair.err << repair.out;
    EXPECT_EQ(repair.out, std::string(texts::kRepairDone) + "\n") << "a repair that worked says only that";
    EXPECT_EQ(Header().substr(3, 4), "OVKS") << "the repaired vault is not disguised";
    EXPECT_EQ(RunCli({"check", folder_}).status, 0);

    CliResult reopened = RunCli({"open", folder_, "--password-stdin"}, "580417\n");
    ASSERT_EQ(reopened.status, 0) << reopened.err;
    EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept through the repair");
}

TEST_F(RepairTest, OpenOffersTheRepairAndOpensAfterIt)
{
    SKIP_WITHOUT_DRIVE();
    MakeVault();
    DamageMftMirror();
    CliResult open = RunCli({"open", folder_, "--password-stdin", "--yes"}, "580417\n");
    ASSERT_EQ(open.status, 0) << open.err;
    EXPECT_NE(open.out.find(texts::kRepairDone), std::string::npos) << open.out;
    EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept through the repair");
}

TEST_F(RepairTest, WrongPasswordChangesNothing)
{
    SKIP_WITHOUT_DRIVE();
    MakeVault();
    DamageMftMirror();
    const uint64_t before = FileDigest(image());
    CliResult repair = RunCli({"repair", folder_, "--password-stdin"}, "not-the-password\n");
    EXPECT_EQ(repair.status, 1);
    EXPECT_NE(repair.err.find(texts::kWrongPassword), std::string::npos) << repair.err;
    EXPECT_EQ(FileDigest(image()), before) << "a repair with a wrong password changed the image";
}

struct KillCase {
    const char* step;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.step; }

class RepairKillTest : public RepairTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(RepairKillTest, NextRepairAndOpenStillWork)
{
    SKIP_WITHOUT_DRIVE();
    MakeVault();
    DamageMftMirror();
    const std::string fault = std::string("ORVKEST_FAULT_AT=") + GetParam().step;
    CliResult killed = RunCli({"repair", folder_, "--password-stdin"}, "580417\n", {fault});
    EXPECT_EQ(killed.status, 128 + 9) << "the repair was not killed at " << GetParam().step;

    CliResult again = RunCli({"repair", folder_, "--password-stdin"}, "580417\n");
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    CliResult open = RunCli({"open", folder_, "--password-stdin"}, "580417\n");
    ASSERT_EQ(open.status, 0) << open.err;
    EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept through the repair");
}

INSTANTIATE_TEST_SUITE_P(Steps, RepairKillTest,
                         ::testing::Values(KillCase{"repair.revealed"}, KillCase{"repair.fixed"},
                                           KillCase{"repair.closed"}),
                         [](const auto& info) {
                             std::string name = info.param.step;
                             for (char& c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

// ---------------------------------------------------------------------------
// The header after a failed open and after the NTFS repair tool.

namespace {

std::string PasswordFieldOf(const std::string& image) { return Bytes(image, PWD_OFFSET, kPwdFieldSize); }

// The same field in the backup boot sector, the image's last 512 bytes.
std::string BackupPasswordFieldOf(const std::string& image)
{
    return Bytes(image, FileSize(image) - kHeaderSize + PWD_OFFSET, kPwdFieldSize);
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

class PrivilegeRepairTest : public PrivilegeTest {};

// Mounts a small tmpfs at `path` (made if missing) for as long as it lives.
class TmpfsAt {
public:
    explicit TmpfsAt(std::string path) : path_(std::move(path))
    {
        made_ = ::mkdir(path_.c_str(), 0755) == 0;
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
    }
    ~TmpfsAt()
    {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        if (made_)
            ::rmdir(path_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool made_ = false;
    bool mounted_ = false;
};

} // namespace

TEST_F(PrivilegeRepairTest, DeepCheckOfAUsersVaultReadsItAsTheUser)
{
    // The FUSE driver and the reader run as the user; the mount lies in a
    // folder of root's that the reader enters only through the handle it
    // was given.
    ASSERT_NO_FATAL_FAILURE(MakeVault(userFolder_, *user_, "the user's"));
    const uint64_t before = FileDigest(image_);
    CliResult deep = Cli({"check", "--deep", userFolder_});
    ASSERT_FALSE(deep.timedOut);
    EXPECT_EQ(deep.status, 0) << deep.err << deep.out;
    EXPECT_NE(deep.out.find("深度检查：读取了 1 个文件夹、1 个文件，共 0.0 MB，没有发现读取错误。\n"), std::string::npos)
        << deep.out;
    EXPECT_EQ(FileDigest(image_), before);
    EXPECT_EQ(OemOf(image_), "OVKS");
    EXPECT_TRUE(DriveReleased());
    for (const auto& loop : os::ListBoundLoopDevices())
        EXPECT_EQ(loop.backingFile.find(userFolder_), std::string::npos) << loop.node << " left bound";
}

TEST_F(PrivilegeRepairTest, FailedOpenLeavesTheHeaderDisguised)
{
    ASSERT_NO_FATAL_FAILURE(MakeVaultWithPassword("userpw1"));
    ASSERT_EQ(OemOf(image_), "OVKS");
    {
        TmpfsAt occupied(mountPoint_);
        ASSERT_TRUE(occupied.mounted());
        CliResult r = Cli({"open", userFolder_, "--password-stdin"}, "userpw1\n");
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1) << "the drive folder holds somebody's tmpfs: " << r.err;
    }
    EXPECT_EQ(OemOf(image_), "OVKS") << "the failed open left the header revealed";
}

TEST_F(PrivilegeRepairTest, BackupBootSectorCarriesThePasswordField)
{
    ASSERT_NO_FATAL_FAILURE(MakeVaultWithPassword("userpw1"));
    EXPECT_EQ(Hex(BackupPasswordFieldOf(image_)), Hex(PasswordFieldOf(image_)));
}

TEST_F(PrivilegeRepairTest, NtfsfixDoesNotResetThePassword)
{
    std::string ntfsfix = os::FindProgram("ntfsfix");
    if (ntfsfix.empty())
        GTEST_SKIP() << "ntfsfix is not installed (Debian package ntfs-3g)";
    ASSERT_NO_FATAL_FAILURE(MakeVaultWithPassword("userpw1"));
    // Undo the disguise by hand, as somebody who wants the repair tool to
    // see an NTFS volume would.
    {
        os::UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        unsigned char header[kHeaderSize];
        ASSERT_EQ(::pread(fd.get(), header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        ASSERT_EQ(std::memcmp(header + 3, "OVKS", 4), 0);
        for (size_t i : {0u, 1u, 2u, 510u, 511u})
            header[i] ^= 3;
        std::memcpy(header + 3, "NTFS", 4);
        ASSERT_EQ(::pwrite(fd.get(), header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
        ASSERT_EQ(::fsync(fd.get()), 0);
    }
    ASSERT_EQ(os::RunProgram({ntfsfix, image_}), 0) << "ntfsfix " << image_;

    CliResult initial = Cli({"open", userFolder_, "--password-stdin"}, kInitial + "\n");
    EXPECT_EQ(initial.status, 1) << "after ntfsfix the initial password opens the vault";
    if (initial.status == 0)
        CloseIfOpen();
    CliResult own = Cli({"open", userFolder_, "--password-stdin"}, "userpw1\n");
    EXPECT_EQ(own.status, 0) << "after ntfsfix the vault's own password no longer opens it: " << own.err;
    if (own.status == 0) {
        EXPECT_EQ(ReadFile(mountPoint_ + "/kept.txt"), "kept");
    }
    CloseIfOpen();
    EXPECT_EQ(Hex(BackupPasswordFieldOf(image_)), Hex(PasswordFieldOf(image_)))
        << "after the vault was opened and closed again";
}
