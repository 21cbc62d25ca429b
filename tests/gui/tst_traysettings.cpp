// SPDX-License-Identifier: GPL-3.0-or-later
// The tray menu's check items: the auto-close settings and start at login.
// A click changes the settings file and says so; a change made elsewhere
// (the command line) shows at the next show of the menu.

#include "GuiTestSupport.h"
#include "app/COrvKestDlg.h"
#include "app/TrayIcon.h"
#include "commands/AutoCloseSettings.h"
#include "commands/KestTexts.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Turns the UTF-8 text constants into QString so they can be compared with box texts.
QString T(const char* s)
{
    return QString::fromUtf8(s);
}

// Maps a tray item id to its flag; any id other than the first three reads onIdle,
// ID_TRAY_CLOSE_ON_IDLE included.
bool Setting(const AutoCloseSettings& s, int id)
{
    switch (id) {
    case ID_TRAY_CLOSE_ON_LOCK: return s.onLock;
    case ID_TRAY_CLOSE_ON_SLEEP: return s.onSleep;
    case ID_TRAY_CLOSE_ON_LOGOUT: return s.onLogout;
    default: return s.onIdle;
    }
}

// Reads the file afresh on each call; if the load is refused it warns and returns whatever s holds
// afterwards.
AutoCloseSettings FileSettings()
{
    AutoCloseSettings s;
    KestError why;
    if (!LoadAutoCloseSettings(s, &why))
        qWarning("settings file refused: %s", ReasonText(why).c_str());
    return s;
}

