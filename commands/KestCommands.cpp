// SPDX-License-Identifier: GPL-3.0-or-later
#include "commands/KestCommands.h"

#include "commands/AskToQuit.h"
#include "commands/KestTexts.h"
#include "commands/Settings.h"
#include "os/DesktopUser.h"
#include "os/Space.h"
#include "os/Gbk.h"
#include "os/Secret.h"
#include "os/Translation.h"
#include "drive/Drive.h"
#include "drive/Mapping.h"
#include "image/KestImage.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>

using os::Tr;

namespace {

bool Exists(const std::string& path)
{
    // Any stat failure counts as absent, a missing path and one the caller may not reach alike.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string ImagePathOf(const std::string& folder) { return folder + "/" + kImgFileName; }

} // namespace

// Converts the typed UTF-8 to the vault's GBK bytes and refuses any result longer than
// kMaxPasswordBytes.
bool ToVaultPassword(const std::string& typed, std::string& gbk)
{
    return os::Utf8ToGbk(typed, gbk) && gbk.size() <= kMaxPasswordBytes;
}

bool FolderTakesNewVault(const std::string& folder, KestError& why)
{
    // AT_EACCESS checks with the effective ids: the folder needs write rights to hold the image
    // and search rights to reach it.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return true;
    // errno is saved first, because building the message string could change it.
    const int err = errno;
    why.Set(KestReason::AccessDenied, err, folder + " (" + std::strerror(err) + ")");
    return false;
}

// Refuses control bytes and DEL; bytes of 0x80 and up, which GBK's two-byte characters use, pass.
// An empty password passes here, so callers refuse it first.
bool AcceptableNewPassword(const std::string& gbk)
{
    for (unsigned char c : gbk) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

namespace {

std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    // Example: {"a", "b", "c"} becomes a, b and c joined by the translated separator, with none
    // before the first name.
    for (size_t i = 0; i < names.size(); ++i) {
        if (i)
            text += Tr("、");
        text += names[i];
    }
    return text;
}

} // namespace

std::string BusyMessage(const std::vector<std::string>& programs) { return Tr(texts::kBusyPrefix) + Joined(programs); }

bool EncryptionOffered(std::string* whyNot)
{
    std::string kernel;
    if (KernelHasDmCrypt(&kernel))
        return true;
    // whyNot is filled only when the caller gave one and dm-crypt is missing; the kernel text from
    // the probe becomes the detail.
    if (whyNot) {
        KestError why;
        why.Set(KestReason::NoDmCrypt, ENODEV, kernel);
        *whyNot = ReasonText(why);
    }
    return false;
}

// A null backend binds backend_ to the member none_, so the commands always have a backend to
// call.
KestCommands::KestCommands(IKestDialogue& ui, VaultContext& ctx, IKestBackend* backend)
    : ui_(ui), ctx_(ctx), backend_(backend ? *backend : none_)
{
}

unsigned DriveCapacityGB()
{
    // Only the vault's own volume counts; the folder underneath it would
    // report the size of some other file system.
    std::string root = DriveName();
    if (!IsNtfsVolume(root.c_str()))
        return 0;
    struct statvfs vfs {};
    if (::statvfs(root.c_str(), &vfs) != 0)
        return 0;
    // Size is f_frsize times f_blocks in GiB, truncated, plus one: 4096-byte clusters and
    // 2,621,440 blocks make 10.0, so the answer is 11.
    uint32_t bytesPerCluster = static_cast<uint32_t>(vfs.f_frsize);
    double size = static_cast<double>(bytesPerCluster) / 1048576.0 / 1024.0 * static_cast<double>(vfs.f_blocks);
    return static_cast<unsigned>(size) + 1;
}

unsigned KestCommands::GetDriveCapacityGB() { return DriveCapacityGB(); }

void KestCommands::Refuse(const char* message)
{
    ui_.ShowMessage(message);
    // The reason line appears only when an earlier step recorded one in why_.
    if (why_.reason != KestReason::None)
        ui_.ExplainFailure(ReasonText(why_));
}

// The drive could not be had, or a close left it bound: say so.
void KestCommands::RefuseDrive(const char* otherwise)
{
    // The three reasons about the drive itself get their own texts; everything else falls back to
    // the caller's message.
    if (why_.reason == KestReason::LockTimeout)
        Refuse(Tr(texts::kDriveBusy));
    else if (why_.reason == KestReason::OtherUsersDrive)
        Refuse(Tr(texts::kDriveOtherUser));
    else if (why_.reason == KestReason::UnsafeLockDir)
        Refuse(Tr(texts::kServiceFailed));
    else
        Refuse(otherwise);
}

// Maps a detach or close result to bMounted and the message for it, and returns 1 only when the
// drive was freed. busyShown skips the busy text when the caller has already named the programs.
int KestCommands::Settle(DetachResult rc, const char* failure, bool busyShown)
{
    // Files are still held: the vault stays open and counts as mounted.
    if (rc == DetachResult::Busy) {
        ctx_.bMounted = 1;
        if (!busyShown)
            ui_.ShowMessage(BusyMessage(BusyProgramNames(why_)));
        return 0;
    }
    if (rc == DetachResult::FlushFailed) {
        // What the vault holds did not all reach its image: it stays open,
        // to be closed again once the cause is gone.
        ctx_.bMounted = 1;
        ui_.ShowMessage(failure);
        ui_.ExplainFailure(ReasonText(why_) + Tr("；") + Tr(texts::kNotFlushed));
        return 0;
    }
    if (!DriveFreed(rc)) {
        // LeftBound without a reason is given StillAttached, so the explanation that follows is
        // never empty.
        if (rc == DetachResult::LeftBound && why_.reason == KestReason::None)
            why_.Set(KestReason::StillAttached);
        RefuseDrive(failure);
        return 0;
    }
    ctx_.bMounted = 0;
    return 1;
}

// The open starts by freeing the drive from whatever vault holds it; any refusal is reported under
// the open's failure text.
int KestCommands::DetachForOpen() { return Settle(backend_.Detach(why_), Tr(texts::kOpenFailed)); }

int KestCommands::PromptPassword(std::string& gbk)
{
    std::string typed = ui_.AskPassword();
    os::WipeOnExit wipe(typed);
    // An empty answer means the person cancelled, so no message is shown.
    if (typed.empty())
        return 0;
    if (!ToVaultPassword(typed, gbk)) {
        ui_.ShowMessage(Tr(texts::kWrongPassword));
        return 0;
    }
    return 1;
}

void KestCommands::RefreshCapacity(KestFields& fields)
{
    KestStatus status;
    // 0 when the status cannot be read or the vault is not open; the dialogue is told either way.
    fields.nCapacity = backend_.Status(status) && status.open ? status.sizeGB : 0;
    ui_.CapacityRefreshed(fields.nCapacity);
}

bool KestCommands::RefuseIfOpenHere(const KestFields& fields, const std::string& locationText)
{
    // Locations are compared without regard to case.
    if (ctx_.bMounted && strcasecmp(fields.strLocation.c_str(), locationText.c_str()) == 0) {
        ui_.ShowMessage(Tr(texts::kAlreadyOpen));
        return true;
    }
    return false;
}

int KestCommands::OpenVault(const std::string& folder, const std::string& password, const NewVaultPlan& plan)
{
    // bMounted follows the backend's answer, so a failed open never leaves the vault counted as
    // mounted.
    if (!backend_.Open(folder, password, plan, why_)) {
        ctx_.bMounted = 0;
        return 0;
    }
    ctx_.bMounted = 1;
    // Remembered where this program keeps its settings: the machine's key
    // for root, the user's own otherwise.
    SaveImgPath(folder.c_str());
    return 1;
}

int KestCommands::AskVaultPassword(std::string& gbk)
{
    std::string password, confirm;
    os::WipeOnExit wipePassword(password), wipeConfirm(confirm);
    // A few tries: a front end that keeps answering the same (a closed
    // standard input) is never asked forever.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Checks run in order: empty new password, empty confirmation, mismatch, bytes that GBK
        // cannot store or control bytes, then length. The first failure is the refusal shown.
        if (!ui_.AskNewPassword(password, confirm))
            return 0;
        const char* refusal = nullptr;
        const char* reason = nullptr;
        if (password.empty())
            refusal = Tr(texts::kEnterNewPwd);
        else if (confirm.empty())
            refusal = Tr(texts::kEnterConfirmPwd);
        else if (password != confirm)
            refusal = Tr(texts::kPwdMismatch);
        else if (!os::Utf8ToGbk(password, gbk) || !AcceptableNewPassword(gbk)) {
            refusal = Tr(texts::kWrongPassword);
            reason = Tr(texts::kPwdNotStorable);
        } else if (gbk.size() > kMaxPasswordBytes) {
            refusal = Tr(texts::kPwdTooLong);
            reason = Tr(texts::kPwdLimit);
        }
        if (!refusal)
            return 1;
        ::explicit_bzero(gbk.data(), gbk.size());
        gbk.clear();
        ui_.ShowMessage(refusal);
        if (reason)
            ui_.ExplainFailure(reason);
    }
    // Five refused tries end in 0, like a cancelled prompt.
    return 0;
}

