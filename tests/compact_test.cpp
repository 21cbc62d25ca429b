// SPDX-License-Identifier: GPL-3.0-or-later
// The sparse image gives back the space of deleted files: a close trims the
// volume when the image holds more than the volume uses, and `compact` does
// it on the open vault. Needs root, the loop driver, FUSE and ntfs-3g.

#include "CliRunner.h"
#include "TestSupport.h"
#include "commands/KestTexts.h"
#include "context/VaultContext.h"
#include "drive/Drive.h"
#include "image/KestImage.h"
#include "vdisk/VDisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

using namespace testsupport;

namespace {

constexpr uint64_t kMiB = 1 << 20;


// `mib` MiB that no file system can store sparsely or compress away,
// flushed to the volume.
void WriteNoise(const std::string& path, unsigned mib, bool flush = true)
{
    std::mt19937_64 gen(42);
    std::string block(kMiB, '\0');
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    for (unsigned i = 0; i < mib; ++i) {
        for (size_t j = 0; j < block.size(); j += 8) {
            const uint64_t v = gen();
            std::memcpy(&block[j], &v, 8);
        }
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    if (flush) {
        EXPECT_EQ(::fsync(fd), 0);
    }
    ::close(fd);
}

struct GiveBackCase {
    const char* name;
    std::vector<std::string> command; // what gives the space back
};

void PrintTo(const GiveBackCase& c, std::ostream* os) { *os << c.name; }

class CompactTest : public DriveFixture, public ::testing::WithParamInterface<GiveBackCase> {
protected:
    std::string image() const { return folder_ + "/" + kImgFileName; }
};

class CompactStatusTest : public DriveFixture {};

struct CloseTrimCase {
    const char* name;
    unsigned deletedMiB; // written, then deleted before the close
    bool flushed;        // fsynced before the delete, or still in the caches
    bool trims;          // whether the close walks the volume for a trim
};

void PrintTo(const CloseTrimCase& c, std::ostream* os) { *os << c.name; }

class CloseTrimTest : public DriveFixture, public ::testing::WithParamInterface<CloseTrimCase> {};

} // namespace

// 96 MiB written and deleted: after the close (or a compact) the image takes
// about what it took before they were written, and the files that stayed
// are unchanged after a close and a new open (fio checks its own blocks).
TEST_P(CompactTest, DeletedFilesGiveTheirSpaceBack)
{
    SKIP_WITHOUT_DRIVE();
    if (!FioUnavailableReason().empty())
        GTEST_SKIP() << FioUnavailableReason();
    ASSERT_EQ(RunCli({"open", folder_, "--size", "2", "--yes"}).status, 0);
    WriteNoise(mountPoint_ + "/kept.bin", 8);
    ASSERT_EQ(Fio(mountPoint_, false), 0) << "fio could not write its blocks";
    const uint64_t keptDigest = FileDigest(mountPoint_ + "/kept.bin");
    ::sync();
    const uint64_t before = AllocatedBytes(image());

    WriteNoise(mountPoint_ + "/gone.bin", 96);
    ::sync();
    const uint64_t written = AllocatedBytes(image());
    ASSERT_GT(written, before + 90 * kMiB) << "the noise did not reach the image";
    ASSERT_EQ(::unlink((mountPoint_ + "/gone.bin").c_str()), 0);
    ::sync();
    // The FUSE drivers keep the space of a deleted file until a trim; ntfs3,
    // mounted with discard, gives it back as the file goes.
    const uint64_t deleted = AllocatedBytes(image());

    CliResult given = RunCli(GetParam().command);
    ASSERT_EQ(given.status, 0) << given.err;
    const uint64_t after = AllocatedBytes(image());
    EXPECT_LT(after, before + 8 * kMiB) << "before " << before << " written " << written << " deleted " << deleted
                                        << " after " << after;

    if (GetParam().command[0] == "compact") {
        // What it gave back, as the image's allocation tells.
        const std::string freed = deleted > after + 64 * kMiB ? "freed_gb: 0.09" : "freed_gb: 0.0";
        EXPECT_NE(given.out.find(freed), std::string::npos) << given.out;
        ASSERT_EQ(RunCli({"close"}).status, 0);
    }
    ASSERT_EQ(RunCli({"open", folder_, "--password-stdin"}, "580417\n").status, 0);
    EXPECT_EQ(FileDigest(mountPoint_ + "/kept.bin"), keptDigest);
    EXPECT_EQ(Fio(mountPoint_, true), 0) << "fio found blocks that changed";
    CliResult check = RunCli({"close"});
    EXPECT_EQ(check.status, 0) << check.err;
    CliResult consistent = RunCli({"check", folder_});
    EXPECT_EQ(consistent.status, 0) << consistent.err << consistent.out;
}

INSTANTIATE_TEST_SUITE_P(Ways, CompactTest,
                         ::testing::Values(GiveBackCase{"close", {"close"}}, GiveBackCase{"compact", {"compact"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// compact on a closed vault changes nothing and says why; status shows the
// image's allocated size beside the volume's use.
TEST_F(CompactStatusTest, CompactNeedsAnOpenVaultAndStatusShowsTheAllocation)
{
    SKIP_WITHOUT_DRIVE();
    ASSERT_EQ(RunCli({"open", folder_, "--size", "1", "--yes"}).status, 0);
    CliResult open = RunCli({"status"});
    EXPECT_NE(open.out.find("allocated_gb: 0.0"), std::string::npos) << open.out;
    EXPECT_NE(open.out.find("used_gb: 0.0"), std::string::npos) << open.out;
    ASSERT_EQ(RunCli({"close"}).status, 0);

    CliResult refused = RunCli({"compact"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(texts::kNotOpenToCompact), std::string::npos) << refused.err;
    CliResult closed = RunCli({"status"});
    EXPECT_NE(closed.out.find("allocated_gb: 0.0"), std::string::npos) << closed.out;
    EXPECT_NE(closed.out.find("used_gb: \n"), std::string::npos) << closed.out;
}

// The close trims only when the image holds more than the volume uses: a
// trim walks the volume's whole cluster bitmap. What was written and deleted
// without ever being flushed reaches the image during the close; the close
// compares after its flush and gives it back all the same.
TEST_P(CloseTrimTest, CloseTrimsWhenTheImageHoldsDeletedSpace)
{
    SKIP_WITHOUT_DRIVE();
    const CloseTrimCase& c = GetParam();
    ASSERT_EQ(RunCli({"open", folder_, "--size", "2", "--yes"}).status, 0);
    WriteNoise(mountPoint_ + "/kept.bin", 2);
    ::sync();
    const std::string image = folder_ + "/" + kImgFileName;
    const uint64_t before = AllocatedBytes(image);
    MountEntry top;
    ASSERT_TRUE(TopMountAt(mountPoint_, &top));
    const bool fuse = top.fsType.rfind("fuseblk", 0) == 0;
    if (c.deletedMiB) {
        WriteNoise(mountPoint_ + "/gone.bin", c.deletedMiB, c.flushed);
        ASSERT_EQ(::unlink((mountPoint_ + "/gone.bin").c_str()), 0);
    }
    {
        TraceCapture traces;
        VaultContext& ctx = GetVaultContext();
        ctx.bMounted = 1;
        ASSERT_EQ(DetachVirtualDisk(ctx, true), DETACH_RAN);
        // ntfs3 (mounted with discard) gives the space back as files go:
        // there is nothing left for the close to trim.
        EXPECT_EQ(traces.Mentions("TrimVaultVolume"), c.trims && fuse) << "driver " << top.fsType;
    }
    const uint64_t after = AllocatedBytes(image);
    if (c.trims || !fuse)
        EXPECT_LT(after, before + 2 * kMiB) << "before " << before << " after " << after;
    else
        EXPECT_GE(after + kMiB, before + c.deletedMiB * kMiB) << "before " << before << " after " << after;
    ASSERT_EQ(RunCli({"open", folder_, "--password-stdin"}, "580417\n").status, 0);
    struct stat st {};
    EXPECT_EQ(::stat((mountPoint_ + "/kept.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(2 * kMiB));
    EXPECT_EQ(RunCli({"close"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseTrimTest,
                         ::testing::Values(CloseTrimCase{"NothingDeleted", 0, true, false},
                                           CloseTrimCase{"AFewMiBDeleted", 4, true, false},
                                           CloseTrimCase{"DeletedFlushed", 48, true, true},
                                           CloseTrimCase{"DeletedNeverFlushed", 48, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
