// SPDX-License-Identifier: GPL-3.0-or-later
// A close of a real vault that programs keep busy: the user may ask them to
// quit; those that do let the vault close, any that stay keep it open and
// are named again. Needs root, the loop driver, FUSE and ntfs-3g.

#include "BusyProcess.h"
#include "ScriptedDialogue.h"
#include "TestSupport.h"
#include "commands/KestCommands.h"
#include "commands/KestTexts.h"
#include "local/LocalBackend.h"
#include "drive/Drive.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <vector>

using namespace testsupport;

namespace {

enum class Holder {
    Quits,      // holds a file, ends on SIGTERM
    Dwells,     // works in the vault's folder, ends on SIGTERM
    Stubborn,   // holds a file, ignores SIGTERM
    Stranger,   // holds a file, another user's
};

struct BusyCase {
    const char* name;
    std::vector<Holder> holders;
    bool ask;                            // the user's answer to the offer
    bool closes;
    std::vector<const char*> namedAgain; // in the second busy message
    bool notAskedNamed;                  // the stranger is said to be not asked
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

const char* CommOf(Holder h)
{
    switch (h) {
    case Holder::Quits: return "quitter";
    case Holder::Dwells: return "dweller";
    case Holder::Stubborn: return "stubborn";
    case Holder::Stranger: return "stranger";
    }
    return "";
}

class BusyCloseTest : public DriveFixture, public ::testing::WithParamInterface<BusyCase> {
protected:
    HolderPlan Plan(Holder h)
    {
        HolderPlan plan;
        plan.comm = CommOf(h);
        if (h == Holder::Dwells)
            plan.cwd = mountPoint_;
        else
            plan.holdFile = mountPoint_ + "/held.txt";
        plan.ignoresTerm = h == Holder::Stubborn;
        if (h == Holder::Stranger)
            plan.ruid = plan.euid = plan.suid = 4242;
        return plan;
    }

    VaultContext& ctx_ = GetVaultContext();
    ScriptedDialogue ui_;
    LocalBackend backend_{ctx_};
    KestCommands commands_{ui_, ctx_, &backend_};
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_P(BusyCloseTest, AskedProgramsQuitAndTheRestKeepTheVaultOpen)
{
    SKIP_WITHOUT_DRIVE();
    const BusyCase& c = GetParam();
    KestFields fields{folder_, 1};
    ui_.answers = {true};
    ASSERT_EQ(commands_.OpenFromDialog(fields, 1), 1);
    WriteFile(mountPoint_ + "/held.txt", "held");
    ui_ = ScriptedDialogue();

    std::vector<std::unique_ptr<BusyProcess>> procs;
    for (Holder h : c.holders) {
        procs.push_back(std::make_unique<BusyProcess>(Plan(h)));
        ASSERT_TRUE(procs.back()->ready()) << CommOf(h);
    }
    ui_.quitAnswers = {c.ask};
    EXPECT_EQ(commands_.Close(), c.closes ? 1 : 0);
    EXPECT_EQ(ui_.quitOffers, 1) << "offered once, never again on the second refusal";

    ASSERT_GE(ui_.messages.size(), 1u);
    EXPECT_TRUE(Has(ui_.messages[0], texts::kBusyPrefix)) << ui_.messages[0];
    for (Holder h : c.holders)
        EXPECT_TRUE(Has(ui_.messages[0], CommOf(h))) << ui_.messages[0];
    if (!c.ask || c.closes) {
        EXPECT_EQ(ui_.messages.size(), 1u);
    } else {
        ASSERT_EQ(ui_.messages.size(), 2u);
        EXPECT_TRUE(Has(ui_.messages[1], texts::kBusyPrefix)) << ui_.messages[1];
        for (Holder h : c.holders) {
            bool again = false;
            for (const char* n : c.namedAgain)
                again = again || std::string(n) == CommOf(h);
            EXPECT_EQ(Has(ui_.messages[1], CommOf(h)), again) << CommOf(h) << " in " << ui_.messages[1];
        }
    }
    bool notAsked = false;
    for (const auto& e : ui_.explanations)
        notAsked = notAsked || (Has(e, texts::kNotAskedPrefix) && Has(e, "stranger"));
    EXPECT_EQ(notAsked, c.notAskedNamed);

    EXPECT_EQ(ctx_.bMounted, c.closes ? 0u : 1u);
    EXPECT_EQ(TopMountAt(mountPoint_), !c.closes) << "a busy volume was cut off, or a free one kept";

    // Asked programs that heed the request ended by SIGTERM; the others still
    // run until the test kills them.
    for (size_t i = 0; i < procs.size(); ++i) {
        const Holder h = c.holders[i];
        const bool ends = c.ask && (h == Holder::Quits || h == Holder::Dwells);
        EXPECT_EQ(procs[i]->EndingSignal(), ends ? SIGTERM : SIGKILL) << CommOf(h);
    }
    if (!c.closes) {
        ui_ = ScriptedDialogue();
        EXPECT_EQ(commands_.Close(), 1) << "closes once the programs are gone";
        EXPECT_EQ(ui_.quitOffers, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, BusyCloseTest,
    ::testing::Values(
        BusyCase{"declined", {Holder::Quits}, false, false, {}, false},
        BusyCase{"all_quit", {Holder::Quits, Holder::Dwells}, true, true, {}, false},
        BusyCase{"one_ignores_the_request", {Holder::Quits, Holder::Stubborn}, true, false, {"stubborn"}, false},
        BusyCase{"another_users_program", {Holder::Stranger}, true, false, {"stranger"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
