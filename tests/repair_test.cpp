// Checking and repairing a closed vault's volume from the command line: a
// clean vault stays as it is, a damaged one opens again with its password
// and its files, a wrong password changes nothing, and a repair killed at
// any step leaves a vault that the next repair or open takes.

#include "CliRunner.h"
#include "TestSupport.h"
#include "commands/KestTexts.h"
#include "vault/KestImage.h"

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
    EXPECT_NE(check.err.find(texts::kCheckClean), std::string::npos) << check.err;
    EXPECT_EQ(FileDigest(image()), before) << "the check changed the image";
}

TEST_F(RepairTest, DamagedVaultIsFoundRepairedAndOpensWithItsFiles)
{
    SKIP_WITHOUT_DRIVE();
    MakeVault();
    DamageMftMirror();

    CliResult check = RunCli({"check", folder_});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.err.find(texts::kCheckProblems), std::string::npos) << check.err;

    CliResult open = RunCli({"open", folder_, "--password-stdin"}, "580417\n");
    EXPECT_EQ(open.status, 1) << "the damaged volume opened";
    EXPECT_NE(open.err.find(texts::kRepairQuestion), std::string::npos) << "no repair was offered: " << open.err;

    CliResult repair = RunCli({"repair", folder_, "--password-stdin"}, "580417\n");
    ASSERT_EQ(repair.status, 0) << repair.err << repair.out;
    EXPECT_NE(repair.err.find(texts::kRepairDone), std::string::npos);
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
    EXPECT_NE(open.err.find(texts::kRepairDone), std::string::npos) << open.err;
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
