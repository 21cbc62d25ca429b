#include "GuiTestSupport.h"

#include "../DriveCleanup.h"
#include "ui/CPwdDlg.h"
#include "os/Loop.h"
#include "os/Process.h"
#include "os/UniqueFd.h"
#include "context/VaultContext.h"
#include "vdisk/Drive.h"
#include "vdisk/VDisk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <cstdlib>

BoxRecorder::BoxRecorder()
{
    SetKestBoxHook([this](KestBoxKind kind, const QString& text, const QString& caption) {
        boxes.append({kind, text, caption});
        return kind == KestBoxKind::YesNo && !yesAnswers.isEmpty() ? yesAnswers.takeFirst() : false;
    });
}

BoxRecorder::~BoxRecorder()
{
    SetKestBoxHook({});
}

QStringList BoxRecorder::texts() const
{
    QStringList list;
    for (const auto& b : boxes)
        list << b.text;
    return list;
}

void TypeText(QWidget* w, const QString& text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x80 && c.isPrint())
            QTest::keyClick(w, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

void AnswerNextPrompt(const QString& text, int key, int* seen)
{
    QTimer::singleShot(0, [text, key, seen] {
        auto* prompt = qobject_cast<CPwdDlg*>(QApplication::activeModalWidget());
        if (!prompt) {
            // Not up yet: the command may still be on its way to the prompt.
            AnswerNextPrompt(text, key, seen);
            return;
        }
        TypeText(prompt->m_pPwd, text);
        QTest::keyClick(prompt->m_pPwd, static_cast<Qt::Key>(key));
        if (seen)
            ++*seen;
    });
}

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value)
    : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
{
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv()
{
    if (m_had)
        qputenv(m_name.constData(), m_old);
    else
        qunsetenv(m_name.constData());
}

DesktopFixture::DesktopFixture(bool withKey, const QString& base)
    : m_dir(base.isEmpty() ? QDir::tempPath() + "/orvkest-gui-XXXXXX" : base + "/orvkest-gui-XXXXXX"),
      m_state("ORVKEST_STATE_DIR", (m_dir.path() + "/state").toLocal8Bit()),
      m_home("HOME", (m_dir.path() + "/home").toLocal8Bit()),
      m_lock("ORVKEST_LOCK_DIR", (m_dir.path() + "/lock").toLocal8Bit()),
      m_drive("ORVKEST_DRIVE", (m_dir.path() + "/B").toLocal8Bit())
{
    QDir root(m_dir.path());
    root.mkpath(withKey ? "state/Orv.Kest" : "state");
    root.mkpath("home");
    root.mkpath("lock");
    root.mkpath("B");
}

bool DesktopFixture::PutImage(const QString& folder)
{
    QDir().mkpath(folder);
    QFile f(folder + "/MyKest.KST");
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // Not a vault: enough to exist, never enough to open.
    f.write(QByteArray(4096, '\x5a'));
    return true;
}

QString DriveUnavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root for loop devices and mounts");
    if (!QFile::exists("/dev/loop-control"))
        return QStringLiteral("no /dev/loop-control: the loop driver is missing");
    if (!QFile::exists("/dev/fuse"))
        return QStringLiteral("no /dev/fuse: FUSE is missing");
    if (os::FindProgram("mkntfs").empty() || os::FindProgram("ntfs-3g").empty())
        return QStringLiteral("mkntfs or ntfs-3g is not installed (Debian package ntfs-3g)");
    return {};
}

void ReleaseDrive()
{
    DetachVirtualDisk(GetVaultContext(), true);
    ReleaseVaultDrive();
}
