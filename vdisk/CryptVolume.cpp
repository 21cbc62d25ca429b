// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdisk/CryptVolume.h"

#include "context/VaultContext.h"
#include "os/Process.h"
#include "drive/Drive.h"

#include <dirent.h>
#include <libcryptsetup.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

// libcryptsetup's own words go to the trace, never to a terminal.
void LogToTrace(int level, const char* msg, void*)
{
    // Debug chatter and null messages are dropped. Every other level is traced with a "Luks:"
    // prefix, formatted in a local buffer.
    if (level == CRYPT_LOG_DEBUG || !msg)
        return;
    char line[1024];
    KestTrace(line, sizeof line, "Luks:%s", msg);
}

void RouteLibraryLog()
{
    // The static flag installs the callback once per process. Passing a null device to
    // crypt_set_log_callback makes it the default for every device handle.
    static bool routed = false;
    if (!routed) {
        crypt_set_log_callback(nullptr, LogToTrace, nullptr);
        routed = true;
    }
}

bool SysfsDirExists(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Loads dm-crypt (and device-mapper with it) when the kernel ships them as
// modules and they are not loaded yet. Nothing else loads them on a machine
// without udev.
void LoadDmCrypt()
{
    // If the dm_crypt module directory already exists in sysfs, the module is loaded and modprobe
    // is skipped.
    if (SysfsDirExists("/sys/module/dm_crypt"))
        return;
    std::string modprobe = os::FindProgram("modprobe");
    if (modprobe.empty()) {
        // When the program search finds no modprobe, the two usual sbin paths are tried. The loop
        // does not stop early, so if both are executable the later one wins.
        for (const char* p : {"/sbin/modprobe", "/usr/sbin/modprobe"}) {
            if (::access(p, X_OK) == 0)
                modprobe = p;
        }
    }
    // The result is ignored. A module that would not load shows up later, when activation fails
    // with ENODEV or ENOTSUP and is reported as NoDmCrypt.
    if (!modprobe.empty())
        os::RunProgram({modprobe, "-q", "dm_crypt"});
}

int LuksFailure(KestError* why, int rc, KestReason otherwise)
{
    // rc is a negative errno, and any non-negative rc counts as EIO. For example, rc = -1 gives
    // EPERM and so WrongPassword, while rc = -5 gives EIO with the caller's `otherwise`.
    const int err = rc < 0 ? -rc : EIO;
    if (err == EPERM)
        return Fail(why, KestReason::WrongPassword);
    if (err == ENOENT && otherwise == KestReason::DamagedHeader)
        return Fail(why, KestReason::DamagedHeader, err);
    return Fail(why, otherwise, err);
}

struct crypt_pbkdf_type VaultKdf()
{
    // Starts from the library's LUKS2 default and caps its memory at kMaxKdfMemoryKiB. std::min
    // keeps the default when it is already lower.
    struct crypt_pbkdf_type kdf = *crypt_get_pbkdf_default(CRYPT_LUKS2);
    kdf.max_memory_kb = std::min<uint32_t>(kdf.max_memory_kb, kMaxKdfMemoryKiB);
    // Tests make many vaults: ORVKEST_KDF_MS shortens the benchmarked time.
    if (const char* ms = std::getenv("ORVKEST_KDF_MS"); ms && *ms) {
        // Text that strtol cannot parse yields 0, which fails the 1..10000 check and leaves the
        // benchmarked time alone. For example, "250" gives 250 ms and "abc" is ignored.
        long v = std::strtol(ms, nullptr, 10);
        if (v >= 1 && v <= 10000)
            kdf.time_ms = static_cast<uint32_t>(v);
    }
    return kdf;
}

} // namespace

LuksDevice::~LuksDevice()
{
    if (cd_)
        crypt_free(cd_);
}

