// SPDX-License-Identifier: GPL-3.0-or-later
#include "os/Process.h"

#include "os/FdPassing.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace os {

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Wait();
    }
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept
{
    if (this != &o) {
        ChildProcess old(std::exchange(pid_, std::exchange(o.pid_, -1)));
    }
    return *this;
}

int ChildProcess::WaitStatus()
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r < 0 ? -1 : status;
}

int ChildProcess::Wait()
{
    int status = WaitStatus();
    if (status < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string FindProgram(const std::string& name)
{
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    std::string dirs;
    if (const char* path = ::getenv("PATH"))
        dirs = path;
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

namespace {

// Everything a child needs, made before the fork: between fork and exec the
// child of a threaded program may only make plain system calls.
struct ChildPlan {
    std::string path;
    std::vector<std::string> argStore;
    std::vector<char*> argv;
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    std::vector<gid_t> groups;
};

bool HasName(const std::string& entry, const std::string& name)
{
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

std::string NameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// Takes `name` out of `env`.
void Unset(std::vector<std::string>& env, const std::string& name)
{
    std::erase_if(env, [&](const std::string& e) { return HasName(e, name); });
}

// Puts "NAME=value" into `env`, in place of an earlier value.
void Set(std::vector<std::string>& env, const std::string& entry)
{
    Unset(env, NameOf(entry));
    env.push_back(entry);
}

// The target user's name, home and groups. 0 when the groups cannot be had.
int PlanUser(const LaunchOptions& options, ChildPlan& plan, std::vector<std::string>& env)
{
    for (const char* name : {"HOME", "USER", "LOGNAME"})
        Unset(env, name);
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(options.runAsUid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        // A user without an entry has no groups beyond the one given.
        plan.groups = {options.runAsGid};
        return 1;
    }
    if (pw.pw_dir && *pw.pw_dir)
        env.push_back(std::string("HOME=") + pw.pw_dir);
    env.push_back(std::string("USER=") + pw.pw_name);
    env.push_back(std::string("LOGNAME=") + pw.pw_name);
    int count = 32;
    for (int tries = 0; tries < 8; ++tries) {
        plan.groups.resize(static_cast<size_t>(count));
        int n = count;
        if (::getgrouplist(pw.pw_name, options.runAsGid, plan.groups.data(), &n) >= 0) {
            plan.groups.resize(static_cast<size_t>(n));
            return 1;
        }
        count = n > count ? n : count * 2;
    }
    return 0;
}

void WriteErrno(int fd, int err)
{
    ssize_t n;
    do {
        n = ::write(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
}

[[noreturn]] void FailChild(int errFd, int err)
{
    WriteErrno(errFd, err);
    ::_exit(127);
}

// The child's side, from the fork on (in the grandchild when detached): plain
// system calls only, failures reported through `errFd`.
// In the child, before it becomes the user: see LaunchOptions.
bool MakePrivateView(const LaunchOptions& options)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const auto& folder : options.privateFolders) {
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0700,size=1m") != 0 ||
            ::chown(folder.c_str(), options.runAsUid, options.runAsGid) != 0)
            return false;
    }
    if (options.privateDevice) {
        const char* node = options.privateDeviceNode.c_str();
        if (::mknod(node, S_IFBLK | 0600, options.privateDevice) != 0 || ::chown(node, options.runAsUid, options.runAsGid) != 0)
            return false;
    }
    if (options.privateFuseDevice) {
        const std::string node = options.privateFolders.front() + "/.fuse";
        if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(10, 229)) != 0 ||
            ::chown(node.c_str(), options.runAsUid, options.runAsGid) != 0 ||
            ::mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

// Every mount(2) of the program goes to a supervisor: a seccomp filter with
// a listener, whose descriptor is sent over `socketFd`.
bool TrapMounts(int socketFd)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mount, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    const int listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                    SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    if (listener < 0)
        return false;
    const bool sent = SendFd(socketFd, listener);
    ::close(listener);
    return sent;
}

[[noreturn]] void RunChild(const ChildPlan& plan, const LaunchOptions& options, int errFd)
{
    // Keep the error pipe clear of the three standard descriptors.
    if (errFd < 3) {
        int moved = ::fcntl(errFd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0)
            FailChild(errFd, errno);
        errFd = moved;
    }

    // Signals caught or ignored here are the program's own business there.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr); // fails harmlessly for KILL, STOP and the reserved ones

    // Copies above the standard three first, so that a source that is itself
    // 0, 1 or 2 is not overwritten before it has been placed.
    const int wanted[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    int staged[3];
    int devnull = -1;
    for (int i = 0; i < 3; ++i) {
        if (wanted[i] < 0) {
            if (devnull < 0) {
                int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (fd < 0)
                    FailChild(errFd, errno);
                devnull = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (devnull < 0)
                    FailChild(errFd, errno);
                if (fd != devnull)
                    ::close(fd);
            }
            staged[i] = devnull;
        } else {
            staged[i] = ::fcntl(wanted[i], F_DUPFD_CLOEXEC, 3);
            if (staged[i] < 0)
                FailChild(errFd, errno);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (::dup2(staged[i], i) < 0)
            FailChild(errFd, errno);
    }
    // Nothing else of ours goes along: every other descriptor closes at exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    if (!options.privateFolders.empty() && !MakePrivateView(options))
        FailChild(errFd, errno);
    if (options.mountListenerSocket >= 0 && !TrapMounts(options.mountListenerSocket))
        FailChild(errFd, errno);

    if (options.dropCredentials) {
        if (::setgroups(plan.groups.size(), plan.groups.data()) != 0)
            FailChild(errFd, errno);
        if (::setgid(options.runAsGid) != 0)
            FailChild(errFd, errno);
        if (::setuid(options.runAsUid) != 0)
            FailChild(errFd, errno);
        // Root must be gone for good, not just set aside.
        if (::getuid() != options.runAsUid || ::geteuid() != options.runAsUid || ::getegid() != options.runAsGid)
            FailChild(errFd, EPERM);
        if (options.runAsUid != 0 && ::setuid(0) == 0)
            FailChild(errFd, EPERM);
    }

    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
        (void)::chdir("/");

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    FailChild(errFd, errno);
}

void SetError(int* errorNumber, int err)
{
    if (errorNumber)
        *errorNumber = err;
}

} // namespace

ChildProcess LaunchProgram(const std::vector<std::string>& argv, const LaunchOptions& options, int* errorNumber)
{
    SetError(errorNumber, 0);
    if (argv.empty() || argv[0].empty()) {
        SetError(errorNumber, argv.empty() ? EINVAL : ENOENT);
        return {};
    }
    ChildPlan plan;
    plan.path = argv[0].find('/') == std::string::npos ? FindProgram(argv[0]) : argv[0];
    if (plan.path.empty()) {
        SetError(errorNumber, ENOENT);
        return {};
    }
    plan.argStore = argv;
    for (auto& a : plan.argStore)
        plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);

    std::vector<std::string>& env = plan.envStore;
    if (!options.clearEnvironment) {
        for (char** e = environ; e && *e; ++e)
            env.emplace_back(*e);
    }
    for (const auto& name : options.unsetEnvironment)
        Unset(env, name);
    if (options.dropCredentials && !PlanUser(options, plan, env)) {
        SetError(errorNumber, ENOMEM);
        return {};
    }
    for (const auto& entry : options.setEnvironment)
        Set(env, entry);
    for (auto& e : env)
        plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        SetError(errorNumber, errno);
        return {};
    }
    UniqueFd readEnd(pipefd[0]);
    UniqueFd writeEnd(pipefd[1]);

    // No handler of ours may run in the child before it has reset them all.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    int forkErr = errno;
    if (pid == 0) {
        if (options.detached) {
            // A new session, and a second fork so that the program is not
            // its leader and its parent is gone at once.
            if (::setsid() < 0)
                FailChild(writeEnd.get(), errno);
            pid_t grandchild = ::fork();
            if (grandchild < 0)
                FailChild(writeEnd.get(), errno);
            if (grandchild > 0)
                ::_exit(0);
        }
        RunChild(plan, options, writeEnd.get());
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        SetError(errorNumber, forkErr);
        return {};
    }
    writeEnd.reset();

    // The pipe closes at a successful exec; before that, a failure arrives.
    ChildProcess child(pid);
    int err = 0;
    ssize_t n;
    do {
        n = ::read(readEnd.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    // The detached case waits for the middle process, which ends at once.
    if (options.detached)
        child.Wait();
    if (n == static_cast<ssize_t>(sizeof err)) {
        child.Wait();
        SetError(errorNumber, err);
        return {};
    }
    if (options.detached)
        return {};
    return child;
}

ChildProcess StartProgram(const std::vector<std::string>& argv, int* errorNumber)
{
    // Messages of helper programs in plain C locale, on /dev/null.
    LaunchOptions options;
    options.setEnvironment = {"LANG=C", "LC_ALL=C"};
    return LaunchProgram(argv, options, errorNumber);
}

namespace {

int RealRunner(const std::vector<std::string>& argv, int* errorNumber)
{
    ChildProcess child = StartProgram(argv, errorNumber);
    if (!child.valid())
        return -1;
    return child.Wait();
}

ProgramRunner& Runner()
{
    static ProgramRunner runner;
    return runner;
}

} // namespace

int RunProgram(const std::vector<std::string>& argv, int* errorNumber)
{
    int dummy = 0;
    if (!errorNumber)
        errorNumber = &dummy;
    if (Runner())
        return Runner()(argv, errorNumber);
    return RealRunner(argv, errorNumber);
}

void SetProgramRunner(ProgramRunner runner) { Runner() = std::move(runner); }

std::string JoinArgs(const std::vector<std::string>& argv)
{
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty())
            s += ' ';
        s += a;
    }
    return s;
}

} // namespace os
