// SPDX-License-Identifier: GPL-3.0-or-later
#include "BusyProcess.h"

#include "TestSupportCore.h"
#include "os/UniqueFd.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace testsupport {

BusyProcess::BusyProcess(const HolderPlan& plan)
{
    int ready[2];
    // The child writes one byte once it is set up. If it exits before that, its write end closes
    // and the parent's read sees end of file.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        sigset_t none;
        // The child inherits the parent's signal mask, so it is cleared for the signals sent to it
        // to arrive.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGTERM, plan.ignoresTerm ? SIG_IGN : SIG_DFL);
        ::prctl(PR_SET_NAME, plan.comm);
        // The exit codes 120 to 123 tell which setup step failed.
        if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0)
            ::_exit(120);
        // Opened as root, kept as whichever user it becomes.
        if (!plan.holdFile.empty() && ::open(plan.holdFile.c_str(), O_RDONLY) < 0)
            ::_exit(121);
        // The groups are changed before the uids, since changing them needs root.
        if (plan.ruid || plan.euid || plan.suid) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(plan.ruid, plan.euid, plan.suid) != 0)
                ::_exit(122);
        }
        // After the change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1)
            ::_exit(123);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    os::UniqueFd r(ready[0]);
    // If the fork fails, r closes the read end and child_ stays empty.
    if (pid < 0)
        return;
    child_ = os::ChildProcess(pid);
    char c = 0;
    ready_ = ::read(r.get(), &c, 1) == 1;
}

bool BusyProcess::Running() const
{
    siginfo_t info {};
    // WNOWAIT leaves an ended child reapable, so ChildProcess can still wait for it; si_pid is 0
    // while nothing has happened yet.
    return child_.valid() &&
           ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

int BusyProcess::EndingSignal()
{
    if (!child_.valid())
        return -1;
    ::kill(child_.pid(), SIGKILL);
    int status = child_.WaitStatus();
    // A normal exit gives -1.
    return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

unsigned long long StartTimeOf(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is used because the command name may itself contain ')' or spaces. Skipping ")
    // " makes the first token field 3.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // If fewer than 22 fields are present, the result is 0.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22)
            return std::stoull(field);
    }
    return 0;
}

} // namespace testsupport
