#include "vault/Kest.h"

#include "vault/KestImage.h"
#include "vault/Sectors.h"
#include "vdisk/Drive.h"
#include "vdisk/VDisk.h"

#include <cstring>
#include <thread>

namespace {

constexpr int kFormatAttempts = 2;
constexpr auto kFormatPause = std::chrono::milliseconds(2000);

} // namespace

int OpenKest(VaultContext& ctx, const char* folder, const char* password)
{
    if (ctx.bMounted)
        return 1;
    char szFullPathName[260];
    if (!TakeImgFolder(ctx, "OpenKest", folder, szFullPathName))
        return 0;
    const std::string driveRoot = DriveName();

    char typed[128] = {};
    if (password)
        std::strncpy(typed, password, sizeof typed - 1);
    ScramblePassword(typed);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:用户传入的凯斯匣密码=[%s]\r\n", kPwdMask);

    unsigned char KestHeadBuf[kHeaderSize] = {};
    if (!ReadKSTHeadByFile(szFullPathName, KestHeadBuf)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:ReadKSTHeadByFile fail\r\n");
        return 0;
    }
    const HeaderForm form = ClassifyHeader(KestHeadBuf);
    char stored[64] = {};
    std::memcpy(stored, KestHeadBuf + PWD_OFFSET, kPwdFieldSize);
    if (form == HeaderForm::Revealed && HeaderEqualsBackup(szFullPathName, KestHeadBuf)) {
        // The formatter's boot sector, before the first open could copy the
        // password in: the vault was new, so its password is the initial one.
        std::memset(stored, 0, sizeof stored);
        std::strcpy(stored, kInitialPassword);
        ScramblePassword(stored);
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:从文件头读取的凯斯匣密码=[%s]\r\n", kPwdMask);
    if (std::strcmp(typed, stored) != 0)
        return 0;

    // A header left revealed by an open that never finished is opened as it
    // is: toggling it again would make the volume unreadable.
    if (form == HeaderForm::Unknown) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:unknown header form\r\n");
        return 0;
    }
    if (form != HeaderForm::Revealed) {
        RevealHeader(KestHeadBuf);
        if (!WriteKSTHeadByFile(szFullPathName, KestHeadBuf))
            return 0;
    }
    KestFaultPoint("open.revealed");

    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:加载虚拟盘\r\n");
    if (!AttachImgFile(szFullPathName, ctx, 0, 0)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘加载失败\r\n");
        return 0;
    }
    KestFaultPoint("open.attached");

    bool ntfs = false;
    for (int attempt = 0; attempt < kFormatAttempts;) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘是否格式化\r\n");
        if (IsNtfsVolume(driveRoot.c_str())) {
            ntfs = true;
            break;
        }
        // A volume that carries NTFS but would not mount (an unclean journal,
        // a busy device) holds data: it is never formatted.
        std::string device = VolumeName();
        if (!device.empty() && ProbeSignature(device) == Signature::Ntfs) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:NTFS卷无法挂载,不格式化 VolumeName=[%s]\r\n",
                      device.c_str());
            return 0;
        }
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:格式化虚拟盘\r\n");
        FormatVirtualDisk(ctx);
        KestFaultPoint("open.formatted");
        if (!ReadSectors(KestHeadBuf))
            return 0;
        // The new boot sector takes over the password field, on disk at once:
        // an open that stops from here on leaves a vault the password opens.
        std::memcpy(KestHeadBuf + PWD_OFFSET, stored, kPwdFieldSize);
        if (!WriteSectors(KestHeadBuf))
            return 0;
        KestFaultPoint("open.password-copied");
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘是否格式化\r\n");
        if (IsNtfsVolume(driveRoot.c_str())) {
            ntfs = true;
            break;
        }
        std::this_thread::sleep_for(kFormatPause);
        ++attempt;
    }
    if (!ntfs)
        return 0;

    // The label was set before the mount (at the format, or by the attach
    // when it differed): ntfslabel cannot change a mounted volume.
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘已经格式化\r\n");
    std::memcpy(KestHeadBuf + PWD_OFFSET, stored, kPwdFieldSize);
    DisguiseHeader(KestHeadBuf);
    if (!WriteSectors(KestHeadBuf))
        return 0;
    KestFaultPoint("open.disguised");
    ctx.bMounted = 1;
    return 1;
}

int KestAdoptOpenVault(VaultContext& ctx)
{
    os::LoopInfo vault;
    if (!FindVaultAttachment(&vault) || !IsVaultMounted(vault))
        return 0;
    ctx.bMounted = 1;
    return 1;
}

int KestForgetGoneVault(VaultContext& ctx)
{
    if (!ctx.bMounted)
        return 0;
    os::LoopInfo vault;
    if (FindVaultAttachment(&vault) && IsVaultMounted(vault))
        return 0;
    ctx.bMounted = 0;
    return 1;
}
