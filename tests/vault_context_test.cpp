// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"
#include "context/VaultContext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using testsupport::ScopedEnv;
using testsupport::TraceCapture;

namespace {

// True when all n bytes are zero, including any bytes past a string's terminator.
bool AllZero(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

} // namespace

// With the threadsafe style, gtest runs the death test in a freshly started copy of the binary, so
// GetVaultContext is reached there for the first time. The child's exit code carries the result.
TEST(VaultContextTest, FirstUseGivesAnEmptyRecordInAFreshProcess)
{
    // Other tests change the record; only a new process sees it as new.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            VaultContext& ctx = GetVaultContext();
            bool empty = AllZero(ctx.szImgFolder, sizeof ctx.szImgFolder) && ctx.dwImgSizeLow == 0 &&
                         ctx.dwImgSizeHigh == 0 && AllZero(ctx.szLogBuf, sizeof ctx.szLogBuf) && ctx.bMounted == 0;
            std::exit(empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VaultContextTest, EveryCallYieldsTheSameRecord)
{
    // The record is shared state: what one caller writes, every later call sees.
    VaultContext& a = GetVaultContext();
    std::strcpy(a.szImgFolder, "/home/someone/vault");
    EXPECT_EQ(&a, &GetVaultContext());
    EXPECT_STREQ(GetVaultContext().szImgFolder, "/home/someone/vault");
}

TEST(TraceTest, LineIsFormattedIntoTheBufferAndHandedToTheSink)
{
    TraceCapture trace;
    char buf[64];
    // The formatted line lands both in buf and in the sink that TraceCapture records.
    KestTrace(buf, sizeof buf, "szFullPathName=[%s]\r\n", "/a/MyKest.KST");
    ASSERT_EQ(trace.lines().size(), 1u);
    EXPECT_EQ(trace.lines()[0], "szFullPathName=[/a/MyKest.KST]\r\n");
    EXPECT_STREQ(buf, "szFullPathName=[/a/MyKest.KST]\r\n");
}

TEST(TraceTest, LongLineIsCutAtTheBufferNeverPastIt)
{
    TraceCapture trace;
    // Four guard bytes sit past the 16 bytes that KestTrace is told about.
    char buf[16 + 4];
    std::memset(buf, 'Z', sizeof buf);
    KestTrace(buf, 16, "%s", std::string(100, 'x').c_str());
    ASSERT_EQ(trace.lines().size(), 1u);
    // 15 characters plus the terminator fill the 16 bytes; the rest of the text is dropped.
    EXPECT_EQ(trace.lines()[0], std::string(15, 'x'));
    for (size_t i = 16; i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], 'Z') << "byte " << i << " past the buffer was written";
}

TEST(TraceTest, StderrModeWritesOneLinePerCallWithoutCarriageReturn)
{
    ScopedEnv mode("ORVKEST_TRACE", "stderr");
    char buf[128];
    ::testing::internal::CaptureStderr();
    // In stderr mode each call becomes exactly one line, with the trailing "\r\n" written as "\n".
    KestTrace(buf, sizeof buf, "OpenKest:加载虚拟盘\r\n");
    KestTrace(buf, sizeof buf, "DeviceName=[%s]\r\n", "/dev/loop7");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OpenKest:加载虚拟盘\nDeviceName=[/dev/loop7]\n");
}

TEST(TraceTest, DefaultModeKeepsStderrClean)
{
    ::unsetenv("ORVKEST_TRACE");
    char buf[128];
    ::testing::internal::CaptureStderr();
    KestTrace(buf, sizeof buf, "OpenKest:加载虚拟盘\r\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