LuksDevice& LuksDevice::operator=(LuksDevice&& o) noexcept
{
    // The self-check keeps the handle from being freed and then adopted. Nulling the source means
    // its destructor frees nothing.
    if (this != &o) {
        if (cd_)
            crypt_free(cd_);
        cd_ = o.cd_;
        o.cd_ = nullptr;
    }
    return *this;
}

int LuksDevice::Open(const std::string& device, LuksDevice& out, KestError* why)
{
    RouteLibraryLog();
    // Resetting `out` first frees any handle it held and leaves it empty if crypt_init fails.
    out = LuksDevice();
    crypt_device* cd = nullptr;
    // crypt_init only binds the handle to the device. The header is read later, by crypt_load in
    // Load.
    int rc = crypt_init(&cd, device.c_str());
    if (rc < 0)
        return Fail(why, KestReason::IoError, -rc, device);
    out.cd_ = cd;
    return 1;
}

int LuksDevice::Load(const std::string& device, LuksDevice& out, KestError* why)
{
    if (!Open(device, out, why))
        return 0;
    // Only LUKS2 is accepted. On failure `out` is reset, so it is valid only when 1 is returned.
    // EIO maps to IoError; any other error, such as a missing or non-LUKS2 header, maps to
    // DamagedHeader.
    int rc = crypt_load(out.cd_, CRYPT_LUKS2, nullptr);
    if (rc < 0) {
        out = LuksDevice();
        return Fail(why, rc == -EIO ? KestReason::IoError : KestReason::DamagedHeader, -rc, device);
    }
    return 1;
}

int LuksFormat(const std::string& device, std::string_view password, KestError* why, bool allowDiscards)
{
    LuksDevice luks;
    if (!LuksDevice::Open(device, luks, why))
        return 0;
    struct crypt_pbkdf_type kdf = VaultKdf();
    struct crypt_params_luks2 params {};
    params.pbkdf = &kdf;
    // aes with xts-plain64 and a 64-byte key means two 256-bit XTS halves. The null volume key
    // lets libcryptsetup generate one, and data is encrypted in 4096-byte sectors.
    params.sector_size = 4096;
    int rc = crypt_format(luks.get(), CRYPT_LUKS2, "aes", "xts-plain64", nullptr, nullptr, 64, &params);
    if (rc < 0)
        return Fail(why, KestReason::IoError, -rc, device);
    // The first keyslot wraps the volume key that crypt_format still holds on the handle.
    rc = crypt_keyslot_add_by_volume_key(luks.get(), CRYPT_ANY_SLOT, nullptr, 0, password.data(), password.size());
    if (rc < 0)
        return Fail(why, KestReason::IoError, -rc, device);
    if (allowDiscards) {
        // This flag is stored in the header itself. LuksOpenVaultMapping reads it back through
        // LuksAllowsDiscards on every open.
        rc = crypt_persistent_flags_set(luks.get(), CRYPT_FLAGS_ACTIVATION, CRYPT_ACTIVATE_ALLOW_DISCARDS);
        if (rc < 0)
            return Fail(why, KestReason::IoError, -rc, device);
    }
    return 1;
}

bool LuksAllowsDiscards(const LuksDevice& luks)
{
    uint32_t flags = 0;
    // Returns false when the handle is invalid or the flags cannot be read, so discards stay off.
    return luks.valid() && crypt_persistent_flags_get(luks.get(), CRYPT_FLAGS_ACTIVATION, &flags) == 0 &&
           (flags & CRYPT_ACTIVATE_ALLOW_DISCARDS) != 0;
}

int LuksCheckPassword(const LuksDevice& luks, std::string_view password, int& slot, KestError* why)
{
    if (!luks.valid())
        return Fail(why, KestReason::DamagedHeader);
    // A null mapping name makes this a passphrase check only, with nothing activated. A
    // non-negative rc is the matching keyslot.
    int rc = crypt_activate_by_passphrase(luks.get(), nullptr, CRYPT_ANY_SLOT, password.data(), password.size(), 0);
    if (rc < 0)
        return LuksFailure(why, rc, KestReason::IoError);
    slot = rc;
    return 1;
}

