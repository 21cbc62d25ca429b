// SPDX-License-Identifier: GPL-3.0-or-later
// The language of the program's texts: Chinese as written for Chinese and
// C/POSIX locales, English from the catalog for every other language.

#include "CliRunner.h"
#include "TestSupport.h"
#include "commands/KestTexts.h"
#include "os/Translation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

// One set of locale variables, with nullptr meaning unset, and the language expected for them.
struct LanguageCase {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* language;
    os::TextLanguage expected;
};

void PrintTo(const LanguageCase& c, std::ostream* os)
{
    // Prints unset values apart from quoted ones, so a failure tells an empty variable from a
    // missing one.
    auto shown = [](const char* v) { return v ? std::string("\"") + v + "\"" : std::string("unset"); };
    *os << "LC_ALL=" << shown(c.lcAll) << " LC_MESSAGES=" << shown(c.lcMessages) << " LANG=" << shown(c.lang)
        << " LANGUAGE=" << shown(c.language);
}

class LanguageForTest : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(LanguageForTest, PicksTheLanguageOfTheEnvironment)
{
    const LanguageCase& c = GetParam();
    // LanguageFor takes the four values as arguments, so these cases set nothing in the process
    // environment.
    EXPECT_EQ(os::LanguageFor(c.lcAll, c.lcMessages, c.lang, c.language), c.expected);
}

constexpr auto zh = os::TextLanguage::Chinese;
constexpr auto en = os::TextLanguage::English;

// As the cases show, an empty variable counts as unset: an empty LC_ALL falls through to
// LC_MESSAGES, and an empty LANGUAGE leaves LANG to decide.
INSTANTIATE_TEST_SUITE_P(
    Environments, LanguageForTest,
    ::testing::Values(
        // No locale, and the C and POSIX locales: the texts as written.
        LanguageCase{nullptr, nullptr, nullptr, nullptr, zh}, LanguageCase{"", "", "", "", zh},
        LanguageCase{nullptr, nullptr, "C", nullptr, zh}, LanguageCase{nullptr, nullptr, "C.UTF-8", nullptr, zh},
        LanguageCase{nullptr, nullptr, "C.utf8", nullptr, zh}, LanguageCase{nullptr, nullptr, "POSIX", nullptr, zh},
        // gettext reads no LANGUAGE in the C locale.
        LanguageCase{nullptr, nullptr, "C.UTF-8", "en_US", zh},
        // Chinese locales.
        LanguageCase{nullptr, nullptr, "zh_CN.UTF-8", nullptr, zh}, LanguageCase{nullptr, nullptr, "zh_TW.UTF-8", nullptr, zh},
        LanguageCase{nullptr, nullptr, "zh_CN.GB18030", nullptr, zh},
        // Every other language: English.
        LanguageCase{nullptr, nullptr, "en_US.UTF-8", nullptr, en}, LanguageCase{nullptr, nullptr, "en_GB", nullptr, en},
        LanguageCase{nullptr, nullptr, "de_DE.UTF-8", nullptr, en}, LanguageCase{nullptr, nullptr, "fr_FR.UTF-8", nullptr, en},
        LanguageCase{nullptr, nullptr, "ja_JP.UTF-8", nullptr, en},
        // LC_ALL before LC_MESSAGES before LANG.
        LanguageCase{"C.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", nullptr, zh},
        LanguageCase{"en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", nullptr, en},
        LanguageCase{nullptr, "zh_CN.UTF-8", "en_US.UTF-8", nullptr, zh},
        LanguageCase{"", "en_US.UTF-8", "zh_CN.UTF-8", nullptr, en},
        // LANGUAGE's first entry, once a locale is set.
        LanguageCase{nullptr, nullptr, "en_US.UTF-8", "zh_CN:en", zh},
        LanguageCase{nullptr, nullptr, "zh_CN.UTF-8", "de:zh_CN", en},
        LanguageCase{nullptr, nullptr, "de_DE.UTF-8", "", en}));

