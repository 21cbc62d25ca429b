#include "commands/KestCommands.h"

#include "commands/KestTexts.h"
#include "commands/Settings.h"
#include "os/FileLock.h"
#include "os/Gbk.h"
#include "os/Secret.h"
#include "vault/Kest.h"
#include "vault/KestImage.h"
#include "vault/Sectors.h"
#include "vdisk/Drive.h"
#include "vdisk/VDisk.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

std::string ProcessName(pid_t pid);

// Open, close and password change never interleave on the drive, whichever
// programs run them. The wait is bounded; `why` says who kept the lock.
os::FileLock DriveLock(KestError& why)
{
    os::FileLock lock = os::FileLock::Acquire("orvkest-drive.lock", os::FileLock::Mode::Wait);
    if (!lock.held()) {
        if (lock.error() == EWOULDBLOCK) {
            why.Set(KestReason::LockTimeout, EWOULDBLOCK);
            if (lock.holder() > 0)
                why.holders.push_back({lock.holder(), ProcessName(lock.holder())});
        } else {
            why.Set(KestReason::UnsafeLockDir, lock.error(), os::LockDir());
        }
    }
    return lock;
}

std::string ProcessName(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string ImagePathOf(const std::string& folder) { return folder + "/" + kImgFileName; }

// A typed password as the vault stores it: GBK bytes, at most 32.
bool ToVaultPassword(const std::string& typed, std::string& gbk)
{
    return os::Utf8ToGbk(typed, gbk) && gbk.size() <= kMaxPasswordBytes;
}

// The current password in the open vault's sector 0, and a copy of the
// field in the backup boot sector.
int WritePasswordSectors(const unsigned char* sector)
{
    std::string device = VolumeName();
    return WriteSectorsOn(device, sector) && WriteBackupPasswordField(device, sector + PWD_OFFSET);
}

// A password (GBK, at most 32 bytes) as the header's field holds it:
// scrambled, zero-padded to the field's 32 bytes.
std::string FieldOf(const std::string& gbk)
{
    char field[kPwdFieldSize + 1] = {};
    std::memcpy(field, gbk.data(), std::min(gbk.size(), kPwdFieldSize));
    ScramblePassword(field);
    return std::string(field, kPwdFieldSize);
}

// The whole field counts, also past a byte that scrambles to zero.
bool Matches(const unsigned char* sector, const std::string& gbk)
{
    std::string field = FieldOf(gbk);
    os::WipeOnExit wipe(field);
    return std::memcmp(sector + PWD_OFFSET, field.data(), kPwdFieldSize) == 0;
}

} // namespace

