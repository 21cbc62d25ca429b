// SPDX-License-Identifier: GPL-3.0-or-later
#include "vault/Kest.h"

#include "os/DesktopUser.h"
#include "os/MemoryFile.h"
#include "os/Secret.h"
#include "os/UserRights.h"
#include "image/KestImage.h"
#include "vault/Unlocked.h"
#include "drive/Drive.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

int AttachLuksImage(const PinnedImage& image, bool loadHeader, LuksImage& out, KestError* why)
{
    os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control)
        return Fail(why, KestReason::NoLoopDriver, errno);
    int err = 0;
    out.loop = LoopDevice::Attach(control, image.fd, "OrvKest-luks", &err, kLuksOffset);
    if (!out.loop.valid())
        return Fail(why, err == EINVAL ? KestReason::DamagedHeader : KestReason::NoLoopDriver, err, image.path);
    if (loadHeader && !LuksDevice::Load(out.loop.node(), out.luks, why))
        return 0;
    return 1;
}

int UnlockClosedImage(const PinnedImage& image, std::string_view password, UnlockedImage& out, KestError* why)
{
    if (!AttachLuksImage(image, true, out.image, why))
        return 0;
    return out.mapping.Open(out.image.luks, password, why);
}

namespace {

// A root-private folder for the files libcryptsetup reads or writes by name
// (header backups): never a name in the user's folder. Removed with its
// contents when the owner goes.
// Header backups are a few MiB; anything far larger is no backup.
constexpr off_t kMaxBackupBytes = 64 << 20;

int CopyAll(int from, int to)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            return 1;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return 0;
            done += w;
        }
    }
}

// Opens `path` with the desktop user's rights: never through a link at its
// last step, never waiting on a FIFO.
os::UniqueFd OpenAsDesktopUser(const std::string& path, int flags, mode_t mode = 0)
{
    os::ActAsDesktopUser as;
    if (!as.ok()) {
        errno = EPERM;
        return {};
    }
    return os::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode));
}

int PinEncrypted(const char* folder, PinnedFolder& pinnedFolder, PinnedImage& image, KestError* why)
{
    unsigned char header[kHeaderSize];
    if (!PinVaultImage(folder, pinnedFolder, image, header, why))
        return 0;
    if (!IsEncryptedHeader(header))
        return Fail(why, KestReason::NotEncrypted);
    return 1;
}

// Removes the image that a failed creation left, when the name still leads
// to the very file we made.
void RemoveMadeImage(const PinnedFolder& folder, const os::UniqueFd& made)
{
    struct stat mine {}, named {};
    if (::fstat(made.get(), &mine) != 0 ||
        ::fstatat(folder.dir.get(), kImgFileName, &named, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_dev != named.st_dev ||
        mine.st_ino != named.st_ino)
        return;
    os::ActAsDesktopUser as;
    if (as.ok())
        ::unlinkat(folder.dir.get(), kImgFileName, 0);
}

} // namespace

int InitEncryptedKest(VaultContext& ctx, const char* folder, int sizeGB, const char* password, KestError* why,
                      bool allowDiscards)
{
    std::string whyNot;
    if (!KernelHasDmCrypt(&whyNot))
        return Fail(why, KestReason::NoDmCrypt, ENODEV, whyNot);
    if (!password || !*password)
        return Fail(why, KestReason::WrongPassword);
    return MakeEncryptedImage(ctx, folder, sizeGB, password, why, allowDiscards);
}