// Runs orvkest-cli config with `args`, as the user would from a terminal.
bool RunConfig(const QStringList& args)
{
    QProcess cli;
    cli.start(QStringLiteral(ORVKEST_CLI_PATH), QStringList{"config"} + args);
    // Fails on a 60 s timeout, a crash or a nonzero exit code, logging the CLI's stderr.
    if (!cli.waitForFinished(60000) || cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) {
        qWarning("orvkest-cli config %s: %s", qPrintable(args.join(' ')), cli.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Shows the tray menu the way a click on the icon does, then closes it.
void ShowMenu(TrayIcon* tray)
{
    // Showing the menu is when items are reread from the file; hiding it at once keeps the test
    // from blocking.
    tray->Menu()->popup(QPoint(0, 0));
    tray->Menu()->hide();
}

// A folder made read-only by a read-only bind mount of itself, for as long
// as the object lives.
class ReadOnlyFolder {
public:
    // A bind mount cannot be made read-only in the same call, so the folder is first bound onto
    // itself and then remounted read-only.
    explicit ReadOnlyFolder(const QString& dir) : m_dir(QFile::encodeName(dir).toStdString())
    {
        if (::mount(m_dir.c_str(), m_dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            m_error = std::strerror(errno);
            return;
        }
        // Set after the bind succeeds, so the destructor undoes the bind even when the read-only
        // remount failed and m_error is set.
        m_mounted = true;
        if (::mount(nullptr, m_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            m_error = std::strerror(errno);
    }
    ~ReadOnlyFolder()
    {
        // MNT_DETACH unmounts even if something still uses the folder.
        if (m_mounted)
            ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    // Copies are deleted: two owners would each unmount the same bind.
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    // Empty when the folder is read-only now.
    const std::string& error() const { return m_error; }

private:
    // The path as the file system's bytes, for the mount calls.
    std::string m_dir;
    // strerror text of the step that failed; empty if both succeeded.
    std::string m_error;
    bool m_mounted = false;
};

} // namespace

class TestTraySettings : public QObject {
    Q_OBJECT
private slots:
    void clickFlipsTheFileAndSignals_data();
    void clickFlipsTheFileAndSignals();
    void changeFromTheCommandLineShowsAtTheNextShow();
    void failedChangeSaysWhyAndKeepsTheFilesMark_data();
    void failedChangeSaysWhyAndKeepsTheFilesMark();
    void startAtLoginItem();
};

void TestTraySettings::clickFlipsTheFileAndSignals_data()
{
    QTest::addColumn<int>("id");
    // Row names are the labels of the four auto-close items.
    QTest::newRow("锁屏时") << ID_TRAY_CLOSE_ON_LOCK;
    QTest::newRow("休眠或待机前") << ID_TRAY_CLOSE_ON_SLEEP;
    QTest::newRow("注销或关机时") << ID_TRAY_CLOSE_ON_LOGOUT;
    QTest::newRow("空闲") << ID_TRAY_CLOSE_ON_IDLE;
}

void TestTraySettings::clickFlipsTheFileAndSignals()
{
    QFETCH(int, id);
    DesktopFixture fx;
    BoxRecorder boxes;
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    QAction* item = dlg.Tray()->Item(id);
    QVERIFY(item);
    const AutoCloseSettings defaults;
    // Before any click the item matches a default-constructed AutoCloseSettings.
    QCOMPARE(item->isChecked(), Setting(defaults, id));

    // What the file says when the signal comes: the auto-close reads it then.
    QList<AutoCloseSettings> seen;
    // Connected before the spy, so the file is read as the signal arrives; this shows it was
    // written before the signal.
    connect(&dlg, &COrvKestDlg::autoCloseSettingsChanged, this, [&] { seen << FileSettings(); });
    QSignalSpy changed(&dlg, &COrvKestDlg::autoCloseSettingsChanged);

    for (int click = 1; click <= 2; ++click) {
        item->trigger();
        QVERIFY(changed.wait(10000));
        QCOMPARE(changed.count(), click);
        // Click 1 expects the opposite of the default, click 2 the default again; a default of
        // true gives false, then true.
        const bool now = click == 1 ? !Setting(defaults, id) : Setting(defaults, id);
        QCOMPARE(Setting(seen.last(), id), now);
        // Only that one setting changed.
        AutoCloseSettings expected = defaults;
        // After one flip only that setting differs; after the second the whole file equals the
        // defaults again.
        if (click == 1) {
            AutoCloseSettings flipped = seen.last();
            QCOMPARE(flipped.idleMinutes, defaults.idleMinutes);
            for (int other : {ID_TRAY_CLOSE_ON_LOCK, ID_TRAY_CLOSE_ON_SLEEP, ID_TRAY_CLOSE_ON_LOGOUT, ID_TRAY_CLOSE_ON_IDLE})
                if (other != id)
                    QCOMPARE(Setting(flipped, other), Setting(defaults, other));
        } else {
            QCOMPARE(seen.last(), expected);
        }
        QCOMPARE(item->isChecked(), now);
    }
    // Successful saves show no box.
    QVERIFY(boxes.boxes.isEmpty());
}

void TestTraySettings::changeFromTheCommandLineShowsAtTheNextShow()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    TrayIcon* tray = dlg.Tray();
    QCOMPARE(tray->Item(ID_TRAY_CLOSE_ON_IDLE)->text(), QString("空闲 15 分钟后关闭凯斯匣"));
    QVERIFY(tray->Item(ID_TRAY_CLOSE_ON_LOCK)->isChecked());

    // Each call rewrites the file through the CLI; the menu is not refreshed until ShowMenu.
    QVERIFY(RunConfig({"lock", "off"}));
    QVERIFY(RunConfig({"idle", "on"}));
    QVERIFY(RunConfig({"idle_minutes", "42"}));
    ShowMenu(tray);
    QVERIFY(!tray->Item(ID_TRAY_CLOSE_ON_LOCK)->isChecked());
    QVERIFY(tray->Item(ID_TRAY_CLOSE_ON_SLEEP)->isChecked());
    QVERIFY(tray->Item(ID_TRAY_CLOSE_ON_LOGOUT)->isChecked());
    QVERIFY(tray->Item(ID_TRAY_CLOSE_ON_IDLE)->isChecked());
    QCOMPARE(tray->Item(ID_TRAY_CLOSE_ON_IDLE)->text(), QString("空闲 42 分钟后关闭凯斯匣"));

    // And back, with the file written by hand.
    QFile file(QString::fromStdString(AutoCloseSettingsPath()));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Written directly to the path the program reads, with no sleep or logout keys; only lock,
    // idle and the minutes are checked afterwards.
    file.write("lock=true\nidle=false\nidle_minutes=5\n");
    file.close();
    ShowMenu(tray);
    QVERIFY(tray->Item(ID_TRAY_CLOSE_ON_LOCK)->isChecked());
    QVERIFY(!tray->Item(ID_TRAY_CLOSE_ON_IDLE)->isChecked());
    QCOMPARE(tray->Item(ID_TRAY_CLOSE_ON_IDLE)->text(), QString("空闲 5 分钟后关闭凯斯匣"));
}

void TestTraySettings::failedChangeSaysWhyAndKeepsTheFilesMark_data()
{
    QTest::addColumn<QString>("inPlace");
    QTest::addColumn<bool>("mark");
    QTest::addColumn<QString>("reason");
    // The file says lock=false and cannot be replaced: the mark stays off.
    QTest::newRow("read-only folder") << "read-only" << false << "读写错误";
    // The file cannot be read: the mark shows the defaults the program goes by.
    QTest::newRow("FIFO in place of the file") << "fifo" << true << "设置文件不是当前用户自己的普通文件";
}

void TestTraySettings::failedChangeSaysWhyAndKeepsTheFilesMark()
{
    QFETCH(QString, inPlace);
    QFETCH(bool, mark);
    QFETCH(QString, reason);
    DesktopFixture fx;
    const QString folder = fx.config() + "/orvkest";
    AutoCloseSettings lockOff;
    lockOff.onLock = false;
    // The file exists with lock=false before it is made unwritable or replaced.
    QVERIFY(SaveAutoCloseSettings(lockOff));
    std::unique_ptr<ReadOnlyFolder> readOnly;
    if (inPlace == "read-only") {
        // Mounting needs privileges, so the case is skipped when either mount step fails.
        readOnly = std::make_unique<ReadOnlyFolder>(folder);
        if (!readOnly->error().empty())
            QSKIP(qPrintable("cannot make a read-only bind mount here: " + QString::fromStdString(readOnly->error())));
    } else {
        QVERIFY(QFile::remove(folder + "/autoclose.conf"));
        // A FIFO with the file's name: the box reason names it as not the user's own regular file.
        QCOMPARE(::mkfifo(QFile::encodeName(folder + "/autoclose.conf").constData(), 0600), 0);
    }

    BoxRecorder boxes;
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    QSignalSpy changed(&dlg, &COrvKestDlg::autoCloseSettingsChanged);
    QAction* lock = dlg.Tray()->Item(ID_TRAY_CLOSE_ON_LOCK);
    QCOMPARE(lock->isChecked(), mark);
    lock->trigger();
    // The box may come after trigger() returns, so the count is awaited.
    QTRY_COMPARE(boxes.boxes.size(), 1);
    const QString text = boxes.boxes[0].text;
    QVERIFY2(text.startsWith(T(texts::kSettingsSaveFailed)), qPrintable(text));
    QVERIFY2(text.contains(reason), qPrintable(text));
    // A checkable action flips on trigger, so the mark staying at mark shows the failure put it
    // back.
    QCOMPARE(lock->isChecked(), mark);
    QCOMPARE(changed.count(), 0);
    if (readOnly) {
        // Dropping the bind first lets the settings be read from the real folder, still
        // lock=false.
        readOnly.reset();
        QCOMPARE(FileSettings(), lockOff);
    }
}

void TestTraySettings::startAtLoginItem()
{
    DesktopFixture fx;
    BoxRecorder boxes;
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    // Start at login must not emit the auto-close signal; the count is checked at the end.
    QSignalSpy changed(&dlg, &COrvKestDlg::autoCloseSettingsChanged);
    QAction* item = dlg.Tray()->Item(ID_TRAY_START_AT_LOGIN);
    QVERIFY(item);
    QVERIFY(!item->isChecked());
    // The autostart entry lies under the fixture's config folder.
    const QString entry = QString::fromStdString(AutostartEntryPath());
    QVERIFY(entry.startsWith(fx.config() + "/autostart/"));

    item->trigger();
    QTRY_VERIFY(QFile::exists(entry));
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Exec= with the quoted program path must be a whole line of the entry.
    const QString exec = "\nExec=\"" + QCoreApplication::applicationFilePath() + "\"\n";
    QVERIFY2(text.contains(exec), qPrintable(text));
    QTRY_VERIFY(item->isChecked());

    item->trigger();
    // Unchecking removes the entry file, not only the mark.
    QTRY_VERIFY(!QFile::exists(entry));
    QTRY_VERIFY(!item->isChecked());
    QCOMPARE(changed.count(), 0); // not an auto-close setting
    QVERIFY(boxes.boxes.isEmpty());
}

QTEST_MAIN(TestTraySettings)
#include "tst_traysettings.moc"