bool AcceptableNewPassword(const std::string& gbk)
{
    for (unsigned char c : gbk) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

std::string BusyMessage(const std::vector<std::string>& programs)
{
    std::string text = texts::kBusyPrefix;
    for (size_t i = 0; i < programs.size(); ++i) {
        if (i)
            text += "、";
        text += programs[i];
    }
    return text;
}

unsigned KestCommands::GetDriveCapacityGB()
{
    // Only the vault's own volume counts; the folder underneath it would
    // report the size of some other file system.
    std::string root = DriveName();
    if (!IsNtfsVolume(root.c_str()))
        return 0;
    struct statvfs vfs {};
    if (::statvfs(root.c_str(), &vfs) != 0)
        return 0;
    uint32_t bytesPerCluster = static_cast<uint32_t>(vfs.f_frsize);
    double size = static_cast<double>(bytesPerCluster) / 1048576.0 / 1024.0 * static_cast<double>(vfs.f_blocks);
    return static_cast<unsigned>(size) + 1;
}

void KestCommands::Refuse(const char* message)
{
    ui_.ShowMessage(message);
    if (why_.reason != KestReason::None)
        ui_.ExplainFailure(ReasonText(why_));
}

int KestCommands::DetachForOpen()
{
    KestError why;
    int rc = DetachVirtualDisk(ctx_, true, &why);
    if (rc == DETACH_BUSY) {
        why_ = why;
        ui_.ShowMessage(BusyMessage(BusyProgramNames(why)));
        return 0;
    }
    if (why.reason == KestReason::StillAttached) {
        why_ = why;
        Refuse(texts::kOpenFailed);
        return 0;
    }
    return 1;
}

int KestCommands::PromptPassword(std::string& gbk)
{
    std::string typed = ui_.AskPassword();
    if (typed.empty())
        return 0;
    if (!ToVaultPassword(typed, gbk)) {
        ui_.ShowMessage(texts::kWrongPassword);
        return 0;
    }
    return 1;
}

void KestCommands::RefreshCapacity(KestFields& fields)
{
    fields.nCapacity = GetDriveCapacityGB();
    ui_.CapacityRefreshed(fields.nCapacity);
}

bool KestCommands::RefuseIfOpenHere(const KestFields& fields, const std::string& locationText)
{
    if (ctx_.bMounted && strcasecmp(fields.strLocation.c_str(), locationText.c_str()) == 0) {
        ui_.ShowMessage(texts::kAlreadyOpen);
        return true;
    }
    return false;
}

bool KestCommands::TakeDrive(os::FileLock& lock)
{
    lock = DriveLock(why_);
    if (lock.held())
        return true;
    Refuse(why_.reason == KestReason::LockTimeout ? texts::kDriveBusy : texts::kServiceFailed);
    return false;
}

int KestCommands::OpenUnderLock(const std::string& folder, const std::string& password)
{
    // One lock from the detach of the old vault to the end of the open of the
    // new one: no other command can open a vault in between.
    os::FileLock lock;
    if (!TakeDrive(lock) || !DetachForOpen())
        return 0;
    if (!OpenKest(ctx_, folder.c_str(), password.c_str(), &why_)) {
        Refuse(texts::kOpenFailed);
        return 0;
    }
    return 1;
}

int KestCommands::OpenFromDialog(KestFields& fields, int capacityControl)
{
    why_ = KestError();
    {
        os::FileLock lock;
        if (!TakeDrive(lock) || !DetachForOpen())
            return 0;
    }
    const std::string folder = fields.strLocation;
    if (Exists(ImagePathOf(folder))) {
        std::string password;
        os::WipeOnExit wipe(password);
        // The prompt waits for a person: no lock is held meanwhile.
        if (!PromptPassword(password) || !OpenUnderLock(folder, password))
            return 0;
        SaveImgPath(folder.c_str());
        RefreshCapacity(fields);
        return 1;
    }

    if (capacityControl == 0) {
        ui_.MoveFocus(KestField::Capacity);
        return 0;
    }
    if (fields.nCapacity == 0 || fields.nCapacity > 1024) {
        ui_.ShowMessage(texts::kBadSize);
        ui_.MoveFocus(KestField::Capacity);
        return 0;
    }
    if (folder.empty() || !Exists(folder)) {
        ui_.ShowMessage(texts::kNoFolder);
        ui_.MoveFocus(KestField::Location);
        return 0;
    }
    if (!ui_.AskYesNo(texts::kFirstOpenQuestion, texts::kNotice))
        return 0;
    ui_.SetOpenEnabled(false);
    ui_.BeginLongWork();
    const char* message = texts::kCreateFailed;
    int result = 0;
    {
        os::FileLock lock;
        if (!TakeDrive(lock)) {
            ui_.EndLongWork();
            ui_.SetOpenEnabled(true);
            return 0;
        }
        if (DetachForOpen() && InitKest(ctx_, folder.c_str(), static_cast<int>(fields.nCapacity), &why_)) {
            message = texts::kOpenFailed;
            if (OpenKest(ctx_, folder.c_str(), kInitialPassword, &why_)) {
                SaveImgPath(folder.c_str());
                RefreshCapacity(fields);
                message = texts::kAlreadyOpen;
                result = 1;
            }
        }
    }
    ui_.EndLongWork();
    if (result)
        ui_.ShowMessage(message);
    else
        Refuse(message);
    ui_.SetOpenEnabled(true);
    return result;
}

int KestCommands::OpenFromMenu(KestFields& fields, bool& bPrompting)
{
    why_ = KestError();
    if (ctx_.bMounted) {
        ui_.ShowMessage(texts::kAlreadyOpen);
        return 0;
    }
    {
        os::FileLock lock;
        if (!TakeDrive(lock) || !DetachForOpen())
            return 0;
    }
    const std::string folder = fields.strLocation;
    if (!Exists(ImagePathOf(folder))) {
        ui_.ShowMessage(texts::kMissingVault);
        ui_.ShowConfig();
        return 0;
    }
    if (bPrompting)
        return 0;
    bPrompting = true;
    ui_.RaiseForPrompt();
    std::string password;
    os::WipeOnExit wipe(password);
    int result = 0;
    // The lock is taken after the prompt: nobody waits on a user typing.
    if (PromptPassword(password) && OpenUnderLock(folder, password)) {
        SaveImgPath(folder.c_str());
        RefreshCapacity(fields);
        result = 1;
    }
    bPrompting = false;
    return result;
}

int KestCommands::ConfigGate(KestFields& fields)
{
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
        ui_.ShowMessage(texts::kWrongPassword);
        return 0;
    }
    unsigned char sector[kHeaderSize];
    if (!ReadSectors(sector)) {
        ui_.ShowMessage(texts::kReadPasswordError);
        return 0;
    }
    if (!Matches(sector, password)) {
        ui_.ShowMessage(texts::kWrongPassword);
        return 0;
    }
    RefreshCapacity(fields);
    ui_.ShowConfig();
    return 1;
}