// There are two paths: with an image in the folder, ask for its password and open it, offering a
// repair when the mount fails. Without one, check the size, the folder, its rights and its space,
// then create the vault and open it.
int KestCommands::OpenFromDialog(KestFields& fields, int capacityControl)
{
    why_ = KestError();
    if (!DetachForOpen())
        return 0;
    const std::string folder = fields.strLocation;
    if (Exists(ImagePathOf(folder))) {
        std::string password;
        os::WipeOnExit wipe(password);
        // The prompt waits for a person: nothing holds the drive meanwhile.
        if (!PromptPassword(password))
            return 0;
        if (!OpenVault(folder, password, NewVaultPlan())) {
            RefuseDrive(Tr(texts::kOpenFailed));
            if (!OfferRepair(folder, password))
                return 0;
        }
        RefreshCapacity(fields);
        return 1;
    }

    // With capacityControl 0, only the focus moves to the capacity field and nothing is shown.
    if (capacityControl == 0) {
        ui_.MoveFocus(KestField::Capacity);
        return 0;
    }
    // Sizes from 1 to 1024 GB are accepted.
    if (fields.nCapacity == 0 || fields.nCapacity > 1024) {
        ui_.ShowMessage(Tr(texts::kBadSize));
        ui_.MoveFocus(KestField::Capacity);
        return 0;
    }
    if (folder.empty() || !Exists(folder)) {
        ui_.ShowMessage(Tr(texts::kNoFolder));
        ui_.MoveFocus(KestField::Location);
        return 0;
    }
    // A folder the vault cannot be written into (read-only, or not the
    // user's to write) is said before any question about its space.
    if (!FolderTakesNewVault(folder, why_)) {
        ui_.ShowMessage(Tr(texts::kCreateFailed));
        ui_.ExplainFailure(ReasonText(why_));
        ui_.MoveFocus(KestField::Location);
        return 0;
    }
    // The image is sparse: a vault larger than the free space is allowed, but
    // the user decides knowing both figures. The loop device writes with the
    // kernel's rights, past the user's quota and into root's reserve, so
    // the free space is the user's: within the quota, without the reserve.
    uint64_t leftBytes = 0;
    if (os::SpaceLeftForUser(folder, os::GetDesktopUser().uid, leftBytes)) {
        // Example: 5 GiB left for an 8 GB vault gives 5.0 < 8, so the person is asked. When the
        // space cannot be read, nobody is asked.
        const double freeGB = static_cast<double>(leftBytes) / 1073741824.0;
        if (freeGB < fields.nCapacity) {
            char free[32], question[512];
            std::snprintf(free, sizeof free, "%.1f", freeGB);
            std::snprintf(question, sizeof question, Tr(texts::kLittleSpaceQuestion), fields.nCapacity, free);
            if (!ui_.AskYesNo(question, Tr(texts::kNotice)))
                return 0;
        }
    }
    std::string newGbk;
    os::WipeOnExit wipeNew(newGbk);
    if (fields.bEncrypt) {
        std::string whyNot;
        if (!EncryptionOffered(&whyNot)) {
            ui_.ShowMessage(Tr(texts::kEncryptUnavailable));
            ui_.ExplainFailure(whyNot);
            return 0;
        }
        // Declining the encryption notice and cancelling the new password both end the open
        // without a message.
        if (!ui_.AskYesNo(Tr(texts::kEncryptQuestion), Tr(texts::kNotice)) || !AskVaultPassword(newGbk))
            return 0;
    } else if (!ui_.AskYesNo(Tr(texts::kFirstOpenQuestion), Tr(texts::kNotice))) {
        return 0;
    }
    ui_.SetOpenEnabled(false);
    ui_.BeginLongWork();
    NewVaultPlan plan;
    plan.sizeGB = fields.nCapacity;
    plan.kind = fields.bEncrypt ? VaultKind::Encrypted : VaultKind::Plain;
    // Discards are passed through only for an encrypted vault.
    plan.allowDiscards = fields.bEncrypt && fields.bAllowDiscards;
    // A plain new vault gets an empty password, because the backend opens it with the initial
    // password.
    int result = OpenVault(folder, fields.bEncrypt ? newGbk : std::string(), plan);
    if (result)
        RefreshCapacity(fields);
    ui_.EndLongWork();
    if (result) {
        ui_.VaultCreated(Tr(texts::kAlreadyOpen));
    } else {
        // Which step failed decides the message: the creation, or the open.
        const bool created = Exists(ImagePathOf(folder));
        RefuseDrive(created ? Tr(texts::kOpenFailed) : Tr(texts::kCreateFailed));
    }
    ui_.SetOpenEnabled(true);
    return result;
}

