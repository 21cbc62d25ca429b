// SPDX-License-Identifier: GPL-3.0-or-later
#include "local/LocalBackend.h"

#include "commands/Settings.h"
#include "context/VaultContext.h"
#include "local/UserPresence.h"
#include "os/DesktopUser.h"
#include "os/FileLock.h"
#include "os/Secret.h"
#include "os/UserRights.h"
#include "commands/HelperProtocol.h"
#include "vault/DeepRead.h"
#include "vault/Kest.h"
#include "image/KestImage.h"
#include "vault/Sectors.h"
#include "vault/VaultVolume.h"
#include "vdisk/CryptVolume.h"
#include "drive/Drive.h"
#include "drive/VaultState.h"
#include "vdisk/VDisk.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

std::string ProcessName(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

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

// What DetachVirtualDisk did, said once: `rc` and the reason it left in
// `why`.
DetachResult DetachOutcome(int rc, const KestError& why)
{
    switch (rc) {
    case DETACH_BUSY:
        return DetachResult::Busy;
    case DETACH_FLUSH_FAILED:
        return DetachResult::FlushFailed;
    case DETACH_NOTHING:
    case DETACH_NO_VOLUME:
        return why.reason == KestReason::None ? DetachResult::NothingOpen : DetachResult::LeftBound;
    default:
        break;
    }
    return why.reason == KestReason::None ? DetachResult::Released : DetachResult::LeftBound;
}

// The forced detach, the drive already held. A detach that leaves anything
// of the vault bound is no detach.
DetachResult DetachHeld(VaultContext& ctx, KestError& why)
{
    DetachResult result = DetachOutcome(DetachVirtualDisk(ctx, true, &why), why);
    if (DriveFreed(result) && ResolveDrive().attached) {
        why.Set(KestReason::StillAttached, EBUSY, ResolveDrive().loop.node);
        result = DetachResult::LeftBound;
    }
    return result;
}

std::string UserName(uid_t uid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

// The vault of a user who has left the machine (see UserPresence) would hold
// the one drive until an administrator came: it is closed the normal way,
// never cut off. False, and the vault stays, when it is busy or cannot be
// let go.
bool CloseVaultOfUserWhoLeft(VaultContext& ctx, uid_t owner, KestError& why)
{
    if (owner == kUnknownUid || UserPresence(owner) != Presence::Gone)
        return false;
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DriveOwner:uid=[%u] has no session, closing its vault\r\n",
              static_cast<unsigned>(owner));
    KestError closing;
    if (!DriveFreed(DetachHeld(ctx, closing))) {
        why.holders = closing.holders;
        return false;
    }
    return true;
}

// One drive for the whole machine: a user's request never probes, closes or
// touches the vault another user has attached, in any state (attached,
// unlocked, mounted), unless that user has left. Root, acting for itself,
// may. On refusal the reason names the owner.
bool DriveIsTheRequesters(VaultContext& ctx, KestError& why)
{
    const uid_t requester = os::GetDesktopUser().uid;
    if (requester == 0)
        return true;
    DriveView drive = ResolveDrive();
    uid_t owner = drive.owner;
    // An attachment of an earlier version names no owner: its mounted
    // volume's root does.
    if (drive.attached && owner == kUnknownUid && !VaultMountedFor(drive, owner))
        owner = kUnknownUid;
    if (!drive.attached || owner == requester)
        return true;
    if (CloseVaultOfUserWhoLeft(ctx, owner, why))
        return true;
    why.Set(KestReason::OtherUsersDrive, EBUSY, owner == kUnknownUid ? std::string() : UserName(owner));
    return false;
}

std::string FolderOf(const std::string& imagePath)
{
    size_t slash = imagePath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : imagePath.substr(0, slash);
}

} // namespace

DetachResult LocalBackend::Detach(KestError& why)
{
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveIsTheRequesters(ctx_, why))
        return DetachResult::Refused;
    KestForgetGoneVault(ctx_);
    return DetachHeld(ctx_, why);
}

