/*
 * Support for the benchmark programs, in which every step that does not work throws a Failure. A
 * Workspace makes a private directory under /var/tmp and, when destroyed, releases the engine's
 * drive, the mounts and the loop devices beneath it before deleting it. HandLoop and HandMount
 * each own one loop device or mount made by an outside program, and undo it on destruction only
 * while it is still theirs. The same exception unwinding runs these destructors before Main()
 * prints the message. The rest times file workloads with the caches dropped, records trace lines
 * with their times, prints result tables and reads arguments.
 */
#include "bench/BenchSupport.h"

#include "os/DesktopUser.h"
#include "os/Loop.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "context/VaultContext.h"
#include "vdisk/Drive.h"
#include "vdisk/VDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace bench {

namespace {

// Written only by OnStop and read by CheckStop; a volatile sig_atomic_t is the type a signal
// handler may write.
volatile std::sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

// True for root itself or for a path that continues root with a '/', so with root "/w/b", "/w/b/x"
// is under it and "/w/bc" is not.
bool Under(const std::string& path, const std::string& root)
{
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Mount points of this mount namespace.
std::vector<std::string> MountTargets()
{
    // Collects the target of each entry AllMounts returns, keeping duplicates for stacked mounts.
    std::vector<std::string> targets;
    for (const auto& m : AllMounts())
        targets.push_back(m.target);
    return targets;
}

// A failed open or ioctl is ignored; Sweep polls the bound devices afterwards to see whether the
// release took effect.
void ClearLoop(const std::string& node)
{
    os::UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd)
        ::ioctl(fd.get(), LOOP_CLR_FD, 0);
}

} // namespace

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    // Sorts a copy, then takes the middle value or the mean of the two middle ones: {3,1,2} gives
    // 2, and {4,1,3,2} gives (2+3)/2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void InstallStopHandlers()
{
    // sa_flags stays 0, so without SA_RESTART a slow system call that the signal interrupts fails
    // with EINTR rather than resuming.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

void CheckStop()
{
    if (g_stop)
        throw Failure("interrupted");
}

std::string MissingPrerequisite(const std::vector<std::string>& programs)
{
    // The checks run in a fixed order and the first one that fails is the reason returned, so only
    // one problem is reported at a time.
    if (::geteuid() != 0)
        return "needs root: it attaches loop devices and mounts file systems";
    os::UniqueFd control(::open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control)
        return std::string("no loop driver: ") + kLoopControl + ": " + std::strerror(errno);
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return std::string("no FUSE: /dev/fuse: ") + std::strerror(errno);
    for (const auto& p : programs) {
        if (os::FindProgram(p).empty())
            return "program not found: " + p;
    }
    if (::access("/proc/sys/vm/drop_caches", W_OK) != 0)
        return std::string("cannot drop caches: /proc/sys/vm/drop_caches: ") + std::strerror(errno);
    return {};
}

std::string Program(const std::string& name)
{
    std::string path = os::FindProgram(name);
    if (path.empty())
        throw Failure("program not found: " + name);
    return path;
}

void Run(const std::vector<std::string>& argv)
{
    CheckStop();
    int err = 0;
    // A negative status means the program could not be started, with errno in err; otherwise the
    // status is its exit code.
    int status = os::RunProgram(argv, &err);
    if (status < 0)
        throw Failure("could not start " + os::JoinArgs(argv) + ": " + std::strerror(err));
    if (status != 0)
        throw Failure(os::JoinArgs(argv) + " exited with status " + std::to_string(status));
}

// ---------------------------------------------------------------- Workspace

Workspace::Workspace()
{
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array; the new
    // directory gets mode 0700.
    char tmpl[] = "/var/tmp/orvkest-bench.XXXXXX";
    if (!::mkdtemp(tmpl))
        throw Failure(std::string("mkdtemp /var/tmp: ") + std::strerror(errno));
    root_ = tmpl;
}

Workspace::~Workspace()
{
    try {
        // Sweep runs first, so nothing below root is still mounted when remove_all runs; otherwise
        // remove_all would descend into a mounted file system.
        auto released = Sweep();
        for (const auto& r : released)
            std::fprintf(stderr, "cleanup: released %s\n", r.c_str());
        // If any mount below root survived the sweep, the whole tree is left in place rather than
        // removed.
        for (const auto& t : MountTargets()) {
            if (Under(t, root_)) {
                std::fprintf(stderr, "cleanup: %s is still mounted; %s left in place\n", t.c_str(), root_.c_str());
                return;
            }
        }
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; failures are only reported.
        std::filesystem::remove_all(root_, ec);
        if (ec)
            std::fprintf(stderr, "cleanup: cannot remove %s: %s\n", root_.c_str(), ec.message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cleanup: %s\n", e.what());
    }
}

std::string Workspace::Dir(const std::string& name, bool make) const
{
    std::string path = root_ + "/" + name;
    // An existing directory is accepted. With make false the path is only built.
    if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure("mkdir " + path + ": " + std::strerror(errno));
    return path;
}

void Workspace::UseForEngine() const
{
    // The engine makes the mount point itself (and removes it again).
    ::setenv("ORVKEST_DRIVE", (root_ + "/drive").c_str(), 1);
    ::setenv("ORVKEST_STATE_DIR", Dir("state").c_str(), 1);
    ::setenv("ORVKEST_LOCK_DIR", Dir("lock").c_str(), 1);
}

std::vector<std::string> Workspace::Sweep()
{
    std::vector<std::string> released;
    // The vault's drive, when the engine serves a mount point of ours.
    const char* drive = ::getenv("ORVKEST_DRIVE");
    // Only a drive path inside this workspace triggers the detach, so a drive the engine serves
    // elsewhere is left alone.
    if (drive && Under(drive, root_)) {
        os::LoopInfo vault;
        if (FindVaultAttachment(&vault)) {
            released.push_back("vault drive " + vault.node);
            DetachVirtualDisk(GetVaultContext(), true);
        }
    }
    // Mounts below the workspace, innermost first.
    std::vector<std::string> targets;
    for (const auto& t : MountTargets())
        if (Under(t, root_))
            targets.push_back(t);
    // Sorts by descending length, because a nested mount point is always longer than its parent:
    // "/w/a/b" is unmounted before "/w/a".
    std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& t : targets) {
        released.push_back("mount " + t);
        // A busy mount gets one retry after 200 ms, then a lazy detach with MNT_DETACH, which
        // removes it from the namespace even while it is in use. UMOUNT_NOFOLLOW keeps a symlink
        // at the target from being followed.
        if (::umount2(t.c_str(), UMOUNT_NOFOLLOW) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (::umount2(t.c_str(), UMOUNT_NOFOLLOW) != 0)
                ::umount2(t.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        }
    }
    // Loop devices whose image lies below the workspace.
    auto ours = [&] {
        std::vector<os::LoopInfo> found;
        for (auto& info : os::ListBoundLoopDevices())
            if (Under(info.backingFile, root_))
                found.push_back(info);
        return found;
    };
    for (const auto& info : ours()) {
        released.push_back("loop device " + info.node + " (" + info.backingFile + ")");
        ClearLoop(info.node);
    }
    // Waits up to 500 × 10 ms = 5 s for the kernel to drop the bindings, then returns the list
    // whether or not they are gone.
    for (int i = 0; i < 500 && !ours().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return released;
}

// ----------------------------------------------------------------- HandLoop

HandLoop::~HandLoop()
{
    if (node_.empty())
        return;
    os::LoopInfo info;
    // Clears the device only if one is still bound to the image's device and inode under the same
    // node, so a node that was detached and reused by another image is left alone.
    if (os::FindLoopByBacking(dev_, ino_, &info) && info.node == node_)
        ClearLoop(node_);
}

void HandLoop::Attach(const std::string& image, bool directIo)
{
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0)
        throw Failure("stat " + image + ": " + std::strerror(errno));
    // The device and inode identify the image no matter how the path is spelled; they are how the
    // node that losetup --find chose is found afterwards.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Owned from before losetup runs, so that a failure after the attach is
    // still undone.
    node_ = "?";
    Run({Program("losetup"), "--find", directIo ? "--direct-io=on" : "--direct-io=off", image});
    os::LoopInfo info;
    if (!os::FindLoopByBacking(dev_, ino_, &info))
        throw Failure("losetup attached no device for " + image);
    node_ = info.node;
}

void HandLoop::Detach()
{
    // node_ stays set here; only WaitUnbound clears it, once the kernel has dropped the binding.
    Run({Program("losetup"), "--detach", node_});
}

bool HandLoop::bound() const
{
    os::LoopInfo info;
    return !node_.empty() && os::FindLoopByBacking(dev_, ino_, &info) && info.node == node_;
}

double HandLoop::WaitUnbound()
{
    Clock::time_point start = Clock::now();
    // Polls once a millisecond for up to 5000 ms and returns the time the detach took. If the
    // device stays bound, node_ is kept, so the destructor tries again.
    for (int i = 0; i < 5000 && bound(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double ms = MsSince(start);
    if (bound())
        throw Failure(node_ + " stays bound after losetup --detach");
    node_.clear();
    return ms;
}

void MakeSparseFile(const std::string& path, unsigned long long bytes)
{
    // ftruncate sets the size without writing any data, so the file is sparse. A size of 0 gives
    // an empty file.
    os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0)
        throw Failure("create " + path + ": " + std::strerror(errno));
}

std::vector<std::string> MkntfsArgv(const std::string& device)
{
    return {Program("mkntfs"), "-Q", "-p", "0", "-H", "0", "-S", "0", "-L", kVolumeLabel, device};
}

// ---------------------------------------------------------------- HandMount

bool MountedAt(const std::string& target) { return TopMountAt(target); }

HandMount::~HandMount()
{
    // Nothing happens when no target was recorded or nothing is mounted there any more. If a plain
    // unmount fails, a lazy detach follows.
    if (target_.empty() || !MountedAt(target_))
        return;
    if (::umount2(target_.c_str(), UMOUNT_NOFOLLOW) != 0)
        ::umount2(target_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

void HandMount::Mount(const std::string& device, const std::string& target, const std::string& options,
                      const std::string& program)
{
    std::vector<std::string> argv{Program(program)};
    if (!options.empty()) {
        argv.push_back("-o");
        argv.push_back(options);
    }
    argv.push_back(device);
    argv.push_back(target);
    // target_ is set before the program runs, so a program that mounts and then exits with an
    // error is still undone by the destructor.
    target_ = target;
    Run(argv);
    // A zero exit status is not taken on trust: the mount table must show something at the target.
    if (!MountedAt(target))
        throw Failure(program + " returned but nothing is mounted at " + target);
}

void HandMount::Unmount()
{
    // target_ is cleared only after umount succeeds; if Run throws, the destructor tries again.
    Run({Program("umount"), target_});
    target_.clear();
}

bool HandMount::mounted() const { return !target_.empty() && MountedAt(target_); }

EngineDriveGuard::~EngineDriveGuard()
{
    // Detaches when the engine still holds an attachment or its mount point is still mounted,
    // which covers a benchmark that failed halfway through.
    if (FindVaultAttachment() || MountedAt(MountPoint()))
        DetachVirtualDisk(GetVaultContext(), true);
}

std::string EngineMountOptions()
{
    // The files are owned by the desktop user's uid and gid, and umask 077 hides them from
    // everyone else.
    os::DesktopUser user = os::GetDesktopUser();
    return "uid=" + std::to_string(user.uid) + ",gid=" + std::to_string(user.gid) +
           ",umask=077,big_writes,noatime,windows_names,nodev,nosuid";
}

void DropCaches()
{
    ::sync();
    os::UniqueFd fd(::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC));
    if (!fd || ::write(fd.get(), "3", 1) != 1)
        throw Failure(std::string("drop caches: ") + std::strerror(errno));
}

// ------------------------------------------------------------------- traces

void SilenceTraces()
{
    SetTraceSink([](std::string_view) {});
}

TraceTimeline::TraceTimeline() : start_(Clock::now())
{
    // The sink captures this, so the timeline must stay alive while it is installed; the
    // destructor installs a silent sink again. Each line's time is measured from start_.
    SetTraceSink([this](std::string_view line) { entries_.push_back({MsSince(start_), std::string(line)}); });
}

TraceTimeline::~TraceTimeline() { SilenceTraces(); }

void TraceTimeline::Start()
{
    // Discards the lines gathered so far, for example during setup, and restarts the clock, so
    // Print shows times since this call.
    entries_.clear();
    start_ = Clock::now();
}

void TraceTimeline::Print(const std::string& title) const
{
    std::printf("%s (ms since the call, at each trace line)\n", title.c_str());
    for (const auto& e : entries_) {
        std::string line = e.line;
        // Trailing newlines and carriage returns are stripped so that each entry prints as exactly
        // one line.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::printf("  %9.2f  %s\n", e.ms, line.c_str());
    }
}

// -------------------------------------------------------------------- table

Table::Table(std::string title, std::string engineHeader, std::string baselineHeader)
    : title_(std::move(title)), engineHeader_(std::move(engineHeader)), baselineHeader_(std::move(baselineHeader))
{
}

void Table::Add(const std::string& name, double engine, double baseline, int decimals)
{
    rows_.push_back({name, engine, baseline, decimals});
}

void Table::Note(const std::string& text) { notes_.push_back(text); }

void Table::Print() const
{
    // The name column is at least 6 wide, the length of the "figure" header, and widens to the
    // longest row name.
    size_t width = 6;
    for (const auto& r : rows_)
        width = std::max(width, r.name.size());
    std::printf("\n== %s\n", title_.c_str());
    std::printf("%-*s  %12s  %12s  %7s\n", static_cast<int>(width), "figure", engineHeader_.c_str(), baselineHeader_.c_str(),
                "ratio");
    for (const auto& r : rows_) {
        char ratio[32];
        // The ratio is engine over baseline, so 150 against 100 prints 1.50; a zero baseline
        // prints "-" rather than dividing by zero.
        if (r.baseline != 0.0)
            std::snprintf(ratio, sizeof ratio, "%.2f", r.engine / r.baseline);
        else
            std::snprintf(ratio, sizeof ratio, "-");
        std::printf("%-*s  %12.*f  %12.*f  %7s\n", static_cast<int>(width), r.name.c_str(), r.decimals, r.engine, r.decimals,
                    r.baseline, ratio);
    }
    for (const auto& n : notes_)
        std::printf("  %s\n", n.c_str());
    std::fflush(stdout);
}

int RepsFromArgs(int argc, char** argv, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0) {
            int n = std::atoi(argv[i + 1]);
            if (n > 0)
                return n;
        }
    }
    return fallback;
}

bool HasFlag(int argc, char** argv, std::string_view flag)
{
    for (int i = 1; i < argc; ++i)
        if (flag == argv[i])
            return true;
    return false;
}

int Main(const char* name, const std::function<int()>& body)
{
    InstallStopHandlers();
    SilenceTraces();
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: failed: %s\n", name, e.what());
        return 1;
    }
}

constexpr size_t kChunk = 1 << 20;

// Writes `bytes` to a new file in 1 MiB writes and fsyncs it. MiB/s.
double SequentialWrite(const std::string& path, unsigned long long bytes)
{
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    for (size_t i = 0; i < kChunk; ++i)
        buf[i] = static_cast<unsigned char>((i * 131u) ^ (i >> 9)); // not zeros, not compressible runs
    // The clock starts before open, so opening the file, the writes and the fsync are all timed.
    Clock::time_point start = Clock::now();
    os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        throw Failure("open " + path + ": " + std::strerror(errno));
    for (unsigned long long done = 0; done < bytes; done += kChunk) {
        CheckStop();
        if (::write(fd.get(), buf.get(), kChunk) != static_cast<ssize_t>(kChunk))
            throw Failure("write " + path + ": " + std::strerror(errno));
    }
    if (::fsync(fd.get()) != 0)
        throw Failure("fsync " + path + ": " + std::strerror(errno));
    fd.reset();
    // Converts bytes to MiB and milliseconds to seconds: 1 GiB written in 2000 ms gives 1024 / 2 =
    // 512 MiB/s.
    return static_cast<double>(bytes) / (1 << 20) / (MsSince(start) / 1000.0);
}

// Reads a file to its end in 1 MiB reads, caches dropped first. MiB/s.
double SequentialRead(const std::string& path, unsigned long long bytes)
{
    // Caches are dropped before the clock starts, so the reads come from the device and the
    // dropping itself is not timed.
    DropCaches();
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    Clock::time_point start = Clock::now();
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw Failure("open " + path + ": " + std::strerror(errno));
    unsigned long long total = 0;
    for (;;) {
        CheckStop();
        ssize_t n = ::read(fd.get(), buf.get(), kChunk);
        if (n < 0)
            throw Failure("read " + path + ": " + std::strerror(errno));
        if (n == 0)
            break;
        total += static_cast<unsigned long long>(n);
    }
    fd.reset();
    // The byte count must match exactly; a file that is shorter or longer both fail.
    if (total != bytes)
        throw Failure("read " + path + ": short file");
    return static_cast<double>(bytes) / (1 << 20) / (MsSince(start) / 1000.0);
}

int IntArg(int argc, char** argv, const char* name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0 && std::atoi(argv[i + 1]) > 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

void SyncRoot(const std::string& root)
{
    os::UniqueFd d(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // syncfs flushes the whole file system that holds root, not just one file.
    if (!d || ::syncfs(d.get()) != 0)
        throw Failure("syncfs " + root + ": " + std::strerror(errno));
}

namespace {

// Files are spread over the folders by i % kFolders: i = 205 gives small/d5/f205.txt.
constexpr int kFolders = 200;

std::string SmallPath(const std::string& root, int i)
{
    return root + "/small/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".txt";
}

} // namespace

std::map<std::string, double> SmallFilePasses(const std::string& root, int count)
{
    std::map<std::string, double> ms;
    char data[4096];
    std::memset(data, 's', sizeof data);
    // The create pass includes making the 201 directories and the final syncfs.
    Clock::time_point start = Clock::now();
    // A leftover small directory makes this mkdir fail with EEXIST, so the passes always start
    // from an empty tree.
    if (::mkdir((root + "/small").c_str(), 0700) != 0)
        throw Failure("mkdir: " + std::string(std::strerror(errno)));
    for (int d = 0; d < kFolders; ++d) {
        const std::string dir = root + "/small/d" + std::to_string(d);
        if (::mkdir(dir.c_str(), 0700) != 0)
            throw Failure("mkdir " + dir + ": " + std::strerror(errno));
    }
    for (int i = 0; i < count; ++i) {
        CheckStop();
        const std::string p = SmallPath(root, i);
        os::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || ::write(fd.get(), data, sizeof data) != static_cast<ssize_t>(sizeof data))
            throw Failure("write " + p + ": " + std::strerror(errno));
    }
    SyncRoot(root);
    ms["create"] = MsSince(start);

    start = Clock::now();
    int seen = 0;
    for (int d = 0; d < kFolders; ++d) {
        const std::string dir = root + "/small/d" + std::to_string(d);
        std::unique_ptr<DIR, int (*)(DIR*)> list(::opendir(dir.c_str()), ::closedir);
        if (!list)
            throw Failure("opendir " + dir + ": " + std::strerror(errno));
        while (struct dirent* e = ::readdir(list.get())) {
            // Skips "." and "..", and with them any other name that begins with a dot.
            if (e->d_name[0] == '.')
                continue;
            struct stat st {};
            // Each entry must be a 4096-byte file, and the total seen must equal count, so a
            // missing or truncated file fails the pass.
            if (::fstatat(::dirfd(list.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size != 4096)
                throw Failure("stat " + dir + "/" + e->d_name);
            ++seen;
        }
    }
    if (seen != count)
        throw Failure("listed " + std::to_string(seen) + " of " + std::to_string(count) + " files");
    ms["list + stat"] = MsSince(start);

    // Caches are dropped between the list and read passes, so the reads are cold even though the
    // list pass has just touched every inode.
    DropCaches();
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        CheckStop();
        const std::string p = SmallPath(root, i);
        os::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ::read(fd.get(), data, sizeof data) != static_cast<ssize_t>(sizeof data))
            throw Failure("read " + p + ": " + std::strerror(errno));
    }
    ms["read (cold)"] = MsSince(start);

    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string p = SmallPath(root, i);
        if (::unlink(p.c_str()) != 0)
            throw Failure("unlink " + p + ": " + std::strerror(errno));
    }
    // Errors from rmdir are ignored; the syncfs that follows is part of the remove time.
    for (int d = 0; d < kFolders; ++d)
        ::rmdir((root + "/small/d" + std::to_string(d)).c_str());
    ::rmdir((root + "/small").c_str());
    SyncRoot(root);
    ms["remove"] = MsSince(start);
    return ms;
}


} // namespace bench
