// SPDX-License-Identifier: GPL-3.0-or-later
// The auto-close settings file and the start-at-login entry: what a file
// says, how it is written, and what is refused in its place.

#include "TestSupport.h"
#include "commands/AutoCloseSettings.h"
#include "commands/KestTexts.h"
#include "os/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

using namespace testsupport;
using namespace std::chrono_literals;

// Kept outside the anonymous namespace so gtest finds it beside the type and prints each field
// when a settings comparison fails.
void PrintTo(const AutoCloseSettings& s, std::ostream* os)
{
    *os << "{lock " << s.onLock << ", sleep " << s.onSleep << ", logout " << s.onLogout << ", idle " << s.onIdle
        << ", idle_minutes " << s.idleMinutes << "}";
}

namespace {

// Positional, in the order lock, sleep, logout, idle, minutes: Make(false, true, false, true, 15)
// turns lock and logout off and idle on after 15 minutes.
AutoCloseSettings Make(bool lock, bool sleep, bool logout, bool idle, unsigned minutes)
{
    AutoCloseSettings s;
    s.onLock = lock;
    s.onSleep = sleep;
    s.onLogout = logout;
    s.onIdle = idle;
    s.idleMinutes = minutes;
    return s;
}

// The value-initialised settings; the cases below show them as lock, sleep and logout on, idle
// off, 15 minutes.
const AutoCloseSettings kDefaults{};
// Nobody's ids: a user other than root that needs no entry of its own.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// Sorted so the comparison does not depend on directory order; used to show that no other file
// stays beside the settings.
std::vector<std::string> FolderEntries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A config folder of the test's own: XDG_CONFIG_HOME points into a fresh
// temporary folder, HOME elsewhere in it.
class ConfigFolderTest : public ::testing::Test {
protected:
    std::string Config() const { return dir_ / "config"; }
    std::string SettingsFile() const { return Config() + "/orvkest/autoclose.conf"; }
    std::string EntryFile() const { return Config() + "/autostart/orvkest.desktop"; }
    // Creates the folders first, then fixes the mode at 0644. Writing follows the umask, and a
    // file others may write is refused, which would turn an ordinary case into a refusal.
    void PutSettings(const std::string& text)
    {
        std::filesystem::create_directories(Config() + "/orvkest");
        WriteFile(SettingsFile(), text);
        ::chmod(SettingsFile().c_str(), 0644); // whatever the umask
    }

    // Declared first: it is built before the two ScopedEnvs that take paths from it, and removed
    // after they restore the old values.
    TempDir dir_;
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
    ScopedEnv home_{"HOME", dir_ / "home"};
};

} // namespace

// ---------------------------------------------------------------------------
// What a file says