int LuksAddPassword(const LuksDevice& luks, std::string_view oldPassword, std::string_view newPassword, int& slot,
                    KestError* why)
{
    if (!luks.valid())
        return Fail(why, KestReason::DamagedHeader);
    struct crypt_pbkdf_type kdf = VaultKdf();
    // The new slot gets the same capped, possibly shortened KDF as LuksFormat. It must be set on
    // the handle before the slot is added.
    crypt_set_pbkdf_type(luks.get(), &kdf);
    int rc = crypt_keyslot_add_by_passphrase(luks.get(), CRYPT_ANY_SLOT, oldPassword.data(), oldPassword.size(),
                                             newPassword.data(), newPassword.size());
    if (rc < 0)
        return LuksFailure(why, rc, KestReason::IoError);
    slot = rc;
    return 1;
}

int LuksKeepOnlySlot(const LuksDevice& luks, int keep, KestError* why)
{
    if (!luks.valid())
        return Fail(why, KestReason::DamagedHeader);
    const int max = crypt_keyslot_max(CRYPT_LUKS2);
    for (int s = 0; s < max; ++s) {
        if (s == keep)
            continue;
        crypt_keyslot_info info = crypt_keyslot_status(luks.get(), s);
        // Only occupied slots (active, last active or unbound) are destroyed. Given the slot
        // LuksAddPassword returned, this leaves that password as the only way in. A failure
        // part-way leaves the slots already destroyed gone.
        if (info != CRYPT_SLOT_ACTIVE && info != CRYPT_SLOT_ACTIVE_LAST && info != CRYPT_SLOT_UNBOUND)
            continue;
        int rc = crypt_keyslot_destroy(luks.get(), s);
        if (rc < 0)
            return Fail(why, KestReason::IoError, -rc);
    }
    return 1;
}

int LuksActiveSlots(const LuksDevice& luks)
{
    if (!luks.valid())
        return 0;
    int n = 0;
    for (int s = 0; s < crypt_keyslot_max(CRYPT_LUKS2); ++s) {
        crypt_keyslot_info info = crypt_keyslot_status(luks.get(), s);
        // Counts the same three states that LuksKeepOnlySlot destroys.
        if (info == CRYPT_SLOT_ACTIVE || info == CRYPT_SLOT_ACTIVE_LAST || info == CRYPT_SLOT_UNBOUND)
            ++n;
    }
    return n;
}

uint64_t LuksDataOffsetBytes(const LuksDevice& luks)
{
    // crypt_get_data_offset counts 512-byte sectors, so 32768 sectors give 16 MiB. An invalid
    // handle gives 0.
    return luks.valid() ? crypt_get_data_offset(luks.get()) * 512 : 0;
}

std::string LuksUuid(const LuksDevice& luks)
{
    const char* uuid = luks.valid() ? crypt_get_uuid(luks.get()) : nullptr;
    // Returns an empty string when the handle is invalid or the library has no UUID.
    return uuid ? uuid : "";
}

