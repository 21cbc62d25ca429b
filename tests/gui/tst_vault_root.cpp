// SPDX-License-Identifier: GPL-3.0-or-later
// The dialogs with the real drive, as root: a new user creates a vault from
// the configuration dialog, is told it is open, sees the capacity of the
// drive, changes the password, closes (also when files are held open, then
// asking the programs to quit) and reopens with the new password. Every case runs on a drive of its own
// (temporary mount point) and releases it afterwards, also on failure.

#include "GuiTestSupport.h"
#include "app/COrvKestDlg.h"
#include "commands/KestTexts.h"
#include "app/MountWatcher.h"
#include "commands/Settings.h"
#include "app/TrayIcon.h"
#include "ui/CModifyPwdDlg.h"
#include "os/Process.h"
#include "image/KestImage.h"
#include "vault/Sectors.h"
#include "context/VaultContext.h"
#include "drive/Drive.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include <sys/mount.h>

namespace {

QString T(const char* s)
{
    return QString::fromUtf8(s);
}

// Answers the password change dialog once it is up.
void AnswerChangeDialog(const QString& oldPwd, const QString& newPwd, const QString& confirmPwd, QStringList* fieldsAfter)
{
    QTimer::singleShot(0, [=] {
        auto* dlg = qobject_cast<CModifyPwdDlg*>(QApplication::activeModalWidget());
        if (!dlg) {
            AnswerChangeDialog(oldPwd, newPwd, confirmPwd, fieldsAfter);
            return;
        }
        QVERIFY(QTest::qWaitForWindowActive(dlg));
        TypeText(dlg->m_pOldPwd, oldPwd);
        TypeText(dlg->m_pNewPwd, newPwd);
        TypeText(dlg->m_pConfirmPwd, confirmPwd);
        QTest::mouseClick(dlg->m_pOk, Qt::LeftButton);
        if (fieldsAfter)
            *fieldsAfter = {dlg->m_pOldPwd->text(), dlg->m_pNewPwd->text(), dlg->m_pConfirmPwd->text(),
                            QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString()};
        if (dlg->isVisible())
            dlg->reject();
    });
}

QByteArray Sector0()
{
    unsigned char buf[512];
    return ReadSectors(buf) ? QByteArray(reinterpret_cast<char*>(buf), 512) : QByteArray();
}

} // namespace

class TestVaultRoot : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void newUserStory();
    void busyCloseNamesTheProgram();
    void busyBoxAsksTheProgramsToQuit();
    void programThatStaysIsNamedAgain();
    void openOtherFolderClosesFirst();
    void closedOutsideIsNoticed();
    void warnsWhenTheDiskUnderTheVaultFills();

private:
    // Creates and opens a 1 GB vault in `folder` through the open button.
    void CreateVault(COrvKestDlg& dlg, const QString& folder);

    std::unique_ptr<DesktopFixture> m_fx;
};

void TestVaultRoot::initTestCase()
{
    const QString why = QString::fromStdString(testsupport::DriveUnavailableReason());
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
}

void TestVaultRoot::init()
{
    m_fx = std::make_unique<DesktopFixture>(true, QStringLiteral("/var/tmp"));
    GetVaultContext().bMounted = 0;
}

void TestVaultRoot::cleanup()
{
    os::SetProgramRunner({});
    ReleaseDrive();
    QVERIFY(!FindVaultAttachment());
    QVERIFY(!TopMountAt(MountPoint()));
    m_fx.reset();
}

void TestVaultRoot::CreateVault(COrvKestDlg& dlg, const QString& folder)
{
    const ConfigControls c(dlg);
    BoxRecorder boxes;
    boxes.yesAnswers = {true};
    bool openEnabledAtMessage = true;
    SetKestBoxHook([&](KestBoxKind kind, const QString& text, const QString& caption) {
        boxes.boxes.append({kind, text, caption});
        if (kind == KestBoxKind::YesNo)
            return true;
        openEnabledAtMessage = c.open->isEnabled();
        return false;
    });
    // While the new volume is formatted, the program shows that it works.
    QStringList busyDuring;
    os::SetProgramRunner([&](const std::vector<std::string>& argv, int* err) {
        bool cursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        QWidget* busy = dlg.findChild<QWidget*>("busy");
        if (cursor && busy && busy->isVisible())
            busyDuring << QString::fromStdString(argv.at(0)).section('/', -1);
        os::ChildProcess child = os::StartProgram(argv, err);
        return child.valid() ? child.Wait() : -1;
    });
    QVERIFY(QDir().mkpath(folder));
    c.capacity->setText("1");
    c.location->setText(folder);
    QTest::mouseClick(c.open, Qt::LeftButton);
    os::SetProgramRunner({});
    QVERIFY2(busyDuring.contains("mkntfs"), qPrintable(busyDuring.join(' ')));
    QVERIFY(!QApplication::overrideCursor());
    QVERIFY(!dlg.findChild<QWidget*>("busy") || !dlg.findChild<QWidget*>("busy")->isVisible());
    QCOMPARE(boxes.texts(), (QStringList{T(texts::kFirstOpenQuestion), T(texts::kAlreadyOpen)}));
    // The button stays disabled until the final message is closed.
    QVERIFY(!openEnabledAtMessage);
    QVERIFY(c.open->isEnabled());
    QCOMPARE(GetVaultContext().bMounted, 1u);
}

