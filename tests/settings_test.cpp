// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"
#include "commands/Settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace testsupport;

// Each test gets a fresh temporary folder, and ORVKEST_STATE_DIR names it, so SettingsKeyDir
// resolves to dir_/Orv.Kest. SetUp creates that key folder because a save into a missing key fails
// rather than creating it.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(KeyDir()); }
    std::string KeyDir() const { return dir_ / "Orv.Kest"; }
    std::string ValueFile() const { return KeyDir() + "/ImgPath"; }

    TempDir dir_;
    // Built from dir_, which must be declared first because members are initialised in declaration
    // order.
    ScopedEnv env_{"ORVKEST_STATE_DIR", dir_.path()};
};

TEST_F(SettingsTest, SavedFolderLoadsBackAsTheImagePath)
{
    // A non-ASCII folder checks that the UTF-8 bytes come back unchanged; loading returns the
    // folder with "/MyKest.KST" appended.
    ASSERT_EQ(SaveImgPath("/home/li/私密"), 1);
    char path[260] = {};
    ASSERT_EQ(LoadImgPath(path), 1);
    EXPECT_STREQ(path, "/home/li/私密/MyKest.KST");
}

TEST_F(SettingsTest, StoredBytesDifferInTheLowestBit)
{
    ASSERT_EQ(SaveImgPath("abc"), 1);
    // The stored file is read raw, so this checks the bytes on disk rather than what LoadImgPath
    // returns.
    std::string stored = ReadFile(ValueFile());
    ASSERT_GE(stored.size(), 3u);
    EXPECT_EQ(stored.substr(0, 3), "\x60\x63\x62");
    // Comparing the whole value, not just its first three bytes, also pins the bytes stored after
    // the folder.
    EXPECT_EQ(stored, std::string("\x60\x63\x62.LxJdru/JRU"));
}

TEST_F(SettingsTest, MissingKeyFailsQuietlyAndCreatesNothing)
{
    std::filesystem::remove_all(KeyDir());
    // With the key folder gone, saving returns 0 and must not recreate the folder.
    EXPECT_EQ(SaveImgPath("/home/li"), 0);
    EXPECT_FALSE(std::filesystem::exists(KeyDir()));
    char path[260] = {};
    EXPECT_EQ(LoadImgPath(path), 0);
    // A failed load leaves the caller's buffer as it was, here all zero.
    EXPECT_STREQ(path, "");
}

TEST_F(SettingsTest, PathTooLongForTheSaveBufferIsNotSavedAtAll)
{
    // Each save replaces the one before, so the value checked at the end is the last save that
    // succeeded.
    ASSERT_EQ(SaveImgPath("/first"), 1);
    // 116 bytes of folder fit with "/MyKest.KST" in 127; one more does not.
    std::string fits = "/" + std::string(115, 'a');
    ASSERT_EQ(SaveImgPath(fits.c_str()), 1);
    std::string tooLong = "/" + std::string(116, 'b');
    // 117 bytes of folder plus the 11-byte suffix make 128, one past the 127 limit, so the save is
    // refused whole rather than cut short.
    EXPECT_EQ(SaveImgPath(tooLong.c_str()), 0);
    char path[260] = {};
    ASSERT_EQ(LoadImgPath(path), 1);
    EXPECT_EQ(std::string(path), fits + "/MyKest.KST") << "the previous value must stay";
}

TEST_F(SettingsTest, WriteReplacesTheValueWithoutLeavingTemporaryFiles)
{
    // This is the generic name-value layer that SaveImgPath writes through; a second write to the
    // same name replaces the first.
    ASSERT_EQ(WriteRegString("ImgPath", "one"), 1);
    ASSERT_EQ(WriteRegString("ImgPath", "two"), 1);
    std::string out;
    ASSERT_EQ(ReadRegString("ImgPath", out), 1);
    EXPECT_EQ(out, "two");
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(KeyDir())) {
        (void)e;
        ++entries;
    }
    // A single entry means the write left nothing behind in the key folder apart from the value
    // itself.
    EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsTest, StoredValueTooLongForTheLoadBufferIsNotLoaded)
{
    WriteFile(ValueFile(), std::string(300, 'x'));
    char path[260] = {};
    // 300 stored bytes cannot fit in 260, so the load fails and leaves the buffer empty rather
    // than holding a truncated path.
    EXPECT_EQ(LoadImgPath(path, sizeof path), 0);
    EXPECT_STREQ(path, "");
}

TEST_F(SettingsTest, ValueNamesCannotLeaveTheKey)
{
    // A ".." name would land beside the key folder at dir_/escape, so the write is refused and
    // nothing appears there.
    EXPECT_EQ(WriteRegString("../escape", "x"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
}

// The key's folder: ORVKEST_STATE_DIR when set and not empty, else the
// install's state folder this build was configured with
// (/var/lib/orvkest/Orv.Kest for the prefix /usr).
TEST(SettingsKeyDirTest, EnvironmentNamesTheFolderElseTheInstallsStateFolder)
{
    {
        ScopedEnv env{"ORVKEST_STATE_DIR", "/srv/state"};
        EXPECT_EQ(SettingsKeyDir(), "/srv/state/Orv.Kest");
    }
    {
        // An empty variable counts as unset and falls back to the configured folder.
        ScopedEnv env{"ORVKEST_STATE_DIR", ""};
        EXPECT_EQ(SettingsKeyDir(), ORVKEST_EXPECTED_KEY_DIR);
    }
}