int LuksOpenVaultMapping(const LuksDevice& luks, std::string_view password, std::string& node, KestError* why)
{
    if (!luks.valid())
        return Fail(why, KestReason::DamagedHeader);
    std::string whyNot;
    // Kernel support is checked before any module load is tried. Without it, the reason text
    // becomes the error detail.
    if (!KernelHasDmCrypt(&whyNot))
        return Fail(why, KestReason::NoDmCrypt, ENODEV, whyNot);
    LoadDmCrypt();
    const std::string name = VaultMapperName();
    // The header's own choice: discards pass only where the vault was made
    // to allow them.
    const uint32_t flags = LuksAllowsDiscards(luks) ? CRYPT_ACTIVATE_ALLOW_DISCARDS : 0;
    // The mapping is named VaultMapperName(), and the header's discard flag decides the activation
    // flags. -EEXIST means a mapping of that name is already active.
    int rc = crypt_activate_by_passphrase(luks.get(), name.c_str(), CRYPT_ANY_SLOT, password.data(), password.size(),
                                          flags);
    if (rc < 0 && rc != -EEXIST) {
        if (rc == -ENODEV || rc == -ENOTSUP)
            return Fail(why, KestReason::NoDmCrypt, -rc);
        return LuksFailure(why, rc, KestReason::IoError);
    }
    if (rc == -EEXIST) {
        // Left from an open that stopped half-way: it serves when it sits on
        // this very device and the password is right. Any other is another
        // vault's.
        const char* device = crypt_get_device_name(luks.get());
        // The loop device under the existing mapping must be the device this handle was opened on.
        // Otherwise the name is taken and DriveTaken is returned.
        if (!device || LoopUnderVaultMapping("/dev/mapper/" + name) != device)
            return Fail(why, KestReason::DriveTaken, EEXIST, name);
        int slot = 0;
        // Reusing a mapping skips the passphrase, so it is checked separately here.
        if (!LuksCheckPassword(luks, password, slot, why))
            return 0;
    }
    // The node is made by libdevmapper when no udev runs; wait for it briefly.
    node = "/dev/mapper/" + name;
    struct stat st {};
    // Polls up to 200 × 10 ms, about 2 s, for the node to appear.
    for (int i = 0; i < 200 && ::stat(node.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A path that exists but is not a block device also fails.
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return Fail(why, KestReason::IoError, ENOENT, node);
    return 1;
}


int LuksCloseVaultMapping(KestError* why)
{
    RouteLibraryLog();
    const std::string name = VaultMapperName();
    // If no mapping has that name, there is nothing to close and 1 is returned.
    if (!DmMappingNamed(name))
        return 1;
    int rc = 0;
    // Retries only on EBUSY, up to 500 × 10 ms, about 5 s. An inactive or invalid status, success,
    // or ENODEV all count as closed.
    for (int i = 0; i < 500; ++i) {
        crypt_status_info status = crypt_status(nullptr, name.c_str());
        if (status == CRYPT_INACTIVE || status == CRYPT_INVALID)
            return 1;
        rc = crypt_deactivate_by_name(nullptr, name.c_str(), 0);
        if (rc == 0 || rc == -ENODEV)
            return 1;
        if (rc != -EBUSY)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the retries run out, rc is still -EBUSY. Any other error breaks the loop early and is
    // reported as it is.
    return Fail(why, KestReason::StillAttached, rc < 0 ? -rc : EBUSY, "/dev/mapper/" + name);
}

int LuksBackupHeader(const LuksDevice& luks, const std::string& file, KestError* why)
{
    if (!luks.valid())
        return Fail(why, KestReason::DamagedHeader);
    // Copies the LUKS2 header of a loaded handle into `file`.
    int rc = crypt_header_backup(luks.get(), CRYPT_LUKS2, file.c_str());
    return rc < 0 ? Fail(why, KestReason::IoError, -rc, file) : 1;
}

int LuksRestoreHeader(const std::string& device, const std::string& file, KestError* why)
{
    LuksDevice luks;
    // Uses Open rather than Load, so a header that no longer loads can still be overwritten from
    // the backup.
    if (!LuksDevice::Open(device, luks, why))
        return 0;
    int rc = crypt_header_restore(luks.get(), CRYPT_LUKS2, file.c_str());
    return rc < 0 ? Fail(why, KestReason::BadHeaderBackup, -rc, file) : 1;
}

VaultMapping::~VaultMapping()
{
    // Closes only after a successful Open has set node_. The mapping is closed by its fixed name,
    // not by node_.
    if (!node_.empty())
        LuksCloseVaultMapping();
}

int VaultMapping::Open(const LuksDevice& luks, std::string_view password, KestError* why)
{
    std::string node;
    if (!LuksOpenVaultMapping(luks, password, node, why))
        return 0;
    // node_ is set only on success, so a failed Open leaves the destructor with nothing to close.
    node_ = node;
    return 1;
}
