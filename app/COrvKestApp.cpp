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

#include <sys/stat.h>
#include <unistd.h>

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

// Whether the machine can give us the drive. Root does the drive work itself
// and checks (and loads) all of it. A user only looks at what it can see: the
// loop driver's control device and the NTFS programs; the root helper checks
// the rest when it starts.
bool DriveServiceReady()
{
    if (::geteuid() == 0)
        return StartDriverService(kLoopControl) != 0;
    struct stat st {};
    return ::stat(kLoopControl, &st) == 0 && S_ISCHR(st.st_mode) && IsOnPath("mkntfs") && IsOnPath("ntfs-3g");
}

// The program speaks Chinese only: Qt's own buttons (OK, Yes, No) too.
void LoadQtChinese(QApplication& app)
{
    auto* qt = new QTranslator(&app);
    if (qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(qt);
}

} // namespace

int COrvKestApp::InitInstance(int argc, char** argv)
{
    // One copy per user: a second start ends quietly.
    os::FileLock self = TakeSelfLock();
    if (!self.held())
        return 0;

    QApplication app(argc, argv);
    LoadQtChinese(app);
    QApplication::setApplicationName(QStringLiteral("orvkest"));
    QApplication::setApplicationDisplayName(KestAppTitle());
    QApplication::setDesktopFileName(QStringLiteral("orvkest"));
    // The dialog hides into the tray; only the exit command ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!DriveServiceReady()) {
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
