#include "vault/Kest.h"

#include "os/DesktopUser.h"
#include "os/Process.h"
#include "image/KestImage.h"
#include "vault/Unlocked.h"
#include "drive/Drive.h"
#include "vdisk/UserFuse.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// ntfsfix's report is read up to this size; the rest is dropped.
constexpr size_t kReportMax = 64 * 1024;

struct WipeBytes {
    unsigned char* p;
    size_t n;
    ~WipeBytes() { ::explicit_bzero(p, n); }
};

// Runs ntfsfix on the pinned image: its standard input is the image, which
// it opens again as /proc/self/fd/0, so it works on exactly the file we hold and
// on nothing a name could lead to. It runs with the desktop user's rights:
// the image is theirs, root's power is not needed. The exit status, -1 when
// it could not be started; its output in `report`.
int RunNtfsfix(int volumeFd, bool asUser, bool readOnly, std::string* report, int& err,
               const std::string& device = std::string())
{
    const std::string ntfsfix = os::FindProgram("ntfsfix");
    if (ntfsfix.empty()) {
        err = ENOENT;
        return -1;
    }
    std::vector<std::string> argv{ntfsfix};
    if (readOnly)
        argv.push_back("-n");
    os::LaunchOptions options;
    if (device.empty()) {
        // /proc rather than /dev/stdin: a system without udev may lack the link.
        argv.push_back("/proc/self/fd/0");
    } else {
        // A device node of root's cannot be opened again as the user through
        // /proc: the tool gets a node of its own.
        std::string path;
        if (!VolumeToolAsUser(device, options, path)) {
            err = errno;
            return -1;
        }
        argv.push_back(path);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        err = errno;
        return -1;
    }
    os::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    options.stdinFd = volumeFd;
    options.stdoutFd = writeEnd.get();
    options.stderrFd = writeEnd.get();
    options.setEnvironment = {"LANG=C", "LC_ALL=C"};
    os::DesktopUser user = os::GetDesktopUser();
    if (asUser && !options.dropCredentials && ::geteuid() == 0 && user.uid != 0) {
        options.dropCredentials = true;
        options.runAsUid = user.uid;
        options.runAsGid = user.gid;
    }
    os::ChildProcess child = os::LaunchProgram(argv, options, &err);
    writeEnd.reset();
    if (!child.valid())
        return -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (out.size() < kReportMax)
            out.append(buf, static_cast<size_t>(n));
    }
    if (report)
        *report = out;
    return child.Wait();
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

// Puts the closed form back: the field holds `stored`, sector 0 disguised.
int CloseHeader(const PinnedImage& image, const unsigned char* stored)
{
    unsigned char header[kHeaderSize];
    if (!ReadKSTHead(image, header))
        return 0;
    if (ClassifyHeader(header) != HeaderForm::Revealed)
        return 1;
    std::memcpy(header + PWD_OFFSET, stored, kPwdFieldSize);
    DisguiseHeader(header);
    return WriteKSTHead(image, header);
}

} // namespace

int CheckKest(VaultContext& ctx, const char* folder, int& clean, std::string* report, KestError* why)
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
    int status = RunNtfsfix(image.fd.get(), true, true, report, err);
    if (form == HeaderForm::Disguised && !CloseHeader(image, stored))
        return Fail(why, KestReason::IoError, errno);
    if (status < 0)
        return Fail(why, KestReason::NoNtfsfix, err);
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
    unsigned char typed[kPwdFieldSize], stored[kPwdFieldSize];
    WipeBytes wipeTyped{typed, sizeof typed}, wipeStored{stored, sizeof stored};
    const bool fits = PasswordFieldOf(password, typed);
    std::memcpy(stored, header + PWD_OFFSET, kPwdFieldSize);
    if (form == HeaderForm::Revealed && PasswordFieldAsFormatted(header))
        PasswordFieldOf(kInitialPassword, stored);
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "RepairKest:form=[%d]\r\n", static_cast<int>(form));
    // Nothing is touched without the vault's own password.
    if (!fits || std::memcmp(typed, stored, kPwdFieldSize) != 0)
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
    int status = RunNtfsfix(image.fd.get(), true, false, report, err);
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
                       std::string* report, KestError* why)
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
    int status = RunNtfsfix(volume.get(), true, !repair, report, err, unlocked.mapping.node());
    if (status < 0)
        return Fail(why, KestReason::NoNtfsfix, err);
    clean = status == 0;
    if (repair && status != 0)
        return Fail(why, KestReason::RepairFailed, status);
    return 1;
}
