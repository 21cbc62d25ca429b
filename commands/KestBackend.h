// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the vault's drive work is done. Run by root, the commands do it in
// their own process (LocalBackend); run by an ordinary user, they ask the
// root helper, started through pkexec, to do it (HelperBackend). The
// commands' dialogue, checks and messages are the same either way.

#include "context/DetachResult.h"
#include "context/KestError.h"
#include "context/VaultKind.h"
#include "context/VaultContext.h"

#include <cstdint>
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
    double allocatedGB = -1; // what the image takes on the host disk (sparse), when known
    double usedGB = -1;      // what the volume's files take, when open
};

// What a check of a closed vault found.
struct CheckOutcome {
    int clean = 0;      // the volume needs nothing (or has none yet)
    std::string report; // the checker's words
    // The deep read of a consistent volume, when asked for: mounted
    // read-only and read through by the user's process.
    int deepRan = 0;            // it ran (a volume found inconsistent is not read)
    int deepMounted = 0;        // the volume mounted (its failure is a finding)
    uint64_t deepFolders = 0;
    uint64_t deepFiles = 0;     // regular files read to their end
    uint64_t deepOthers = 0;    // links, FIFOs, devices: counted, never opened
    uint64_t deepBytes = 0;
    // What could not be read: "errno path" lines (the path relative to the
    // volume's root), the first few of `deepUnreadableCount`.
    std::string deepUnreadable;
    uint64_t deepUnreadableCount = 0;
};

class IKestBackend {
public:
    virtual ~IKestBackend() = default;
    // The forced detach of whatever vault holds the drive. Refused, with the
    // reason in `why`, when the drive could not be taken.
    virtual DetachResult Detach(KestError& why) = 0;
    // Under one hold of the drive: detach the old vault, make the vault that
    // `plan` asks for in `folder`, and open it with `gbkPassword` (a new
    // plain vault opens with the initial password, a new encrypted one with
    // `gbkPassword`). 1 when the vault is open.
    virtual int Open(const std::string& folder, const std::string& gbkPassword, const NewVaultPlan& plan,
                     KestError& why) = 0;
    // 1 when `gbk` is the open vault's password; 0 with WrongPassword, or
    // with IoError when the password could not be read.
    virtual int CheckPassword(const std::string& gbk, KestError& why) = 0;
    virtual PasswordChangeResult ChangePassword(const std::string& oldGbk, const std::string& newGbk, KestError& why) = 0;
    // The close. FlushFailed (DiskFull or IoError) leaves the vault open, or
    // at least attached; LeftBound says StillAttached in `why`.
    virtual DetachResult Close(KestError& why) = 0;
    // Gives the space of the open vault's deleted files back to the image (a
    // trim of its volume). 1 with the bytes trimmed in `trimmed`; 0 with
    // NotOpen, or TrimRefused where the volume takes no trim.
    virtual int Compact(uint64_t& trimmed, KestError& why) = 0;
    virtual int Status(KestStatus& status) = 0;

    // Checks the closed vault in `folder`, or repairs it: its volume is read
    // by ntfsfix with the user's rights. A plain vault's check needs no
    // password (an empty one is fine); its repair and everything of an
    // encrypted vault need the vault's password: without it the answer is
    // 0 with EncryptedVault. 1 when the check or repair ran (a repair that
    // could not mend the volume is 0 with RepairFailed). With `deep` (a
    // check only), a consistent volume is then mounted read-only and read
    // through, every folder and file, with the user's rights (the deep
    // fields of `outcome`). Refused with VaultIsOpen while the vault is
    // open.
    virtual int Check(const std::string& folder, const std::string& gbkPassword, bool repair, bool deep,
                      CheckOutcome& outcome, KestError& why) = 0;
    // The closed encrypted vault's LUKS2 header, written to the new file
    // `file` / written back from it. The file is the user's, and is reached
    // with the user's rights only.
    // Resizes the closed vault in `folder` to `sizeGB` GB after checking its
    // password: the image file and the volume in it. Refused with
    // VaultIsOpen while it is open, DriveTaken while another vault holds the
    // drive, ShrinkBelowData below its data.
    virtual int Resize(const std::string& folder, const std::string& gbkPassword, unsigned sizeGB,
                       KestError& why) = 0;
    virtual int BackupHeader(const std::string& folder, const std::string& file, KestError& why) = 0;
    virtual int RestoreHeader(const std::string& folder, const std::string& file, KestError& why) = 0;
};

// A backend for a front end that has none (no drive work needed, or the
// helper could not be had): every request fails with NoHelper.
class NoBackend : public IKestBackend {
public:
    DetachResult Detach(KestError& why) override { return Refuse(why), DetachResult::Refused; }
    int Open(const std::string&, const std::string&, const NewVaultPlan&, KestError& why) override { return Refuse(why); }
    int CheckPassword(const std::string&, KestError& why) override { return Refuse(why); }
    PasswordChangeResult ChangePassword(const std::string&, const std::string&, KestError& why) override
    {
        Refuse(why);
        return PasswordChangeResult::ReadFailed;
    }
    DetachResult Close(KestError& why) override { return Refuse(why), DetachResult::Refused; }
    int Compact(uint64_t&, KestError& why) override { return Refuse(why); }
    int Status(KestStatus& status) override
    {
        status = KestStatus();
        return 0;
    }
    int Check(const std::string&, const std::string&, bool, bool, CheckOutcome&, KestError& why) override
    {
        return Refuse(why);
    }
    int Resize(const std::string&, const std::string&, unsigned, KestError& why) override { return Refuse(why); }
    int BackupHeader(const std::string&, const std::string&, KestError& why) override { return Refuse(why); }
    int RestoreHeader(const std::string&, const std::string&, KestError& why) override { return Refuse(why); }

private:
    static int Refuse(KestError& why) { return Fail(&why, KestReason::NoHelper); }
};

// Size of drive B: in whole GB plus one, 0 when it cannot be read.
unsigned DriveCapacityGB();
