// SPDX-License-Identifier: GPL-3.0-or-later
// The command logic's checks, in order, where no drive is needed.

#include "ScriptedDialogue.h"
#include "TestSupport.h"
#include "commands/KestCommands.h"
#include "local/LocalBackend.h"
#include "commands/KestTexts.h"
#include "image/KestImage.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace testsupport;

namespace {

// Runs the command logic against a temporary folder, with the drive, state and lock environment
// variables pointed inside it. The members are built in declaration order, so dir_ exists before
// the ScopedEnv paths are taken from it, and backend_ exists before commands_ stores its address.
class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir_ / "state/Orv.Kest");
        std::filesystem::create_directories(dir_ / "lock");
        // ctx_ refers to the context returned by GetVaultContext, which is shared across tests, so
        // the mount flag is reset here and in TearDown to keep one test's state out of the next.
        ctx_.bMounted = 0;
    }
    void TearDown() override { ctx_.bMounted = 0; }

    TempDir dir_;
    // dir_/B is never created here, so any step that reads the drive fails, which is what the
    // no_drive_to_read case relies on.
    ScopedEnv drive_{"ORVKEST_DRIVE", dir_ / "B"};
    ScopedEnv state_{"ORVKEST_STATE_DIR", dir_ / "state"};
    ScopedEnv lock_{"ORVKEST_LOCK_DIR", dir_ / "lock"};
    VaultContext& ctx_ = GetVaultContext();
    ScriptedDialogue ui_;
    LocalBackend backend_{ctx_};
    KestCommands commands_{ui_, ctx_, &backend_};
};

} // namespace

// Each case gives the three typed entries, the mount state, the one message expected and the
// fields expected to be focused and cleared.
struct ChangeCase {
    const char* name;
    bool mounted;
    std::string oldPwd, newPwd, confirmPwd;
    const char* message;
    std::vector<KestField> focus;
    std::vector<KestField> cleared;
};

// gtest and ctest name a case by this, not by its bytes.
void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChangePasswordChecksTest : public CommandsTest, public ::testing::WithParamInterface<ChangeCase> {};

// Each failed check returns 0 and shows exactly one message. The old entry is never touched, and
// the new and confirm entries are emptied only in the cases that list cleared fields.
TEST_P(ChangePasswordChecksTest, StopsAtTheFirstFailedCheck)
{
    const ChangeCase& c = GetParam();
    ctx_.bMounted = c.mounted;
    KestPasswordChange change{c.oldPwd, c.newPwd, c.confirmPwd};
    EXPECT_EQ(commands_.ChangePassword(change), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(ui_.focus, c.focus);
    EXPECT_EQ(ui_.cleared, c.cleared);
    bool newCleared = !c.cleared.empty();
    EXPECT_EQ(change.strOldPwd, c.oldPwd);
    EXPECT_EQ(change.strNewPwd, newCleared ? "" : c.newPwd);
    EXPECT_EQ(change.strConfirmPwd, newCleared ? "" : c.confirmPwd);
}

// These are cleared together whenever the check that failed came after the two new entries were
// compared.
const std::vector<KestField> kNewCleared{KestField::NewPwd, KestField::ConfirmPwd};
// The order of the cases follows the order of the checks. In differ_and_too_long, two 40-byte
// entries report a mismatch rather than a length error, so equality is checked before length.
// Sixteen "密" pass (48 UTF-8 bytes), while 33 ASCII bytes fail and sixteen "密" plus one byte fail,
// so the limit is not the UTF-8 byte count.
INSTANTIATE_TEST_SUITE_P(
    Order, ChangePasswordChecksTest,
    ::testing::Values(
        ChangeCase{"vault_closed", false, "", "", "", texts::kOpenFirst, {}, {}},
        ChangeCase{"no_current", true, "", "n", "n", texts::kEnterOldPwd, {KestField::OldPwd}, {}},
        ChangeCase{"no_new", true, "o", "", "n", texts::kEnterNewPwd, {KestField::NewPwd}, {}},
        ChangeCase{"no_confirmation", true, "o", "n", "", texts::kEnterConfirmPwd, {KestField::ConfirmPwd}, {}},
        ChangeCase{"entries_differ", true, "o", "new1", "new2", texts::kPwdMismatch, {KestField::NewPwd}, kNewCleared},
        ChangeCase{"differ_and_too_long", true, "o", std::string(40, 'a'), std::string(40, 'b'), texts::kPwdMismatch,
                   {KestField::NewPwd}, kNewCleared},
        ChangeCase{"thirty_three_bytes", true, "o", std::string(33, 'a'), std::string(33, 'a'), texts::kPwdTooLong,
                   {KestField::NewPwd}, kNewCleared},
        ChangeCase{"seventeen_chinese", true, "o", Repeat("密", 17), Repeat("密", 17), texts::kPwdTooLong,
                   {KestField::NewPwd}, kNewCleared},
        ChangeCase{"sixteen_chinese_and_one_more_byte", true, "o", Repeat("密", 16) + "a", Repeat("密", 16) + "a",
                   texts::kPwdTooLong, {KestField::NewPwd}, kNewCleared},
        ChangeCase{"new_not_storable", true, "o", "pw\xF0\x9F\x98\x80", "pw\xF0\x9F\x98\x80", texts::kWrongPassword,
                   {KestField::NewPwd}, kNewCleared},
        // Every check passed: the header sector is read, and there is no drive.
        ChangeCase{"no_drive_to_read", true, "o", Repeat("密", 16), Repeat("密", 16), texts::kReadPasswordError, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only OpenFromDialog's capacity check is covered. 1025 is refused, and the capacity field gets
// focus. A second argument of 0, meaning an empty field, focuses the field with no message. The
// third call shows that fields.nCapacity (0) is what gets checked, not the argument 5, and no
// image is created.
TEST_F(CommandsTest, CapacityIsCheckedOnlyWhenAVaultIsCreated)
{
    KestFields fields{dir_.path(), 1025};
    EXPECT_EQ(commands_.OpenFromDialog(fields, 1025), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kBadSize});
    EXPECT_EQ(ui_.focus, std::vector<KestField>{KestField::Capacity});

    ui_ = ScriptedDialogue();
    fields.nCapacity = 30;
    EXPECT_EQ(commands_.OpenFromDialog(fields, 0), 0) << "an empty capacity field";
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_EQ(ui_.focus, std::vector<KestField>{KestField::Capacity});

    ui_ = ScriptedDialogue();
    fields.nCapacity = 0;
    EXPECT_EQ(commands_.OpenFromDialog(fields, 5), 0) << "the field was not taken over";
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kBadSize});
    EXPECT_FALSE(std::filesystem::exists(dir_ / kImgFileName));
}

// A folder that does not exist is reported before anything else, and focus goes to the location
// field.
TEST_F(CommandsTest, MissingFolderIsNamedAndNothingIsCreated)
{
    KestFields fields{dir_ / "not-there", 5};
    EXPECT_EQ(commands_.OpenFromDialog(fields, 5), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kNoFolder});
    EXPECT_EQ(ui_.focus, std::vector<KestField>{KestField::Location});
}