int MakeEncryptedImage(VaultContext& ctx, const char* folder, int sizeGB, std::string_view password, KestError* why,
                       bool allowDiscards)
{
    char szFullPathName[260];
    if (!TakeImgFolder(ctx, "InitKest", folder, szFullPathName))
        return Fail(why, KestReason::PathTooLong, ENAMETOOLONG);
    if (password.empty())
        return Fail(why, KestReason::WrongPassword);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:创建加密img=[%s]\r\n", szFullPathName);
    PinnedFolder pinned;
    if (!PinFolder(folder, pinned, why))
        return 0;
    struct stat st {};
    if (::fstatat(pinned.dir.get(), kImgFileName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return Fail(why, KestReason::FileExists, EEXIST, szFullPathName);
    PinnedImage image;
    image.path = szFullPathName;
    if (!CreateImgFileIn(ctx, pinned, static_cast<float>(sizeGB), image.fd))
        return FailErrno(why, errno, KestReason::IoError, szFullPathName);
    ::flock(image.fd.get(), LOCK_EX | LOCK_NB);
    auto failMade = [&](KestReason reason, int err = 0) {
        Fail(why, reason, err);
        RemoveMadeImage(pinned, image.fd);
        return 0;
    };
    // Sector 0 first: an image that stops here is an encrypted vault without
    // a volume, never a plain one that an open would format.
    unsigned char header[kHeaderSize];
    MakeEncryptedHeader(header);
    if (!WriteKSTHead(image, header))
        return failMade(ReasonOfErrno(errno), errno);
    LuksImage luks;
    if (!AttachLuksImage(image, false, luks, why))
        return failMade(KestReason::NoLoopDriver);
    if (!LuksFormat(luks.loop.node(), password, why, allowDiscards))
        return failMade(KestReason::IoError);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "InitKest:映像文件已经创建\r\n");
    return 1;
}

int IsEncryptedKest(const char* folder, int& encrypted, KestError* why)
{
    encrypted = 0;
    char path[260];
    if (!BuildImgPath(path, sizeof path, folder))
        return Fail(why, KestReason::PathTooLong, ENAMETOOLONG);
    os::UniqueFd fd = OpenAsDesktopUser(path, O_RDONLY);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return Fail(why, ReasonOfErrno(errno, KestReason::NoVault, KestReason::AccessDenied), errno, path);
    if (!S_ISREG(st.st_mode))
        return Fail(why, KestReason::NotAFile, EINVAL, path);
    unsigned char header[kHeaderSize] = {};
    if (::pread(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
        return Fail(why, KestReason::IoError, errno, path);
    encrypted = IsEncryptedHeader(header) ? 1 : 0;
    return 1;
}

int BackupKestHeader(VaultContext& ctx, const char* folder, const char* file, KestError* why)
{
    PinnedFolder pinnedFolder;
    PinnedImage image;
    if (!file || !*file)
        return Fail(why, KestReason::NoFolder);
    if (!PinEncrypted(folder, pinnedFolder, image, why))
        return 0;
    LuksImage luks;
    if (!AttachLuksImage(image, true, luks, why))
        return 0;
    // libcryptsetup writes a backup only under a name that does not exist
    // yet: it does so in a child whose /tmp is a tmpfs of its own, and the
    // child hands the bytes over in memory. Nothing of the header reaches a
    // disk but the user's FILE, whatever ends either process.
    os::MemoryFile copy("orvkest-header");
    if (!copy.valid())
        return Fail(why, KestReason::IoError, errno);
    KestError backupWhy;
    const int backedUp = os::RunWithPrivateTmp(
        [&] {
            const std::string inTmp = "/tmp/header";
            if (!LuksBackupHeader(luks.luks, inTmp, &backupWhy))
                return 0;
            os::UniqueFd made(::open(inTmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            return made && CopyAll(made.get(), copy.fd()) ? 1 : 0;
        },
        kMaxBackupBytes >> 20);
    if (!backedUp)
        return Fail(why, KestReason::IoError, errno ? errno : EIO);
    KestFaultPoint("backup.made");
    os::UniqueFd from(::open(copy.Path().c_str(), O_RDONLY | O_CLOEXEC));
    // Written as the user, as a new file: never over something that exists.
    os::UniqueFd to = OpenAsDesktopUser(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!to)
        return Fail(why, errno == EEXIST ? KestReason::FileExists : KestReason::AccessDenied, errno, file);
    if (!from || !CopyAll(from.get(), to.get()) || ::fsync(to.get()) != 0) {
        int err = errno;
        to.reset();
        os::ActAsDesktopUser as;
        ::unlink(file);
        return FailErrno(why, err, KestReason::IoError, file);
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "BackupKestHeader:file=[%s]\r\n", file);
    return 1;
}

int RestoreKestHeader(VaultContext& ctx, const char* folder, const char* file, KestError* why)
{
    if (!file || !*file)
        return Fail(why, KestReason::NoFolder);
    PinnedFolder pinnedFolder;
    PinnedImage image;
    unsigned char header[kHeaderSize];
    if (!PinVaultImage(folder, pinnedFolder, image, header, why))
        return 0;
    // A plain vault's volume starts at sector 0: a header written into it
    // would destroy it.
    const HeaderForm form = ClassifyHeader(header);
    if (!IsEncryptedHeader(header) && (form == HeaderForm::Disguised || form == HeaderForm::Revealed))
        return Fail(why, KestReason::NotEncrypted);
    // The backup is read as the user, copied where only root reaches, and
    // checked there: the name cannot change under libcryptsetup's feet.
    os::UniqueFd in = OpenAsDesktopUser(file, O_RDONLY);
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0)
        return Fail(why, ReasonOfErrno(errno, KestReason::BadHeaderBackup, KestReason::AccessDenied), errno, file);
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxBackupBytes)
        return Fail(why, KestReason::BadHeaderBackup, EINVAL, file);
    // The copy lives in memory only: nothing of it stays on any path.
    os::MemoryFile copy("orvkest-header");
    {
        int flags = ::fcntl(in.get(), F_GETFL);
        ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
        if (!copy.valid() || !CopyAll(in.get(), copy.fd()))
            return Fail(why, KestReason::IoError, errno);
    }
    KestFaultPoint("restore.copied");
    LuksDevice backup;
    if (!LuksDevice::Load(copy.Path(), backup))
        return Fail(why, KestReason::BadHeaderBackup, EINVAL, file);
    LuksImage luks;
    if (!AttachLuksImage(image, false, luks, why))
        return 0;
    // Only this vault's own header comes back: a backup of another vault
    // would lock this one's data away for good.
    LuksDevice current;
    if (LuksDevice::Load(luks.loop.node(), current) && LuksUuid(current) != LuksUuid(backup))
        return Fail(why, KestReason::BadHeaderBackup, EINVAL, file);
    current = LuksDevice();
    if (!LuksRestoreHeader(luks.loop.node(), copy.Path(), why))
        return 0;
    if (!IsEncryptedHeader(header)) {
        MakeEncryptedHeader(header);
        if (!WriteKSTHead(image, header))
            return Fail(why, KestReason::IoError, errno);
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "RestoreKestHeader:file=[%s]\r\n", file);
    return 1;
}

int CheckEncryptedPassword(const std::string& loopNode, std::string_view password, KestError* why)
{
    LuksDevice luks;
    int slot = 0;
    return LuksDevice::Load(loopNode, luks, why) && LuksCheckPassword(luks, password, slot, why);
}

int ChangeEncryptedPassword(const std::string& loopNode, std::string_view oldPassword,
                            std::string_view newPassword, KestError* why)
{
    LuksDevice luks;
    int oldSlot = 0, newSlot = 0;
    if (!LuksDevice::Load(loopNode, luks, why) || !LuksCheckPassword(luks, oldPassword, oldSlot, why))
        return 0;
    KestFaultPoint("passwd.read");
    // A second key slot for the new password, then every other slot goes.
    // Each header write replaces both of its copies in one commit: a stop
    // at any moment leaves the old password, the new one, or both.
    if (!LuksAddPassword(luks, oldPassword, newPassword, newSlot, why))
        return 0;
    KestFaultPoint("passwd.added");
    if (!LuksKeepOnlySlot(luks, newSlot, why))
        return 0;
    KestFaultPoint("passwd.written");
    return 1;
}
