// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/COrvKestApp.h"

#include "app/AppId.h"
#include "app/COrvKestDlg.h"
#include "app/GlobalHotkeys.h"
#include "app/InstanceBus.h"
#include "commands/KestTexts.h"
#include "os/FileLock.h"
#include "os/Process.h"
#include "ui/KestMessageBox.h"
#include "ui/Translations.h"
#include "drive/Drive.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Takes this user's single-instance lock in the user's runtime folder. Held
// until the process ends; the kernel drops it if the process dies. Another
// user's copy has a lock of its own.
os::FileLock TakeSelfLock()
{
    os::UniqueFd dir = os::OpenUserRuntimeDir();
    if (!dir)
        return {};
    return os::FileLock::AcquireIn(dir.get(), std::string(kSelfLockName) + ".lock", os::FileLock::Mode::TryOnce);
}

bool IsOnPath(const char* name)
{
    return !os::FindProgram(name).empty();
}

// Whether the machine can give us the drive, as far as this program can see:
// the loop driver's control device and the NTFS programs. The root helper,
// which does the drive work, checks (and loads) the rest when it starts.
bool DriveServiceReady()
{
    struct stat st {};
    return ::stat(kLoopControl, &st) == 0 && S_ISCHR(st.st_mode) && IsOnPath("mkntfs") && IsOnPath("ntfs-3g");
}

// Whether Qt's Wayland platform plugin is installed beside the others.
bool HaveWaylandPlugin()
{
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    return !QDir(plugins).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty();
}

// On a Wayland session the program's windows are the compositor's own, not
// XWayland's: they get the focus and the activation rules of every other
// window there. XWayland stays the fallback when the plugin is missing or
// fails to connect. A platform the user chose is left alone. Returns whether
// the environment was changed, to be undone once Qt has read it, so that
// programs started from here get the user's own.
bool PreferNativeWayland()
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !IsWaylandSession() || !HaveWaylandPlugin())
        return false;
    qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    return true;
}

// SIGTERM and SIGHUP (the session ending) reach the event loop through a
// socket pair: the handler only writes a byte.
int g_signalWriteFd = -1;

void OnEndSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalWriteFd, &byte, 1);
    errno = saved;
}

class EndSignals {
public:
    EndSignals()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
            return;
        m_read.reset(fds[0]);
        m_write.reset(fds[1]);
        g_signalWriteFd = m_write.get();
        struct sigaction sa {};
        sa.sa_handler = OnEndSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGHUP, &sa, nullptr);
    }
    ~EndSignals()
    {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        g_signalWriteFd = -1;
    }
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;
    int readFd() const { return m_read.get(); }

private:
    os::UniqueFd m_read;
    os::UniqueFd m_write;
};

} // namespace

int COrvKestApp::InitInstance(int argc, char** argv)
{
    // One copy per user: a second start brings the running copy's window
    // to the user and ends quietly.
    os::FileLock self = TakeSelfLock();
    if (!self.held()) {
        QCoreApplication second(argc, argv);
        AskRunningCopyToShow(3000);
        return 0;
    }

    const bool platformChosen = PreferNativeWayland();
    QApplication app(argc, argv);
    if (platformChosen)
        qunsetenv("QT_QPA_PLATFORM");
    InstallTranslations(app);
    QApplication::setApplicationName(QStringLiteral("orvkest"));
    QApplication::setApplicationDisplayName(KestAppTitle());
    QApplication::setDesktopFileName(QString::fromLatin1(kAppId));
    // The dialog hides into the tray; only the exit command ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!DriveServiceReady()) {
        KestMessage(nullptr, QString::fromUtf8(os::Tr(texts::kServiceFailed)));
        return 1;
    }

    COrvKestDlg dlg;
    dlg.OnInitDialog();
    // With a vault in place the program starts in the tray; a desktop
    // without a notification area gets the window all the same.
    if (!dlg.m_bImgFound || !QSystemTrayIcon::isSystemTrayAvailable())
        dlg.show();
    InstanceService instance;
    QObject::connect(&instance, &InstanceService::showRequested, &dlg, &COrvKestDlg::OnSecondStart);
    instance.Publish();
    EndSignals ending;
    QSocketNotifier endNotifier(ending.readFd(), QSocketNotifier::Read);
    QObject::connect(&endNotifier, &QSocketNotifier::activated, &dlg, [&] {
        char buf[16];
        while (::read(ending.readFd(), buf, sizeof buf) > 0) {
        }
        dlg.OnTerminate();
    });
    const int rc = app.exec();
    dlg.Vault().CloseAtSessionEnd();
    return rc;
}
