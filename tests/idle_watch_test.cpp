// SPDX-License-Identifier: GPL-3.0-or-later
// How long the open vault has been idle: the block counters' parsing, the
// idle clock's rules, and the counters and holders of a real open vault.
#include "ScriptedDialogue.h"
#include "TestSupport.h"
#include "commands/IdleWatch.h"
#include "commands/KestCommands.h"
#include "local/LocalBackend.h"
#include "os/UniqueFd.h"
#include "drive/Activity.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <vector>

using namespace testsupport;

namespace {

struct StatCase {
    const char* name;
    const char* text;
    bool ok;
    uint64_t requests;
    uint64_t inFlight;
};
void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class BlockStatTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(BlockStatTest, Parses)
{
    const StatCase& c = GetParam();
    BlockIo io{999, 999};
    ASSERT_EQ(ParseBlockStat(c.text, io), c.ok);
    if (!c.ok)
        return;
    EXPECT_EQ(io.requests, c.requests);
    EXPECT_EQ(io.inFlight, c.inFlight);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BlockStatTest,
    ::testing::Values(
        // reads and writes only (older kernels)
        StatCase{"eleven_fields", "  120 3 960 40   7 0 56 9   2 50 49\n", true, 127, 2},
        // with discards
        StatCase{"fifteen_fields", "10 0 80 1 20 0 160 2 0 3 3 5 0 40 1\n", true, 35, 0},
        // with discards and flushes, as today's kernels print it
        StatCase{"seventeen_fields", "    4    0   32    0    6    0   48    0    0   10   10    1    0    8    0    3    0\n",
                 true, 14, 0},
        StatCase{"large_counters", "18446744073709551000 0 0 0 10 0 0 0 0 0 0\n", true, 18446744073709551010ull, 0},
        StatCase{"too_few_fields", "1 2 3 4 5 6 7 8 9 10\n", false, 0, 0},
        StatCase{"not_numbers", "1 2 3 x 5 6 7 8 9 10 11\n", false, 0, 0},
        StatCase{"negative", "1 2 3 -4 5 6 7 8 9 10 11\n", false, 0, 0},
        StatCase{"overflow", "99999999999999999999999 0 0 0 0 0 0 0 0 0 0\n", false, 0, 0},
        StatCase{"empty", "", false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One look: the clock's reading and what the vault showed, then the idle
// seconds the watch must report.
struct Look {
    int64_t t;
    VaultActivity seen;
    int64_t idle;
};
VaultActivity Quiet(uint64_t requests) { return {true, requests, false, false}; }
VaultActivity Held(uint64_t requests) { return {true, requests, false, true}; }
VaultActivity Working(uint64_t requests) { return {true, requests, true, false}; }
VaultActivity Unknown() { return {}; }
constexpr Look kReset{-1, {}, 0};

struct IdleCase {
    const char* name;
    std::vector<Look> looks;
    bool idleFor15; // after the last look
};
void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleWatchTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleWatchTest, CountsIdleTime)
{
    const IdleCase& c = GetParam();
    int64_t now = 0;
    IdleWatch watch([&] { return now; });
    EXPECT_FALSE(watch.IdleFor(15)) << "nothing seen yet";
    for (size_t i = 0; i < c.looks.size(); ++i) {
        const Look& look = c.looks[i];
        if (look.t < 0) {
            watch.Reset();
            continue;
        }
        now = look.t;
        EXPECT_EQ(watch.Look(look.seen), look.idle) << "look " << i << " at " << look.t;
    }
    EXPECT_EQ(watch.IdleFor(15), c.idleFor15);
    EXPECT_FALSE(watch.IdleFor(0)) << "a zero-minute limit never closes";
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, IdleWatchTest,
    ::testing::Values(
        IdleCase{"first_look_is_use", {{5000, Quiet(7), 0}}, false},
        IdleCase{"quiet_time_adds_up", {{0, Quiet(5), 0}, {60, Quiet(5), 60}, {900, Quiet(5), 900}}, true},
        IdleCase{"just_short_of_the_limit", {{0, Quiet(5), 0}, {899, Quiet(5), 899}}, false},
        IdleCase{"moving_counters_start_over",
                 {{0, Quiet(5), 0}, {600, Quiet(5), 600}, {660, Quiet(6), 0}, {1500, Quiet(6), 840}}, false},
        IdleCase{"a_held_file_is_use_even_without_io",
                 {{0, Quiet(5), 0}, {600, Held(5), 0}, {1200, Held(5), 0}, {1800, Quiet(5), 600}}, false},
        IdleCase{"a_request_in_flight_is_use", {{0, Quiet(5), 0}, {900, Working(5), 0}}, false},
        IdleCase{"unreadable_counters_are_use",
                 {{0, Quiet(5), 0}, {600, Unknown(), 0}, {1200, Quiet(5), 600}, {1500, Quiet(5), 900}}, true},
        IdleCase{"a_clock_going_back_is_use", {{1000, Quiet(5), 0}, {500, Quiet(5), 0}, {1400, Quiet(5), 900}}, true},
        // The clock counts a suspend: one look before it, one after.
        IdleCase{"a_long_sleep_counts", {{0, Quiet(5), 0}, {60, Quiet(5), 60}, {3660, Quiet(5), 3660}}, true},
        IdleCase{"reset_starts_over", {{0, Quiet(5), 0}, {900, Quiet(5), 900}, kReset, {1000, Quiet(5), 0}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A real open vault: writing moves its counters, a held file shows, and a
// closed vault has none to read.
class VaultActivityTest : public DriveFixture {
protected:
    VaultContext& ctx_ = GetVaultContext();
    ScriptedDialogue ui_;
    LocalBackend backend_{ctx_};
    KestCommands commands_{ui_, ctx_, &backend_};
};

TEST_F(VaultActivityTest, SeesWritesAndHeldFilesOfTheOpenVault)
{
    SKIP_WITHOUT_DRIVE();
    EXPECT_FALSE(LookAtVault().known) << "no vault open";
    KestFields fields{folder_, 1};
    ui_.answers = {true};
    ASSERT_EQ(commands_.OpenFromDialog(fields, 1), 1);
    ASSERT_EQ(ctx_.bMounted, 1u);

    VaultActivity before = LookAtVault();
    ASSERT_TRUE(before.known);
    EXPECT_FALSE(before.filesHeld);
    WriteFile(mountPoint_ + "/note.txt", std::string(1 << 20, 'x'));
    {
        os::UniqueFd f(::open((mountPoint_ + "/note.txt").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(f);
        ASSERT_EQ(::fsync(f.get()), 0);
        ::sync();
        // This very process is not counted (a program never holds itself
        // up); a child holding the file is.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        VaultActivity held;
        for (int i = 0; i < 100 && !held.filesHeld; ++i) {
            held = LookAtVault();
            if (!held.filesHeld)
                ::usleep(10000);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_TRUE(held.filesHeld);
        EXPECT_GT(held.requests, before.requests) << "1 MiB written and synced";
    }
    VaultActivity after = LookAtVault();
    EXPECT_FALSE(after.filesHeld) << "the holder is gone";

    ASSERT_EQ(commands_.Close(), 1);
    EXPECT_FALSE(LookAtVault().known) << "closed: nothing mounted to count";
}

} // namespace

namespace {

class QuietCloseTest : public DriveFixture {
protected:
    VaultContext& ctx_ = GetVaultContext();
    ScriptedDialogue ui_;
    LocalBackend backend_{ctx_};
    KestCommands commands_{ui_, ctx_, &backend_};
};

// The close the program decides on by itself says nothing to the user: a
// refusal comes back as the reason and the programs, for the caller to tell.
TEST_F(QuietCloseTest, RefusesWithTheHoldersAndClosesOnceTheyEnd)
{
    SKIP_WITHOUT_DRIVE();
    KestFields fields{folder_, 1};
    ui_.answers = {true};
    ASSERT_EQ(commands_.OpenFromDialog(fields, 1), 1);
    ui_ = ScriptedDialogue();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chdir(mountPoint_.c_str()) != 0)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    // The child is in the vault once its working folder says so.
    const std::string cwd = "/proc/" + std::to_string(child) + "/cwd";
    for (int i = 0; i < 200 && std::filesystem::read_symlink(cwd).string() != mountPoint_; ++i)
        ::usleep(5000);

    EXPECT_EQ(commands_.CloseQuietly(), 0);
    const KestError why = commands_.LastFailure();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(why.reason, KestReason::Busy);
    ASSERT_EQ(why.holders.size(), 1u);
    EXPECT_EQ(why.holders[0].pid, child);
    EXPECT_EQ(ctx_.bMounted, 1u);
    EXPECT_TRUE(ui_.messages.empty()) << "nothing shown";

    EXPECT_EQ(commands_.CloseQuietly(), 1);
    EXPECT_EQ(commands_.LastFailure().reason, KestReason::None);
    EXPECT_EQ(ctx_.bMounted, 0u);
    EXPECT_TRUE(ui_.messages.empty());
}

} // namespace
