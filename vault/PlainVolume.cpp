// SPDX-License-Identifier: GPL-3.0-or-later
// The plain vault: its NTFS volume starts at the image's sector 0, whose
// boot sector is disguised while the vault is closed and keeps the
// scrambled password in its field (and in the backup boot sector).

#include "vault/VaultVolumes.h"

#include "drive/Drive.h"
#include "os/Secret.h"
#include "vault/Kest.h"
#include "vault/PlainHeader.h"
#include "vault/Sectors.h"
#include "vdisk/VDisk.h"

#include <string.h>

#include <cerrno>
#include <cstring>

namespace {

// A password (GBK, at most 32 bytes) as the header's field holds it:
// scrambled, zero-padded to the field's 32 bytes.
std::string FieldOf(std::string_view gbk)
{
    char field[kPwdFieldSize + 1] = {};
    std::memcpy(field, gbk.data(), std::min(gbk.size(), kPwdFieldSize));
    ScramblePassword(field);
    std::string out(field, kPwdFieldSize);
    ::explicit_bzero(field, sizeof field);
    return out;
}

// The whole field counts, also past a byte that scrambles to zero.
bool Matches(const unsigned char* sector, std::string_view gbk)
{
    std::string field = FieldOf(gbk);
    os::WipeOnExit wipe(field);
    return gbk.size() <= kPwdFieldSize && std::memcmp(sector + PWD_OFFSET, field.data(), kPwdFieldSize) == 0;
}

// Puts the vault back as closed after an open that revealed the header:
// not attached, header disguised, password field in place (a volume fresh
// from the formatter has none yet: it gets the one just checked).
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

int PlainVolume::Create(VaultContext& ctx, const char* folder, const NewVaultPlan& plan, const char*, KestError* why) const
{
    return InitKest(ctx, folder, static_cast<int>(plan.sizeGB), why);
}

int PlainVolume::Unlock(VaultContext& ctx, const PinnedImage& image, const char* password, OpeningVault& open,
                        KestError* why) const
{
    const HeaderForm form = ClassifyHeader(open.header);
    // The formatter's boot sector, before the first open could copy the
    // password in, keeps the initial one: the vault was new.
    const bool matches = StoredPasswordIs(open.header, password, open.stored);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:从文件头读取的凯斯匣密码=[%s]\r\n", kPwdMask);
    if (!matches)
        return Fail(why, KestReason::WrongPassword);

    // A header left revealed by an open that never finished is opened as it
    // is: toggling it again would make the volume unreadable.
    if (form == HeaderForm::Unknown) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:unknown header form\r\n");
        return Fail(why, KestReason::DamagedHeader);
    }
    if (form != HeaderForm::Revealed) {
        RevealHeader(open.header);
        if (!WriteKSTHead(image, open.header))
            return Fail(why, KestReason::IoError, errno);
    }
    KestFaultPoint("open.revealed");

    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:加载虚拟盘\r\n");
    if (!AttachImgFdAt(ctx, image.fd.get(), open.imagePath.c_str(), 0, open.node, why)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "OpenKest:虚拟盘加载失败\r\n");
        RestoreClosed(ctx, image, open.stored, false);
        return Fail(why, KestReason::NoLoopDriver);
    }
    open.attached = true;
    KestFaultPoint("open.attached");
    return 1;
}

int PlainVolume::Format(VaultContext& ctx, const PinnedImage& image, OpeningVault& open, KestError* why) const
{
    if (!FormatVaultDevice(ctx, open.node, image.fd.get(), why))
        return Fail(why, KestReason::NotFormattable);
    KestFaultPoint("open.formatted");
    if (!ReadSectorsOn(open.node, open.header))
        return Fail(why, KestReason::IoError, errno);
    // The new boot sector takes over the password field, on disk at once:
    // an open that stops from here on leaves a vault the password opens.
    std::memcpy(open.header + PWD_OFFSET, open.stored, kPwdFieldSize);
    if (!WriteSectorsOn(open.node, open.header))
        return Fail(why, KestReason::IoError, errno);
    KestFaultPoint("open.password-copied");
    return 1;
}

int PlainVolume::Seal(VaultContext&, OpeningVault& open, KestError* why) const
{
    // The backup boot sector carries the password too, so that a repair tool
    // copying one boot sector over the other keeps it.
    if (!WriteBackupPasswordField(open.node, open.stored))
        return Fail(why, KestReason::IoError, errno);
    // The boot sector as the open left it: read from the image, or from the
    // volume just formatted.
    std::memcpy(open.header + PWD_OFFSET, open.stored, kPwdFieldSize);
    DisguiseHeader(open.header);
    if (!WriteSectorsOn(open.node, open.header))
        return Fail(why, KestReason::IoError, errno);
    KestFaultPoint("open.disguised");
    return 1;
}

void PlainVolume::Abandon(VaultContext& ctx, const PinnedImage& image, const OpeningVault& open) const
{
    RestoreClosed(ctx, image, open.stored, open.attached);
}

int PlainVolume::Check(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
                       std::string* report, KestError* why, DeepReadResult* deep) const
{
    clean = 0;
    if (!repair)
        return CheckKest(ctx, folder, clean, report, why, deep);
    if (!RepairKest(ctx, folder, password, report, why))
        return 0;
    clean = 1;
    return 1;
}

int PlainVolume::CheckPassword(const std::string& loopNode, std::string_view password, KestError* why) const
{
    unsigned char sector[kHeaderSize];
    if (!ReadSectorsOn(loopNode, sector))
        return Fail(why, KestReason::IoError, errno);
    if (!Matches(sector, password))
        return Fail(why, KestReason::WrongPassword);
    return 1;
}

PasswordChangeResult PlainVolume::ChangePassword(const std::string& loopNode, std::string_view oldPassword,
                                                 std::string_view newPassword, KestError* why) const
{
    unsigned char sector[kHeaderSize];
    if (!ReadSectorsOn(loopNode, sector)) {
        Fail(why, KestReason::IoError, errno);
        return PasswordChangeResult::ReadFailed;
    }
    if (!Matches(sector, oldPassword)) {
        Fail(why, KestReason::WrongPassword);
        return PasswordChangeResult::OldWrong;
    }
    KestFaultPoint("passwd.read");
    std::string field = FieldOf(newPassword);
    os::WipeOnExit wipeField(field);
    std::memcpy(sector + PWD_OFFSET, field.data(), kPwdFieldSize);
    // Sector 0 first: from then on the new password opens the vault. The
    // backup boot sector follows, and every open copies it again.
    if (!WriteSectorsOn(loopNode, sector) || !WriteBackupPasswordField(loopNode, sector + PWD_OFFSET)) {
        Fail(why, KestReason::IoError, errno);
        return PasswordChangeResult::WriteFailed;
    }
    KestFaultPoint("passwd.written");
    return PasswordChangeResult::Changed;
}
