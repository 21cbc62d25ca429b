// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdisk/VDisk.h"

#include "os/Process.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A null path counts as absent, and stat follows symlinks, so a link to a character device also
// passes.
bool IsCharDevice(const char* path)
{
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

// Loads a kernel module; its absence is only an error if the device stays
// missing afterwards.
void LoadModule(const char* name)
{
    std::string modprobe = os::FindProgram("modprobe");
    if (!modprobe.empty())
        os::RunProgram({modprobe, "-q", name});
}

} // namespace

int StartDriverService(const char* path)
{
    if (!path || !*path)
        return 0;
    // The loop control node exists only once the loop module is in the kernel, so a missing node
    // gets one modprobe before the check fails.
    if (!IsCharDevice(path)) {
        LoadModule("loop");
        if (!IsCharDevice(path))
            return 0;
    }
    // The node must also be readable and writable by this process; one that exists but is closed
    // to it fails the check.
    if (::access(path, R_OK | W_OK) != 0)
        return 0;
    if (!IsCharDevice("/dev/fuse")) {
        LoadModule("fuse");
        if (!IsCharDevice("/dev/fuse"))
            return 0;
    }
    if (os::FindProgram("mkntfs").empty())
        return 0;
    // mkntfs is required in every case, but any one NTFS driver suffices: the kernel's ntfs3 or
    // either FUSE driver.
    return KernelHasNtfs3() || !os::FindProgram("lowntfs-3g").empty() || !os::FindProgram("ntfs-3g").empty();
}