void TestVaultRoot::newUserStory()
{
    const QString folder = m_fx->path("vault");
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    QVERIFY(!dlg.m_bImgFound);
    dlg.show();

    CreateVault(dlg, folder);
    QCOMPARE(c.capacity->text(), QString("1")); // refreshed from the drive
    QCOMPARE(dlg.m_nCapacity, 1u);
    char stored[260] = {};
    QVERIFY(LoadImgPath(stored, sizeof stored));
    QCOMPARE(QString::fromUtf8(stored), folder + "/MyKest.KST");
    QVERIFY(TopMountAt(MountPoint()));

    {
        // Same folder again, from the button and from the tray.
        BoxRecorder boxes;
        dlg.OnBnClickedOpen();
        dlg.OnMenuOpen();
        QCOMPARE(boxes.texts(), (QStringList{T(texts::kAlreadyOpen), T(texts::kAlreadyOpen)}));
    }

    {
        // The tray's configuration item asks for the vault's password.
        BoxRecorder boxes;
        dlg.hide();
        c.capacity->setText("77");
        AnswerNextPrompt("wrong", Qt::Key_Return);
        dlg.OnCommand(ID_TRAY_CONFIG);
        QCOMPARE(boxes.texts(), QStringList{T(texts::kWrongPassword)});
        QVERIFY(dlg.isHidden());
        AnswerNextPrompt("580417", Qt::Key_Return);
        dlg.OnCommand(ID_TRAY_CONFIG);
        QCOMPARE(boxes.texts().size(), 1);
        QVERIFY(dlg.isVisible());
        QCOMPARE(c.capacity->text(), QString("1"));
    }

    const QByteArray before = Sector0();
    QCOMPARE(before.size(), 512);
    const QString newPwd = QString(32, QChar('N'));
    {
        BoxRecorder boxes;
        QStringList after;
        AnswerChangeDialog("58041", newPwd, newPwd, &after);
        QTest::mouseClick(c.password, Qt::LeftButton);
        QCOMPARE(boxes.texts(), QStringList{T(texts::kOldPwdWrong)});
        // A wrong current password clears all three entries.
        QCOMPARE(after, (QStringList{"", "", "", "IDC_OLDPWD"}));
        QCOMPARE(Sector0(), before);
    }
    {
        // A current password longer than the field can never be right.
        BoxRecorder boxes;
        QStringList after;
        AnswerChangeDialog("580417" + QString(40, QChar('x')), newPwd, newPwd, &after);
        QTest::mouseClick(c.password, Qt::LeftButton);
        QCOMPARE(boxes.texts(), QStringList{T(texts::kOldPwdWrong)});
        QCOMPARE(after, (QStringList{"", "", "", "IDC_OLDPWD"}));
        QCOMPARE(Sector0(), before);
    }
    {
        BoxRecorder boxes;
        AnswerChangeDialog("580417", newPwd, newPwd, nullptr);
        QTest::mouseClick(c.password, Qt::LeftButton);
        QCOMPARE(boxes.texts(), QStringList{T(texts::kPwdChanged)});
        QVERIFY(!QApplication::activeModalWidget());
    }
    const QByteArray changed = Sector0();
    // Only the password field changed; all 32 bytes of it are used.
    QCOMPARE(changed.left(PWD_OFFSET), before.left(PWD_OFFSET));
    QCOMPARE(changed.mid(PWD_OFFSET + 32), before.mid(PWD_OFFSET + 32));
    char scrambled[33] = {};
    std::memcpy(scrambled, newPwd.toLatin1().constData(), 32);
    ScramblePassword(scrambled);
    QCOMPARE(changed.mid(PWD_OFFSET, 32), QByteArray(scrambled, 32));

    QFile note(QString::fromStdString(MountPoint()) + "/note.txt");
    QVERIFY(note.open(QIODevice::WriteOnly));
    note.write("kept\n");
    note.close();

    {
        BoxRecorder boxes;
        dlg.OnHotKey(HOTKEY_CLOSE);
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(GetVaultContext().bMounted, 0u);
        QVERIFY(!TopMountAt(MountPoint()));
        QVERIFY(!FindVaultAttachment());
    }
    {
        // The old password no longer opens it; the new one does, by hotkey.
        BoxRecorder boxes;
        AnswerNextPrompt("580417", Qt::Key_Return);
        dlg.OnHotKey(HOTKEY_OPEN);
        QCOMPARE(boxes.texts(), QStringList{T(texts::kOpenFailed)});
        QCOMPARE(GetVaultContext().bMounted, 0u);
        AnswerNextPrompt(newPwd, Qt::Key_Return);
        dlg.OnHotKey(HOTKEY_OPEN);
        QCOMPARE(boxes.texts().size(), 1); // success says nothing
        QCOMPARE(GetVaultContext().bMounted, 1u);
    }
    QVERIFY(note.open(QIODevice::ReadOnly));
    QCOMPARE(note.readAll(), QByteArray("kept\n"));
}