int KestCommands::OpenFromMenu(KestFields& fields, bool& bPrompting)
{
    why_ = KestError();
    if (ctx_.bMounted) {
        ui_.ShowMessage(Tr(texts::kAlreadyOpen));
        return 0;
    }
    // Called only when this front end counts no vault open, so the detach clears whatever another
    // session left.
    if (!DetachForOpen())
        return 0;
    const std::string folder = fields.strLocation;
    if (!Exists(ImagePathOf(folder))) {
        ui_.ShowMessage(Tr(texts::kMissingVault));
        ui_.ShowConfig();
        return 0;
    }
    // A second request while a prompt is up is dropped; bPrompting is cleared only once that
    // prompt and its open are over.
    if (bPrompting)
        return 0;
    bPrompting = true;
    ui_.RaiseForPrompt();
    std::string password;
    os::WipeOnExit wipe(password);
    int result = 0;
    // Nothing holds the drive while the prompt waits for a person.
    if (PromptPassword(password)) {
        if (OpenVault(folder, password, NewVaultPlan())) {
            RefreshCapacity(fields);
            result = 1;
        } else {
            RefuseDrive(Tr(texts::kOpenFailed));
            if (OfferRepair(folder, password)) {
                RefreshCapacity(fields);
                result = 1;
            }
        }
    }
    bPrompting = false;
    return result;
}

