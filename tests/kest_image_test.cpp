// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "image/KestImage.h"
#include "drive/Drive.h"
#include "vdisk/LoopDevice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

using namespace testsupport;

// One expected outcome of CreateImgFile for a size in GB: the low and high 32-bit halves it leaves
// in the context and the file's length. For example, five_gb gives 5 × 2^30 = 0x1_4000_0000 bytes,
// so the high half is 1 and the low half is 0x40000000. The largest case gives 2^40 bytes, so the
// high half is 2^40 / 2^32 = 256 and the low half is 0.
struct SizeCase {
    const char* name;
    float gb;
    uint32_t low;
    uint32_t high;
    uint64_t bytes;
};

// gtest and ctest name a case by this, not by its bytes.
void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class CreateImgFileSizeTest : public ::testing::TestWithParam<SizeCase> {};

// The cases show that the fraction is dropped before the halves are formed. 2.5 GB gives 2^31
// bytes, all in the low half. 4.7 GB gives 4 × 2^30 = 2^32 bytes, which is high 1, low 0.
TEST_P(CreateImgFileSizeTest, SizesTheSparseImageFromTruncatedHalves)
{
    const SizeCase& c = GetParam();
    TempDir dir;
    TraceCapture trace;
    VaultContext& ctx = GetVaultContext();
    std::string path = dir / kImgFileName;
    // CreateImgFile reports success as 1 and failure as 0, here and in the tests below.
    ASSERT_EQ(CreateImgFile(ctx, path.c_str(), c.gb), 1);
    EXPECT_EQ(ctx.dwImgSizeLow, c.low);
    EXPECT_EQ(ctx.dwImgSizeHigh, c.high);
    EXPECT_EQ(FileSize(path), c.bytes);
    // 1u << 20 is 1 MiB. Even the 1024 GB case may allocate less than that, so the length must be
    // set without writing the data.
    EXPECT_LT(AllocatedBytes(path), 1u << 20) << "the image must stay sparse";
    ASSERT_FALSE(trace.lines().empty());
    // Success is the last trace line, with a CRLF ending, so no trace comes after it.
    EXPECT_EQ(trace.lines().back(), "CreateImgFile suc\r\n");
}

