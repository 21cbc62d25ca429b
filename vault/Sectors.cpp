#include "vault/Sectors.h"

#include "os/UniqueFd.h"
#include "vault/KestImage.h"
#include "context/VaultContext.h"
#include "vdisk/Drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

enum class Direction { Read, Write };

int TransferSector0(Direction dir, unsigned char* buf)
{
    const char* name = dir == Direction::Read ? "ReadSectors" : "WriteSectors";
    char line[1024];
    // VolumeName: the vault's own loop device, never any other.
    std::string volumeName = VolumeName();
    os::UniqueFd fd;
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

int ReadSectors(unsigned char* buf) { return TransferSector0(Direction::Read, buf); }

int WriteSectors(const unsigned char* buf) { return TransferSector0(Direction::Write, const_cast<unsigned char*>(buf)); }