// The scripted answer false declines the question, so no image file appears and the open control
// is never enabled or disabled.
TEST_F(CommandsTest, DecliningTheFirstOpenQuestionCreatesNothing)
{
    KestFields fields{dir_.path(), 5};
    ui_.answers = {false};
    EXPECT_EQ(commands_.OpenFromDialog(fields, 5), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kFirstOpenQuestion});
    EXPECT_FALSE(std::filesystem::exists(dir_ / kImgFileName));
    EXPECT_TRUE(ui_.openEnabled.empty());
}

// With no image in the folder, the tray path sends the user to the dialog once and never asks for
// a password.
TEST_F(CommandsTest, TrayOpenWithoutAnImageSendsTheUserToTheDialog)
{
    KestFields fields{dir_.path(), 30};
    bool prompting = false;
    EXPECT_EQ(commands_.OpenFromMenu(fields, prompting), 0);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kMissingVault});
    EXPECT_EQ(ui_.configShown, 1);
    EXPECT_EQ(ui_.prompts, 0);
}

// The 4096 zero bytes only make the image file exist. While prompting is already true the call
// returns without a prompt or message and leaves the flag set.
TEST_F(CommandsTest, TrayOpenDoesNotStackASecondPrompt)
{
    WriteFile(dir_ / kImgFileName, std::string(4096, '\0'));
    KestFields fields{dir_.path(), 30};
    bool prompting = true; // an earlier press's prompt is still up
    EXPECT_EQ(commands_.OpenFromMenu(fields, prompting), 0);
    EXPECT_EQ(ui_.prompts, 0);
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_TRUE(prompting);
}

// Each typed password is either too long or holds a character the checks reject. The trace shows
// OpenKest is never reached, and the prompting flag ends false each time.
TEST_F(CommandsTest, PasswordsTheVaultCannotHoldAreWrongWithoutAskingTheEngine)
{
    WriteFile(dir_ / kImgFileName, std::string(4096, '\0'));
    for (std::string typed : {std::string(33, 'x'), Repeat("密", 17), std::string("pass\xF0\x9F\x98\x80")}) {
        ui_ = ScriptedDialogue();
        ui_.passwords = {typed};
        TraceCapture trace;
        KestFields fields{dir_.path(), 30};
        bool prompting = false;
        EXPECT_EQ(commands_.OpenFromMenu(fields, prompting), 0);
        EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kWrongPassword});
        EXPECT_FALSE(trace.Mentions("OpenKest")) << typed;
        EXPECT_FALSE(prompting) << "the guard is cleared on every way out";
    }
}

// No scripted password is given, so the prompt comes back cancelled and no message is shown.
// ConfigGate on a mounted vault then keeps the dialog hidden.
TEST_F(CommandsTest, CancelledPromptEndsSilently)
{
    WriteFile(dir_ / kImgFileName, std::string(4096, '\0'));
    KestFields fields{dir_.path(), 30};
    bool prompting = false;
    EXPECT_EQ(commands_.OpenFromMenu(fields, prompting), 0);
    EXPECT_EQ(ui_.prompts, 1);
    EXPECT_TRUE(ui_.messages.empty());

    ctx_.bMounted = 1;
    EXPECT_EQ(commands_.ConfigGate(fields), 0);
    EXPECT_EQ(ui_.configShown, 0) << "the dialog stays hidden";
    EXPECT_TRUE(ui_.messages.empty());
}

// The folder comparison ignores case, and the refusal applies only while the vault is mounted.
TEST_F(CommandsTest, OpenVaultRefusesItsOwnFolderIgnoringCase)
{
    ctx_.bMounted = 1;
    KestFields fields{"/home/Li/Vault", 30};
    EXPECT_TRUE(commands_.RefuseIfOpenHere(fields, "/HOME/li/vault"));
    EXPECT_EQ(ui_.messages, std::vector<std::string>{texts::kAlreadyOpen});
    EXPECT_FALSE(commands_.RefuseIfOpenHere(fields, "/home/li/other"));
    ctx_.bMounted = 0;
    EXPECT_FALSE(commands_.RefuseIfOpenHere(fields, "/home/Li/Vault"));
}

// The program names are appended to kBusyPrefix, joined by "、".
TEST(BusyMessageTest, NamesEveryProgram)
{
    EXPECT_EQ(BusyMessage({"bash", "vim"}), std::string(texts::kBusyPrefix) + "bash、vim");
}