// The lambda names each instance after its name field. That is why every name is unique and holds
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CreateImgFileSizeTest,
    ::testing::Values(SizeCase{"one_gb_low_half_alone", 1.0f, 0x40000000u, 0, 1ull << 30},
                      SizeCase{"two_gb_high_half_passed", 2.0f, 0x80000000u, 0, 1ull << 31},
                      SizeCase{"five_gb", 5.0f, 0x40000000u, 1, 5ull << 30},
                      SizeCase{"largest", 1024.0f, 0, 256, 1ull << 40},
                      SizeCase{"fraction_truncated", 2.5f, 0x80000000u, 0, 2ull << 30},
                      SizeCase{"fraction_above_four", 4.7f, 0, 1, 4ull << 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CreateImgFileTest, MissingFolderFailsWithoutTrace)
{
    TempDir dir;
    TraceCapture trace;
    std::string path = dir / "no-such-folder/MyKest.KST";
    // A folder that does not exist gives 0 before anything is traced.
    EXPECT_EQ(CreateImgFile(GetVaultContext(), path.c_str(), 1.0f), 0);
    EXPECT_TRUE(trace.lines().empty());
}

// An existing file is not emptied first. Its first 16 bytes survive while its length grows to
// 2^30.
TEST(CreateImgFileTest, ExistingFileIsReopenedAndResized)
{
    TempDir dir;
    std::string path = dir / kImgFileName;
    WriteFile(path, "existing content");
    ASSERT_EQ(CreateImgFile(GetVaultContext(), path.c_str(), 1.0f), 1);
    EXPECT_EQ(FileSize(path), 1ull << 30);
    auto start = ReadBytes(path, 0, 16);
    EXPECT_EQ(std::string(start.begin(), start.end()), "existing content");
}

TEST(CreateImgFileTest, HidesTheImageOnceAndKeepsTheListsOtherNames)
{
    TempDir dir;
    // ".hidden" is a list of names, one per line. The missing final line feed checks that the
    // image name is still added on a line of its own.
    WriteFile(dir / ".hidden", "notes.txt\nsnap"); // no final line feed
    std::string path = dir / kImgFileName;
    ASSERT_EQ(CreateImgFile(GetVaultContext(), path.c_str(), 1.0f), 1);
    // The second call must not add the name again. The expected content holds MyKest.KST once,
    // after the old names, and ends with a line feed.
    ASSERT_EQ(CreateImgFile(GetVaultContext(), path.c_str(), 1.0f), 1);
    EXPECT_EQ(ReadFile(dir / ".hidden"), "notes.txt\nsnap\nMyKest.KST\n");
}

// Needs root because the folder is given to uid 4242 and gid 4343. SUDO_UID and SUDO_GID are set
// to the same ids. The image must end up with that owner and group, and mode 0600.
TEST(CreateImgFileTest, NewImageBelongsToTheDesktopUserAndNobodyElse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    TempDir dir;
    // The folder is the user's: the image is created with the user's rights.
    ASSERT_EQ(::chown(dir.path().c_str(), 4242, 4343), 0);
    ScopedEnv uid("SUDO_UID", "4242");
    ScopedEnv gid("SUDO_GID", "4343");
    std::string path = dir / kImgFileName;
    ASSERT_EQ(CreateImgFile(GetVaultContext(), path.c_str(), 1.0f), 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CreateImgFileTest, ImpossibleSizeIsRefused)
{
    TempDir dir;
    std::string path = dir / kImgFileName;
    // A negative size gives 0, and FileSize must report 0 for the path afterwards.
    EXPECT_EQ(CreateImgFile(GetVaultContext(), path.c_str(), -1.0f), 0);
    EXPECT_EQ(FileSize(path), 0u);
}

class HeaderFileTest : public ::testing::Test {
protected:
    // Writes an image file of `size` bytes, each set to `fill`, into the test's own folder and
    // returns its path. trace_ collects the lines that the calls under test print.
    std::string Image(size_t size, unsigned char fill = 0)
    {
        std::string path = dir_ / kImgFileName;
        WriteFile(path, std::string(size, static_cast<char>(fill)));
        return path;
    }
    TempDir dir_;
    TraceCapture trace_;
};

TEST_F(HeaderFileTest, WriteThenReadRoundTripsTheFirst512Bytes)
{
    // The image is 1 MiB of 0xAB, and the header pattern is i*7 cut to a byte. The trace shows a
    // 65536-byte block for a file larger than that.
    std::string path = Image(1 << 20, 0xAB);
    unsigned char out[kHeaderSize];
    for (size_t i = 0; i < kHeaderSize; ++i)
        out[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(WriteKSTHeadByFile(path.c_str(), out), 1);
    EXPECT_TRUE(trace_.Contains("WriteKSTHeadByFile:dwBlockBytes=[65536] dwBufSize=[512] i=[512]\r\n"));
    unsigned char in[kHeaderSize] = {};
    ASSERT_EQ(ReadKSTHeadByFile(path.c_str(), in), 1);
    EXPECT_EQ(std::memcmp(in, out, kHeaderSize), 0);
    auto after = ReadBytes(path, kHeaderSize, 4);
    // Bytes 512 to 515 still hold 0xAB, so the write changes only the first kHeaderSize bytes.
    EXPECT_EQ(after, std::vector<unsigned char>(4, 0xAB)) << "bytes past the header changed";
}

// With a 100-byte file, both calls move only 100 bytes. The trace reports a 100-byte block here
// and a 65536-byte block for the 1 MiB file, so the block is the smaller of the file's length and
// 64 KiB.
TEST_F(HeaderFileTest, ShortFileMovesOnlyItsLength)
{
    std::string path = Image(100, 0x11);
    unsigned char buf[kHeaderSize];
    std::memset(buf, 0x77, sizeof buf);
    ASSERT_EQ(ReadKSTHeadByFile(path.c_str(), buf), 1);
    EXPECT_EQ(buf[99], 0x11);
    EXPECT_EQ(buf[100], 0x77) << "the rest of the buffer must stay untouched";
    ASSERT_EQ(WriteKSTHeadByFile(path.c_str(), buf), 1);
    EXPECT_TRUE(trace_.Contains("WriteKSTHeadByFile:dwBlockBytes=[100] dwBufSize=[512] i=[100]\r\n"));
    EXPECT_EQ(FileSize(path), 100u);
}

TEST_F(HeaderFileTest, EmptyFileFailsAtTheMappingStep)
{
    std::string path = Image(0);
    unsigned char buf[kHeaderSize];
    EXPECT_EQ(ReadKSTHeadByFile(path.c_str(), buf), 0);
    EXPECT_EQ(WriteKSTHeadByFile(path.c_str(), buf), 0);
    // err 22 is EINVAL. An empty file gets past the open and fails at the mapping step, and each
    // call traces one line naming the path.
    EXPECT_EQ(trace_.lines(), (std::vector<std::string>{"ReadKSTHeadByFile:CreateFileMapping=[" + path + "] err=[22]\r\n",
                                                          "WriteKSTHeadByFile:CreateFileMapping=[" + path + "] err=[22]\r\n"}));
}

TEST_F(HeaderFileTest, MissingFileFailsAtTheOpenStep)
{
    std::string path = dir_ / "MyKest.KST";
    unsigned char buf[kHeaderSize];
    EXPECT_EQ(ReadKSTHeadByFile(path.c_str(), buf), 0);
    // err 2 is ENOENT. A missing file fails at the open step, and only the read's line is traced.
    EXPECT_EQ(trace_.lines(), std::vector<std::string>{"ReadKSTHeadByFile:CreateFile=[" + path + "] err=[2]\r\n"});
}

TEST_F(HeaderFileTest, ImageLockedByAnotherProcessIsRefused)
{
    std::string path = Image(4096, 0x22);
    std::string flock = os::FindProgram("flock");
    std::string sleepProgram = os::FindProgram("sleep");
    if (flock.empty() || sleepProgram.empty())
        GTEST_SKIP() << "flock(1) or sleep(1) missing";
    // flock(1) holds an exclusive lock on the image for the 30 seconds its child sleeps.
    os::ChildProcess holder = os::StartProgram({flock, path, sleepProgram, "30"});
    ASSERT_TRUE(holder.valid());
    // Wait until the other process holds the lock.
    bool held = false;
    // Polls up to 500 times, 10 ms apart (about 5 s). A failed nonblocking exclusive lock means
    // the holder has the file. A lock the probe did get is released at once, so the holder can
    // still take it.
    for (int i = 0; i < 500 && !held; ++i) {
        os::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        held = ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0;
        if (!held)
            ::flock(probe.get(), LOCK_UN);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held);
    unsigned char buf[kHeaderSize] = {};
    EXPECT_EQ(ReadKSTHeadByFile(path.c_str(), buf), 0);
    EXPECT_EQ(WriteKSTHeadByFile(path.c_str(), buf), 0);
    // The write fails with EWOULDBLOCK instead of waiting for the lock.
    EXPECT_TRUE(trace_.Contains("WriteKSTHeadByFile:CreateFile=[" + path + "] err=[" + std::to_string(EWOULDBLOCK) + "]\r\n"));
    // The first byte is still 0x22, so the zeroed buffer reached nothing.
    EXPECT_EQ(ReadBytes(path, 0, 1), std::vector<unsigned char>{0x22});
}

TEST_F(HeaderFileTest, ImageHeldByALoopDeviceIsRefused)
{
    SKIP_WITHOUT_DRIVE();
    std::string path = Image(8 << 20, 0x33);
    os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    os::UniqueFd backing(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    int err = 0;
    // The image is attached to a loop device through the loop control device. backing is closed
    // right after, so only the loop device still holds the file.
    LoopDevice dev = LoopDevice::Attach(control, backing, "another program", &err);
    ASSERT_TRUE(dev.valid()) << "errno " << err;
    backing.reset();
    unsigned char buf[kHeaderSize] = {};
    EXPECT_EQ(ReadKSTHeadByFile(path.c_str(), buf), 0);
    EXPECT_EQ(WriteKSTHeadByFile(path.c_str(), buf), 0);
    // While the loop device holds the file, the open fails with EBUSY. After Clear returns 1,
    // reading works again and the data is unchanged.
    EXPECT_TRUE(trace_.Contains("ReadKSTHeadByFile:CreateFile=[" + path + "] err=[" + std::to_string(EBUSY) + "]\r\n"));
    EXPECT_EQ(dev.Clear(), 1);
    EXPECT_EQ(ReadBytes(path, 0, 1), std::vector<unsigned char>{0x33});
    EXPECT_EQ(ReadKSTHeadByFile(path.c_str(), buf), 1) << "free again once the loop device let go";
}

// Each byte is XORed with 7. For example, 'a' (0x61) becomes 0x66 'f', '5' (0x35) becomes 0x32 '2'
// and '8' (0x38) becomes 0x3F '?'. A second pass restores the text.
TEST(PasswordFieldTest, ScrambleIsXor7AndItsOwnInverse)
{
    char text[] = "abc580417";
    ScramblePassword(text);
    EXPECT_STREQ(text, "fed2?7360");
    EXPECT_EQ(text[0], 'a' ^ 7);
    ScramblePassword(text);
    EXPECT_STREQ(text, "abc580417");
}

TEST(DisguiseTest, NtfsBootSectorBytesAreXoredAndOemSwapped)
{
    unsigned char h[kHeaderSize] = {};
    const unsigned char boot[] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    std::memcpy(h, boot, sizeof boot);
    h[510] = 0x55;
    h[511] = 0xAA;
    h[PWD_OFFSET] = 'x';
    unsigned char original[kHeaderSize];
    std::memcpy(original, h, sizeof h);

    // As the expected bytes show, the three jump bytes and the 0x55 0xAA signature are XORed with
    // 3. 0xEB becomes 0xE8 and 0xAA becomes 0xA9. The OEM name "NTFS" is replaced by "OVKS", its
    // padding spaces stay, and the password field is left alone.
    DisguiseHeader(h);
    const unsigned char disguised[] = {0xE8, 0x51, 0x93, 'O', 'V', 'K', 'S', ' ', ' ', ' ', ' '};
    EXPECT_EQ(std::memcmp(h, disguised, sizeof disguised), 0);
    EXPECT_EQ(h[510], 0x56);
    EXPECT_EQ(h[511], 0xA9);
    EXPECT_EQ(h[PWD_OFFSET], 'x');
    EXPECT_EQ(ClassifyHeader(h), HeaderForm::Disguised);

    // RevealHeader undoes all of it: all 512 bytes equal the original again.
    RevealHeader(h);
    EXPECT_EQ(std::memcmp(h, original, sizeof h), 0);
    EXPECT_EQ(ClassifyHeader(h), HeaderForm::Revealed);
}

TEST(DisguiseTest, HeaderFormsAreToldApart)
{
    unsigned char h[kHeaderSize] = {};
    // "2?7360" is "580417" scrambled by the XOR-7 rule above. A header that is zero except for the
    // password field is classified New, even when the field is full to its 32nd byte.
    std::memcpy(h + PWD_OFFSET, "2?7360", 6);
    EXPECT_EQ(ClassifyHeader(h), HeaderForm::New);
    h[PWD_OFFSET + 31] = 'z'; // a 32-byte password fills the field
    EXPECT_EQ(ClassifyHeader(h), HeaderForm::New);
    // A nonzero byte outside the password field, at 200 or at 511, makes the header Unknown.
    h[200] = 1;
    EXPECT_EQ(ClassifyHeader(h), HeaderForm::Unknown);
    h[200] = 0;
    h[511] = 3;
    EXPECT_EQ(ClassifyHeader(h), HeaderForm::Unknown);
}