int KestCommands::ConfigGate(KestFields& fields)
{
    why_ = KestError();
    // A closed vault has no password to check, so its settings are shown at once.
    if (!ctx_.bMounted) {
        ui_.ShowConfig();
        return 1;
    }
    ui_.RaiseForPrompt();
    std::string typed = ui_.AskPassword();
    std::string password;
    os::WipeOnExit wipeTyped(typed), wipePassword(password);
    if (typed.empty())
        return 0;
    if (!ToVaultPassword(typed, password)) {
        ui_.ShowMessage(Tr(texts::kWrongPassword));
        return 0;
    }
    // Any failure other than a wrong password is reported as a failure to read the password.
    if (!backend_.CheckPassword(password, why_)) {
        ui_.ShowMessage(why_.reason == KestReason::WrongPassword ? Tr(texts::kWrongPassword) : Tr(texts::kReadPasswordError));
        return 0;
    }
    RefreshCapacity(fields);
    ui_.ShowConfig();
    return 1;
}

int KestCommands::ChangePassword(KestPasswordChange& change)
{
    why_ = KestError();
    // A mismatched or unstorable new password clears only the two new fields; the old one stays
    // typed.
    auto clearNew = [&] {
        change.strNewPwd.clear();
        change.strConfirmPwd.clear();
        ui_.ClearField(KestField::NewPwd);
        ui_.ClearField(KestField::ConfirmPwd);
        ui_.MoveFocus(KestField::NewPwd);
    };
    if (!ctx_.bMounted) {
        ui_.ShowMessage(Tr(texts::kOpenFirst));
        return 0;
    }
    if (change.strOldPwd.empty()) {
        ui_.ShowMessage(Tr(texts::kEnterOldPwd));
        ui_.MoveFocus(KestField::OldPwd);
        return 0;
    }
    if (change.strNewPwd.empty()) {
        ui_.ShowMessage(Tr(texts::kEnterNewPwd));
        ui_.MoveFocus(KestField::NewPwd);
        return 0;
    }
    if (change.strConfirmPwd.empty()) {
        ui_.ShowMessage(Tr(texts::kEnterConfirmPwd));
        ui_.MoveFocus(KestField::ConfirmPwd);
        return 0;
    }
    if (change.strNewPwd != change.strConfirmPwd) {
        ui_.ShowMessage(Tr(texts::kPwdMismatch));
        clearNew();
        return 0;
    }
    std::string newGbk, oldGbk;
    os::WipeOnExit wipeNew(newGbk), wipeOld(oldGbk);
    if (!os::Utf8ToGbk(change.strNewPwd, newGbk) || !AcceptableNewPassword(newGbk)) {
        // Not storable in the vault's code page: as wrong as a wrong password,
        // with the reason beside it.
        ui_.ShowMessage(Tr(texts::kWrongPassword));
        ui_.ExplainFailure(Tr(texts::kPwdNotStorable));
        clearNew();
        return 0;
    }
    if (newGbk.size() > kMaxPasswordBytes) {
        ui_.ShowMessage(Tr(texts::kPwdTooLong));
        ui_.ExplainFailure(Tr(texts::kPwdLimit));
        clearNew();
        return 0;
    }

    // A current password that cannot be stored (too long, not encodable) can
    // never match: it is wrong, and never copied past the work buffer.
    if (!ToVaultPassword(change.strOldPwd, oldGbk))
        oldGbk.assign(kMaxPasswordBytes + 1, '\x7f');
    // ReadFailed may come from a drive that could not be had, so it goes through RefuseDrive; a
    // write failure is reported as it is.
    switch (backend_.ChangePassword(oldGbk, newGbk, why_)) {
    case PasswordChangeResult::Changed:
        ui_.ShowResult(Tr(texts::kPwdChanged));
        return 1;
    case PasswordChangeResult::ReadFailed:
        RefuseDrive(Tr(texts::kReadPasswordError));
        return 0;
    case PasswordChangeResult::WriteFailed:
        Refuse(Tr(texts::kWritePasswordError));
        return 0;
    case PasswordChangeResult::OldWrong:
        break;
    }
    // Reached only for OldWrong: all three fields are cleared and the focus goes back to the old
    // password.
    ui_.ShowMessage(Tr(texts::kOldPwdWrong));
    change.strOldPwd.clear();
    change.strNewPwd.clear();
    change.strConfirmPwd.clear();
    ui_.ClearField(KestField::OldPwd);
    ui_.ClearField(KestField::NewPwd);
    ui_.ClearField(KestField::ConfirmPwd);
    ui_.MoveFocus(KestField::OldPwd);
    return 0;
}

