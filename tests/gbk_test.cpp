// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/Gbk.h"

#include <gtest/gtest.h>

// One conversion case: when `encodable` is false the expected result is 0 and an empty output, and
// `gbk` is not compared.
struct GbkCase {
    const char* name;
    std::string utf8;
    bool encodable;
    std::string gbk;
};

// gtest and ctest name a case by this, not by its bytes.
void PrintTo(const GbkCase& c, std::ostream* os)
{
    *os << c.name;
}

class GbkTest : public ::testing::TestWithParam<GbkCase> {};

TEST_P(GbkTest, ConvertsToTheVaultsCodePage)
{
    const GbkCase& c = GetParam();
    // Starting from non-empty text shows that Utf8ToGbk clears the output on failure and replaces
    // it on success, rather than leaving or appending to what was there.
    std::string out = "junk";
    EXPECT_EQ(os::Utf8ToGbk(c.utf8, out), c.encodable ? 1 : 0);
    if (c.encodable) {
        EXPECT_EQ(out, c.gbk);
        std::string back;
        // Each encodable case must also convert back to exactly the UTF-8 it started from.
        ASSERT_EQ(os::GbkToUtf8(out, back), 1);
        EXPECT_EQ(back, c.utf8);
    } else {
        EXPECT_TRUE(out.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, GbkTest,
    ::testing::Values(GbkCase{"ascii", "Secret 580417", true, "Secret 580417"},
                      GbkCase{"chinese_two_bytes_each", "中文", true, "\xD6\xD0\xCE\xC4"},
                      GbkCase{"mixed", "a凯b", true, "a\xBF\xAD" "b"},
                      GbkCase{"emoji_has_no_gbk_code", "pass\xF0\x9F\x98\x80", false, ""},
                      GbkCase{"hangul_has_no_gbk_code", "\xED\x95\x9C", false, ""},
                      GbkCase{"broken_utf8", "ab\xC3", false, ""},
                      GbkCase{"empty", "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GbkLengthTest, SixteenChineseCharactersAreThirtyTwoBytes)
{
    std::string sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen += "密";
    std::string out;
    ASSERT_EQ(os::Utf8ToGbk(sixteen, out), 1);
    // Each of the 16 characters takes two GBK bytes, so 16 × 2 = 32; one more character gives 34.
    // The reused `out` must be replaced, not appended to, or the second size would be 66.
    EXPECT_EQ(out.size(), 32u);
    ASSERT_EQ(os::Utf8ToGbk(sixteen + "码", out), 1);
    EXPECT_EQ(out.size(), 34u);
}
