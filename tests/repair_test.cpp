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
#include "image/KestImage.h"
#include "os/Process.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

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

TEST_F(RepairTest, DamagedVaultIsFoundRepairedAndOpensWithItsFiles)
{
    SKIP_WITHOUT_DRIVE();
    MakeVault();
    DamageMftMirror();

    CliResult check = RunCli({"check", folder_});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find(texts::kCheckProblems), std::string::npos) << check.out;

    CliResult open = RunCli({"open", folder_, "--password-stdin"}, "580417\n");
    EXPECT_EQ(open.status, 1) << "the damaged volume opened";
    EXPECT_NE(open.err.find(texts::kRepairQuestion), std::string::npos) << "no repair was offered: " << open.err;

    CliResult repair = RunCli({"repair", folder_, "--password-stdin"}, "580417\n");
    ASSERT_EQ(repair.status, 0) << repair.err << repair.out;
    EXPECT_NE(repair.out.find(texts::kRepairDone), std::string::npos);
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
