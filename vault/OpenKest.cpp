#include "vault/Kest.h"

#include "os/Secret.h"
#include "vault/KestImage.h"
#include "vault/Sectors.h"
#include "vault/Unlocked.h"
#include "vdisk/Drive.h"
#include "vdisk/VDisk.h"

#include <string.h>

#include <cstring>
#include <thread>

namespace {

constexpr int kFormatAttempts = 2;
constexpr auto kFormatPause = std::chrono::milliseconds(2000);

// Wipes a buffer that held a password when the scope ends.
struct WipeBytes {
    unsigned char* p;
    size_t n;
    ~WipeBytes() { ::explicit_bzero(p, n); }
};

// An open that revealed the header and then failed puts the vault back as
// closed: not attached, header disguised, password field in place (a volume
// fresh from the formatter has none yet: it gets the one just checked).
void RestoreClosed(VaultContext& ctx, const PinnedImage& image, const unsigned char* stored, bool attached)
{
    if (attached)
        DetachVirtualDisk(ctx, true);
    unsigned char header[kHeaderSize];
    if (!ReadKSTHead(image, header) || ClassifyHeader(header) != HeaderForm::Revealed)
        return;
    if (PasswordFieldAsFormatted(header))
        std::memcpy(header + PWD_OFFSET, stored, kPwdFieldSize);
    DisguiseHeader(header);
    WriteKSTHead(image, header);
}

} // namespace

int OpenKest(VaultContext& ctx, const char* folder, const char* password)
{
    return OpenKest(ctx, folder, password, nullptr);
}

namespace {

int OpenKestAs(VaultContext& ctx, const char* folder, const char* password, KestError* why, bool knowsEncryption)
{
    if (ctx.bMounted)
        return 1;
    char szFullPathName[260];
    if (!TakeImgFolder(ctx, "OpenKest", folder, szFullPathName))
        return Fail(why, KestReason::PathTooLong, ENAMETOOLONG);
    const std::string driveRoot = DriveName();

    unsigned char typed[kPwdFieldSize];
    unsigned char stored[kPwdFieldSize];
    WipeBytes wipeTyped{typed, sizeof typed}, wipeStored{stored, sizeof stored};
    const bool typedFits = PasswordFieldOf(password, typed);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:用户传入的凯斯匣密码=[%s]\r\n", kPwdMask);

    // The folder and the image are resolved once; everything below works on
    // these descriptors.
    PinnedFolder pinnedFolder;
    PinnedImage image;
    unsigned char KestHeadBuf[kHeaderSize] = {};
    WipeBytes wipeHeader{KestHeadBuf, sizeof KestHeadBuf};
    if (!PinFolder(folder, pinnedFolder, why) || !PinImage(pinnedFolder, image, why) || !ReadKSTHead(image, KestHeadBuf)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:ReadKSTHeadByFile fail\r\n");
        return Fail(why, KestReason::IoError, errno);
    }
    if (knowsEncryption && IsEncryptedHeader(KestHeadBuf))
        return OpenEncryptedKest(ctx, image, szFullPathName, password, why);
    const HeaderForm form = ClassifyHeader(KestHeadBuf);
    std::memcpy(stored, KestHeadBuf + PWD_OFFSET, kPwdFieldSize);
    if (form == HeaderForm::Revealed && PasswordFieldAsFormatted(KestHeadBuf)) {
        // The formatter's boot sector, before the first open could copy the
        // password in: the vault was new, so its password is the initial one.
        PasswordFieldOf(kInitialPassword, stored);
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:从文件头读取的凯斯匣密码=[%s]\r\n", kPwdMask);
    // The whole field counts, also past a byte that scrambles to zero.
    if (!typedFits || std::memcmp(typed, stored, kPwdFieldSize) != 0)
        return Fail(why, KestReason::WrongPassword);

    // A header left revealed by an open that never finished is opened as it
    // is: toggling it again would make the volume unreadable.
    if (form == HeaderForm::Unknown) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:unknown header form\r\n");
        return Fail(why, KestReason::DamagedHeader);
    }
    if (form != HeaderForm::Revealed) {
        RevealHeader(KestHeadBuf);
        if (!WriteKSTHead(image, KestHeadBuf))
            return Fail(why, KestReason::IoError, errno);
    }
    KestFaultPoint("open.revealed");

    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:加载虚拟盘\r\n");
    std::string node;
    if (!AttachImgFd(ctx, image.fd.get(), szFullPathName, 0, 0, node, why)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘加载失败\r\n");
        RestoreClosed(ctx, image, stored, false);
        return Fail(why, KestReason::NoLoopDriver);
    }
    KestFaultPoint("open.attached");

    auto failAttached = [&](KestReason reason, int err = 0) {
        Fail(why, reason, err);
        RestoreClosed(ctx, image, stored, true);
        return 0;
    };
    bool ntfs = false;
    for (int attempt = 0; attempt < kFormatAttempts;) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘是否格式化\r\n");
        if (IsNtfsVolumeOn(driveRoot.c_str(), node)) {
            ntfs = true;
            break;
        }
        // A volume that carries NTFS but would not mount (an unclean journal,
        // a busy device) holds data: it is never formatted.
        if (ProbeSignature(node) == Signature::Ntfs) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:NTFS卷无法挂载,不格式化 VolumeName=[%s]\r\n",
                      node.c_str());
            return failAttached(KestReason::MountFailed);
        }
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:格式化虚拟盘\r\n");
        if (!FormatVaultDevice(ctx, node, image.fd.get(), why))
            return failAttached(KestReason::NotFormattable);
        KestFaultPoint("open.formatted");
        if (!ReadSectorsOn(node, KestHeadBuf))
            return failAttached(KestReason::IoError, errno);
        // The new boot sector takes over the password field, on disk at once:
        // an open that stops from here on leaves a vault the password opens.
        std::memcpy(KestHeadBuf + PWD_OFFSET, stored, kPwdFieldSize);
        if (!WriteSectorsOn(node, KestHeadBuf))
            return failAttached(KestReason::IoError, errno);
        KestFaultPoint("open.password-copied");
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘是否格式化\r\n");
        if (IsNtfsVolumeOn(driveRoot.c_str(), node)) {
            ntfs = true;
            break;
        }
        std::this_thread::sleep_for(kFormatPause);
        ++attempt;
    }
    if (!ntfs)
        return failAttached(KestReason::MountFailed);

    // The label was set before the mount (at the format, or by the attach
    // when it differed): ntfslabel cannot change a mounted volume.
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘已经格式化\r\n");
    // The backup boot sector carries the password too, so that a repair tool
    // copying one boot sector over the other keeps it.
    if (!WriteBackupPasswordField(node, stored))
        return failAttached(KestReason::IoError, errno);
    std::memcpy(KestHeadBuf + PWD_OFFSET, stored, kPwdFieldSize);
    DisguiseHeader(KestHeadBuf);
    if (!WriteSectorsOn(node, KestHeadBuf))
        return failAttached(KestReason::IoError, errno);
    KestFaultPoint("open.disguised");
    ctx.bMounted = 1;
    return 1;
}

} // namespace

int OpenKest(VaultContext& ctx, const char* folder, const char* password, KestError* why)
{
    return OpenKestAs(ctx, folder, password, why, true);
}

int OpenKestPlainOnly(VaultContext& ctx, const char* folder, const char* password, KestError* why)
{
    return OpenKestAs(ctx, folder, password, why, false);
}
