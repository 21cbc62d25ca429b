// SPDX-License-Identifier: GPL-3.0-or-later
#include "vault/Kest.h"

#include "image/KestImage.h"
#include "vault/Unlocked.h"
#include "drive/Drive.h"
#include "vault/DeepRead.h"
#include "vault/PlainHeader.h"
#include "vault/VolumeTool.h"
#include "vdisk/LoopDevice.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs ntfsfix (read-only with `readOnly`) on the volume, as the user.
int RunNtfsfix(int volumeFd, bool readOnly, std::string* report, int& err, const std::string& device = std::string())
{
    std::vector<std::string> args;
    if (readOnly)
        args.push_back("-n");
    return RunVolumeTool("ntfsfix", args, volumeFd, device, report, err);
}

// The password field into the backup boot sector at the image's end, through
// the pinned image: a repair tool that copies it over sector 0 keeps it.
int WriteBackupFieldOfImage(const PinnedImage& image, const unsigned char* field)
{
    struct stat st {};
    if (::fstat(image.fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(2 * kHeaderSize))
        return 0;
    off_t at = st.st_size - static_cast<off_t>(kHeaderSize) + static_cast<off_t>(PWD_OFFSET);
    return ::pwrite(image.fd.get(), field, kPwdFieldSize, at) == static_cast<ssize_t>(kPwdFieldSize) &&
           ::fsync(image.fd.get()) == 0;
}

// The deep read of the plain vault's volume, the pinned image (its sector 0
// revealed): through a read-only loop device of its own, cleared on return.
int DeepReadImage(VaultContext& ctx, const PinnedImage& image, DeepReadResult& deep, KestError* why)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", image.fd.get());
    // The same file, open for reading only: the loop device is read-only.
    os::UniqueFd readOnly(::open(self, O_RDONLY | O_CLOEXEC));
    struct stat pinned {}, opened {};
    if (!readOnly || ::fstat(image.fd.get(), &pinned) != 0 || ::fstat(readOnly.get(), &opened) != 0)
        return Fail(why, KestReason::IoError, errno);
    if (pinned.st_dev != opened.st_dev || pinned.st_ino != opened.st_ino)
        return Fail(why, KestReason::IoError, ESTALE);
    os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control)
        return Fail(why, KestReason::NoLoopDriver, errno);
    int err = 0;
    LoopDevice loop = LoopDevice::Attach(control, readOnly, "OrvKest-deep", &err);
    if (!loop.valid())
        return Fail(why, KestReason::NoLoopDriver, err);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CheckKest:deep read on=[%s]\r\n", loop.node().c_str());
    return DeepReadVolume(ctx, loop.node(), deep, why);
}

} // namespace

int CheckKest(VaultContext& ctx, const char* folder, int& clean, std::string* report, KestError* why,
              DeepReadResult* deep)
{
    clean = 0;
    PinnedFolder pinnedFolder;
    PinnedImage image;
    unsigned char header[kHeaderSize];
    if (!PinVaultImage(folder, pinnedFolder, image, header, why))
        return 0;
    if (IsEncryptedHeader(header))
        return Fail(why, KestReason::EncryptedVault);
    const HeaderForm form = ClassifyHeader(header);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CheckKest:form=[%d]\r\n", static_cast<int>(form));
    if (form == HeaderForm::Unknown)
        return Fail(why, KestReason::DamagedHeader);
    if (form == HeaderForm::New) {
        // Never opened: no volume yet, nothing that could be inconsistent.
        clean = 1;
        if (report)
            *report = "no volume yet: the vault was never opened\n";
        return 1;
    }
    unsigned char stored[kPwdFieldSize];
    WipeBytes wipe{stored, sizeof stored};
    std::memcpy(stored, header + PWD_OFFSET, kPwdFieldSize);
    // ntfsfix reads a volume: sector 0 is revealed for it, and disguised again
    // whatever it finds. Nothing else of the image changes.
    if (form == HeaderForm::Disguised) {
        RevealHeader(header);
        if (!WriteKSTHead(image, header))
            return Fail(why, KestReason::IoError, errno);
    }
    KestFaultPoint("check.revealed");
    int err = 0;
    int status = RunNtfsfix(image.fd.get(), true, report, err);
    // A consistent volume is read through, deep, before it is disguised
    // again: the loop device and the mount are gone when that returns.
    KestError deepWhy;
    const int deepRan = status == 0 && deep ? DeepReadImage(ctx, image, *deep, &deepWhy) : 1;
    if (form == HeaderForm::Disguised && !CloseHeader(image, stored))
        return Fail(why, KestReason::IoError, errno);
    if (status < 0)
        return Fail(why, KestReason::NoNtfsfix, err);
    if (!deepRan) {
        if (why)
            *why = deepWhy;
        return 0;
    }
    clean = status == 0;
    return 1;
}

