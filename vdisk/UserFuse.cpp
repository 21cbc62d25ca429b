// SPDX-License-Identifier: GPL-3.0-or-later
#include "vdisk/UserFuse.h"

#include "os/FdPassing.h"
#include "os/Process.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// What the driver sees: its own /tmp, with the device's node in it. /tmp is
// also the mount point it names; the real one is ours to choose.
constexpr const char* kPrivateFolder = "/tmp";
constexpr const char* kPrivateNode = "/tmp/orvkest-volume";
// The driver mounts within this time of its start, or not at all.
constexpr int kMountWaitMs = 30000;

// A string of the trapped process, at most 4 KiB.
bool ReadString(int mem, uint64_t address, std::string& out)
{
    out.clear();
    if (address == 0)
        return true;
    char buf[4096];
    ssize_t n = ::pread(mem, buf, sizeof buf, static_cast<off_t>(address));
    if (n <= 0)
        return false;
    const void* end = std::memchr(buf, '\0', static_cast<size_t>(n));
    if (!end)
        return false;
    out.assign(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
    return true;
}

bool IsFuseDevice(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(10, 229);
}

// One trapped mount(2) of the driver: checked, and done by us with our own
// values for what matters. The answer is the driver's result.
int ServeMount(const seccomp_notif& req, int listener, const std::string& node, const std::string& where,
               const os::DesktopUser& user, std::string& refused)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/mem", req.pid);
    os::UniqueFd mem(::open(path, O_RDONLY | O_CLOEXEC));
    std::string type, data;
    if (!mem || !ReadString(mem.get(), req.data.args[2], type) || !ReadString(mem.get(), req.data.args[4], data))
        return refused = "unreadable arguments", -EPERM;
    // The process may have gone and its pid be another's by now.
    uint64_t id = req.id;
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0)
        return refused = "gone", -EPERM;
    if (type != "fuseblk" && type.rfind("fuseblk.", 0) != 0)
        return refused = "type " + type, -EPERM;
    // Its options: the session's descriptor, and what may change how it is
    // served; everything else is ours.
    int fdNumber = -1;
    std::string extra;
    std::stringstream parts(data);
    for (std::string opt; std::getline(parts, opt, ',');) {
        if (opt.rfind("fd=", 0) == 0)
            fdNumber = std::atoi(opt.c_str() + 3);
        else if (opt == "allow_other" || opt == "default_permissions" || opt.rfind("blksize=", 0) == 0 ||
                 opt.rfind("max_read=", 0) == 0)
            extra += "," + opt;
    }
    if (fdNumber < 0)
        return refused = "no session descriptor", -EPERM;
    os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, req.pid, 0)));
    os::UniqueFd session(pidfd ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fdNumber, 0)) : -1);
    if (!session || !IsFuseDevice(session.get()))
        return refused = "no /dev/fuse session", -EPERM;
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0)
        return refused = "gone", -EPERM;
    char options[512];
    std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=%u,group_id=%u%s", session.get(),
                  static_cast<unsigned>(user.uid), static_cast<unsigned>(user.gid), extra.c_str());
    const unsigned long allowed = MS_RDONLY | MS_NOEXEC | MS_NOATIME | MS_NODIRATIME | MS_SYNCHRONOUS | MS_DIRSYNC;
    const unsigned long flags = (req.data.args[3] & allowed) | MS_NOSUID | MS_NODEV;
    if (::mount(node.c_str(), where.c_str(), type.c_str(), flags, options) != 0)
        return refused = std::string("mount: ") + std::strerror(errno), -errno;
    return 0;
}

} // namespace