int LocalBackend::Open(const std::string& folder, const std::string& gbkPassword, const NewVaultPlan& plan,
                       KestError& why)
{
    // One lock from the detach of the old vault to the end of the open of the
    // new one: no other command can open a vault in between.
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveIsTheRequesters(ctx_, why))
        return 0;
    KestForgetGoneVault(ctx_);
    if (!DriveFreed(DetachHeld(ctx_, why)))
        return 0;
    // A new plain vault opens with the initial password; a new encrypted
    // one with the password it was made with.
    std::string password = gbkPassword;
    os::WipeOnExit wipe(password);
    if (plan.sizeGB) {
        if (!CreateVault(ctx_, folder.c_str(), plan, gbkPassword.c_str(), &why))
            return 0;
        if (plan.kind == VaultKind::Plain)
            password = kInitialPassword;
    }
    return OpenKest(ctx_, folder.c_str(), password.c_str(), &why);
}

int LocalBackend::CheckPassword(const std::string& gbk, KestError& why)
{
    // Under the lock: between an open's attach and its mount the vault is
    // already somebody's.
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveIsTheRequesters(ctx_, why))
        return 0;
    DriveView drive = ResolveDrive();
    if (!drive.attached)
        return Fail(&why, KestReason::NotOpen);
    return VolumeOfAttached(drive.loop).CheckPassword(drive.loop.node, gbk, &why);
}

PasswordChangeResult LocalBackend::ChangePassword(const std::string& oldGbk, const std::string& newGbk, KestError& why)
{
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveIsTheRequesters(ctx_, why))
        return PasswordChangeResult::ReadFailed;
    DriveView drive = ResolveDrive();
    if (!drive.attached) {
        Fail(&why, KestReason::NotOpen);
        return PasswordChangeResult::ReadFailed;
    }
    return VolumeOfAttached(drive.loop).ChangePassword(drive.loop.node, oldGbk, newGbk, &why);
}

DetachResult LocalBackend::Close(KestError& why)
{
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveIsTheRequesters(ctx_, why))
        return DetachResult::Refused;
    return DetachHeld(ctx_, why);
}

int LocalBackend::Compact(uint64_t& trimmed, KestError& why)
{
    trimmed = 0;
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveIsTheRequesters(ctx_, why))
        return 0;
    if (!ResolveDrive().mounted)
        return Fail(&why, KestReason::NotOpen);
    if (!TrimVaultVolume(ctx_, &trimmed))
        return Fail(&why, errno == ENXIO ? KestReason::NotOpen : KestReason::TrimRefused, errno);
    return 1;
}

