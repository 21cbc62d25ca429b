#include "commands/KestCommands.h"

#include "commands/KestTexts.h"
#include "commands/Settings.h"
#include "os/FileLock.h"
#include "os/Gbk.h"
#include "vault/Kest.h"
#include "vault/KestImage.h"
#include "vault/Sectors.h"
#include "vdisk/Drive.h"
#include "vdisk/VDisk.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

namespace {

// Open, close and password change never interleave on the drive, whichever
// programs run them.
os::FileLock DriveLock()
{
    return os::FileLock::Acquire(os::LockDir() + "/orvkest-drive.lock", os::FileLock::Mode::Wait);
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

// A password (GBK, at most 32 bytes) as the header's field holds it:
// scrambled, zero-padded to the field's 32 bytes.
std::string FieldOf(const std::string& gbk)
{
    char field[kPwdFieldSize + 1] = {};
    std::memcpy(field, gbk.data(), std::min(gbk.size(), kPwdFieldSize));
    ScramblePassword(field);
    return std::string(field, kPwdFieldSize);
}

// The header sector's field read as a string: up to its first zero byte.
std::string StoredPassword(const unsigned char* sector)
{
    char stored[kPwdFieldSize + 1] = {};
    std::memcpy(stored, sector + PWD_OFFSET, kPwdFieldSize);
    return stored;
}

bool Matches(const unsigned char* sector, const std::string& gbk)
{
    return StoredPassword(sector) == FieldOf(gbk).c_str();
}

} // namespace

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

int KestCommands::DetachForOpen()
{
    if (DetachVirtualDisk(ctx_, true) == DETACH_BUSY) {
        ui_.ShowMessage(BusyMessage(LastBusyPrograms()));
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

int KestCommands::OpenFromDialog(KestFields& fields, int capacityControl)
{
    {
        os::FileLock lock = DriveLock();
        if (!DetachForOpen())
            return 0;
    }
    const std::string folder = fields.strLocation;
    if (Exists(ImagePathOf(folder))) {
        std::string password;
        if (!PromptPassword(password))
            return 0;
        os::FileLock lock = DriveLock();
        if (!OpenKest(ctx_, folder.c_str(), password.c_str())) {
            ui_.ShowMessage(texts::kOpenFailed);
            return 0;
        }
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
        os::FileLock lock = DriveLock();
        if (InitKest(ctx_, folder.c_str(), static_cast<int>(fields.nCapacity))) {
            message = texts::kOpenFailed;
            if (OpenKest(ctx_, folder.c_str(), kInitialPassword)) {
                SaveImgPath(folder.c_str());
                RefreshCapacity(fields);
                message = texts::kAlreadyOpen;
                result = 1;
            }
        }
    }
    ui_.EndLongWork();
    ui_.ShowMessage(message);
    ui_.SetOpenEnabled(true);
    return result;
}

int KestCommands::OpenFromMenu(KestFields& fields, bool& bPrompting)
{
    if (ctx_.bMounted) {
        ui_.ShowMessage(texts::kAlreadyOpen);
        return 0;
    }
    {
        os::FileLock lock = DriveLock();
        if (!DetachForOpen())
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
    int result = 0;
    if (PromptPassword(password)) {
        // The lock is taken after the prompt: nobody waits on a user typing.
        os::FileLock lock = DriveLock();
        if (!OpenKest(ctx_, folder.c_str(), password.c_str())) {
            ui_.ShowMessage(texts::kOpenFailed);
        } else {
            SaveImgPath(folder.c_str());
            RefreshCapacity(fields);
            result = 1;
        }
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
    if (typed.empty())
        return 0;
    std::string password;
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
    std::string newGbk;
    if (!os::Utf8ToGbk(change.strNewPwd, newGbk)) {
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

    os::FileLock lock = DriveLock();
    // A current password that cannot be stored (too long, not encodable) can
    // never match: it is wrong, and never copied past the work buffer.
    std::string oldGbk;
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
    std::memcpy(sector + PWD_OFFSET, FieldOf(newGbk).data(), kPwdFieldSize);
    if (!WriteSectors(sector)) {
        ui_.ShowMessage(texts::kWritePasswordError);
        return 0;
    }
    KestFaultPoint("passwd.written");
    ui_.ShowMessage(texts::kPwdChanged);
    return 1;
}

int KestCommands::Close()
{
    os::FileLock lock = DriveLock();
    if (DetachVirtualDisk(ctx_, true) == DETACH_BUSY) {
        ui_.ShowMessage(BusyMessage(LastBusyPrograms()));
        return 0;
    }
    return 1;
}