int KestCommands::Close()
{
    why_ = KestError();
    DetachResult rc = backend_.Close(why_);
    // The close settles at once unless it was Busy and the person agreed to ask the programs to
    // quit. A declined offer has already named them, so Settle does not name them again.
    if (rc != DetachResult::Busy || !ui_.OfferAskToQuit(BusyMessage(BusyProgramNames(why_))))
        return Settle(rc, Tr(texts::kCloseFailed), rc == DetachResult::Busy);
    // Asked from this process, as its user: only that user's own programs,
    // and only the very processes the refusal named.
    QuitOutcome outcome;
    // The holders come from the first refusal, so only the processes it named are asked, and only
    // those that belong to this process's user.
    AskProgramsToQuit(why_.holders, ::getuid(), kQuitWaitMs, outcome);
    // Reset so the second close's reasons and holders replace the first's.
    why_ = KestError();
    rc = backend_.Close(why_);
    // Whatever still holds files keeps the vault open, and is named again.
    const int closed = Settle(rc, Tr(texts::kCloseFailed));
    // Programs that still hold files and were not asked are named after the busy message.
    if (rc == DetachResult::Busy && !outcome.refused.empty()) {
        ui_.ExplainFailure(Tr(texts::kNotAskedPrefix) + HoldersText(outcome.refused));
    }
    return closed;
}