namespace {

// What the image takes on the disk that holds it: its allocated blocks, not
// its size. Never through a link; with `loop`, only the file bound to it.
// -1 when it cannot be read.
double AllocatedGB(const std::string& image, const os::LoopInfo* loop)
{
    struct stat st {};
    if (image.empty() || ::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (loop && (st.st_dev != loop->backingDev || st.st_ino != loop->backingIno))
        return -1;
    return static_cast<double>(st.st_blocks) * 512.0 / 1073741824.0;
}

} // namespace

int LocalBackend::Status(KestStatus& status)
{
    status = KestStatus();
    DriveView drive = ResolveDrive();
    ctx_.bMounted = drive.mounted ? 1 : 0;
    status.open = drive.mounted;
    status.attached = drive.attached;
    status.mountPoint = MountPoint();
    if (drive.attached) {
        status.image = drive.loop.backingFile;
        status.device = drive.loop.node;
        status.encrypted = VaultMappingOn(drive.loop);
        uint64_t hostFree = 0;
        if (HostFreeBytes(drive.loop, hostFree))
            status.hostFreeGB = static_cast<double>(hostFree) / 1073741824.0;
    } else if (os::GetDesktopUser().uid == 0) {
        // The machine's key is root's own; a user's front end keeps its own
        // and is not told where root's vault was.
        char stored[260] = {};
        if (LoadImgPath(stored, sizeof stored))
            status.image = stored;
    }
    if (!status.image.empty()) {
        status.folder = FolderOf(status.image);
        status.allocatedGB = AllocatedGB(status.image, drive.attached ? &drive.loop : nullptr);
    }
    if (drive.mounted) {
        status.sizeGB = DriveCapacityGB();
        struct statvfs vfs {};
        if (::statvfs(status.mountPoint.c_str(), &vfs) == 0) {
            status.freeGB = static_cast<double>(vfs.f_bavail) * vfs.f_frsize / 1073741824.0;
            status.usedGB = static_cast<double>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize / 1073741824.0;
        }
    } else if (!drive.attached && !status.image.empty()) {
        // Only the size: a stat of the name, which changes nothing.
        struct stat st {};
        if (::stat(status.image.c_str(), &st) == 0)
            status.sizeGB = static_cast<unsigned>(st.st_size >> 30);
        else
            status.image.clear();
    }
    return 1;
}

namespace {

// Header and volume work on a closed encrypted vault uses the drive's
// mapping name: never while a vault holds the drive.
bool DriveFree(KestError& why)
{
    if (!ResolveDrive().attached) {
        // The vault's mapping without the drive is what a step killed
        // half-way (a check, a resize) left behind: it goes, and with it the
        // loop device under it. A mapping still in use stays.
        LuksCloseVaultMapping();
        return true;
    }
    why.Set(KestReason::DriveTaken, EBUSY);
    return false;
}

// Refuses a step on the closed vault in `folder` while the drive holds a
// vault: VaultIsOpen when it is that one, DriveTaken when another. True
// when the drive is free.
bool DriveFreeFor(const std::string& folder, KestError& why)
{
    const DriveView drive = ResolveDrive();
    if (drive.attached) {
        // The vault asked for is the one the drive holds, or another: asked
        // with the user's rights, which tell nothing of a name the user
        // cannot see.
        struct stat st {};
        const std::string image = folder + "/" + kImgFileName;
        bool same = false;
        {
            os::ActAsDesktopUser as;
            same = as.ok() && ::lstat(image.c_str(), &st) == 0 && st.st_dev == drive.loop.backingDev &&
                   st.st_ino == drive.loop.backingIno;
        }
        Fail(&why, same ? KestReason::VaultIsOpen : KestReason::DriveTaken, EBUSY);
        return false;
    }
    return DriveFree(why);
}

// A path of the volume on one line of a report: control characters as '?'.
std::string OnOneLine(const std::string& path)
{
    std::string line = path;
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return line;
}

// The deep read's findings, as the backend gives them: the list of what
// could not be read stays within a message field of the helper.
void TakeDeepRead(const DeepReadResult& deep, CheckOutcome& outcome)
{
    outcome.deepRan = 1;
    outcome.deepMounted = deep.mounted;
    outcome.deepFolders = deep.folders;
    outcome.deepFiles = deep.files;
    outcome.deepOthers = deep.others;
    outcome.deepBytes = deep.bytes;
    outcome.deepUnreadableCount = deep.unreadableCount;
    outcome.deepUnreadable.clear();
    for (const auto& [path, err] : deep.unreadable) {
        std::string line = std::to_string(err) + " " + OnOneLine(path).substr(0, 1024) + "\n";
        if (outcome.deepUnreadable.size() + line.size() > kHelperMaxValue)
            break;
        outcome.deepUnreadable += line;
    }
}

} // namespace

int LocalBackend::Resize(const std::string& folder, const std::string& gbkPassword, unsigned sizeGB,
                         KestError& why)
{
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveFreeFor(folder, why))
        return 0;
    return ResizeVault(ctx_, folder.c_str(), gbkPassword.c_str(), static_cast<int>(sizeGB), &why);
}

int LocalBackend::BackupHeader(const std::string& folder, const std::string& file, KestError& why)
{
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveFree(why))
        return 0;
    return BackupKestHeader(ctx_, folder.c_str(), file.c_str(), &why);
}

int LocalBackend::RestoreHeader(const std::string& folder, const std::string& file, KestError& why)
{
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveFree(why))
        return 0;
    return RestoreKestHeader(ctx_, folder.c_str(), file.c_str(), &why);
}

int LocalBackend::Check(const std::string& folder, const std::string& gbkPassword, bool repair, bool deep,
                        CheckOutcome& outcome, KestError& why)
{
    os::FileLock lock = DriveLock(why);
    if (!lock.held() || !DriveFreeFor(folder, why))
        return 0;
    DeepReadResult read;
    const bool reading = deep && !repair;
    if (!CheckVault(ctx_, folder.c_str(), gbkPassword.c_str(), repair, outcome.clean, &outcome.report, &why,
                    reading ? &read : nullptr))
        return 0;
    // A volume found inconsistent, or none yet, is not read.
    if (reading && outcome.clean && read.ran)
        TakeDeepRead(read, outcome);
    return 1;
}