int MountFuseAsUser(VaultContext& ctx, const std::string& program, const std::string& options,
                    const std::string& node, const std::string& where, const os::DesktopUser& user, KestError* why)
{
    struct stat dev {};
    if (::stat(node.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode))
        return Fail(why, KestReason::MountFailed, errno ? errno : ENOTBLK, node);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return Fail(why, KestReason::MountFailed, errno, node);
    os::UniqueFd ours(pair[0]), theirs(pair[1]);

    os::LaunchOptions launch;
    launch.dropCredentials = true;
    launch.runAsUid = user.uid;
    launch.runAsGid = user.gid;
    // ntfs-3g needs the name of the user it runs as. A uid without an
    // account (none of a real login) gets the driver as nobody: the files
    // are still the user's (uid= of the options), the driver still no root.
    if (struct passwd* pw = ::getpwuid(user.uid); !pw) {
        if (struct passwd* nobody = ::getpwnam("nobody")) {
            launch.runAsUid = nobody->pw_uid;
            launch.runAsGid = nobody->pw_gid;
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:uid=[%u] has no account, driver as nobody\r\n",
                      static_cast<unsigned>(user.uid));
        }
    }
    launch.privateFolders = {kPrivateFolder};
    launch.privateDevice = dev.st_rdev;
    launch.privateDeviceNode = kPrivateNode;
    launch.privateFuseDevice = true;
    launch.mountListenerSocket = theirs.get();
    launch.setEnvironment = {"LANG=C"};
    // The driver opens its working folder: ours may be closed to the user.
    launch.workingDirectory = "/";
    const std::vector<std::string> argv{program, "-o", options, kPrivateNode, kPrivateFolder};
    int err = 0;
    os::ChildProcess driver = os::LaunchProgram(argv, launch, &err);
    theirs.reset();
    if (!driver.valid()) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:cmd=[%s] start error=[%d]\r\n",
                  os::JoinArgs(argv).c_str(), err);
        return Fail(why, KestReason::MountFailed, err, node);
    }
    os::UniqueFd listener = os::ReceiveFd(ours.get(), kMountWaitMs);
    os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, driver.pid(), 0)));
    if (!listener || !pidfd) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:no mount listener of [%s] error=[%d]\r\n",
                  program.c_str(), errno);
        return Fail(why, KestReason::MountFailed, errno, node);
    }

    struct seccomp_notif_sizes sizes {};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        return Fail(why, KestReason::MountFailed, errno, node);
    std::vector<char> reqBuf(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> respBuf(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));

    // Serve its mount calls until the driver's first process ends (it stays
    // in the background once the volume is mounted).
    bool mounted = false;
    std::string refused;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMountWaitMs);
    int status = -1;
    for (;;) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
        struct pollfd p[2] = {{listener.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
        if (left <= 0 || ::poll(p, 2, left) <= 0) {
            KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:%s did not mount in time\r\n", program.c_str());
            return Fail(why, KestReason::MountFailed, ETIMEDOUT, node);
        }
        if (p[0].revents & POLLIN) {
            auto* req = reinterpret_cast<seccomp_notif*>(reqBuf.data());
            std::memset(reqBuf.data(), 0, reqBuf.size());
            if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, req) == 0) {
                const int result = mounted ? -EBUSY : ServeMount(*req, listener.get(), node, where, user, refused);
                mounted = mounted || result == 0;
                auto* resp = reinterpret_cast<seccomp_notif_resp*>(respBuf.data());
                std::memset(respBuf.data(), 0, respBuf.size());
                resp->id = req->id;
                resp->val = 0;
                resp->error = result;
                ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, resp);
            }
            continue;
        }
        if (p[1].revents & POLLIN) {
            status = driver.Wait();
            break;
        }
    }
    if (status != 0 || !mounted) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "MountVaultVolume:cmd=[%s] status=[%d] refused=[%s]\r\n",
                  os::JoinArgs(argv).c_str(), status, refused.c_str());
        if (mounted)
            ::umount2(where.c_str(), UMOUNT_NOFOLLOW);
        return Fail(why, KestReason::MountFailed, 0, node);
    }
    return 1;
}

bool VolumeToolAsUser(const std::string& node, os::LaunchOptions& options, std::string& path)
{
    struct stat dev {};
    if (::stat(node.c_str(), &dev) != 0)
        return false;
    if (!S_ISBLK(dev.st_mode)) {
        errno = ENOTBLK;
        return false;
    }
    const os::DesktopUser user = os::GetDesktopUser();
    path = node;
    if (::geteuid() != 0 || user.uid == 0)
        return true;
    options.dropCredentials = true;
    options.runAsUid = user.uid;
    options.runAsGid = user.gid;
    options.privateFolders = {kPrivateFolder};
    options.privateDevice = dev.st_rdev;
    options.privateDeviceNode = kPrivateNode;
    options.workingDirectory = "/";
    path = kPrivateNode;
    return true;
}