// Closes without any dialogue. bMounted becomes 0 when the drive is freed, becomes 1 for Busy or
// FlushFailed, and is otherwise left as it was.
int KestCommands::CloseQuietly()
{
    why_ = KestError();
    const DetachResult rc = backend_.Close(why_);
    if (DriveFreed(rc)) {
        ctx_.bMounted = 0;
        return 1;
    }
    if (rc == DetachResult::Busy || rc == DetachResult::FlushFailed)
        ctx_.bMounted = 1;
    // The caller reads why_ on failure, so it always carries a reason.
    if (why_.reason == KestReason::None)
        why_.Set(KestReason::StillAttached);
    return 0;
}

int KestCommands::RepairWith(const std::string& folder, const std::string& password, std::string* report)
{
    // A local error keeps a successful repair from overwriting the caller's why_; why_ takes it
    // only on failure.
    KestError why;
    CheckOutcome outcome;
    ui_.BeginLongWork();
    int repaired = backend_.Check(folder, password, true, false, outcome, why);
    ui_.EndLongWork();
    // The checker's report is handed over even when the repair failed.
    if (report)
        *report = outcome.report;
    if (!repaired) {
        why_ = why;
        if (why.reason == KestReason::WrongPassword)
            ui_.ShowMessage(Tr(texts::kWrongPassword));
        else
            Refuse(Tr(texts::kRepairFailed));
        return 0;
    }
    ui_.ShowResult(Tr(texts::kRepairDone));
    return 1;
}

int KestCommands::OfferRepair(const std::string& folder, const std::string& password)
{
    // Only a volume that carries NTFS and would not mount is worth a repair.
    if (why_.reason != KestReason::MountFailed || !ui_.AskYesNo(Tr(texts::kRepairQuestion), Tr(texts::kNotice)))
        return 0;
    if (!RepairWith(folder, password, nullptr))
        return 0;
    // Cleared so that RefuseDrive sees the reason from the reopen and not from the first failed
    // mount.
    why_ = KestError();
    if (!OpenVault(folder, password, NewVaultPlan())) {
        RefuseDrive(Tr(texts::kOpenFailed));
        return 0;
    }
    return 1;
}