struct ParseCase {
    const char* name;
    std::optional<std::string> file; // none: no file at all
    AutoCloseSettings expected;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class AutoCloseParseTest : public ConfigFolderTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(AutoCloseParseTest, FileGivesTheseSettings)
{
    const ParseCase& c = GetParam();
    if (c.file)
        PutSettings(*c.file);
    // Preset to values no case expects, 999 also past the 1440 limit, so a load that left `s`
    // alone fails the comparison.
    AutoCloseSettings s = Make(false, false, false, true, 999); // overwritten
    KestError why;
    // A missing file also returns 1, with the defaults and no reason.
    ASSERT_EQ(LoadAutoCloseSettings(s, &why), 1) << ReasonText(why);
    EXPECT_EQ(why.reason, KestReason::None);
    EXPECT_EQ(s, c.expected);
}

// Keys and values are trimmed, CRLF is accepted, and '#' and ';' start comments. off/YES/0 are
// spellings of a flag, and keys are case-sensitive (LOCK is ignored). The last line of a key wins.
// A bad value keeps only that key's default: lock=maybe leaves lock on and idle_minutes=0 leaves
// 15. Minutes run from 1 to 1440; 4294967297 is 2^32+1 and would give 1 if cut to 32 bits, so
// refusing it shows no wrap. The binary case gives an explicit length of 20 because the literal
// holds a NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Files, AutoCloseParseTest,
    ::testing::Values(
        ParseCase{"no_file", std::nullopt, kDefaults},
        ParseCase{"empty", "", kDefaults},
        ParseCase{"every_key_the_other_way", "lock=false\nsleep=false\nlogout=false\nidle=true\nidle_minutes=90\n",
                  Make(false, false, false, true, 90)},
        ParseCase{"blanks_crlf_comments_and_other_spellings",
                  "# my settings\r\n  lock = off \r\n\r\n; sleep=false\r\n\tidle\t=\tYES\r\nlogout=0", // no final newline
                  Make(false, true, false, true, 15)},
        ParseCase{"bad_values_keep_each_keys_default", "lock=maybe\nsleep=false\nidle=\nidle_minutes=0\n",
                  Make(true, false, true, false, 15)},
        ParseCase{"minutes_at_the_top_of_the_range", "idle_minutes=1440", Make(true, true, true, false, 1440)},
        ParseCase{"minutes_past_the_range", "idle_minutes=1441", kDefaults},
        ParseCase{"minutes_negative", "idle_minutes=-5", kDefaults},
        ParseCase{"minutes_that_overflow", "idle_minutes=4294967297", kDefaults},
        ParseCase{"minutes_with_trailing_text", "idle_minutes=30min", kDefaults},
        ParseCase{"minutes_lowest", "idle=true\nidle_minutes=1", Make(true, true, true, true, 1)},
        ParseCase{"unknown_keys_and_lines_ignored_last_one_wins",
                  "colour=blue\njust some words\nLOCK=false\nlock=false\nlock=true\nidle_minutes=20\nidle_minutes=25\n",
                  Make(true, true, true, false, 25)},
        ParseCase{"binary_bytes_are_bad_values", std::string("lock=false\0\nidle=\xff\xfe\n", 20), kDefaults}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Writing

TEST_F(ConfigFolderTest, SaveMakesThePrivateFoldersAndLoadsBack)
{
    const AutoCloseSettings wanted = Make(false, true, false, true, 42);
    KestError why;
    ASSERT_EQ(SaveAutoCloseSettings(wanted, &why), 1) << ReasonText(why);
    struct stat st {};
    // Both the config folder and the program's folder below it must be created private.
    for (const std::string& folder : {Config(), Config() + "/orvkest"}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No temporary file stays behind, and a person can read what is set.
    EXPECT_EQ(FolderEntries(Config() + "/orvkest"), std::vector<std::string>{"autoclose.conf"});
    const std::string text = ReadFile(SettingsFile());
    // The leading newline keeps one key from matching inside another and needs each key on a line
    // of its own after some earlier line.
    for (const char* line : {"\nlock=false\n", "\nsleep=true\n", "\nlogout=false\n", "\nidle=true\n", "\nidle_minutes=42\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;

    AutoCloseSettings loaded;
    ASSERT_EQ(LoadAutoCloseSettings(loaded, &why), 1) << ReasonText(why);
    EXPECT_EQ(loaded, wanted);

    // Saved again: replaced, not appended to.
    ASSERT_EQ(SaveAutoCloseSettings(kDefaults, &why), 1);
    ASSERT_EQ(LoadAutoCloseSettings(loaded, &why), 1);
    EXPECT_EQ(loaded, kDefaults);
    EXPECT_EQ(FolderEntries(Config() + "/orvkest"), std::vector<std::string>{"autoclose.conf"});
}

TEST_F(ConfigFolderTest, MinutesOutOfRangeAreNotSaved)
{
    ASSERT_EQ(SaveAutoCloseSettings(Make(true, true, true, true, 30)), 1);
    const std::string before = ReadFile(SettingsFile());
    // The two values just outside 1..kMaxIdleMinutes.
    for (unsigned minutes : {0u, kMaxIdleMinutes + 1}) {
        KestError why;
        EXPECT_EQ(SaveAutoCloseSettings(Make(false, false, false, false, minutes), &why), 0) << minutes;
        EXPECT_EQ(why.reason, KestReason::BadSettingValue) << minutes;
        // Refused before anything is written: the seeded file is byte for byte the same.
        EXPECT_EQ(ReadFile(SettingsFile()), before);
    }
}

// Run as root, the test cannot meet a folder it may not write: a process of
// another user's tries it.
TEST_F(ConfigFolderTest, SaveIntoAReadOnlyFolderFailsAndKeepsTheOldFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // 0711 lets uid 65534 pass through the test folder to the folders below without listing it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(SaveAutoCloseSettings(Make(false, false, true, true, 5)), 1);
    const std::string folder = Config() + "/orvkest";
    // The other user owns every path, so the only thing stopping the save is the folder's 0500
    // mode, which forbids creating or replacing entries.
    for (const std::string& path : {Config(), folder, SettingsFile()})
        ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherGid), 0) << path;
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    const std::string before = ReadFile(SettingsFile());

    // The result travels through a pipe because the child's exit status is kept for setup failures
    // (3 and 4).
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        // Groups are dropped before the uid, while the child may still change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
            ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            ::_exit(3);
        KestError why;
        int saved = SaveAutoCloseSettings(Make(true, true, true, false, 60), &why);
        // The return value and the reason are sent as two ints, read back into `words` below.
        int words[2] = {saved, static_cast<int>(why.reason)};
        ssize_t n = ::write(report[1], words, sizeof words);
        ::_exit(n == sizeof words ? 0 : 4);
    }
    ::close(report[1]);
    int words[2] = {-1, -1};
    ssize_t n = ::read(report[0], words, sizeof words);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof words));
    EXPECT_EQ(words[0], 0) << "the save must fail";
    EXPECT_EQ(static_cast<KestReason>(words[1]), KestReason::AccessDenied);
    EXPECT_EQ(ReadFile(SettingsFile()), before);
    // The failed save leaves no temporary file behind in the folder.
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"autoclose.conf"});
    ::chmod(folder.c_str(), 0700); // for the clean-up
}

