// SPDX-License-Identifier: GPL-3.0-or-later
#include "vault/Sectors.h"

#include "context/VaultContext.h"
#include "os/UniqueFd.h"
#include "image/KestImage.h"
#include "drive/Drive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <string>

namespace {

enum class Direction { Read, Write };

// Opens the device read-only or write-only and moves exactly kHeaderSize bytes at offset 0. It
// returns 1 only on a full transfer (flushed by fsync when writing), otherwise 0 with a trace. An
// empty name fails without any open.
int TransferSector0(Direction dir, const std::string& volumeName, unsigned char* buf)
{
    const char* name = dir == Direction::Read ? "ReadSectors" : "WriteSectors";
    char line[1024];
    os::UniqueFd fd;
    // ENXIO stands as the reason when the name is empty and no open is tried, so the trace never
    // shows a stale errno.
    int err = ENXIO;
    if (!volumeName.empty()) {
        fd.reset(::open(volumeName.c_str(), (dir == Direction::Read ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        err = errno;
    }
    if (!fd) {
        KestTrace(line, sizeof line, "%s:CreateFile=[%s] err=[%d]\r\n", name, volumeName.c_str(), err);
        return 0;
    }
    ssize_t n = dir == Direction::Read ? ::pread(fd.get(), buf, kHeaderSize, 0) : ::pwrite(fd.get(), buf, kHeaderSize, 0);
    bool ok = n == static_cast<ssize_t>(kHeaderSize);
    // A short read or write sets no errno, so EIO is set here to give the trace and the caller a
    // cause.
    if (!ok && n >= 0)
        errno = EIO;
    // The sector carries the password: it is on the image before we return.
    if (ok && dir == Direction::Write && ::fsync(fd.get()) != 0)
        ok = false;
    if (!ok) {
        KestTrace(line, sizeof line, dir == Direction::Read ? "%s:ReadFile=[%s] err=[%d]\r\n" : "%s:WriteFile=[%s] err=[%d]\r\n",
                  name, volumeName.c_str(), errno);
        return 0;
    }
    return 1;
}

} // namespace

// VolumeName: the vault's own loop device, never any other.
int ReadSectors(unsigned char* buf) { return TransferSector0(Direction::Read, VolumeName(), buf); }

int WriteSectors(const unsigned char* buf)
{
    // The const_cast is needed because the write path passes buf only to pwrite, which reads it.
    return TransferSector0(Direction::Write, VolumeName(), const_cast<unsigned char*>(buf));
}

int ReadSectorsOn(const std::string& device, unsigned char* buf) { return TransferSector0(Direction::Read, device, buf); }

int WriteSectorsOn(const std::string& device, const unsigned char* buf)
{
    return TransferSector0(Direction::Write, device, const_cast<unsigned char*>(buf));
}

int WriteBackupPasswordField(const std::string& device, const unsigned char* field)
{
    os::UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
    uint64_t size = 0;
    // The last sector is found from the block device's byte size. For a 1 GiB device (1073741824),
    // the backup starts at 1073741312, and the field is at that plus PWD_OFFSET.
    if (!fd || ::ioctl(fd.get(), BLKGETSIZE64, &size) != 0 || size < 2 * kHeaderSize)
        return 0;
    // Only the bytes of the boot code that hold the password change; the
    // backup stays an NTFS boot sector.
    off_t at = static_cast<off_t>(size - kHeaderSize + PWD_OFFSET);
    unsigned char current[kPwdFieldSize];
    // An identical field returns 1 with no write or fsync. A failed read falls through to the
    // write.
    if (::pread(fd.get(), current, sizeof current, at) == static_cast<ssize_t>(sizeof current) &&
        std::equal(current, current + kPwdFieldSize, field))
        return 1;
    return ::pwrite(fd.get(), field, kPwdFieldSize, at) == static_cast<ssize_t>(kPwdFieldSize) && ::fsync(fd.get()) == 0;
}