namespace {

// The deep read's texts.
constexpr const char* kDeepReadClean = N_("深度检查：读取了 %llu 个文件夹、%llu 个文件，共 %s MB，没有发现读取错误。");
constexpr const char* kDeepReadErrors =
    N_("深度检查：读取了 %llu 个文件夹、%llu 个文件，共 %s MB，%llu 个路径无法读取。");
constexpr const char* kDeepReadMore = N_("  ……另有 %llu 个");
constexpr const char* kDeepSkipped = N_("（%llu 个链接或特殊文件没有读取）");
constexpr const char* kDeepMountFailed = N_("深度检查：卷无法以只读方式挂载，没有读取任何文件。");
constexpr const char* kDeepNotRun = N_("深度检查没有进行：卷不一致，请先修复。");

// What the deep read found, line by line. 1 when everything could be read.
int DeepReadReport(const CheckOutcome& outcome, std::string& text)
{
    // Lines are built in a fixed buffer; snprintf cuts any translation longer than 511 bytes.
    char line[512];
    if (!outcome.deepMounted) {
        text = std::string(Tr(kDeepMountFailed)) + "\n";
        return 0;
    }
    char mb[32];
    // Bytes become MB with one decimal: 5,242,880 bytes give "5.0".
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(outcome.deepBytes) / 1048576.0);
    const auto folders = static_cast<unsigned long long>(outcome.deepFolders);
    const auto files = static_cast<unsigned long long>(outcome.deepFiles);
    const bool clean = outcome.deepUnreadableCount == 0;
    if (clean)
        std::snprintf(line, sizeof line, Tr(kDeepReadClean), folders, files, mb);
    else
        std::snprintf(line, sizeof line, Tr(kDeepReadErrors), folders, files, mb,
                      static_cast<unsigned long long>(outcome.deepUnreadableCount));
    text = line;
    if (outcome.deepOthers) {
        std::snprintf(line, sizeof line, Tr(kDeepSkipped), static_cast<unsigned long long>(outcome.deepOthers));
        text += line;
    }
    text += "\n";
    // "errno path" lines: each path with the system's words for its errno.
    uint64_t listed = 0;
    size_t at = 0;
    // Each "errno path" line becomes the path and the system's words for its errno. Example: "13
    // docs/a.txt" becomes the indented line "docs/a.txt: Permission denied". Entries without a
    // space are skipped and not counted.
    while (at < outcome.deepUnreadable.size()) {
        size_t end = outcome.deepUnreadable.find('\n', at);
        if (end == std::string::npos)
            end = outcome.deepUnreadable.size();
        const std::string entry = outcome.deepUnreadable.substr(at, end - at);
        at = end + 1;
        const size_t space = entry.find(' ');
        if (space == std::string::npos)
            continue;
        const int err = std::atoi(entry.c_str());
        text += "  " + entry.substr(space + 1) + ": " + std::strerror(err) + "\n";
        ++listed;
    }
    // The count covers more paths than the list: with 120 unreadable and 20 listed, a last line
    // speaks of the other 100.
    if (outcome.deepUnreadableCount > listed) {
        std::snprintf(line, sizeof line, Tr(kDeepReadMore),
                      static_cast<unsigned long long>(outcome.deepUnreadableCount - listed));
        text += std::string(line) + "\n";
    }
    return clean;
}

} // namespace