void TestVaultRoot::busyCloseNamesTheProgram()
{
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    CreateVault(dlg, m_fx->path("vault"));

    QProcess holder;
    holder.setWorkingDirectory(QString::fromStdString(MountPoint()));
    holder.start("sleep", {"600"});
    QVERIFY(holder.waitForStarted());
    {
        BoxRecorder boxes;
        dlg.OnMenuClose();
        QCOMPARE(boxes.boxes.size(), 1);
        QVERIFY(boxes.boxes[0].text.startsWith(T(texts::kBusyPrefix)));
        QVERIFY2(boxes.boxes[0].text.contains("sleep"), qPrintable(boxes.boxes[0].text));
        // Nothing was cut off.
        QCOMPARE(GetVaultContext().bMounted, 1u);
        QVERIFY(TopMountAt(MountPoint()));
        QCOMPARE(holder.state(), QProcess::Running);
    }
    {
        // The exit command refuses the same way and the program stays.
        BoxRecorder boxes;
        bool quit = false;
        connect(qApp, &QCoreApplication::aboutToQuit, this, [&] { quit = true; });
        dlg.OnCommand(ID_TRAY_EXIT);
        QCOMPARE(boxes.boxes.size(), 1);
        QVERIFY(boxes.boxes[0].text.startsWith(T(texts::kBusyPrefix)));
        QVERIFY(!quit);
    }
    holder.kill();
    holder.waitForFinished();
    {
        BoxRecorder boxes;
        dlg.OnMenuClose();
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(GetVaultContext().bMounted, 0u);
        QVERIFY(!TopMountAt(MountPoint()));
    }
}

void TestVaultRoot::busyBoxAsksTheProgramsToQuit()
{
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    CreateVault(dlg, m_fx->path("vault"));

    QProcess holder;
    holder.setWorkingDirectory(QString::fromStdString(MountPoint()));
    holder.start("sleep", {"600"});
    QVERIFY(holder.waitForStarted());
    // The real box, its buttons pressed as a user would.
    QString text;
    QStringList buttons;
    bool pressed = false;
    std::function<void()> answer = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, answer);
            return;
        }
        text = box->text();
        for (QAbstractButton* b : box->buttons())
            buttons << b->text();
        if (auto* ask = box->findChild<QPushButton*>("askToQuit")) {
            pressed = true;
            QTest::mouseClick(ask, Qt::LeftButton);
        } else {
            box->reject();
        }
    };
    QTimer::singleShot(0, answer);
    dlg.OnMenuClose();

    QVERIFY2(text.startsWith(T(texts::kBusyPrefix)) && text.contains("sleep"), qPrintable(text));
    QStringList expected{T("确定"), T(texts::kAskToQuit)};
    buttons.sort();
    expected.sort();
    QCOMPARE(buttons, expected);
    QVERIFY(pressed);
    // sleep heeded SIGTERM, and the vault closed.
    QCOMPARE(GetVaultContext().bMounted, 0u);
    QVERIFY(!TopMountAt(MountPoint()));
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(holder.exitStatus(), QProcess::CrashExit);
}

void TestVaultRoot::programThatStaysIsNamedAgain()
{
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    CreateVault(dlg, m_fx->path("vault"));

    // sleep with SIGTERM ignored, as the shell leaves it.
    QProcess stubborn;
    stubborn.setWorkingDirectory(QString::fromStdString(MountPoint()));
    stubborn.start("sh", {"-c", "trap '' TERM; exec sleep 600"});
    QVERIFY(stubborn.waitForStarted());
    QTRY_COMPARE(QString::fromStdString(testsupport::ReadFile("/proc/" + std::to_string(stubborn.processId()) + "/comm")),
                 QString("sleep\n"));
    {
        BoxRecorder boxes;
        boxes.quitAnswers = {true};
        dlg.OnMenuClose();
        QCOMPARE(boxes.boxes.size(), 2);
        QCOMPARE(boxes.boxes[0].kind, KestBoxKind::Busy);
        // Asked once; what still runs is named in a plain message.
        QCOMPARE(boxes.boxes[1].kind, KestBoxKind::Message);
        QVERIFY(boxes.boxes[1].text.startsWith(T(texts::kBusyPrefix)));
        QVERIFY2(boxes.boxes[1].text.contains("sleep"), qPrintable(boxes.boxes[1].text));
        QCOMPARE(GetVaultContext().bMounted, 1u);
        QVERIFY(TopMountAt(MountPoint()));
        QCOMPARE(stubborn.state(), QProcess::Running);
    }
    stubborn.kill();
    QVERIFY(stubborn.waitForFinished());
    {
        BoxRecorder boxes;
        dlg.OnMenuClose();
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(GetVaultContext().bMounted, 0u);
    }
}