// ---------------------------------------------------------------------------
// What is refused in place of the file

struct HostileCase {
    const char* name;
    // Puts the thing at `path`; `aside` is a folder for whatever it needs.
    std::function<void(const std::string& path, const std::string& aside)> make;
    KestReason reason;
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

class AutoCloseHostileTest : public ConfigFolderTest, public ::testing::WithParamInterface<HostileCase> {};

// A file that would turn every closing off, for the cases that point at one.
const char kEverythingOff[] = "lock=false\nsleep=false\nlogout=false\nidle=false\n";

TEST_P(AutoCloseHostileTest, RefusedWithoutWaitingAndWithTheDefaults)
{
    const HostileCase& c = GetParam();
    std::filesystem::create_directories(Config() + "/orvkest");
    const std::string aside = dir_ / "aside";
    std::filesystem::create_directories(aside);
    // An ASSERT or GTEST_SKIP inside `make` only returns from the lambda, so the test stops here
    // on its own.
    c.make(SettingsFile(), aside);
    if (HasFatalFailure() || IsSkipped())
        return;

    // A read that waits (a FIFO opened without O_NONBLOCK) is let go by
    // opening the other end, so that the test ends either way.
    auto load = std::async(std::launch::async, [] {
        AutoCloseSettings s = Make(false, false, false, false, 1);
        KestError why;
        int ok = LoadAutoCloseSettings(s, &why);
        return std::make_tuple(ok, why, s);
    });
    const bool waited = load.wait_for(30s) != std::future_status::ready;
    if (waited) {
        // Opening a FIFO write-only with O_NONBLOCK succeeds only while a reader waits; closing it
        // then gives that reader end of file, so the load returns.
        int writer = ::open(SettingsFile().c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    auto [ok, why, s] = load.get();
    EXPECT_FALSE(waited) << "the load waited on " << c.name;
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(why.reason, c.reason) << ReasonText(why);
    // The message must name the refused file's path.
    EXPECT_NE(ReasonText(why).find(SettingsFile()), std::string::npos) << ReasonText(why);
    EXPECT_EQ(s, kDefaults) << "a refused file leaves the defaults";
}

// Refused in place of the file: a FIFO, a symlink even to the user's own file, another user's
// file, a file mode 0666, a folder and a character device, all as UnsafeSettingsFile. A file of
// 65583 bytes (47 of kEverythingOff plus 65536 '#') is refused as SettingsTooLarge, although its
// text alone would load.
INSTANTIATE_TEST_SUITE_P(
    InPlaceOfTheFile, AutoCloseHostileTest,
    ::testing::Values(
        HostileCase{"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                    KestReason::UnsafeSettingsFile},
        HostileCase{"symlink_to_a_file_of_the_users",
                    [](const std::string& p, const std::string& aside) {
                        WriteFile(aside + "/elsewhere.conf", kEverythingOff);
                        // The link points at a readable file of the same user, so only its being a
                        // link causes the refusal.
                        ASSERT_EQ(::symlink((aside + "/elsewhere.conf").c_str(), p.c_str()), 0);
                    },
                    KestReason::UnsafeSettingsFile},
        HostileCase{"another_users_file",
                    [](const std::string& p, const std::string&) {
                        WriteFile(p, kEverythingOff);
                        // 65534 owns it while its content is well formed.
                        ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherGid), 0);
                    },
                    KestReason::UnsafeSettingsFile},
        HostileCase{"writable_by_others",
                    [](const std::string& p, const std::string&) {
                        WriteFile(p, kEverythingOff);
                        ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
                    },
                    KestReason::UnsafeSettingsFile},
        HostileCase{"folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
                    KestReason::UnsafeSettingsFile},
        HostileCase{"device",
                    [](const std::string& p, const std::string&) {
                        // /dev/null's numbers: a read would give nothing, a
                        // tty or a tape could block or act.
                        if (::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
                            GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
                    },
                    KestReason::UnsafeSettingsFile},
        HostileCase{"larger_than_64_kib",
                    [](const std::string& p, const std::string&) {
                        WriteFile(p, std::string(kEverythingOff) + std::string(64 * 1024, '#'));
                    },
                    KestReason::SettingsTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFolderTest, SaveReplacesALinkInsteadOfWritingThroughIt)
{
    std::filesystem::create_directories(Config() + "/orvkest");
    const std::string target = dir_ / "target.conf";
    // The save must replace the link, never write through it, so the target keeps "precious".
    WriteFile(target, "precious");
    ASSERT_EQ(::symlink(target.c_str(), SettingsFile().c_str()), 0);
    ASSERT_EQ(SaveAutoCloseSettings(Make(true, true, true, true, 3)), 1);
    EXPECT_EQ(ReadFile(target), "precious");
    struct stat st {};
    ASSERT_EQ(::lstat(SettingsFile().c_str(), &st), 0);
    // lstat looks at the entry itself: after the save it is a regular file, no longer the link.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    AutoCloseSettings loaded;
    ASSERT_EQ(LoadAutoCloseSettings(loaded), 1);
    EXPECT_EQ(loaded, Make(true, true, true, true, 3));
}

// ---------------------------------------------------------------------------
// Where the files are

struct PathCase {
    const char* name;
    std::optional<std::string> xdgConfigHome; // none: unset
    std::optional<std::string> home;
    std::string settings; // empty: the passwd entry's home + /.config/...
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class AutoClosePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(AutoClosePathTest, FollowsTheXdgRules)
{
    const PathCase& c = GetParam();
    // Each ScopedEnv records the current value and restores it at the end; the "" it sets is
    // overwritten at once by `apply`.
    ScopedEnv keepXdg{"XDG_CONFIG_HOME", ""}, keepHome{"HOME", ""};
    // setenv with overwrite 1 sets the variable; an empty optional unsets it.
    auto apply = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    apply("XDG_CONFIG_HOME", c.xdgConfigHome);
    apply("HOME", c.home);
    std::string expected = c.settings;
    if (expected.empty()) {
        // With no settings path in the case, the expected home comes from the passwd entry of the
        // real uid.
        struct passwd* pw = ::getpwuid(::getuid());
        ASSERT_NE(pw, nullptr);
        expected = std::string(pw->pw_dir) + "/.config/orvkest/autoclose.conf";
    }
    EXPECT_EQ(AutoCloseSettingsPath(), expected);
    // Drops "/orvkest/autoclose.conf" to get the config folder; the autostart entry sits in that
    // same folder.
    const std::string folder = expected.substr(0, expected.size() - std::string("/orvkest/autoclose.conf").size());
    EXPECT_EQ(AutostartEntryPath(), folder + "/autostart/orvkest.desktop");
}

// An absolute XDG_CONFIG_HOME wins, and a trailing slash gives no double slash. A relative or
// empty one is ignored for HOME/.config. A missing or empty HOME falls back to the passwd entry.
INSTANTIATE_TEST_SUITE_P(
    Paths, AutoClosePathTest,
    ::testing::Values(PathCase{"xdg_config_home_first", "/srv/cfg", "/home/li", "/srv/cfg/orvkest/autoclose.conf"},
                      PathCase{"trailing_slash", "/srv/cfg/", "/home/li", "/srv/cfg/orvkest/autoclose.conf"},
                      PathCase{"relative_xdg_is_ignored", "cfg", "/home/li", "/home/li/.config/orvkest/autoclose.conf"},
                      PathCase{"empty_xdg_is_ignored", "", "/home/li", "/home/li/.config/orvkest/autoclose.conf"},
                      PathCase{"home_without_xdg", std::nullopt, "/home/li", "/home/li/.config/orvkest/autoclose.conf"},
                      PathCase{"no_home_the_passwd_entry", std::nullopt, std::nullopt, ""},
                      PathCase{"empty_home_the_passwd_entry", std::nullopt, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Start at login

class StartAtLoginTest : public ConfigFolderTest {
protected:
    // An executable of the test's own, standing in for the desktop program.
    std::string MakeProgram(const std::string& folder, const std::string& body = "exit 0")
    {
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/orvkest";
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        // EXPECT rather than ASSERT: an ASSERT may appear only in a function that returns void.
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    }
};

TEST_F(StartAtLoginTest, OnWritesTheEntryOffRemovesIt)
{
    const std::string program = MakeProgram(dir_ / "bin");
    EXPECT_FALSE(StartAtLoginEnabled());
    KestError why;
    ASSERT_EQ(SetStartAtLogin(true, program, &why), 1) << ReasonText(why);
    EXPECT_TRUE(StartAtLoginEnabled());
    const std::string entry = ReadFile(EntryFile());
    // rfind from position 0 returns 0 only when the entry starts with the group header.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
    // English by default, the Chinese for a Chinese session.
    for (const std::string& line : {std::string("\nType=Application\n"), "\nExec=\"" + program + "\"\n", "\nTryExec=" + program + "\n",
                                    std::string("\nName=OrvKest\n"), std::string("\nName[zh_CN]=私密凯斯匣\n"),
                                    std::string("\nComment=Keep private files in a password-protected vault\n"),
                                    std::string("\nComment[zh_CN]=用来存放自己的私密文件\n")})
        EXPECT_NE(entry.find(line), std::string::npos) << line << " in\n" << entry;
    struct stat st {};
    ASSERT_EQ(::stat((Config() + "/autostart").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(FolderEntries(Config() + "/autostart"), std::vector<std::string>{"orvkest.desktop"});

    ASSERT_EQ(SetStartAtLogin(false, program, &why), 1) << ReasonText(why);
    EXPECT_FALSE(StartAtLoginEnabled());
    EXPECT_FALSE(std::filesystem::exists(EntryFile()));
    // Switching off needs no program path and succeeds when there is no entry.
    EXPECT_EQ(SetStartAtLogin(false, {}, &why), 1) << "off when already off";
}

TEST_F(StartAtLoginTest, ProgramThatCannotStartIsRefused)
{
    const std::string program = MakeProgram(dir_ / "bin");
    const std::string plain = dir_ / "bin/not-executable";
    WriteFile(plain, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    // Refused: relative names, a missing file, a 0644 file, a folder, and a path whose newline
    // would add an extra "X-Evil=1" key to the entry. Each gives NoDesktopProgram and writes no
    // entry.
    for (const std::string& bad : {std::string("orvkest"), std::string("bin/orvkest"), dir_ / "bin/missing", plain,
                                   dir_ / "bin", program + "\nX-Evil=1"}) {
        KestError why;
        EXPECT_EQ(SetStartAtLogin(true, bad, &why), 0) << bad;
        EXPECT_EQ(why.reason, KestReason::NoDesktopProgram) << bad;
        EXPECT_FALSE(std::filesystem::exists(EntryFile())) << bad;
    }
}

struct EntryCase {
    const char* name;
    const char* text;
    bool enabled;
};

void PrintTo(const EntryCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartAtLoginEntryTest : public StartAtLoginTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(StartAtLoginEntryTest, EntrySwitchedOffCountsAsOff)
{
    std::filesystem::create_directories(Config() + "/autostart");
    WriteFile(EntryFile(), GetParam().text);
    ::chmod(EntryFile().c_str(), 0644);
    EXPECT_EQ(StartAtLoginEnabled(), GetParam().enabled);
}

// Hidden=true or X-GNOME-Autostart-enabled=false in the [Desktop Entry] group turns the entry off;
// Hidden in another group does not.
INSTANTIATE_TEST_SUITE_P(
    Entries, StartAtLoginEntryTest,
    ::testing::Values(EntryCase{"plain", "[Desktop Entry]\nType=Application\nExec=orvkest\n", true},
                      EntryCase{"hidden", "[Desktop Entry]\nExec=orvkest\nHidden=true\n", false},
                      EntryCase{"gnome_disabled", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nExec=orvkest\n", false},
                      EntryCase{"gnome_enabled", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
                      EntryCase{"hidden_in_another_group", "[Desktop Entry]\nExec=orvkest\n[Desktop Action x]\nHidden=true\n",
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartAtLoginTest, ForeignOrLinkedEntryCountsAsOff)
{
    const std::string program = MakeProgram(dir_ / "bin");
    ASSERT_EQ(SetStartAtLogin(true, program), 1);
    const std::string elsewhere = dir_ / "elsewhere.desktop";
    // Moved aside and linked back: the content is unchanged, so only its being a link makes it
    // count as off.
    std::filesystem::rename(EntryFile(), elsewhere);
    ASSERT_EQ(::symlink(elsewhere.c_str(), EntryFile().c_str()), 0);
    EXPECT_FALSE(StartAtLoginEnabled()) << "a link is not followed";
    ASSERT_EQ(::unlink(EntryFile().c_str()), 0);
    std::filesystem::rename(elsewhere, EntryFile());
    // A regular entry owned by 65534 also counts as off.
    ASSERT_EQ(::chown(EntryFile().c_str(), kOtherUid, kOtherGid), 0);
    EXPECT_FALSE(StartAtLoginEnabled()) << "another user's entry";
}

// The entry as a desktop session reads it: GLib's launcher (gio) starts the
// program from it, also from a folder whose name needs quoting.
TEST_F(StartAtLoginTest, SessionStartsTheProgramFromTheEntry)
{
    const std::string gio = os::FindProgram("gio");
    if (gio.empty())
        GTEST_SKIP() << "gio is not installed (Debian package libglib2.0-bin): no desktop entry launcher to try";
    const std::string marker = dir_ / "started";
    // The folder name holds a double quote, $, backquote, backslash and spaces. The marker appears
    // only if Exec quotes the path so that gio neither splits nor expands it.
    const std::string program =
        MakeProgram(dir_ / "my \"vault\" $HOME `x` \\ folder", "echo started > '" + marker + "'");
    ASSERT_EQ(SetStartAtLogin(true, program), 1);
    int err = 0;
    ASSERT_EQ(os::RunProgram({gio, "launch", EntryFile()}, &err), 0) << "gio launch failed: " << err;
    // gio starts the program and does not wait for it.
    for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadFile(marker), "started\n");
}
