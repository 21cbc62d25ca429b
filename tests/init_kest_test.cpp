// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"
#include "vault/Kest.h"
#include "image/KestImage.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace testsupport;

// Each test gets a fresh temporary folder, a capture of the trace lines written during the test,
// and the shared vault context that InitKest fills in.
class InitKestTest : public ::testing::Test {
protected:
    TempDir dir_;
    TraceCapture trace_;
    VaultContext& ctx_ = GetVaultContext();
};

TEST_F(InitKestTest, NewVaultHoldsOnlyTheScrambledInitialPassword)
{
    ASSERT_EQ(InitKest(ctx_, dir_.path().c_str(), 1), 1);
    std::string image = dir_ / kImgFileName;
    EXPECT_STREQ(ctx_.szImgFolder, dir_.path().c_str());
    // The size argument counts GiB: 1 gives 1073741824 bytes here, and 1024 gives 1 << 40 in the
    // largest-vault test.
    EXPECT_EQ(FileSize(image), 1073741824u);
    // Under 1 MiB actually allocated means the image is created sparse, not written out in full.
    EXPECT_LT(AllocatedBytes(image), 1u << 20);
    auto header = ReadBytes(image, 0, kHeaderSize);
    ASSERT_EQ(header.size(), kHeaderSize);
    const unsigned char field[] = {0x32, 0x3f, 0x37, 0x33, 0x36, 0x30};
    // Every header byte outside the six-byte field at PWD_OFFSET must be zero, so a stray write
    // anywhere in the header fails with its byte index.
    for (size_t i = 0; i < kHeaderSize; ++i) {
        unsigned char expected = i >= PWD_OFFSET && i < PWD_OFFSET + 6 ? field[i - PWD_OFFSET] : 0;
        ASSERT_EQ(header[i], expected) << "byte " << i;
    }
    const std::string path = dir_ / kImgFileName;
    // Both the order and the text of the trace lines are checked exactly, and every password value
    // shows only as six asterisks.
    EXPECT_EQ(trace_.lines(), (std::vector<std::string>{
                                  "szFullPathName=[" + path + "]\r\n",
                                  "InitKest;img是否存在\r\n",
                                  "InitKest:创建img\r\n",
                                  "CreateImgFile suc\r\n",
                                  "InitKest:用户传入的凯斯匣密码=[******]\r\n",
                                  "InitKest:szKsPwd=[******]\r\n",
                                  "InitKest:KestHeadBuf[PWD_OFFSET]=[******]\r\n",
                                  "WriteKSTHeadByFile:dwBlockBytes=[65536] dwBufSize=[512] i=[512]\r\n",
                                  "InitKest:映像文件已经创建\r\n",
                              }));
}

TEST_F(InitKestTest, TracesNeverCarryThePasswordInAnyForm)
{
    ASSERT_EQ(InitKest(ctx_, dir_.path().c_str(), 1), 1);
    EXPECT_FALSE(trace_.Mentions(kInitialPassword));
    EXPECT_FALSE(trace_.Mentions("2?7360"));
}

TEST_F(InitKestTest, ExistingImageIsLeftAlone)
{
    std::string image = dir_ / kImgFileName;
    std::string content(8192, '\0');
    // Marking bytes at PWD_OFFSET and at offset 5000 means any rewrite or resize of the existing
    // image shows up in the byte-for-byte comparison after InitKest runs with size 30.
    std::memcpy(&content[PWD_OFFSET], "mine", 4);
    content[5000] = 'Q';
    WriteFile(image, content);
    ASSERT_EQ(InitKest(ctx_, dir_.path().c_str(), 30), 1);
    EXPECT_EQ(ReadFile(image), content);
    EXPECT_EQ(trace_.lines().back(), "InitKest:映像文件已经创建\r\n");
    EXPECT_FALSE(trace_.Contains("InitKest:创建img\r\n"));
}

TEST_F(InitKestTest, MissingFolderFailsAfterTryingToCreate)
{
    std::string folder = dir_ / "missing";
    EXPECT_EQ(InitKest(ctx_, folder.c_str(), 1), 0);
    ASSERT_FALSE(trace_.lines().empty());
    // InitKest does not create the folder, so the last trace line is the image-creation step,
    // where it fails.
    EXPECT_EQ(trace_.lines().back(), "InitKest:创建img\r\n");
}

TEST_F(InitKestTest, LargestVaultIsSparse)
{
    ASSERT_EQ(InitKest(ctx_, dir_.path().c_str(), 1024), 1);
    std::string image = dir_ / kImgFileName;
    EXPECT_EQ(FileSize(image), 1ull << 40);
    EXPECT_LT(AllocatedBytes(image), 1u << 20);
}

TEST_F(InitKestTest, FolderTooLongIsRefusedNotCut)
{
    std::string folder = dir_.path() + "/" + std::string(300, 'f');
    EXPECT_EQ(InitKest(ctx_, folder.c_str(), 1), 0);
    // A folder whose path plus the file name no longer fits either.
    std::string nearly = dir_.path() + "/" + std::string(255 - dir_.path().size(), 'g');
    ASSERT_EQ(nearly.size(), 256u);
    EXPECT_EQ(InitKest(ctx_, nearly.c_str(), 1), 0);
    EXPECT_TRUE(trace_.Contains("InitKest:path too long\r\n"));
}
