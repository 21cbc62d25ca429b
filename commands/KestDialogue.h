// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a command needs from its front end: a password prompt, messages,
// questions, and the dialog steps that a terminal can ignore.

#include <string>

// Fields of the dialogs that a command may move the focus to or clear.
enum class KestField { Capacity, Location, OldPwd, NewPwd, ConfirmPwd };

class IKestDialogue {
public:
    virtual ~IKestDialogue() = default;
    // The password prompt: the typed text (UTF-8), empty when dismissed.
    virtual std::string AskPassword() = 0;
    // A message with an OK button; returns when the user has closed it.
    virtual void ShowMessage(const std::string& text) = 0;
    // The outcome of a command that succeeded (a password changed, a check's
    // verdict, a repair done). A terminal prints it on standard
    // output, where a script reads what happened.
    virtual void ShowResult(const std::string& text) { ShowMessage(text); }
    // A yes/no question; true for yes.
    virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
    // A close refused by programs that hold files on the drive; `busyText`
    // names them. True when the user chose to ask those programs to quit.
    // A front end without that choice shows the message and says no.
    virtual bool OfferAskToQuit(const std::string& busyText)
    {
        ShowMessage(busyText);
        return false;
    }
    virtual void MoveFocus(KestField field) = 0;
    // The new password of a vault about to be created encrypted, typed twice
    // (UTF-8). False when the user dismissed the question.
    virtual bool AskNewPassword(std::string& password, std::string& confirm)
    {
        (void)password;
        (void)confirm;
        return false;
    }

    // A new vault was created and opened. The dialogs say `text`, as after
    // an open; a terminal says what happened in its own words.
    virtual void VaultCreated(const std::string& text) { ShowMessage(text); }

    // Why the last message's failure happened, in words (ReasonText). The
    // dialogs keep their messages as they are; a terminal prints this too.
    virtual void ExplainFailure(const std::string&) {}

    // Dialog-only steps; a terminal has nothing to do for them.
    virtual void ClearField(KestField) {}
    virtual void SetOpenEnabled(bool) {}
    // Long work (creating and formatting a vault) starts / ends.
    virtual void BeginLongWork() {}
    virtual void EndLongWork() {}
    // Show the configuration dialog and bring it to the front.
    virtual void ShowConfig() {}
    // Bring the program to the front before a password prompt.
    virtual void RaiseForPrompt() {}
    // The capacity field now shows `gb`.
    virtual void CapacityRefreshed(unsigned gb) { (void)gb; }
};