// A gettext catalog of `entries`, little-endian, or big-endian with `swap`.
std::string MakeCatalog(const std::vector<std::pair<std::string, std::string>>& entries, bool swap = false)
{
    // word copies the four bytes of v as they lie in memory, swapped when `swap` is set, so the
    // two outputs differ in byte order on any host.
    auto word = [swap](uint32_t v) {
        if (swap)
            v = __builtin_bswap32(v);
        return std::string(reinterpret_cast<const char*>(&v), 4);
    };
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // The head is seven words, so 28 bytes: magic, revision 0, count, the offsets of the two
    // tables, and an empty hash table. Each table holds n eight-byte entries. For n = 2, the
    // originals table is at 28, the translations table at 44, and the strings start at 60.
    const uint32_t originals = 28, translations = originals + 8 * n;
    uint32_t at = translations + 8 * n;
    std::string head = word(0x950412deu) + word(0) + word(n) + word(originals) + word(translations) + word(0) + word(0);
    std::string tables[2], strings;
    // All originals are laid out first, then all translations. Each table entry is a length, then
    // an offset. Each string gets a NUL that its length leaves out, so `at` advances by size + 1.
    for (int side = 0; side < 2; ++side) {
        for (const auto& e : entries) {
            const std::string& s = side == 0 ? e.first : e.second;
            tables[side] += word(static_cast<uint32_t>(s.size())) + word(at);
            strings += s + '\0';
            at += static_cast<uint32_t>(s.size()) + 1;
        }
    }
    return head + tables[0] + tables[1] + strings;
}

class TextCatalogTest : public ::testing::Test {
protected:
    // Each call writes a new file, c1.mo, c2.mo and so on, so loads within one test never reuse an
    // earlier catalog's path.
    std::string Write(const std::string& bytes)
    {
        std::string path = dir_.path() + "/c" + std::to_string(++count_) + ".mo";
        WriteFile(path, bytes);
        return path;
    }
    TempDir dir_;
    int count_ = 0;
};

TEST_F(TextCatalogTest, ReadsEitherByteOrder)
{
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"", "Content-Type: text/plain; charset=UTF-8\n"}, {"凯斯匣密码错误!", "Wrong vault password."}, {"目录不存在：", "No such folder: "}};
    for (bool swap : {false, true}) {
        os::TextCatalog catalog;
        ASSERT_EQ(catalog.Load(Write(MakeCatalog(entries, swap))), 1) << "swap " << swap;
        // The entry with an empty original is the catalog's header. It is not counted, so two
        // texts remain.
        EXPECT_EQ(catalog.Size(), 2u) << "the header is not a text";
        ASSERT_NE(catalog.Find("凯斯匣密码错误!"), nullptr);
        EXPECT_STREQ(catalog.Find("凯斯匣密码错误!"), "Wrong vault password.");
        EXPECT_STREQ(catalog.Find("目录不存在："), "No such folder: ");
        // A text with no entry gives nullptr, not the text itself.
        EXPECT_EQ(catalog.Find("凯斯匣打开失败!"), nullptr);
    }
}

// A damaged catalog is refused as a whole and read nowhere outside itself.
TEST_F(TextCatalogTest, RefusesDamagedCatalogs)
{
    const std::string good = MakeCatalog({{"一", "one"}, {"二", "two"}});
    // Overwrites four bytes at `at`, in host order. Offset 0 is the magic and 4 the revision. 8 is
    // the count and 12 the originals table's offset. 28 and 32 are the first table entry's length
    // and offset.
    auto patched = [&](size_t at, uint32_t value) {
        std::string bytes = good;
        std::memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    std::string noNul = good;
    // The file's last byte is the NUL of the last string. Replacing it leaves that string
    // unterminated.
    noNul.back() = 'x';
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"shorter than its head", good.substr(0, 20)},
        {"wrong magic", patched(0, 0x12345678u)},
        {"newer major revision", patched(4, 0x00020000u)},
        {"more entries than the file holds", patched(8, 1000000u)},
        {"table outside the file", patched(12, 0xfffffff0u)},
        {"string outside the file", patched(28 + 4, 0x7fffffffu)},
        {"string longer than the file", patched(28, 0xffffffffu)},
        {"string without its NUL", noNul},
        {"cut in its strings", good.substr(0, good.size() - 3)},
    };
    for (const auto& [what, bytes] : cases) {
        os::TextCatalog catalog;
        // A refused catalog also keeps no entries: Size stays 0.
        EXPECT_EQ(catalog.Load(Write(bytes)), 0) << what;
        EXPECT_EQ(catalog.Size(), 0u) << what;
    }
    os::TextCatalog catalog;
    // A folder and a path that does not exist are both refused with 0.
    EXPECT_EQ(catalog.Load(dir_.path()), 0) << "a folder";
    EXPECT_EQ(catalog.Load(dir_.path() + "/missing.mo"), 0);
}

