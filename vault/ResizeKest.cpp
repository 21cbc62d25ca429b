// SPDX-License-Identifier: GPL-3.0-or-later
// Resizing a closed vault: the image file and the NTFS volume in it, grown
// or shrunk by ntfsresize with the desktop user's rights. Each step leaves
// a vault that opens with its files, and a resize to the same size after a
// stop finishes what was left: ntfsresize makes the volume fill the device
// it is given, and has nothing to do when it does.

#include "vault/Kest.h"

#include "drive/Drive.h"
#include "image/KestImage.h"
#include "os/ProcStat.h"
#include "vault/PlainHeader.h"
#include "vault/Unlocked.h"
#include "vault/VaultVolumes.h"
#include "vault/VolumeTool.h"
#include "vdisk/CryptVolume.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr uint64_t kGB = 1ull << 30;
// An NTFS volume keeps its size in whole clusters; ntfsresize works in them.
constexpr uint64_t kClusterAlign = 4096;

// The least size ntfsresize could give the volume, from its report of the
// volume ("You might resize at N bytes"). 0 when it says none.
uint64_t LeastVolumeBytes(const std::string& report)
{
    static const char kSays[] = "You might resize at ";
    const size_t at = report.find(kSays);
    if (at == std::string::npos)
        return 0;
    // Digits only, up to the next space, no larger than the largest vault.
    const size_t from = at + sizeof kSays - 1;
    const size_t space = report.find(' ', from);
    unsigned long long bytes = 0;
    if (space == std::string::npos ||
        !os::ParseDecimal(std::string_view(report).substr(from, space - from), 1024 * kGB, bytes))
        return 0;
    return bytes;
}

// The volume's last words, for a failure: the tool's final line.
std::string LastLine(const std::string& report)
{
    size_t end = report.find_last_not_of("\n ");
    if (end == std::string::npos)
        return {};
    size_t begin = report.rfind('\n', end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return report.substr(begin, std::min<size_t>(end + 1 - begin, 200));
}

// The least size of the volume (on `volumeFd`, or `device`) in bytes, or 0
// with the reason.
uint64_t LeastSizeOfVolume(int volumeFd, const std::string& device, KestError* why)
{
    std::string report;
    int err = 0;
    const int status = RunVolumeTool("ntfsresize", {"--info", "--force", "--no-progress-bar"}, volumeFd, device,
                                     &report, err);
    if (status < 0)
        return Fail(why, KestReason::ResizeFailed, err, "ntfsresize");
    const uint64_t least = LeastVolumeBytes(report);
    if (status != 0 || least == 0)
        return Fail(why, KestReason::ResizeFailed, 0, LastLine(report));
    return least;
}

// Resizes the volume to `bytes` (to fill its device when that is its size).
int ResizeVolume(int volumeFd, const std::string& device, uint64_t bytes, KestError* why)
{
    std::string report;
    int err = 0;
    // Forced twice: no question is asked (the tool's standard input is the
    // volume), and a volume that was not cleanly unmounted is resized too.
    const int status = RunVolumeTool(
        "ntfsresize", {"--force", "--force", "--no-progress-bar", "--size", std::to_string(bytes)}, volumeFd,
        device, &report, err);
    if (status < 0)
        return Fail(why, KestReason::ResizeFailed, err, "ntfsresize");
    if (status != 0)
        return Fail(why, KestReason::ResizeFailed, 0, LastLine(report));
    return 1;
}

// The shrink is refused below the volume's data: the least size in whole
// GB (with `overhead`, what the image holds besides the volume) in the detail.
int RefuseBelowData(uint64_t leastVolumeBytes, uint64_t overhead, KestError* why)
{
    const uint64_t leastGB = (leastVolumeBytes + overhead + kGB - 1) / kGB;
    return Fail(why, KestReason::ShrinkBelowData, 0, std::to_string(leastGB));
}

int SetImageSize(const PinnedImage& image, uint64_t bytes, KestError* why)
{
    if (::ftruncate(image.fd.get(), static_cast<off_t>(bytes)) != 0 || ::fsync(image.fd.get()) != 0)
        return FailErrno(why, errno, KestReason::IoError, image.path);
    return 1;
}

// The volume's backup boot sector: a copy of the revealed sector 0, with
// the password, as the image's last sector.
int WriteBackupBootSector(const PinnedImage& image, uint64_t imageBytes, KestError* why)
{
    unsigned char sector[kHeaderSize];
    WipeBytes wipe{sector, sizeof sector};
    if (!ReadKSTHead(image, sector))
        return Fail(why, KestReason::IoError, errno, image.path);
    const off_t at = static_cast<off_t>(imageBytes - kHeaderSize);
    if (::pwrite(image.fd.get(), sector, sizeof sector, at) != static_cast<ssize_t>(sizeof sector) ||
        ::fsync(image.fd.get()) != 0)
        return FailErrno(why, errno, KestReason::IoError, image.path);
    return 1;
}

// After a growth the old backup boot sector lies in the volume's free
// space: it goes, and with it the copy of the password it kept.
void WipeOldBackup(const PinnedImage& image, uint64_t oldBytes)
{
    unsigned char sector[kHeaderSize];
    const off_t at = static_cast<off_t>(oldBytes - kHeaderSize);
    if (::pread(image.fd.get(), sector, sizeof sector, at) != static_cast<ssize_t>(sizeof sector))
        return;
    const HeaderForm form = ClassifyHeader(sector);
    if (form != HeaderForm::Revealed && form != HeaderForm::Disguised)
        return;
    std::memset(sector, 0, sizeof sector);
    if (::pwrite(image.fd.get(), sector, sizeof sector, at) == static_cast<ssize_t>(sizeof sector))
        ::fsync(image.fd.get());
}

} // namespace