int KestCommands::Check(const std::string& folder, std::string* report, std::string* deepReport)
{
    why_ = KestError();
    CheckOutcome outcome;
    const bool deep = deepReport != nullptr;
    // A plain vault is checked without its password; the backend says when
    // the vault needs it (an encrypted one, reached only unlocked).
    int checked = backend_.Check(folder, std::string(), false, deep, outcome, why_);
    if (!checked && why_.reason == KestReason::EncryptedVault) {
        why_ = KestError();
        std::string password;
        os::WipeOnExit wipe(password);
        if (!PromptPassword(password))
            return 0;
        checked = backend_.Check(folder, password, false, deep, outcome, why_);
        if (!checked && why_.reason == KestReason::WrongPassword) {
            ui_.ShowMessage(Tr(texts::kWrongPassword));
            return 0;
        }
    }
    if (report)
        *report = outcome.report;
    if (!checked) {
        Refuse(Tr(texts::kCheckFailed));
        return 0;
    }
    // Without a deep read, the result is whether the volume was clean. With one, it is 0 for an
    // inconsistent volume, 1 when the read did not run, and otherwise whether everything could be
    // read.
    ui_.ShowResult(outcome.clean ? Tr(texts::kCheckClean) : Tr(texts::kCheckProblems));
    if (!deep)
        return outcome.clean;
    deepReport->clear();
    // An inconsistent volume is never read through; the deep report says why instead.
    if (!outcome.clean) {
        *deepReport = std::string(Tr(kDeepNotRun)) + "\n";
        return 0;
    }
    // A vault never opened has no volume to read.
    if (!outcome.deepRan)
        return 1;
    return DeepReadReport(outcome, *deepReport);
}

int KestCommands::Resize(const std::string& folder, unsigned sizeGB)
{
    why_ = KestError();
    if (sizeGB == 0 || sizeGB > 1024) {
        ui_.ShowMessage(Tr(texts::kBadSize));
        return 0;
    }
    // The image is sparse and grows as the volume fills: a growth that the
    // disk cannot hold is the user's choice, knowing both figures.
    struct stat st {};
    uint64_t leftBytes = 0;
    const std::string image = folder + "/" + kImgFileName;
    // The question is skipped when the image or the free space cannot be read.
    if (::stat(image.c_str(), &st) == 0 && os::SpaceLeftForUser(folder, os::GetDesktopUser().uid, leftBytes)) {
        // GB to bytes by a shift of 30; a size of at most 1024 keeps it far inside 64 bits.
        const uint64_t wanted = static_cast<uint64_t>(sizeGB) << 30;
        const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
        // Only a growth is weighed, and the blocks the image already holds count toward it.
        // Example: 20 GB wanted, a 10 GiB image with 3 GiB allocated and 15 GiB left makes 18 <
        // 20, so the person is asked.
        if (wanted > static_cast<uint64_t>(st.st_size) && leftBytes + allocated < wanted) {
            char free[32], question[512];
            std::snprintf(free, sizeof free, "%.1f", static_cast<double>(leftBytes) / 1073741824.0);
            std::snprintf(question, sizeof question, Tr(texts::kLittleSpaceQuestion), sizeGB, free);
            if (!ui_.AskYesNo(question, Tr(texts::kNotice)))
                return 0;
        }
    }
    std::string password;
    os::WipeOnExit wipe(password);
    // The password is always asked for, whatever the vault's kind; the backend checks it before
    // any change.
    if (!PromptPassword(password))
        return 0;
    ui_.BeginLongWork();
    const int resized = backend_.Resize(folder, password, sizeGB, why_);
    ui_.EndLongWork();
    if (!resized) {
        if (why_.reason == KestReason::WrongPassword)
            ui_.ShowMessage(Tr(texts::kWrongPassword));
        else
            Refuse(Tr(texts::kResizeFailed));
        return 0;
    }
    char done[128];
    std::snprintf(done, sizeof done, Tr(texts::kResized), sizeGB);
    ui_.ShowMessage(done);
    return 1;
}

int KestCommands::Repair(const std::string& folder, std::string* report)
{
    why_ = KestError();
    std::string password;
    os::WipeOnExit wipe(password);
    // A repair always needs the password, so it is asked for first; an empty answer cancels.
    if (!PromptPassword(password))
        return 0;
    return RepairWith(folder, password, report);
}
