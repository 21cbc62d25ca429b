// SPDX-License-Identifier: GPL-3.0-or-later
// Who a busy program is, and asking it to quit: /proc/PID/stat with odd
// command names, the helper's lines that carry a program's identity, and
// AskProgramsToQuit run by an unprivileged attacker against processes that
// are not its own, or not the ones that were named.

#include "BusyProcess.h"
#include "TestSupport.h"
#include "commands/AskToQuit.h"
#include "commands/HelperProtocol.h"
#include "os/Process.h"
#include "os/ProcStat.h"
#include "os/UniqueFd.h"
#include "drive/Drive.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// Users that the attacks run as: no passwd entry needed for setresuid.
constexpr uid_t kAttacker = 65534;
// A second unprivileged uid, distinct from 65534, for processes that belong neither to root nor to
// the asking user.
constexpr uid_t kOther = 4242;

// ---------------------------------------------------------------------------
// /proc/PID/stat

struct StatCase {
    // `text` is the whole stat file and `ok` says whether ParseProcStat must accept it. The
    // remaining fields are compared only when `ok` is true.
    const char* name;
    std::string text;
    bool ok;
    pid_t pid;
    std::string comm;
    char state;
    unsigned long long startTime;
};

// Lets gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

// A stat line as the kernel writes it: the start time is field 22.
std::string Stat(const std::string& pid, const std::string& comm, const std::string& start, int fieldsAfter = 30)
{
    // The pid is field 1, the parenthesised name field 2 and "S" field 3. The eighteen numbers
    // after it fill fields 4 to 21, so `start` lands on field 22.
    std::string s = pid + " (" + comm + ") S 1 2 3 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 " + start;
    // Pads with zero fields as a real stat line has after the start time; with `fieldsAfter` 0 the
    // start time ends the line.
    for (int i = 0; i < fieldsAfter; ++i)
        s += " 0";
    return s + "\n";
}

class ProcStatParseTest : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStatParseTest, CountsTheFieldsFromTheLastParenthesis)
{
    const StatCase& c = GetParam();
    os::ProcStat st;
    // ASSERT rather than EXPECT: when acceptance differs, the fields below were never meant to be
    // compared.
    ASSERT_EQ(os::ParseProcStat(c.text, st), c.ok);
    // For a refused line only the result is checked, not whether `st` was left alone.
    if (!c.ok)
        return;
    EXPECT_EQ(st.pid, c.pid);
    EXPECT_EQ(st.comm, c.comm);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.startTime, c.startTime);
}

