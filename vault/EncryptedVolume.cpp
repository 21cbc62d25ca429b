// SPDX-License-Identifier: GPL-3.0-or-later
// The encrypted vault: sector 0 carries the mark of an encrypted vault, a
// LUKS2 volume starts at kLuksOffset, and the NTFS volume lives in its
// dm-crypt mapping.

#include "vault/VaultVolumes.h"

#include "drive/Drive.h"
#include "drive/Mapping.h"
#include "vault/Kest.h"
#include "vault/Unlocked.h"
#include "vdisk/CryptVolume.h"
#include "vdisk/VDisk.h"

int EncryptedVolume::Create(VaultContext& ctx, const char* folder, const NewVaultPlan& plan, const char* password,
                            KestError* why) const
{
    return InitEncryptedKest(ctx, folder, static_cast<int>(plan.sizeGB), password, why, plan.allowDiscards);
}

int EncryptedVolume::Unlock(VaultContext& ctx, const PinnedImage& image, const char* password, OpeningVault& open,
                            KestError* why) const
{
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:加密凯斯匣\r\n");
    std::string whyNot;
    if (!KernelHasDmCrypt(&whyNot))
        return Fail(why, KestReason::NoDmCrypt, ENODEV, whyNot);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:加载虚拟盘\r\n");
    std::string loopNode;
    if (!AttachImgFdAt(ctx, image.fd.get(), open.imagePath.c_str(), kLuksOffset, loopNode, why)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘加载失败\r\n");
        return Fail(why, KestReason::NoLoopDriver);
    }
    open.attached = true;
    KestFaultPoint("open.attached");
    // Every failure from here on leaves the vault closed: no mapping, no
    // loop device. Its image is never written but by a format.
    auto failAttached = [&](KestReason reason) {
        Fail(why, reason);
        Abandon(ctx, image, open);
        return 0;
    };
    LuksDevice luks;
    if (!LuksDevice::Load(loopNode, luks, why))
        return failAttached(KestReason::DamagedHeader);
    os::LoopInfo loop;
    loop.node = loopNode;
    if (VaultMappingOn(loop, &open.node)) {
        int slot = 0;
        if (!LuksCheckPassword(luks, password, slot, why))
            return failAttached(KestReason::WrongPassword);
    } else if (!LuksOpenVaultMapping(luks, password, open.node, why)) {
        return failAttached(KestReason::WrongPassword);
    }
    // A volume that carries data (anything past the LUKS2 header in the
    // image) is never formatted.
    open.dataFrom = kLuksOffset + LuksDataOffsetBytes(luks);
    KestFaultPoint("open.unlocked");
    return 1;
}

int EncryptedVolume::Format(VaultContext& ctx, const PinnedImage& image, OpeningVault& open, KestError* why) const
{
    if (!FormatVaultDevice(ctx, open.node, image.fd.get(), why, open.dataFrom))
        return Fail(why, KestReason::NotFormattable);
    KestFaultPoint("open.formatted");
    return 1;
}

int EncryptedVolume::Seal(VaultContext&, OpeningVault&, KestError*) const
{
    // Nothing of it is readable without the key: nothing to hide.
    return 1;
}

void EncryptedVolume::Abandon(VaultContext& ctx, const PinnedImage&, const OpeningVault& open) const
{
    if (open.attached)
        DetachVirtualDisk(ctx, true);
}

int EncryptedVolume::Check(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
                           std::string* report, KestError* why, DeepReadResult* deep) const
{
    clean = 0;
    // Its volume is reached only through its unlocked mapping.
    if (!password || !*password)
        return Fail(why, KestReason::EncryptedVault);
    return CheckEncryptedKest(ctx, folder, password, repair, clean, report, why, deep);
}

int EncryptedVolume::CheckPassword(const std::string& loopNode, std::string_view password, KestError* why) const
{
    return CheckEncryptedPassword(loopNode, password, why);
}

PasswordChangeResult EncryptedVolume::ChangePassword(const std::string& loopNode, std::string_view oldPassword,
                                                     std::string_view newPassword, KestError* why) const
{
    if (ChangeEncryptedPassword(loopNode, oldPassword, newPassword, why))
        return PasswordChangeResult::Changed;
    return why && why->reason == KestReason::WrongPassword ? PasswordChangeResult::OldWrong
                                                           : PasswordChangeResult::WriteFailed;
}
