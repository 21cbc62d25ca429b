#include "app/COrvKestApp.h"

#include "app/COrvKestDlg.h"
#include "commands/KestTexts.h"
#include "os/FileLock.h"
#include "os/Process.h"
#include "ui/KestMessageBox.h"
#include "vdisk/Drive.h"
#include "vdisk/VDisk.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Shown when the program cannot get administrator rights.
constexpr const char* kNeedAdmin = "私密凯斯匣需要管理员权限才能运行，授权未能完成!";

std::string SelfLockPath()
{
    return os::LockDir() + "/" + kSelfLockName + ".lock";
}

// True when a running copy holds the lock. Only looks: a desktop user never
// creates the lock file, which belongs to the elevated copy and is readable by
// root alone (nobody else can hold it and so keep the program from starting).
// The kernel's table of locks still tells whether somebody holds it.
bool HeldByAnother()
{
    struct stat st {};
    if (::stat(SelfLockPath().c_str(), &st) != 0)
        return false;
    os::UniqueFd fd(::open(SelfLockPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
        int rc;
        do {
            rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        return rc != 0 && errno == EWOULDBLOCK;
    }
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10952940 0 EOF".
    char want[64];
    std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind >> mode >> access >> pid >> file;
        if (kind == "FLOCK" && file == want)
            return true;
    }
    return false;
}

std::string SelfPath()
{
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    path[n] = '\0';
    return path;
}

// Starts the program again through pkexec, whose policy for it allows a
// graphical program, and waits for it. The exit status of that copy, or -1
// when the rights could not be had.
int RunElevated()
{
    std::string pkexec = os::FindProgram("pkexec");
    std::string self = SelfPath();
    if (pkexec.empty() || self.empty())
        return -1;
    // pkexec talks to the user on our terminal and desktop: the streams that
    // we have and the environment go along as they are.
    auto ours = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : os::LaunchOptions::kNullStream; };
    os::LaunchOptions options;
    options.stdinFd = ours(0);
    options.stdoutFd = ours(1);
    options.stderrFd = ours(2);
    os::ChildProcess child = os::LaunchProgram({pkexec, self}, options);
    if (!child.valid())
        return -1;
    int status = child.WaitStatus();
    if (status < 0)
        return -1;
    if (!WIFEXITED(status))
        return -1;
    int code = WEXITSTATUS(status);
    // pkexec: 126 when the user dismissed the dialog, 127 when not
    // authorised or when it failed itself.
    return code == 126 || code == 127 ? -1 : code;
}

// The program speaks Chinese only: Qt's own buttons (OK, Yes, No) too.
void LoadQtChinese(QApplication& app)
{
    auto* qt = new QTranslator(&app);
    if (qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(qt);
}

int Fail(int argc, char** argv, const char* text)
{
    QApplication app(argc, argv);
    LoadQtChinese(app);
    KestMessage(nullptr, QString::fromUtf8(text));
    return 1;
}

} // namespace

int COrvKestApp::InitInstance(int argc, char** argv)
{
    if (::geteuid() != 0) {
        if (HeldByAnother())
            return 0;
        int code = RunElevated();
        return code < 0 ? Fail(argc, argv, kNeedAdmin) : code;
    }

    // Held until the process ends; the kernel drops it if the process dies.
    os::FileLock self = os::FileLock::Acquire(std::string(kSelfLockName) + ".lock", os::FileLock::Mode::TryOnce);
    if (!self.held())
        return 0;

    QApplication app(argc, argv);
    LoadQtChinese(app);
    QApplication::setApplicationName(QStringLiteral("orvkest"));
    QApplication::setApplicationDisplayName(KestAppTitle());
    QApplication::setDesktopFileName(QStringLiteral("orvkest"));
    // The dialog hides into the tray; only the exit command ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!StartDriverService(kLoopControl)) {
        KestMessage(nullptr, QString::fromUtf8(texts::kServiceFailed));
        return 1;
    }

    COrvKestDlg dlg;
    dlg.OnInitDialog();
    // With a vault in place the program starts in the tray; a desktop
    // without a notification area gets the window all the same.
    if (!dlg.m_bImgFound || !QSystemTrayIcon::isSystemTrayAvailable())
        dlg.show();
    return app.exec();
}
