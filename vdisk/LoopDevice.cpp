// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdisk/LoopDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

LoopDevice::~LoopDevice()
{
    // A kept device is only closed by fd_'s destructor; autoclear then detaches it once nothing
    // else holds it.
    if (fd_ && !keep_)
        ::ioctl(fd_.get(), LOOP_CLR_FD, 0);
}

LoopDevice::LoopDevice(LoopDevice&& o) noexcept
    : fd_(std::move(o.fd_)), node_(std::move(o.node_)), keep_(std::exchange(o.keep_, false))
{
}

LoopDevice& LoopDevice::operator=(LoopDevice&& o) noexcept
{
    if (this != &o) {
        // Moving the current device into a local makes its destructor release it, clearing it
        // unless kept, at the end of this block, after o's members are taken over.
        LoopDevice old(std::move(*this));
        fd_ = std::move(o.fd_);
        node_ = std::move(o.node_);
        keep_ = std::exchange(o.keep_, false);
    }
    return *this;
}

int LoopDevice::Clear()
{
    int rc = 1;
    // ENXIO means nothing is bound any more and counts as success; the handle, name and keep flag
    // are dropped either way.
    if (fd_ && ::ioctl(fd_.get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO)
        rc = 0;
    fd_.reset();
    node_.clear();
    keep_ = false;
    return rc;
}

LoopDevice LoopDevice::Attach(const os::UniqueFd& controlFd, int backingFd, const char* tag, int* err, uint64_t offset)
{
    int dummy = 0;
    if (!err)
        err = &dummy;
    struct stat st {};
    if (::fstat(backingFd, &st) != 0) {
        *err = errno;
        return {};
    }
    // For a 4096-byte file, offset 4096 is refused because the device would show nothing, and
    // offset 1000 because it is not a multiple of 4096.
    if (offset % 4096 != 0 || offset >= static_cast<uint64_t>(st.st_size)) {
        *err = EINVAL;
        return {};
    }
    // Another attach may take the free device between our question and our
    // configure (EBUSY): ask again, as losetup does.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int number = ::ioctl(controlFd.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            *err = errno;
            return {};
        }
        LoopDevice dev;
        dev.node_ = "/dev/loop" + std::to_string(number);
        dev.fd_.reset(::open(dev.node_.c_str(), O_RDWR | O_CLOEXEC));
        if (!dev.fd_) {
            *err = errno;
            if (errno == ENOENT || errno == ENXIO)
                continue; // udev has not made the node yet, or it went away
            return {};
        }
        dev.keep_ = true; // not ours until configured
        struct loop_config cfg {};
        cfg.fd = static_cast<uint32_t>(backingFd);
        cfg.block_size = 512;
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
        cfg.info.lo_offset = offset;
        // The config is zeroed and strncpy writes at most LO_NAME_SIZE - 1 bytes, so a longer tag
        // is cut and still ends in a zero.
        std::strncpy(reinterpret_cast<char*>(cfg.info.lo_file_name), tag, LO_NAME_SIZE - 1);
        int rc = ::ioctl(dev.fd_.get(), LOOP_CONFIGURE, &cfg);
        if (rc != 0 && errno == EINVAL) {
            // Direct I/O needs a backing file system that supports it.
            cfg.info.lo_flags &= ~LO_FLAGS_DIRECT_IO;
            rc = ::ioctl(dev.fd_.get(), LOOP_CONFIGURE, &cfg);
        }
        if (rc != 0) {
            *err = errno;
            // Another process configured this device first; dev leaves scope with keep_ set, so it
            // is only closed, not cleared, and the loop asks for a new free number.
            if (errno == EBUSY)
                continue;
            return {};
        }
        dev.keep_ = false; // configured: a failure from here on clears it
        uint64_t size = 0;
        // The device must show exactly the file from the offset on: a 1 MiB file at offset 4096
        // must give 1044480 bytes. A mismatch returns with keep_ false, so dev's destructor
        // unbinds it.
        if (::ioctl(dev.fd_.get(), BLKGETSIZE64, &size) != 0 || size != static_cast<uint64_t>(st.st_size) - offset) {
            *err = size == 0 ? errno : EFBIG;
            return {};
        }
        *err = 0;
        return dev;
    }
    *err = EBUSY;
    return {};
}

LoopDevice& HeldVaultLoop()
{
    // Built on first use and destroyed at exit, when its destructor clears the device unless Keep
    // was called.
    static LoopDevice held;
    return held;
}