// The build's English catalog has every text the program defines in
// KestTexts.h, each without a Chinese character.
TEST(EnglishCatalogTest, TranslatesTheProgramsMessages)
{
    os::TextCatalog catalog;
    // ORVKEST_ENGLISH_CATALOG is the path to the English catalog, given by the build.
    ASSERT_EQ(catalog.Load(ORVKEST_ENGLISH_CATALOG), 1) << ORVKEST_ENGLISH_CATALOG;
    for (const char* text : {texts::kAlreadyOpen, texts::kMissingVault, texts::kWrongPassword, texts::kLittleSpaceQuestion,
                             texts::kEncryptQuestion, texts::kAutoCloseBusy, texts::kResized, texts::kCheckClean}) {
        const char* english = catalog.Find(text);
        ASSERT_NE(english, nullptr) << text;
        EXPECT_FALSE(HasCjk(english)) << english;
    }
}

// The command line as a user meets it, in each language. Every run here
// needs no drive: help, usage errors, refused input, settings.
const std::vector<std::vector<std::string>> kDriveFreeRuns = {
    {"--help"},
    {},
    {"frobnicate"},
    {"open", "--size=ten"},
    {"resize", "0"},
    {"config", "lock", "maybe"},
    {"close", "--json"},
    {"open", "/nonexistent/folder", "--password-stdin"},
    {"check", "/nonexistent/folder", "--password-stdin"},
    {"config"},
};

// Each argument is followed by a space. The result is used only in failure messages.
std::string Joined(const std::vector<std::string>& args)
{
    std::string out;
    for (const auto& a : args)
        out += a + " ";
    return out;
}

class CliLanguageTest : public ::testing::Test {
protected:
    // Each test gets a new folder for XDG_CONFIG_HOME, so settings written by its `config` runs
    // stay in that test.
    void SetUp() override { config_ = std::make_unique<TempDir>(); }
    // Both outputs and the status of a run in the locale `lang` (and with
    // LANGUAGE `language` when given).
    std::string Run(const std::vector<std::string>& args, const std::string& lang, const char* language = nullptr)
    {
        // LC_ALL, LC_MESSAGES and, when no `language` is given, LANGUAGE are named without a
        // value. The expectations depend only on LANG and LANGUAGE.
        std::vector<std::string> env = {"LANG=" + lang, "LC_ALL", "LC_MESSAGES", "XDG_CONFIG_HOME=" + config_->path()};
        env.push_back(language ? std::string("LANGUAGE=") + language : std::string("LANGUAGE"));
        CliResult r = RunCli(args, "", env);
        // The status and both outputs are folded into one string. Two runs can then be compared
        // whole, and scanned for CJK in one call.
        return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err;
    }
    std::unique_ptr<TempDir> config_;
};

TEST_F(CliLanguageTest, EnglishLocalesSeeNoChinese)
{
    for (const auto& args : kDriveFreeRuns) {
        for (const char* lang : {"en_US.UTF-8", "de_DE.UTF-8"}) {
            std::string english = Run(args, lang);
            EXPECT_FALSE(HasCjk(english)) << lang << " " << Joined(args) << "\n" << english;
        }
    }
    // The help must still name the program, so English output that is merely empty cannot pass.
    EXPECT_NE(Run({"--help"}, "en_US.UTF-8").find("orvkest-cli"), std::string::npos);
}