int RepairKest(VaultContext& ctx, const char* folder, const char* password, std::string* report, KestError* why)
{
    PinnedFolder pinnedFolder;
    PinnedImage image;
    unsigned char header[kHeaderSize];
    WipeBytes wipeHeader{header, sizeof header};
    if (!PinVaultImage(folder, pinnedFolder, image, header, why))
        return 0;
    if (IsEncryptedHeader(header))
        return Fail(why, KestReason::EncryptedVault);
    const HeaderForm form = ClassifyHeader(header);
    unsigned char stored[kPwdFieldSize];
    WipeBytes wipeStored{stored, sizeof stored};
    const bool matches = StoredPasswordIs(header, password, stored);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "RepairKest:form=[%d]\r\n", static_cast<int>(form));
    // Nothing is touched without the vault's own password.
    if (!matches)
        return Fail(why, KestReason::WrongPassword);
    if (form == HeaderForm::Unknown)
        return Fail(why, KestReason::DamagedHeader);
    if (form == HeaderForm::New) {
        if (report)
            *report = "no volume yet: the vault was never opened\n";
        return 1;
    }
    // Both boot sectors carry the password before ntfsfix may copy one over
    // the other.
    if (!WriteBackupFieldOfImage(image, stored))
        return Fail(why, KestReason::IoError, errno);
    if (form == HeaderForm::Disguised) {
        RevealHeader(header);
        if (!WriteKSTHead(image, header))
            return Fail(why, KestReason::IoError, errno);
    }
    KestFaultPoint("repair.revealed");
    int err = 0;
    int status = RunNtfsfix(image.fd.get(), false, report, err);
    KestFaultPoint("repair.fixed");
    // Whatever ntfsfix did to sector 0, it leaves with the password, closed.
    if (!CloseHeader(image, stored) || !WriteBackupFieldOfImage(image, stored))
        return Fail(why, KestReason::IoError, errno);
    KestFaultPoint("repair.closed");
    if (status < 0)
        return Fail(why, KestReason::NoNtfsfix, err);
    if (status != 0)
        return Fail(why, KestReason::RepairFailed, status);
    return 1;
}

int CheckEncryptedKest(VaultContext& ctx, const char* folder, const char* password, bool repair, int& clean,
                       std::string* report, KestError* why, DeepReadResult* deep)
{
    clean = 0;
    PinnedFolder pinnedFolder;
    PinnedImage image;
    unsigned char header[kHeaderSize];
    if (!PinVaultImage(folder, pinnedFolder, image, header, why))
        return 0;
    if (!IsEncryptedHeader(header))
        return Fail(why, KestReason::NotEncrypted);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "CheckEncryptedKest:repair=[%d]\r\n", repair ? 1 : 0);
    UnlockedImage unlocked;
    if (!UnlockClosedImage(image, password ? password : "", unlocked, why))
        return 0;
    os::UniqueFd volume(::open(unlocked.mapping.node().c_str(), (repair ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    if (!volume)
        return Fail(why, KestReason::IoError, errno, unlocked.mapping.node());
    if (ProbeSignature(unlocked.mapping.node()) == Signature::None) {
        // Never opened: no volume yet, nothing that could be inconsistent.
        clean = 1;
        if (report)
            *report = "no volume yet: the vault was never opened\n";
        return 1;
    }
    int err = 0;
    // The volume is the user's: ntfsfix reads it as the user, on a node of
    // its own for the unlocked mapping.
    int status = RunNtfsfix(volume.get(), !repair, report, err, unlocked.mapping.node());
    if (status < 0)
        return Fail(why, KestReason::NoNtfsfix, err);
    clean = status == 0;
    // The unlocked mapping is read through, deep, while it is there.
    if (!repair && clean && deep) {
        volume.reset();
        if (!DeepReadVolume(ctx, unlocked.mapping.node(), *deep, why))
            return 0;
    }
    if (repair && status != 0)
        return Fail(why, KestReason::RepairFailed, status);
    return 1;
}