int KestCommands::ChangePassword(KestPasswordChange& change)
{
    auto clearNew = [&] {
        change.strNewPwd.clear();
        change.strConfirmPwd.clear();
        ui_.ClearField(KestField::NewPwd);
        ui_.ClearField(KestField::ConfirmPwd);
        ui_.MoveFocus(KestField::NewPwd);
    };
    if (!ctx_.bMounted) {
        ui_.ShowMessage(texts::kOpenFirst);
        return 0;
    }
    if (change.strOldPwd.empty()) {
        ui_.ShowMessage(texts::kEnterOldPwd);
        ui_.MoveFocus(KestField::OldPwd);
        return 0;
    }
    if (change.strNewPwd.empty()) {
        ui_.ShowMessage(texts::kEnterNewPwd);
        ui_.MoveFocus(KestField::NewPwd);
        return 0;
    }
    if (change.strConfirmPwd.empty()) {
        ui_.ShowMessage(texts::kEnterConfirmPwd);
        ui_.MoveFocus(KestField::ConfirmPwd);
        return 0;
    }
    if (change.strNewPwd != change.strConfirmPwd) {
        ui_.ShowMessage(texts::kPwdMismatch);
        clearNew();
        return 0;
    }
    std::string newGbk, oldGbk;
    os::WipeOnExit wipeNew(newGbk), wipeOld(oldGbk);
    if (!os::Utf8ToGbk(change.strNewPwd, newGbk) || !AcceptableNewPassword(newGbk)) {
        // Not storable in the vault's code page: as wrong as a wrong password.
        ui_.ShowMessage(texts::kWrongPassword);
        clearNew();
        return 0;
    }
    if (newGbk.size() > kMaxPasswordBytes) {
        ui_.ShowMessage(texts::kPwdTooLong);
        clearNew();
        return 0;
    }

    why_ = KestError();
    os::FileLock lock;
    if (!TakeDrive(lock))
        return 0;
    // A current password that cannot be stored (too long, not encodable) can
    // never match: it is wrong, and never copied past the work buffer.
    bool oldStorable = ToVaultPassword(change.strOldPwd, oldGbk);
    unsigned char sector[kHeaderSize];
    if (!ReadSectors(sector)) {
        ui_.ShowMessage(texts::kReadPasswordError);
        return 0;
    }
    if (!oldStorable || !Matches(sector, oldGbk)) {
        ui_.ShowMessage(texts::kOldPwdWrong);
        change.strOldPwd.clear();
        change.strNewPwd.clear();
        change.strConfirmPwd.clear();
        ui_.ClearField(KestField::OldPwd);
        ui_.ClearField(KestField::NewPwd);
        ui_.ClearField(KestField::ConfirmPwd);
        ui_.MoveFocus(KestField::OldPwd);
        return 0;
    }
    KestFaultPoint("passwd.read");
    std::string field = FieldOf(newGbk);
    os::WipeOnExit wipeField(field);
    std::memcpy(sector + PWD_OFFSET, field.data(), kPwdFieldSize);
    if (!WritePasswordSectors(sector)) {
        ui_.ShowMessage(texts::kWritePasswordError);
        return 0;
    }
    KestFaultPoint("passwd.written");
    ui_.ShowMessage(texts::kPwdChanged);
    return 1;
}

int KestCommands::Close()
{
    why_ = KestError();
    os::FileLock lock;
    if (!TakeDrive(lock))
        return 0;
    if (DetachVirtualDisk(ctx_, true, &why_) == DETACH_BUSY) {
        ui_.ShowMessage(BusyMessage(BusyProgramNames(why_)));
        return 0;
    }
    // A close that leaves anything of the vault bound or mounted is no close.
    DriveView drive = ResolveDrive();
    if (why_.reason == KestReason::None && drive.attached)
        why_.Set(KestReason::StillAttached, EBUSY, drive.loop.node);
    if (why_.reason != KestReason::None) {
        Refuse(texts::kCloseFailed);
        return 0;
    }
    return 1;
}