int PlainVolume::Resize(VaultContext& ctx, const PinnedImage& image, const unsigned char* header,
                        const char* password, uint64_t bytes, KestError* why) const
{
    unsigned char stored[kPwdFieldSize];
    WipeBytes wipeStored{stored, sizeof stored};
    if (!StoredPasswordIs(header, password, stored))
        return Fail(why, KestReason::WrongPassword);
    const HeaderForm form = ClassifyHeader(header);
    const uint64_t oldBytes = static_cast<uint64_t>(image.st.st_size);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "ResizeKest:form=[%d]\r\n", static_cast<int>(form));
    if (form == HeaderForm::Unknown)
        return Fail(why, KestReason::DamagedHeader);
    if (form == HeaderForm::New) {
        // No volume yet: the first open formats whatever size the file has.
        if (!SetImageSize(image, bytes, why))
            return 0;
        KestFaultPoint("resize.cut");
        return 1;
    }
    // ntfsresize reads a volume: sector 0 is revealed for it, and closed
    // again (with the password) whatever happens.
    if (form == HeaderForm::Disguised) {
        unsigned char revealed[kHeaderSize];
        WipeBytes wipe{revealed, sizeof revealed};
        std::memcpy(revealed, header, kHeaderSize);
        RevealHeader(revealed);
        if (!WriteKSTHead(image, revealed))
            return Fail(why, KestReason::IoError, errno, image.path);
    }
    KestFaultPoint("resize.revealed");
    auto failRevealed = [&] {
        CloseHeader(image, stored);
        return 0;
    };
    if (bytes < oldBytes) {
        const uint64_t least = LeastSizeOfVolume(image.fd.get(), std::string(), why);
        if (least == 0)
            return failRevealed();
        if (least > bytes) {
            RefuseBelowData(least, 0, why);
            return failRevealed();
        }
    } else if (bytes > oldBytes) {
        if (!SetImageSize(image, bytes, why))
            return failRevealed();
        KestFaultPoint("resize.extended");
    }
    if (!ResizeVolume(image.fd.get(), std::string(), bytes, why))
        return failRevealed();
    KestFaultPoint("resize.resized");
    // ntfsresize wrote the backup boot sector at the new end; it must keep
    // the password, which its copy of sector 0 has only when sector 0 had it.
    if (!WriteBackupBootSector(image, bytes, why))
        return failRevealed();
    if (bytes > oldBytes)
        WipeOldBackup(image, oldBytes);
    if (bytes < oldBytes) {
        if (!SetImageSize(image, bytes, why))
            return failRevealed();
        KestFaultPoint("resize.cut");
    }
    if (!CloseHeader(image, stored))
        return Fail(why, KestReason::IoError, errno, image.path);
    KestFaultPoint("resize.closed");
    return 1;
}