TEST_F(CliLanguageTest, ChineseAndCLocalesSeeTheTextsAsWritten)
{
    for (const auto& args : kDriveFreeRuns) {
        std::string chinese = Run(args, "zh_CN.UTF-8");
        // Each run must give exactly the same status and output under C.UTF-8, under C, and under
        // an English locale whose LANGUAGE starts with zh_CN.
        EXPECT_EQ(Run(args, "C.UTF-8"), chinese) << Joined(args);
        EXPECT_EQ(Run(args, "C"), chinese) << Joined(args);
        EXPECT_EQ(Run(args, "en_US.UTF-8", "zh_CN:en"), chinese) << "LANGUAGE first: " << Joined(args);
    }
    // The texts themselves, unchanged.
    EXPECT_NE(Run({"--help"}, "zh_CN.UTF-8").find("用法: orvkest-cli <命令> [选项]\n\nOrvKest 私密凯斯匣的命令行前端。\n"),
              std::string::npos);
    EXPECT_NE(Run({"resize", "0"}, "C.UTF-8").find("orvkest-cli: resize 需要 1 到 1024 之间的整数 (GB)\n"),
              std::string::npos);
    // The no-folder text is followed on its own line by the folder, in full-width parentheses.
    EXPECT_NE(Run({"open", "/nonexistent/folder", "--password-stdin"}, "zh_CN.UTF-8")
                  .find(std::string(texts::kNoFolder) + "\n（目录不存在：/nonexistent/folder）\n"),
              std::string::npos);
}

// The main flows with a vault, in English: create, open, a wrong
// password, a password change, close.
class CliEnglishDriveTest : public DriveFixture {};

TEST_F(CliEnglishDriveTest, TheMainFlowsSpeakEnglish)
{
    SKIP_WITHOUT_DRIVE();
    // Two bare names without a value, LC_ALL and LC_MESSAGES, the same as in Run, and LANGUAGE is
    // named the same way.
    const std::vector<std::string> english = {"LANG=en_US.UTF-8", "LC_ALL", "LC_MESSAGES", "LANGUAGE"};
    std::string seen;
    // Checks each command's status and adds the command and its output to `seen`. At the end,
    // `seen` is checked for CJK and for the mount point.
    auto run = [&](const std::vector<std::string>& args, const std::string& input, int expected) {
        CliResult r = RunCli(args, input, english);
        EXPECT_EQ(r.status, expected) << Joined(args) << "\n" << r.out << r.err;
        seen += "$ " + Joined(args) + "\n" + r.out + r.err;
    };
    run({"open", folder_, "--password-stdin"}, "580417\n", 1); // no vault, no --size
    run({"open", folder_, "--size", "1"}, "", 1);               // the question, no --yes
    run({"open", folder_, "--size", "1", "--yes"}, "", 0);
    run({"status"}, "", 0);
    run({"open", folder_, "--password-stdin"}, "580417\n", 1); // already open
    // The two new passwords differ, so the change fails. The next call, with matching ones,
    // succeeds.
    run({"passwd", "--password-stdin"}, "580417\nnew-one\nnew-two\n", 1);
    run({"passwd", "--password-stdin"}, "580417\nsecond\nsecond\n", 0);
    run({"close"}, "", 0);
    // Closing a drive that is already closed also exits with 0.
    run({"close"}, "", 0);
    run({"open", folder_, "--password-stdin"}, "580417\n", 1); // the old password
    run({"open", folder_, "--password-stdin"}, "second\n", 0);
    run({"close"}, "", 0);
    EXPECT_FALSE(HasCjk(seen)) << seen;
    EXPECT_NE(seen.find(mountPoint_), std::string::npos) << seen;
}

} // namespace
