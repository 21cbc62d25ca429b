// SPDX-License-Identifier: GPL-3.0-or-later
#include "vault/DeepRead.h"

#include "os/DesktopUser.h"
#include "os/FileLock.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "vdisk/VDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the reader tells us, record by record: 'E', errno (4 bytes), the
// path's length (4 bytes) and the path, for what could not be read; 'S' and
// four counts of 8 bytes (folders, files, others, bytes) once at its end.
constexpr char kErrorRecord = 'E';
constexpr char kSummaryRecord = 'S';
// A path longer than this is no path of the volume: the stream is broken.
constexpr uint32_t kPathMax = 64 * 1024;
// Files are read in pieces of this size.
constexpr size_t kReadPiece = 1 << 20;

// The mount's place: "deep-XXXXXX" in the lock folder, root's and closed to
// everybody else (0700), with the mount at "volume" inside it. The folder is
// a private bind mount of its own, so that the volume's mount shows in no
// other mount namespace. Unmounted and removed when dropped.
class PrivateMount {
public:
    PrivateMount() = default;
    ~PrivateMount() { Release(); }
    PrivateMount(const PrivateMount&) = delete;
    PrivateMount& operator=(const PrivateMount&) = delete;

    bool Prepare()
    {
        os::UniqueFd lockDir = os::OpenLockDir();
        if (!lockDir)
            return false;
        LetGoOfLeftovers(lockDir.get());
        std::string name = os::LockDir() + "/deep-XXXXXX";
        if (!::mkdtemp(name.data()))
            return false;
        outer_ = name;
        if (::mount(outer_.c_str(), outer_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        bound_ = true;
        if (::mount(nullptr, outer_.c_str(), nullptr, MS_PRIVATE, nullptr) != 0 ||
            ::mkdir((outer_ + "/volume").c_str(), 0700) != 0)
            return false;
        where_ = outer_ + "/volume";
        return true;
    }
    const std::string& where() const { return where_; }
    // A mount may be there from now on.
    void Mounting() { mounting_ = true; }

    void Release()
    {
        if (mounting_) {
            // The reader is gone by now; the driver may still be answering
            // a last request: a busy mount is asked again a while, then let
            // go lazily.
            int rc = -1;
            for (int i = 0; i < 50; ++i) {
                rc = ::umount2(where_.c_str(), UMOUNT_NOFOLLOW);
                if (rc == 0 || errno != EBUSY)
                    break;
                ::usleep(100 * 1000);
            }
            if (rc != 0 && errno == EBUSY)
                ::umount2(where_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            mounting_ = false;
        }
        if (!where_.empty())
            ::rmdir(where_.c_str());
        if (bound_)
            ::umount2(outer_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        bound_ = false;
        if (!outer_.empty())
            ::rmdir(outer_.c_str());
        where_.clear();
        outer_.clear();
    }

private:
    // What a deep read killed half-way left: its mount, lazily, and its
    // folders. Only a deep read makes "deep-" folders in the lock folder,
    // and the caller holds the drive's lock, which every deep read takes.
    static void LetGoOfLeftovers(int lockDir)
    {
        os::UniqueFd listed(::openat(lockDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* d = listed ? ::fdopendir(listed.get()) : nullptr;
        if (!d)
            return;
        listed.release();
        std::vector<std::string> left;
        while (const struct dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "deep-", 5) == 0 && e->d_type == DT_DIR)
                left.push_back(os::LockDir() + "/" + e->d_name);
        }
        ::closedir(d);
        for (const std::string& outer : left) {
            ::umount2((outer + "/volume").c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            ::rmdir((outer + "/volume").c_str());
            ::umount2(outer.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            ::rmdir(outer.c_str());
        }
    }

    std::string outer_, where_;
    bool bound_ = false;
    bool mounting_ = false;
};

// The reader's side: records written whole, or the reader ends.
class RecordWriter {
public:
    explicit RecordWriter(int fd) : fd_(fd) {}
    void Error(const std::string& path, int err)
    {
        std::string rec(1, kErrorRecord);
        Put(rec, static_cast<uint32_t>(err));
        Put(rec, static_cast<uint32_t>(path.size()));
        rec += path;
        Write(rec);
    }
    void Summary(uint64_t folders, uint64_t files, uint64_t others, uint64_t bytes)
    {
        std::string rec(1, kSummaryRecord);
        for (uint64_t v : {folders, files, others, bytes})
            rec.append(reinterpret_cast<const char*>(&v), sizeof v);
        Write(rec);
    }

private:
    static void Put(std::string& rec, uint32_t v) { rec.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void Write(const std::string& rec)
    {
        size_t done = 0;
        while (done < rec.size()) {
            ssize_t n = ::write(fd_, rec.data() + done, rec.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(3);
            done += static_cast<size_t>(n);
        }
    }
    int fd_;
};

// A folder below the root, never through a link and never off the volume.
int OpenFolderBeneath(int root, const std::string& rel)
{
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) {
        // Without openat2: the folders on the way are ones listed as folders
        // on a read-only volume that nobody else reaches.
        fd = ::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    return fd;
}

// Lists every folder and reads every regular file below `root` (the
// volume's root, open for reading), depth first.
void ReadTree(int root, RecordWriter& out)
{
    uint64_t folders = 0, files = 0, others = 0, bytes = 0;
    std::vector<char> piece(kReadPiece);
    std::vector<std::string> pending{std::string()};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        int fd = dir.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0) : OpenFolderBeneath(root, dir);
        if (fd < 0) {
            out.Error(dir.empty() ? "." : dir, errno);
            continue;
        }
        DIR* d = ::fdopendir(fd);
        if (!d) {
            out.Error(dir.empty() ? "." : dir, errno);
            ::close(fd);
            continue;
        }
        ++folders;
        for (;;) {
            errno = 0;
            const struct dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0)
                    out.Error(dir.empty() ? "." : dir, errno);
                break;
            }
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            const std::string rel = dir.empty() ? std::string(e->d_name) : dir + "/" + e->d_name;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                out.Error(rel, errno);
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(rel);
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                ++others;
                continue;
            }
            int file = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (file < 0) {
                out.Error(rel, errno);
                continue;
            }
            if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
                ++others;
                ::close(file);
                continue;
            }
            int err = 0;
            for (;;) {
                ssize_t n = ::read(file, piece.data(), piece.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    err = errno;
                if (n <= 0)
                    break;
                bytes += static_cast<uint64_t>(n);
            }
            ::close(file);
            if (err != 0)
                out.Error(rel, err);
            else
                ++files;
        }
        ::closedir(d);
    }
    out.Summary(folders, files, others, bytes);
}

// The reader, in the child: nothing of ours but the volume's root and the
// stream, then the user's rights alone, then the read.
[[noreturn]] void RunReader(pid_t parent, int rootPath, int out, const os::DesktopUser& user,
                            const std::vector<gid_t>& groups)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(2);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        ::_exit(2);
    for (int std = 0; std < 3; ++std)
        ::dup2(null, std);
    const unsigned lo = static_cast<unsigned>(std::min(rootPath, out));
    const unsigned hi = static_cast<unsigned>(std::max(rootPath, out));
    if (lo > 3)
        ::close_range(3, lo - 1, 0);
    if (hi > lo + 1)
        ::close_range(lo + 1, hi - 1, 0);
    ::close_range(hi + 1, ~0U, 0);
    if (::geteuid() == 0 && user.uid != 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
            ::_exit(2);
        // Root must be gone for good, not just set aside.
        if (::getuid() != user.uid || ::geteuid() != user.uid || ::getegid() != user.gid || ::setuid(0) == 0)
            ::_exit(2);
    }
    RecordWriter writer(out);
    // The mount's folder is root's and closed: the reader gets in through
    // the handle taken before, and opens the root as the user.
    int root = ::openat(rootPath, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (root < 0) {
        writer.Error(".", errno);
        writer.Summary(0, 0, 0, 0);
        ::_exit(0);
    }
    ::close(rootPath);
    ReadTree(root, writer);
    ::_exit(0);
}

// The user's supplementary groups, for the reader.
std::vector<gid_t> GroupsOf(const os::DesktopUser& user)
{
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return {user.gid};
    int count = 32;
    std::vector<gid_t> groups;
    for (int tries = 0; tries < 8; ++tries) {
        groups.resize(static_cast<size_t>(count));
        int n = count;
        if (::getgrouplist(pw.pw_name, user.gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            return groups;
        }
        count = n > count ? n : count * 2;
    }
    return {user.gid};
}

uint32_t U32(const char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint64_t U64(const char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Takes the complete records off the front of `stream`. False when the
// stream is broken.
bool TakeRecords(std::string& stream, DeepReadResult& result, bool& summed)
{
    size_t at = 0;
    while (at < stream.size()) {
        const char kind = stream[at];
        if (kind == kSummaryRecord) {
            if (stream.size() - at < 1 + 32)
                break;
            const char* p = stream.data() + at + 1;
            result.folders = U64(p);
            result.files = U64(p + 8);
            result.others = U64(p + 16);
            result.bytes = U64(p + 24);
            summed = true;
            at += 1 + 32;
            continue;
        }
        if (kind != kErrorRecord || summed)
            return false;
        if (stream.size() - at < 1 + 8)
            break;
        const int err = static_cast<int>(U32(stream.data() + at + 1));
        const uint32_t len = U32(stream.data() + at + 5);
        if (len > kPathMax)
            return false;
        if (stream.size() - at - 9 < len)
            break;
        if (result.unreadable.size() < kDeepReadListed)
            result.unreadable.emplace_back(stream.substr(at + 9, len), err);
        ++result.unreadableCount;
        at += 9 + len;
    }
    stream.erase(0, at);
    return true;
}

} // namespace

int DeepReadVolume(VaultContext& ctx, const std::string& node, DeepReadResult& result, KestError* why)
{
    result = DeepReadResult();
    PrivateMount place;
    if (!place.Prepare())
        return Fail(why, KestReason::IoError, errno, os::LockDir());
    result.ran = 1;
    place.Mounting();
    KestError mountWhy;
    if (!MountVolumeReadOnly(ctx, node, place.where(), &mountWhy)) {
        KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf, "DeepReadVolume:mount reason=[%d] error=[%d]\r\n",
                  static_cast<int>(mountWhy.reason), mountWhy.err);
        // Without a driver nothing was tried: no finding about the volume.
        if (mountWhy.reason == KestReason::NoNtfs3g)
            return Fail(why, KestReason::NoNtfs3g);
        return 1;
    }
    result.mounted = 1;
    // A handle on the root that opens nothing: the FUSE driver lets none
    // but the user in, root neither.
    os::UniqueFd rootPath(::open(place.where().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootPath)
        return Fail(why, KestReason::IoError, errno, place.where());
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return Fail(why, KestReason::IoError, errno);
    os::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const os::DesktopUser user = os::GetDesktopUser();
    const std::vector<gid_t> groups = GroupsOf(user);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return Fail(why, KestReason::IoError, errno);
    if (pid == 0)
        RunReader(parent, rootPath.get(), writeEnd.get(), user, groups);
    os::ChildProcess reader(pid);
    writeEnd.reset();
    rootPath.reset();

    std::string stream;
    bool summed = false, broken = false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        stream.append(buf, static_cast<size_t>(n));
        if (!TakeRecords(stream, result, summed)) {
            broken = true;
            break;
        }
    }
    readEnd.reset();
    // A reader that broke its stream is ended here (the ChildProcess kills
    // and reaps it); one that finished is waited for.
    const int status = broken ? -1 : reader.Wait();
    KestTrace(ctx.szLogBuf, sizeof ctx.szLogBuf,
              "DeepReadVolume:folders=[%llu] files=[%llu] others=[%llu] bytes=[%llu] unreadable=[%llu] status=[%d]\r\n",
              static_cast<unsigned long long>(result.folders), static_cast<unsigned long long>(result.files),
              static_cast<unsigned long long>(result.others), static_cast<unsigned long long>(result.bytes),
              static_cast<unsigned long long>(result.unreadableCount), status);
    if (broken || status != 0 || !summed || !stream.empty())
        return Fail(why, KestReason::IoError, EIO, place.where());
    return 1;
}
