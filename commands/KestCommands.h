// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The vault's commands, written once for every front end: the checks in their
// order, the messages, the engine calls. A front end supplies the dialogue.

#include "commands/KestDialogue.h"
#include "context/KestError.h"
#include "context/VaultContext.h"
#include "commands/KestBackend.h"

#include <string>
#include <vector>

// The configuration dialog's fields that the commands work on.
struct KestFields {
    std::string strLocation; // m_strLocation: the folder last taken over
    unsigned nCapacity = 30; // m_nCapacity
    bool bEncrypt = false;   // a vault created now is an encrypted one
    bool bAllowDiscards = false; // and its mapping passes discards (NewVaultPlan)
};

// A typed password (UTF-8) as a vault stores it: GBK bytes, at most 32.
// False when it has a character GBK lacks or is longer: no vault has it.
bool ToVaultPassword(const std::string& typed, std::string& gbk);
// Whether a new vault can be written into `folder` by this process (not a
// read-only file system, not a folder closed to it); `why` says why not.
bool FolderTakesNewVault(const std::string& folder, KestError& why);

// What the password change dialog holds when OK is pressed.
struct KestPasswordChange {
    std::string strOldPwd;
    std::string strNewPwd;
    std::string strConfirmPwd;
};

class KestCommands {
public:
    // `backend` does the drive work (LocalBackend in a root process, the
    // helper otherwise); without one, only the steps before the drive work.
    explicit KestCommands(IKestDialogue& ui, VaultContext& ctx = GetVaultContext(), IKestBackend* backend = nullptr);

    // Open button, step "already open": true (after the message) when the
    // vault is open and `locationText` names its folder, ignoring case.
    bool RefuseIfOpenHere(const KestFields& fields, const std::string& locationText);
    // Open button, once the fields are taken over: detach, then open the
    // image in the folder or create it. `capacityControl` is the capacity
    // control's number (0 when empty or not a number). 1 when a vault is open.
    int OpenFromDialog(KestFields& fields, int capacityControl);
    // Tray menu / Ctrl+Shift+O: open the existing vault of the folder last
    // taken over. 1 when a vault was opened.
    int OpenFromMenu(KestFields& fields, bool& bPrompting);
    // Tray menu "configuration": while a vault is open, its password first.
    // 1 when the dialog may be shown (it then was, through ShowConfig).
    int ConfigGate(KestFields& fields);
    // The password change dialog's OK. 1 when the password was changed (the
    // dialog then closes).
    int ChangePassword(KestPasswordChange& change);
    // Close: the forced detach. 1 unless files held open refused it. On
    // that refusal the user may choose to ask the programs to quit
    // (OfferAskToQuit); they get a few seconds, and the close is tried once
    // more. A busy volume is never cut off.
    int Close();
    // The same without a word to the user, for a close the program decides
    // on by itself: 1 when closed; else 0 and LastFailure() says why (Busy
    // with the programs that hold files there).
    int CloseQuietly();
    // Checks the closed vault in `folder` (no password needed). 1 when it
    // is consistent; `report` gets the checker's words. With `deepReport`,
    // a consistent volume is then read through, every folder and file
    // (IKestBackend::Check): `deepReport` gets what that read found, and
    // the answer is 1 only when all of it could be read.
    int Check(const std::string& folder, std::string* report = nullptr, std::string* deepReport = nullptr);
    // Repairs the closed vault in `folder` after asking its password. 1 when
    // repaired.
    int Repair(const std::string& folder, std::string* report = nullptr);
    // Resizes the closed vault in `folder` to `sizeGB` GB after asking its
    // password; a growth past what the disk has left is asked about first,
    // as at creation. 1 when the vault has the size.
    int Resize(const std::string& folder, unsigned sizeGB);

    // Size of drive B: in whole GB plus one, 0 when it cannot be read.
    static unsigned GetDriveCapacityGB();

    // Where the drive work goes (for a dialog that runs commands of its own).
    IKestBackend& backend() { return backend_; }

    // Why the last command failed (KestReason::None after a success).
    const KestError& LastFailure() const { return why_; }

private:
    // Forced detach; on a refusal tells the user who holds files. 0 then.
    int DetachForOpen();
    // Tells the user the message and, where the front end shows it, why.
    void Refuse(const char* message);
    // The message for a drive that could not be had, else `otherwise`.
    void RefuseDrive(const char* otherwise);
    // Turns a detach's or close's result into the messages; 1 when the
    // drive is free. `busyShown`: the busy message was shown already.
    int Settle(DetachResult rc, const char* failure, bool busyShown = false);
    // Repairs with a password already asked, telling the user the outcome.
    int RepairWith(const std::string& folder, const std::string& password, std::string* report);
    // After an open that failed on an inconsistent volume: offers the repair,
    // and opens again when it worked. 1 when the vault is open then.
    int OfferRepair(const std::string& folder, const std::string& password);
    // The backend's open; keeps bMounted in step.
    int OpenVault(const std::string& folder, const std::string& password, const NewVaultPlan& plan);
    // Asks the new password of a vault to be created encrypted, until it is
    // one the vault takes (then 1, GBK in `gbk`) or the user gives up.
    int AskVaultPassword(std::string& gbk);
    // Asks for a password; 0 when dismissed or refused (then with the
    // message), else 1 with the GBK bytes in `gbk`.
    int PromptPassword(std::string& gbk);
    void RefreshCapacity(KestFields& fields);

    IKestDialogue& ui_;
    VaultContext& ctx_;
    NoBackend none_;
    IKestBackend& backend_;
    KestError why_;
};

// The message for a close refused by programs holding files there.
std::string BusyMessage(const std::vector<std::string>& programs);

// A new password may hold no control characters: they could never be typed
// into the prompt again, and one of them scrambles to the field's end.
bool AcceptableNewPassword(const std::string& gbk);

// True when this machine can create and open encrypted vaults; `whyNot`
// gets the words for the user when it cannot.
bool EncryptionOffered(std::string* whyNot = nullptr);