// The name may hold spaces, ")" and text shaped like the later fields, so the parser must count
// from the last ")". In fake_fields_in_the_name, counting from the first ")" would give state R
// and start time 19 (field 22 of the fake run), not S and 8. Other cases hold 2^64-1 as the
// largest start time and refuse 2^64. A double space makes an empty field that shifts every later
// one, so that line is refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcStatParseTest,
    ::testing::Values(
        StatCase{"plain", Stat("1234", "bash", "98765"), true, 1234, "bash", 'S', 98765},
        StatCase{"spaces", Stat("7", "Web Content", "5"), true, 7, "Web Content", 'S', 5},
        StatCase{"closing_parenthesis", Stat("7", "a) b", "6"), true, 7, "a) b", 'S', 6},
        StatCase{"fake_fields_in_the_name", Stat("7", "x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 99", "8"), true,
                 7, "x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 99", 'S', 8},
        StatCase{"only_parentheses", Stat("9", ")(()", "10"), true, 9, ")(()", 'S', 10},
        StatCase{"empty_name", Stat("9", "", "11"), true, 9, "", 'S', 11},
        StatCase{"newline_in_the_name", Stat("9", "a\nb", "12"), true, 9, "a\nb", 'S', 12},
        StatCase{"largest_start_time", Stat("9", "x", "18446744073709551615"), true, 9, "x", 'S', ~0ull},
        StatCase{"start_time_is_the_last_field", Stat("9", "x", "13", 0), true, 9, "x", 'S', 13},
        StatCase{"start_time_overflows", Stat("9", "x", "18446744073709551616"), false, 0, "", 0, 0},
        StatCase{"start_time_not_a_number", Stat("9", "x", "12a"), false, 0, "", 0, 0},
        StatCase{"cut_short_before_the_start_time", "9 (x) S 1 2 3 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0\n", false, 0,
                 "", 0, 0},
        StatCase{"no_closing_parenthesis", "9 (x S 1 2 3", false, 0, "", 0, 0},
        StatCase{"no_name", "9 S 1 2 3", false, 0, "", 0, 0},
        StatCase{"pid_not_a_number", Stat("9a", "x", "1"), false, 0, "", 0, 0},
        StatCase{"pid_zero", Stat("0", "x", "1"), false, 0, "", 0, 0},
        StatCase{"two_spaces_shift_the_fields", "9 (x)  S 1 2 3 0 -1 4194560 100 0 0 0 5 6 0 0 20 0 1 0 1 0\n", false, 0,
                 "", 0, 0},
        StatCase{"empty", "", false, 0, "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The real uid is the first number after "Uid:" at the start of a line. In the second case "Uid:"
// inside the Name line must not count. 4294967295 (uid_t of -1), a negative number and an empty
// list are refused.
TEST(ProcStatusTest, RealUidIsTheFirstNumberOfTheUidLine)
{
    struct {
        const char* text;
        bool ok;
        uid_t uid;
    } cases[] = {
        {"Name:\tbash\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n", true, 1000},
        {"Name:\tUid:\t0\nUid:\t65534\t65534\t65534\t65534\n", true, 65534},
        {"Uid:\t0\t1000\t1000\t1000", true, 0},
        {"Name:\tx\nGid:\t0\t0\t0\t0\n", false, 0},
        {"Uid:\t-1\t0\t0\t0\n", false, 0},
        {"Uid:\t4294967295\t0\t0\t0\n", false, 0},
        {"Uid:\n", false, 0},
    };
    for (const auto& c : cases) {
        // Preset so that a success that wrote nothing shows as 12345 instead of passing by chance.
        uid_t uid = 12345;
        EXPECT_EQ(os::ParseRealUid(c.text, uid), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(uid, c.uid) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------
// The helper's lines

TEST(HolderLineTest, RefusesEveryLineThatBreaksTheLayout)
{
    // A line is either four words, "pid startTime uid command", or two, "pid command", which gives
    // start time 0 and kUnknownUid. BusyHolder lists pid, command, startTime, uid in that order,
    // so {4321, "tail", 77, 1000} is the first line's reading. 4194304 is the largest pid
    // accepted, and 4294967294 the largest uid.
    struct {
        const char* line;
        bool ok;
        BusyHolder expected;
    } cases[] = {
        {"4321 77 1000 tail", true, {4321, "tail", 77, 1000}},
        {"4321 tail", true, {4321, "tail", 0, kUnknownUid}},
        {"4194304 18446744073709551615 4294967294 x", true, {4194304, "x", ~0ull, 4294967294u}},
        {"1 2 3 \xe7\xbc\x96\xe8\xbe\x91\xe5\x99\xa8", true, {1, "\xe7\xbc\x96\xe8\xbe\x91\xe5\x99\xa8", 2, 3}},
        {"4194305 1 2 x", false, {}},        // beyond the largest pid
        {"0 1 2 x", false, {}},              // no process
        {"-5 1 2 x", false, {}},             // no process
        {"5 1 4294967295 x", false, {}},     // no user
        {"5 1 99999999999 x", false, {}},    // uid out of range
        {"5 18446744073709551616 2 x", false, {}},
        {"5 1 2", false, {}},                // three words
        {"5 1 2 x y", false, {}},            // five words
        {"5", false, {}},
        {"5  x", false, {}},                 // an empty word
        {"5 1 2 a\tb", false, {}},           // a control character
        {"+5 x", false, {}},
        {"5 0x10 2 x", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        // Every refused line must leave all four fields as they were, which the comparison with
        // the same preset values checks.
        BusyHolder h{99, "untouched", 5, 6};
        EXPECT_EQ(DecodeHolderLine(c.line, h), c.ok) << c.line;
        const BusyHolder& want = c.ok ? c.expected : BusyHolder{99, "untouched", 5, 6};
        EXPECT_EQ(h.pid, want.pid) << c.line;
        EXPECT_EQ(h.command, want.command) << c.line;
        EXPECT_EQ(h.startTime, want.startTime) << c.line;
        EXPECT_EQ(h.uid, want.uid) << c.line;
    }
    // One byte over kHolderMaxName is refused rather than cut.
    const std::string tooLong = "5 1 2 " + std::string(kHolderMaxName + 1, 'n');
    BusyHolder h;
    EXPECT_FALSE(DecodeHolderLine(tooLong, h));
}

TEST(HolderLineTest, NamesArriveWithoutSpacesOrControlCharactersAndWithinBounds)
{
    // Encoding turns spaces and control characters (\n, \x7f) into '_', an empty name into '?',
    // and cuts a long name to kHolderMaxName. It drops the holder with pid 0, so five of the six
    // arrive and none is counted as refused.
    std::vector<BusyHolder> sent{
        {10, "Web Content", 123, 1000},
        {11, "a\nb\x7f", 124, 0},
        {12, "", 125, 1000},
        {13, std::string(200, 'n'), 126, 1000},
        {14, "unknown", 0, kUnknownUid},
        {0, "no pid", 1, 1},
    };
    // 99 so that a decode that never sets the count fails the check for 0.
    size_t refused = 99;
    std::vector<BusyHolder> got = DecodeHolders(EncodeHolders(sent), &refused);
    EXPECT_EQ(refused, 0u);
    ASSERT_EQ(got.size(), 5u) << "the holder without a pid is left out";
    // The nullptr skips the 200-byte name here; its cut form is checked after the loop.
    const char* names[] = {"Web_Content", "a_b_", "?", nullptr, "unknown"};
    // Index i pairs `got` with `sent` only because the dropped holder is the last one sent.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].pid, sent[i].pid);
        EXPECT_EQ(got[i].startTime, sent[i].startTime);
        EXPECT_EQ(got[i].uid, sent[i].uid);
        if (names[i]) {
            EXPECT_EQ(got[i].command, names[i]);
        }
    }
    EXPECT_EQ(got[3].command, std::string(kHolderMaxName, 'n'));

    // However many programs there are, the value fits one field.
    std::vector<BusyHolder> many(1000, BusyHolder{4000000, std::string(100, 'm'), ~0ull, 4000000000u});
    const std::string value = EncodeHolders(many);
    EXPECT_LE(value.size(), kHelperMaxValue);
    EXPECT_FALSE(DecodeHolders(value).empty());

    // Garbage among good lines: the good ones stay, the rest is counted.
    got = DecodeHolders("7 1 2 ok\n\n7 1 2\nnot a line at all\n8 3 4 fine", &refused);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, "ok");
    EXPECT_EQ(got[1].command, "fine");
    EXPECT_EQ(refused, 3u);
}

// ---------------------------------------------------------------------------
// Real processes

TEST(ProcessIdentityTest, ReadsStartTimeAndRealUserOfAProcessWithAnOddName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a process of another user";
    TempDir dir;
    // A real uid of another user, effective and saved ones of a third.
    BusyProcess target({"a) (b c)", kOther, kAttacker, kAttacker, false, dir.path()});
    ASSERT_TRUE(target.ready());
    // The identity is read through the /proc folder descriptor, so once the process ends reads
    // fail instead of reaching a later process with the same pid.
    os::UniqueFd proc = os::OpenProcDir(target.pid());
    ASSERT_TRUE(proc.valid());
    os::ProcessIdentity id;
    ASSERT_TRUE(os::ReadProcessIdentity(proc.get(), id));
    EXPECT_EQ(id.startTime, StartTimeOf(target.pid()));
    EXPECT_NE(id.startTime, 0u);
    // The real uid is kOther while the effective and saved uids are 65534, so only the real one
    // may match.
    EXPECT_EQ(id.uid, kOther) << "the real uid, not the effective one";

    // The root helper's search finds it by its working folder, with the same
    // identity, and it survives the way to the front end.
    std::vector<BusyHolder> found = FindBusyHolders(dir.path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, target.pid());
    EXPECT_EQ(found[0].command, "a) (b c)");
    EXPECT_EQ(found[0].startTime, id.startTime);
    EXPECT_EQ(found[0].uid, kOther);
    std::vector<BusyHolder> arrived = DecodeHolders(EncodeHolders(found));
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].pid, target.pid());
    EXPECT_EQ(arrived[0].startTime, id.startTime);
    EXPECT_EQ(arrived[0].uid, kOther);
    // Crossing to the front end turns the spaces into '_' while the parentheses stay.
    EXPECT_EQ(arrived[0].command, "a)_(b_c)");

    // Once the process has gone, its folder descriptor reads nothing.
    EXPECT_EQ(target.EndingSignal(), SIGKILL);
    EXPECT_FALSE(os::ReadProcessIdentity(proc.get(), id));
}

// What AskProgramsToQuit said in the attacker's process.
struct Verdict {
    // rc stays -1 when the child could not drop its ids or did not exit normally; the counts then
    // stay 0.
    int rc = -1;
    unsigned ended = 0, running = 0, refused = 0;
};

// Runs AskProgramsToQuit in a process of `attacker` (all groups dropped)
// that names `holders` as its own programs.
Verdict AskAs(uid_t attacker, const std::vector<BusyHolder>& holders, int waitMs)
{
    // The ids are dropped in a child so that the test process keeps root for the clean-up.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Groups are set before the uid because once the uid is no longer 0 the process may not
        // change them. 255 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(attacker, attacker, attacker) != 0)
            ::_exit(255);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        QuitOutcome outcome;
        // The result is packed into the exit status: bit 0 is rc, bits 1-2 ended, 3-4 running, 5-6
        // refused, each count up to 3. rc 1 with one ended gives 1|2 = 3. The largest packed value
        // is 127, so 255 cannot come from a result.
        int rc = AskProgramsToQuit(holders, attacker, waitMs, outcome);
        ::_exit(rc | (static_cast<int>(outcome.ended.size()) << 1) | (static_cast<int>(outcome.running.size()) << 3) |
                (static_cast<int>(outcome.refused.size()) << 5));
    }
    os::ChildProcess child(pid);
    int status = child.WaitStatus();
    Verdict v;
    // Any abnormal end or the reserved 255 leaves the Verdict at rc -1.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return v;
    const int code = WEXITSTATUS(status);
    v.rc = code & 1;
    v.ended = (code >> 1) & 3;
    v.running = (code >> 3) & 3;
    v.refused = (code >> 5) & 3;
    return v;
}

// The process is built from `target`; `startDelta` and `claimedUid` shape the holder that names
// it, so the pid always matches while start time or uid may not.
struct AttackCase {
    const char* name;
    HolderPlan target;
    long long startDelta;   // added to the true start time in the holder
    uid_t claimedUid;       // the holder's uid
    bool signalled;
};

void PrintTo(const AttackCase& c, std::ostream* os) { *os << c.name; }

class AskToQuitAttackTest : public ::testing::TestWithParam<AttackCase> {};

TEST_P(AskToQuitAttackTest, SignalsOnlyTheNamedProcessOfTheAskingUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    const AttackCase& c = GetParam();
    BusyProcess target(c.target);
    ASSERT_TRUE(target.ready());
    // The true start time is read before asking; 0 would mean it could not be read.
    const unsigned long long start = StartTimeOf(target.pid());
    ASSERT_NE(start, 0u);
    // The holder carries the real pid and name, with the case's start time and uid.
    BusyHolder h{target.pid(), c.target.comm, start + static_cast<unsigned long long>(c.startDelta), c.claimedUid};
    // Long enough for a signalled process to end; the others end the wait.
    Verdict v = AskAs(kAttacker, {h}, 10000);
    ASSERT_NE(v.rc, -1) << "the attacker's process failed";
    if (c.signalled) {
        EXPECT_EQ(v.rc, 1);
        EXPECT_EQ(v.ended, 1u);
        EXPECT_EQ(target.EndingSignal(), SIGTERM);
    } else {
        EXPECT_EQ(v.rc, 0);
        // A holder that is not asked must be counted as refused, not as ended or running.
        EXPECT_EQ(v.refused, 1u) << "reported as not asked";
        EXPECT_EQ(v.ended + v.running, 0u);
        EXPECT_TRUE(target.Running());
        // SIGKILL comes from the test's clean-up, so any other signal means the process was asked.
        EXPECT_EQ(target.EndingSignal(), SIGKILL) << "SIGTERM reached a process that was not to be asked";
    }
}

// Only own_process_as_named matches pid, start time and real uid of the asking user's process, and
// only it may be signalled. A start time one tick off either way names another process with the
// same pid. Unknown uid, another user's process, a claimed uid that is not the real one, a
// matching saved uid alone and root's process are all refused.
INSTANTIATE_TEST_SUITE_P(
    Holders, AskToQuitAttackTest,
    ::testing::Values(
        AttackCase{"own_process_as_named", {"mine", kAttacker, kAttacker, kAttacker}, 0, kAttacker, true},
        AttackCase{"own_pid_but_a_later_process", {"mine", kAttacker, kAttacker, kAttacker}, -1, kAttacker, false},
        AttackCase{"own_pid_but_an_earlier_process", {"mine", kAttacker, kAttacker, kAttacker}, 1, kAttacker, false},
        AttackCase{"own_process_of_unknown_identity", {"mine", kAttacker, kAttacker, kAttacker}, 0, kUnknownUid, false},
        AttackCase{"another_users_process", {"theirs", kOther, kOther, kOther}, 0, kOther, false},
        AttackCase{"another_users_process_claimed_as_ours", {"theirs", kOther, kOther, kOther}, 0, kAttacker, false},
        // The kernel would let the attacker signal it (its saved uid is the
        // attacker's); its real user is another's.
        AttackCase{"another_users_process_with_our_saved_uid", {"setuid", kOther, kOther, kAttacker}, 0, kAttacker, false},
        AttackCase{"a_root_process", {"rootly", 0, 0, 0}, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AskToQuitTest, WaitsBoundedAndNeverKillsAProcessThatIgnoresTheRequest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs its processes as root";
    // The fifth plan field makes this process ignore the request, so it is still running when the
    // wait ends.
    BusyProcess stubborn({"stubborn", 0, 0, 0, true});
    BusyProcess willing({"willing"});
    ASSERT_TRUE(stubborn.ready());
    ASSERT_TRUE(willing.ready());
    // A holder that is gone before it is asked: a reaped child.
    pid_t gone = 0;
    unsigned long long goneStart = 0;
    {
        BusyProcess t({"gone"});
        ASSERT_TRUE(t.ready());
        gone = t.pid();
        goneStart = StartTimeOf(gone);
        ASSERT_EQ(t.EndingSignal(), SIGKILL);
    }
    // The last holder is the test process itself, which must be refused rather than asked.
    std::vector<BusyHolder> holders{
        {stubborn.pid(), "stubborn", StartTimeOf(stubborn.pid()), 0},
        {willing.pid(), "willing", StartTimeOf(willing.pid()), 0},
        {gone, "gone", goneStart, 0},
        {::getpid(), "engine_tests", StartTimeOf(::getpid()), 0},
    };
    QuitOutcome outcome;
    KestError why;
    // 300 ms bounds the wait for the stubborn process. rc 0 because one holder still runs and one
    // was refused.
    EXPECT_EQ(AskProgramsToQuit(holders, 0, 300, outcome, &why), 0);
    ASSERT_EQ(outcome.running.size(), 1u);
    EXPECT_EQ(outcome.running[0].pid, stubborn.pid());
    std::set<pid_t> ended;
    for (const auto& h : outcome.ended)
        ended.insert(h.pid);
    // A holder already gone when asked counts as ended.
    EXPECT_EQ(ended, (std::set<pid_t>{willing.pid(), gone}));
    ASSERT_EQ(outcome.refused.size(), 1u) << "never asks itself";
    EXPECT_EQ(outcome.refused[0].pid, ::getpid());
    // The error lists the still running holder first, then the refused one.
    EXPECT_EQ(why.reason, KestReason::Busy);
    ASSERT_EQ(why.holders.size(), 2u);
    EXPECT_EQ(why.holders[0].pid, stubborn.pid());
    EXPECT_EQ(why.holders[1].pid, ::getpid());

    EXPECT_EQ(willing.EndingSignal(), SIGTERM);
    EXPECT_TRUE(stubborn.Running()) << "a program that ignores the request is left running";
    // Only the test's clean-up SIGKILL ended it, so the call never escalated past the request.
    EXPECT_EQ(stubborn.EndingSignal(), SIGKILL);
}

} // namespace
