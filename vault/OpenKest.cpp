// SPDX-License-Identifier: GPL-3.0-or-later
// The open of a vault, the same for every kind: pin the image, pick the
// kind from its sector 0, unlock, format a new volume, mount, seal. What the
// kinds do differently is theirs (VaultVolume.h).

#include "vault/Kest.h"

#include "drive/Drive.h"
#include "drive/Mapping.h"
#include "vault/Unlocked.h"
#include "vault/VaultVolumes.h"
#include "vdisk/VDisk.h"

#include <string.h>

#include <cerrno>
#include <thread>

namespace {

constexpr int kFormatAttempts = 2;
constexpr auto kFormatPause = std::chrono::milliseconds(2000);

const PlainVolume kPlain;
const EncryptedVolume kEncrypted;

// Mounts the unlocked volume, formatting it first when it is new. A volume
// that carries NTFS and would not mount (an unclean journal, a busy device)
// holds data: it is never formatted. 1 when the vault's NTFS volume is
// mounted at the drive.
int MountOrFormat(VaultContext& ctx, const VaultVolume& kind, const PinnedImage& image, OpeningVault& open,
                  KestError* why)
{
    const std::string driveRoot = DriveName();
    for (int attempt = 0; attempt < kFormatAttempts; ++attempt) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘是否格式化\r\n");
        if (IsNtfsVolumeOn(driveRoot.c_str(), open.node))
            return 1;
        std::string label;
        if (ProbeNtfs(open.node, &label)) {
            // ntfslabel refuses a mounted volume: the label is set before.
            SetVaultVolumeLabel(open.node, label);
            if (MountVaultDevice(ctx, open.node, why) && IsNtfsVolumeOn(driveRoot.c_str(), open.node))
                return 1;
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:NTFS卷无法挂载,不格式化 VolumeName=[%s]\r\n",
                      open.node.c_str());
            return Fail(why, KestReason::MountFailed);
        }
        if (ProbeSignature(open.node) == Signature::Ntfs) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:NTFS卷无法挂载,不格式化 VolumeName=[%s]\r\n",
                      open.node.c_str());
            return Fail(why, KestReason::MountFailed);
        }
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:格式化虚拟盘\r\n");
        if (!kind.Format(ctx, image, open, why))
            return 0;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘是否格式化\r\n");
        if (IsNtfsVolumeOn(driveRoot.c_str(), open.node))
            return 1;
        if (attempt + 1 < kFormatAttempts)
            std::this_thread::sleep_for(kFormatPause);
    }
    return Fail(why, KestReason::MountFailed);
}

// `only`, when given, is the one kind this open knows.
int OpenKestAs(VaultContext& ctx, const char* folder, const char* password, KestError* why, const VaultVolume* only)
{
    if (ctx.bMounted)
        return 1;
    char szFullPathName[260];
    if (!TakeImgFolder(ctx, "OpenKest", folder, szFullPathName))
        return Fail(why, KestReason::PathTooLong, ENAMETOOLONG);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:用户传入的凯斯匣密码=[%s]\r\n", kPwdMask);

    // The folder and the image are resolved once; everything below works on
    // these descriptors.
    PinnedFolder pinnedFolder;
    PinnedImage image;
    OpeningVault open;
    open.imagePath = szFullPathName;
    if (!PinFolder(folder, pinnedFolder, why) || !PinImage(pinnedFolder, image, why) ||
        !ReadKSTHead(image, open.header)) {
        const int err = errno;
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:ReadKSTHeadByFile fail\r\n");
        return Fail(why, KestReason::IoError, err);
    }
    const VaultVolume& kind = only ? *only : VolumeOfHeader(open.header);
    if (!kind.Unlock(ctx, image, password, open, why))
        return 0;
    if (!MountOrFormat(ctx, kind, image, open, why)) {
        kind.Abandon(ctx, image, open);
        return 0;
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘已经格式化\r\n");
    if (!kind.Seal(ctx, open, why)) {
        kind.Abandon(ctx, image, open);
        return 0;
    }
    ctx.bMounted = 1;
    return 1;
}

} // namespace

OpeningVault::~OpeningVault()
{
    ::explicit_bzero(header, sizeof header);
    ::explicit_bzero(stored, sizeof stored);
}

const VaultVolume& VolumeOfKind(VaultKind kind)
{
    if (kind == VaultKind::Encrypted)
        return kEncrypted;
    return kPlain;
}

const VaultVolume& VolumeOfHeader(const unsigned char* header)
{
    return VolumeOfKind(IsEncryptedHeader(header) ? VaultKind::Encrypted : VaultKind::Plain);
}

const VaultVolume& VolumeOfAttached(const os::LoopInfo& loop)
{
    return VolumeOfKind(VaultMappingOn(loop) ? VaultKind::Encrypted : VaultKind::Plain);
}

int OpenKest(VaultContext& ctx, const char* folder, const char* password)
{
    return OpenKest(ctx, folder, password, nullptr);
}

int OpenKest(VaultContext& ctx, const char* folder, const char* password, KestError* why)
{
    return OpenKestAs(ctx, folder, password, why, nullptr);
}

int OpenKestPlainOnly(VaultContext& ctx, const char* folder, const char* password, KestError* why)
{
    return OpenKestAs(ctx, folder, password, why, &kPlain);
}

int CheckVault(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
               std::string* report, KestError* why, DeepReadResult* deep)
{
    clean = 0;
    PinnedFolder pinnedFolder;
    PinnedImage image;
    unsigned char header[kHeaderSize];
    if (!PinVaultImage(folder, pinnedFolder, image, header, why))
        return 0;
    const VaultVolume& kind = VolumeOfHeader(header);
    // The kind's check pins the image again, for as long as it works on it.
    image = PinnedImage();
    return kind.Check(ctx, folder, password, repair, clean, report, why, repair ? nullptr : deep);
}

int CreateVault(VaultContext& ctx, const char* folder, const NewVaultPlan& plan, const char* password, KestError* why)
{
    return VolumeOfKind(plan.kind).Create(ctx, folder, plan, password, why);
}