int EncryptedVolume::Resize(VaultContext& ctx, const PinnedImage& image, const unsigned char*,
                            const char* password, uint64_t bytes, KestError* why) const
{
    std::string whyNot;
    if (!KernelHasDmCrypt(&whyNot))
        return Fail(why, KestReason::NoDmCrypt, ENODEV, whyNot);
    const std::string_view typed = password ? password : "";
    const uint64_t oldBytes = static_cast<uint64_t>(image.st.st_size);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "ResizeKest:加密凯斯匣\r\n");
    // The LUKS2 data segment has no fixed size: it ends where the device
    // ends, so the mapping made after the file grew is of the new size. The
    // unlock is also the password's check (one key derivation, not two): a
    // growth that it refuses is taken back.
    const bool grows = bytes > oldBytes;
    if (grows) {
        if (!SetImageSize(image, bytes, why))
            return 0;
        KestFaultPoint("resize.extended");
    }
    {
        UnlockedImage unlocked;
        if (!UnlockClosedImage(image, typed, unlocked, why)) {
            if (grows)
                SetImageSize(image, oldBytes, nullptr);
            return 0;
        }
        const uint64_t overhead = kLuksOffset + LuksDataOffsetBytes(unlocked.image.luks);
        if (bytes <= overhead)
            return RefuseBelowData(kClusterAlign, overhead, why);
        const std::string& node = unlocked.mapping.node();
        if (ProbeSignature(node) != Signature::None) {
            os::UniqueFd volume(::open(node.c_str(), O_RDWR | O_CLOEXEC));
            if (!volume)
                return Fail(why, KestReason::IoError, errno, node);
            const uint64_t volumeBytes = (bytes - overhead) / kClusterAlign * kClusterAlign;
            if (bytes < oldBytes) {
                const uint64_t least = LeastSizeOfVolume(volume.get(), node, why);
                if (least == 0)
                    return 0;
                if (least > volumeBytes)
                    return RefuseBelowData(least, overhead, why);
            }
            if (!ResizeVolume(volume.get(), node, volumeBytes, why))
                return 0;
            KestFaultPoint("resize.resized");
        }
    }
    if (bytes < oldBytes) {
        if (!SetImageSize(image, bytes, why))
            return 0;
        KestFaultPoint("resize.cut");
    }
    return 1;
}

int ResizeVault(VaultContext& ctx, const char* folder, const char* password, int sizeGB, KestError* why)
{
    if (sizeGB < 1 || sizeGB > 1024)
        return Fail(why, KestReason::SizeOutOfRange, EINVAL, std::to_string(sizeGB));
    PinnedFolder pinnedFolder;
    PinnedImage image;
    unsigned char header[kHeaderSize];
    WipeBytes wipe{header, sizeof header};
    KestError pinWhy;
    if (!PinVaultImage(folder, pinnedFolder, image, header, &pinWhy)) {
        // A loop device holds the image: the vault is open.
        if (pinWhy.reason == KestReason::InUse && pinWhy.err == EBUSY)
            return Fail(why, KestReason::VaultIsOpen, EBUSY, pinWhy.detail);
        if (why && why->reason == KestReason::None)
            *why = pinWhy;
        return 0;
    }
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "ResizeKest:img=[%s] size=[%d]\r\n", image.path.c_str(), sizeGB);
    return VolumeOfHeader(header).Resize(ctx, image, header, password, static_cast<uint64_t>(sizeGB) * kGB, why);
}