void TestVaultRoot::openOtherFolderClosesFirst()
{
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    CreateVault(dlg, m_fx->path("vault"));
    QVERIFY(QDir().mkpath(m_fx->path("empty")));
    BoxRecorder boxes;
    c.location->setText(m_fx->path("empty"));
    c.capacity->setText("1025");
    dlg.OnBnClickedOpen();
    QCOMPARE(boxes.texts(), QStringList{T(texts::kBadSize)});
    QCOMPARE(GetVaultContext().bMounted, 0u);
    QVERIFY(!TopMountAt(MountPoint()));
}

void TestVaultRoot::closedOutsideIsNoticed()
{
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    CreateVault(dlg, m_fx->path("vault"));
    // Another program closes it: the command-line front end.
    QProcess cli;
    cli.start(QStringLiteral(ORVKEST_CLI_PATH), {"close"});
    QVERIFY(cli.waitForFinished(120000));
    QCOMPARE(cli.exitCode(), 0);
    QVERIFY(!TopMountAt(MountPoint()));
    // The mount table's change reaches the program through its event loop.
    QTRY_COMPARE(GetVaultContext().bMounted, 0u);
    BoxRecorder boxes;
    dlg.OnBnClickedPassword();
    QCOMPARE(boxes.texts(), QStringList{T(texts::kOpenFirst)});
}

void TestVaultRoot::warnsWhenTheDiskUnderTheVaultFills()
{
    // The vault's folder on a disk of 300 MiB: a 1 GB vault is allowed (the
    // user is asked), and the program warns as the disk fills.
    const QString folder = m_fx->path("small");
    QVERIFY(QDir().mkpath(folder));
    const QByteArray at = folder.toLocal8Bit();
    QVERIFY(::mount("tmpfs", at.constData(), "tmpfs", 0, "size=300m") == 0);
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{at};
    QStringList notices;
    // Only the warnings about the disk (the program says other things too).
    COrvKestDlg::SetNoticeFunc([&](const QString& text) {
        if (text.startsWith(T("凯斯匣所在的磁盘")))
            notices << text;
    });
    struct Restore {
        ~Restore() { COrvKestDlg::SetNoticeFunc({}); }
    } restore;

    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    {
        BoxRecorder boxes;
        boxes.yesAnswers = {true, true};
        c.capacity->setText("1");
        c.location->setText(folder);
        QTest::mouseClick(c.open, Qt::LeftButton);
        QCOMPARE(boxes.texts().size(), 3);
        QVERIFY2(boxes.texts().at(0).startsWith(T("凯斯匣最大容量 1 GB，但该位置只剩 0.")), qPrintable(boxes.texts().at(0)));
        QCOMPARE(boxes.texts().at(2), T(texts::kAlreadyOpen));
    }
    QCOMPARE(GetVaultContext().bMounted, 1u);
    // Below 1 GiB from the start: warned once, at the open.
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.at(0).contains(T("只剩")), qPrintable(notices.at(0)));
    dlg.CheckHostSpace();
    QCOMPARE(notices.size(), 1);

    // A file next to the image takes the disk below 256 MiB: warned again.
    QFile filler(folder + "/filler.bin");
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray chunk(1 << 20, 'x');
    for (int i = 0; i < 120; ++i)
        QCOMPARE(filler.write(chunk), chunk.size());
    filler.close();
    dlg.CheckHostSpace();
    QCOMPARE(notices.size(), 2);
    QVERIFY2(notices.at(1).contains(T("快满了")), qPrintable(notices.at(1)));
    dlg.CheckHostSpace();
    QCOMPARE(notices.size(), 2);

    BoxRecorder boxes;
    dlg.OnMenuClose();
    QCOMPARE(GetVaultContext().bMounted, 0u);
    dlg.CheckHostSpace();
    QCOMPARE(notices.size(), 2); // a closed vault is not watched
}

QTEST_MAIN(TestVaultRoot)
#include "tst_vault_root.moc"
