#pragma once
// Where the vault's drive work is done. Run by root, the commands do it in
// their own process (LocalBackend); run by an ordinary user, they ask the
// root helper, started through pkexec, to do it (HelperBackend). The
// commands' dialogue, checks and messages are the same either way.

#include "context/KestError.h"
#include "context/VaultContext.h"

#include <string>

// What `status` shows, read off the machine in one go.
struct KestStatus {
    bool open = false;     // the vault's volume is mounted at the drive
    bool attached = false; // its loop device is bound (open or half-way)
    std::string image;     // the attached image, else the one opened last
    std::string folder;    // the folder of that image ("" when none is known)
    std::string device;    // the loop device, when attached
    std::string mountPoint;
    unsigned sizeGB = 0;   // the drive's capacity when open, else the image's size
    double freeGB = -1;    // free space on the drive when open, else -1
    double hostFreeGB = -1; // free space on the disk that holds the image, when attached
    bool encrypted = false; // the attached vault is an encrypted one
};

enum class PasswordChangeResult { Changed, ReadFailed, OldWrong, WriteFailed };

class IKestBackend {
public:
    virtual ~IKestBackend() = default;
    // The forced detach of whatever vault holds the drive: DETACH_* of
    // DetachVirtualDisk; 0 (DETACH_RAN) also when nothing was there. A
    // failure to take the drive gives -1 with the reason in `why`.
    virtual int Detach(KestError& why) = 0;
    // Under one hold of the drive: detach the old vault, create the vault in
    // `folder` when `createGB` is not 0, and open it with `gbkPassword`.
    // 1 when the vault is open.
    virtual int Open(const std::string& folder, const std::string& gbkPassword, unsigned createGB, KestError& why) = 0;
    // 1 when `gbk` is the open vault's password; 0 with WrongPassword, or
    // with IoError when the password could not be read.
    virtual int CheckPassword(const std::string& gbk, KestError& why) = 0;
    virtual PasswordChangeResult ChangePassword(const std::string& oldGbk, const std::string& newGbk, KestError& why) = 0;
    // The close: DETACH_* as Detach; a drive left bound is -1 with
    // StillAttached. DETACH_FLUSH_FAILED (DiskFull or IoError) leaves the
    // vault open, or at least attached.
    virtual int Close(KestError& why) = 0;
    virtual int Status(KestStatus& status) = 0;

    // Encrypted vaults. Under one hold of the drive: detach the old vault,
    // create an encrypted vault of `createGB` GB in `folder` whose password
    // is `gbkPassword`, and open it. 1 when the vault is open.
    virtual int CreateEncrypted(const std::string& folder, const std::string& gbkPassword, unsigned createGB,
                                KestError& why) = 0;
    // The closed encrypted vault's LUKS2 header, written to the new file
    // `file` / written back from it. The file is the user's, and is reached
    // with the user's rights only.
    virtual int BackupHeader(const std::string& folder, const std::string& file, KestError& why) = 0;
    virtual int RestoreHeader(const std::string& folder, const std::string& file, KestError& why) = 0;
    // Checks (or repairs) the closed encrypted vault's volume, unlocked with
    // `gbkPassword`. 1 when the check ran; `clean` and `report` as CheckKest.
    virtual int CheckEncrypted(const std::string& folder, const std::string& gbkPassword, bool repair, int& clean,
                               std::string& report, KestError& why) = 0;
};

// A backend for a front end that has none (no drive work needed, or the
// helper could not be had): every request fails with NoHelper.
class NoBackend : public IKestBackend {
public:
    int Detach(KestError& why) override { return Refuse(why), -1; }
    int Open(const std::string&, const std::string&, unsigned, KestError& why) override { return Refuse(why); }
    int CheckPassword(const std::string&, KestError& why) override { return Refuse(why); }
    PasswordChangeResult ChangePassword(const std::string&, const std::string&, KestError& why) override
    {
        Refuse(why);
        return PasswordChangeResult::ReadFailed;
    }
    int Close(KestError& why) override { return Refuse(why), -1; }
    int Status(KestStatus& status) override
    {
        status = KestStatus();
        return 0;
    }
    int CreateEncrypted(const std::string&, const std::string&, unsigned, KestError& why) override
    {
        return Refuse(why);
    }
    int BackupHeader(const std::string&, const std::string&, KestError& why) override { return Refuse(why); }
    int RestoreHeader(const std::string&, const std::string&, KestError& why) override { return Refuse(why); }
    int CheckEncrypted(const std::string&, const std::string&, bool, int&, std::string&, KestError& why) override
    {
        return Refuse(why);
    }

private:
    static int Refuse(KestError& why) { return Fail(&why, KestReason::NoHelper); }
};

// Size of drive B: in whole GB plus one, 0 when it cannot be read.
unsigned DriveCapacityGB();
