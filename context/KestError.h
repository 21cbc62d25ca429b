// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Why an engine call failed. The calls keep their 0/1 results; a caller that
// wants to tell the user more passes a KestError and gets the reason back.

#include <sys/types.h>

#include <string>
#include <vector>

enum class KestReason {
    None,
    WrongPassword,     // the password does not match the vault's
    NoVault,           // no MyKest.KST in the folder
    NoFolder,          // the folder is missing or not a folder
    PathTooLong,       // folder or image path too long
    NotAFile,          // MyKest.KST is a link, a FIFO, a device or a folder
    AccessDenied,      // the user may not read or write it
    InUse,             // another program holds the image
    ForeignMount,      // another file system is mounted at the drive folder
    DriveTaken,        // another vault holds the drive
    NoLoopDriver,      // no loop control device, or no right to use it
    NoFuse,            // no /dev/fuse
    NoNtfs3g,          // no ntfs-3g / lowntfs-3g
    NoMkntfs,          // no mkntfs
    MountFailed,       // the NTFS volume would not mount
    NotFormattable,    // the image holds data but no volume that mounts
    DamagedHeader,     // the header is neither a vault's nor a volume's
    Busy,              // programs hold files on the drive
    LockTimeout,       // another command kept the drive too long
    UnsafeLockDir,     // the lock folder can be written by others
    DiskFull,          // the file system that holds the image is full
    IoError,           // reading or writing failed
    NotOpen,           // no vault is open
    StillAttached,     // the drive could not be released
    OtherUsersDrive,   // another user's vault holds the drive
    NoNtfsfix,         // no ntfsfix to check or repair with
    RepairFailed,      // ntfsfix could not repair the volume
    NoHelper,          // the root helper could not be started or went away
    BadRequest,        // the helper refused a request it cannot trust
    UnsafeSettingsFile, // a settings file or start entry that is a link, a FIFO,
                        // a device, a folder, another user's or writable by others
    SettingsTooLarge,  // a settings file larger than the program reads
    BadSettingValue,   // a setting out of its range
    NoDesktopProgram,  // the desktop program to start at login is missing
    NoDmCrypt,         // the kernel cannot map an encrypted vault (no dm-crypt)
    NotEncrypted,      // the vault is a plain one: it has no encryption header
    BadHeaderBackup,   // the file is no header backup of this vault
    FileExists,        // the file to write exists already (never overwritten)
    EncryptedVault,    // an encrypted vault: the step needs its password and root
    TrimRefused,       // the open vault's volume takes no trim (its driver, or an
                       // encrypted vault's mapping without discards)
    VaultIsOpen,       // the step needs the vault closed
    SizeOutOfRange,    // a vault's size is 1 to 1024 GB
    ShrinkBelowData,   // the volume's data needs more room than the size asked
                       // for (the least size in GB is the detail)
    ResizeFailed,      // ntfsresize could not resize the volume
    // New reasons go above this line, and kLastKestReason names the last.
};

// The last reason: what crosses the helper's channel is checked against it.
inline constexpr KestReason kLastKestReason = KestReason::ResizeFailed;

// No user: the owner of a holder that could not be told.
inline constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);

// A program that holds files or its working folder on the drive, and which
// process it was: its start time (clock ticks after boot, field 22 of
// /proc/PID/stat) and real user tell it from a later process with the same
// pid. A holder whose user is kUnknownUid is never asked to quit.
struct BusyHolder {
    pid_t pid = 0;
    std::string command;
    unsigned long long startTime = 0;
    uid_t uid = kUnknownUid;
};

struct KestError {
    KestReason reason = KestReason::None;
    int err = 0;                      // errno behind it, when there is one
    std::vector<BusyHolder> holders;  // Busy: who; LockTimeout: the lock's holder
    std::string detail;               // a path, a device, a file system type

    void Set(KestReason r, int e = 0, std::string d = {})
    {
        reason = r;
        err = e;
        detail = std::move(d);
    }
};

// Fills `why` when the caller passed one; returns 0 so that a failure path
// can say `return Fail(why, ...)`.
inline int Fail(KestError* why, KestReason r, int e = 0, std::string d = {})
{
    if (why && why->reason == KestReason::None)
        why->Set(r, e, std::move(d));
    return 0;
}

// What a failed call's errno tells the user: the one place where an errno
// becomes a reason. `missing` is the reason for a name that is not there
// (ENOENT, ENOTDIR), which depends on what was looked for; `otherwise` for
// an errno that says nothing more particular.
//   ENOSPC, EDQUOT        DiskFull
//   EACCES, EPERM, EROFS  AccessDenied
KestReason ReasonOfErrno(int err, KestReason missing = KestReason::IoError,
                         KestReason otherwise = KestReason::IoError);

// Fail() with the reason that `err` gives.
inline int FailErrno(KestError* why, int err, KestReason missing = KestReason::IoError, std::string detail = {})
{
    return Fail(why, ReasonOfErrno(err, missing), err, std::move(detail));
}
