// SPDX-License-Identifier: GPL-3.0-or-later
// The vault closing by itself, against stand-ins of logind, the screen saver
// and the notification service on buses of the test's own (run through
// with_session_stand_ins.sh), with the real drive, as root. Each trigger
// closes an idle vault, before the machine may sleep; none closes a vault
// whose files are held: the user is told who holds them, and the close
// follows once they have ended.

#include "GuiTestSupport.h"
#include "app/AutoCloser.h"
#include "app/COrvKestDlg.h"
#include "app/SessionWatch.h"
#include "app/TrayIcon.h"
#include "commands/AutoCloseSettings.h"
#include "commands/KestTexts.h"
#include "context/VaultContext.h"
#include "vdisk/CryptVolume.h"
#include "drive/Drive.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QCheckBox>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {

QString T(const char* s) { return QString::fromUtf8(s); }

// Calls the stand-ins' control object and waits for its answer while the
// event loop runs (the program under test lives in this very process).
QDBusMessage Control(const QString& method, const QVariantList& args = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.orvkest.StandIn"), QStringLiteral("/"),
                                                       QStringLiteral("org.orvkest.StandIn"), method);
    call.setArguments(args);
    QDBusPendingCall pending = QDBusConnection::systemBus().asyncCall(call, 30000);
    QDBusPendingCallWatcher watcher(pending);
    if (!QTest::qWaitFor([&] { return watcher.isFinished(); }, 30000))
        qWarning("the stand-ins did not answer %s", qPrintable(method));
    return pending.reply();
}

int DelayLocks() { return Control(QStringLiteral("DelayLocks")).arguments().value(0).toInt(); }

QStringList Notices() { return Control(QStringLiteral("Notices")).arguments().value(0).toStringList(); }

bool Mounted() { return TopMountAt(MountPoint()); }

enum class Trigger { LogindLock, ScreenSaver, Sleep, Shutdown, SessionEnd };

// What the stand-in said of a sleep or shutdown.
struct Prepared {
    bool released = false;
    bool mountedAtRelease = true;
    int ms = -1;
};

} // namespace

Q_DECLARE_METATYPE(Trigger)

class TestAutoClose : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void triggerClosesIdleVault_data();
    void triggerClosesIdleVault();
    void triggerNeverClosesBusyVault_data();
    void triggerNeverClosesBusyVault();
    void triggersTurnedOff();
    void delayLockOnlyWhileOpen();
    void sleepWhileTheLockIsOnItsWay();
    void waitsForTheUsersCommand();
    void idleMinutes();
    void idleWithHeldFileIsNotIdle();
    void noticeFallsBackToTheTray();
    void encryptedVaultClosesBeforeSleep();

private:
    void OpenVault();
    // Sends the trigger; for sleep and shutdown, what the stand-in saw.
    Prepared Fire(Trigger trigger);
    // Starts a program whose working folder is in the vault.
    void StartHolder();

    std::unique_ptr<DesktopFixture> m_fx;
    std::unique_ptr<COrvKestDlg> m_dlg;
    std::unique_ptr<QProcess> m_holder;
};

void TestAutoClose::initTestCase()
{
    const QString why = QString::fromStdString(testsupport::DriveUnavailableReason());
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS") ||
        Control(QStringLiteral("DelayLocks")).type() != QDBusMessage::ReplyMessage)
        QSKIP("no session stand-ins: run through tests/gui/with_session_stand_ins.sh");
}

void TestAutoClose::init()
{
    m_fx = std::make_unique<DesktopFixture>(true, QStringLiteral("/var/tmp"));
    GetVaultContext().bMounted = 0;
    Control(QStringLiteral("Unlock"));
    Control(QStringLiteral("NotificationService"), {true});
    Control(QStringLiteral("ClearNotices"));
    m_dlg = std::make_unique<COrvKestDlg>();
    m_dlg->OnInitDialog();
    QVERIFY(m_dlg->Session());
    QCOMPARE(m_dlg->Session()->SessionPath(), QStringLiteral("/org/freedesktop/login1/session/_31"));
}

void TestAutoClose::cleanup()
{
    COrvKestDlg::SetNoticeFunc({});
    if (m_holder) {
        m_holder->kill();
        m_holder->waitForFinished();
        m_holder.reset();
    }
    m_dlg.reset();
    ReleaseDrive();
    QVERIFY(!FindVaultAttachment());
    QVERIFY(!Mounted());
    m_fx.reset();
}

void TestAutoClose::OpenVault()
{
    const ConfigControls c(*m_dlg);
    BoxRecorder boxes;
    boxes.yesAnswers = {true};
    const QString folder = m_fx->path("vault");
    QVERIFY(QDir().mkpath(folder));
    c.capacity->setText("1");
    c.location->setText(folder);
    m_dlg->OnBnClickedOpen();
    QCOMPARE(boxes.texts(), (QStringList{T(texts::kFirstOpenQuestion), T(texts::kAlreadyOpen)}));
    QCOMPARE(GetVaultContext().bMounted, 1u);
    QVERIFY(Mounted());
}

void TestAutoClose::StartHolder()
{
    m_holder = std::make_unique<QProcess>();
    m_holder->setWorkingDirectory(QString::fromStdString(MountPoint()));
    m_holder->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(m_holder->waitForStarted());
}

Prepared TestAutoClose::Fire(Trigger trigger)
{
    Prepared seen;
    const QVariantList mountPoint{QString::fromStdString(MountPoint())};
    QDBusMessage reply;
    switch (trigger) {
    case Trigger::LogindLock: Control(QStringLiteral("Lock")); break;
    case Trigger::ScreenSaver: Control(QStringLiteral("ScreenSaverActive"), {true}); break;
    case Trigger::SessionEnd: Control(QStringLiteral("RemoveSession")); break;
    case Trigger::Sleep: reply = Control(QStringLiteral("Sleep"), mountPoint); break;
    case Trigger::Shutdown: reply = Control(QStringLiteral("Shutdown"), mountPoint); break;
    }
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 3) {
        seen.released = reply.arguments()[0].toBool();
        seen.mountedAtRelease = reply.arguments()[1].toBool();
        seen.ms = reply.arguments()[2].toInt();
    }
    return seen;
}

void TestAutoClose::triggerClosesIdleVault_data()
{
    QTest::addColumn<Trigger>("trigger");
    QTest::addColumn<QString>("cause");
    QTest::newRow("logind lock") << Trigger::LogindLock << T(texts::kCauseLock);
    QTest::newRow("screen saver") << Trigger::ScreenSaver << T(texts::kCauseLock);
    QTest::newRow("sleep") << Trigger::Sleep << T(texts::kCauseSleep);
    QTest::newRow("shutdown") << Trigger::Shutdown << T(texts::kCauseLogout);
    QTest::newRow("session end") << Trigger::SessionEnd << T(texts::kCauseLogout);
}

void TestAutoClose::triggerClosesIdleVault()
{
    QFETCH(Trigger, trigger);
    QFETCH(QString, cause);
    OpenVault();
    QTRY_COMPARE(DelayLocks(), 1);
    QTRY_VERIFY(m_dlg->Session()->DelayLockHeld());

    QElapsedTimer clock;
    clock.start();
    const Prepared seen = Fire(trigger);
    QTRY_VERIFY_WITH_TIMEOUT(!Mounted(), 10000);
    qInfo("closed %lld ms after the signal was sent", static_cast<long long>(clock.elapsed()));
    QCOMPARE(GetVaultContext().bMounted, 0u);
    QVERIFY(!FindVaultAttachment());
    if (trigger == Trigger::Sleep || trigger == Trigger::Shutdown) {
        // logind waited for the close: the lock went only once it was done.
        QVERIFY(seen.released);
        QVERIFY2(!seen.mountedAtRelease, "the delay lock was let go before the vault was closed");
        qInfo("delay lock let go %d ms after PrepareFor*", seen.ms);
    }
    QTRY_COMPARE(Notices(), QStringList{KestAppTitle() + "|" + T(texts::kAutoClosed).arg(cause)});
    QTRY_COMPARE(DelayLocks(), 0);
}

void TestAutoClose::triggerNeverClosesBusyVault_data() { triggerClosesIdleVault_data(); }

void TestAutoClose::triggerNeverClosesBusyVault()
{
    QFETCH(Trigger, trigger);
    QFETCH(QString, cause);
    OpenVault();
    QTRY_COMPARE(DelayLocks(), 1);
    QTRY_VERIFY(m_dlg->Session()->DelayLockHeld());
    StartHolder();
    const QString named = QStringLiteral("sleep (%1)").arg(m_holder->processId());
    const QString busyNotice =
        KestAppTitle() + "|" + T(texts::kAutoCloseBusy).arg(cause, named);

    const Prepared seen = Fire(trigger);
    QTRY_COMPARE(Notices(), QStringList{busyNotice});
    QVERIFY(Mounted());
    QCOMPARE(GetVaultContext().bMounted, 1u);
    QCOMPARE(m_holder->state(), QProcess::Running);
    if (trigger == Trigger::Sleep || trigger == Trigger::Shutdown) {
        // The machine is not held up for a vault that stays open.
        QVERIFY(seen.released);
        QVERIFY(seen.mountedAtRelease);
    }
    QVERIFY(m_dlg->AutoClose()->Pending());

    // Unlocking tries again: still held, named again.
    Control(QStringLiteral("ClearNotices"));
    Control(QStringLiteral("Unlock"));
    Control(QStringLiteral("ScreenSaverActive"), {false});
    if (trigger == Trigger::LogindLock || trigger == Trigger::ScreenSaver) {
        QTRY_COMPARE(Notices(), QStringList{busyNotice});
        Control(QStringLiteral("ClearNotices"));
    }
    QVERIFY(Mounted());

    // Once the program has ended, the vault closes by itself.
    QElapsedTimer clock;
    clock.start();
    m_holder->kill();
    QTRY_VERIFY_WITH_TIMEOUT(!Mounted(), 10000);
    qInfo("closed %lld ms after the holder was killed", static_cast<long long>(clock.elapsed()));
    QTRY_COMPARE(Notices(), QStringList{KestAppTitle() + "|" + T(texts::kAutoClosed).arg(cause)});
    QVERIFY(!m_dlg->AutoClose()->Pending());
}

void TestAutoClose::triggersTurnedOff()
{
    // Turned off as the command line does it: in the file.
    AutoCloseSettings off;
    off.onLock = off.onSleep = off.onLogout = false;
    QVERIFY(SaveAutoCloseSettings(off));
    OpenVault();
    // No delay lock is taken for a sleep that closes nothing.
    QTest::qWait(200);
    QCOMPARE(DelayLocks(), 0);
    for (Trigger t : {Trigger::LogindLock, Trigger::ScreenSaver, Trigger::Sleep, Trigger::Shutdown,
                      Trigger::SessionEnd})
        Fire(t);
    QTest::qWait(300);
    QVERIFY(Mounted());
    QCOMPARE(Notices(), QStringList{});

    // Turned on again from the tray, the next lock closes; so does a sleep.
    m_dlg->OnCommand(ID_TRAY_CLOSE_ON_LOCK);
    QCOMPARE(DelayLocks(), 0);
    m_dlg->OnCommand(ID_TRAY_CLOSE_ON_SLEEP);
    QTRY_COMPARE(DelayLocks(), 1);
    Control(QStringLiteral("Unlock"));
    Fire(Trigger::LogindLock);
    QTRY_VERIFY_WITH_TIMEOUT(!Mounted(), 10000);
}

void TestAutoClose::delayLockOnlyWhileOpen()
{
    QTest::qWait(200);
    QCOMPARE(DelayLocks(), 0);
    OpenVault();
    QTRY_COMPARE(DelayLocks(), 1);
    QTRY_VERIFY(m_dlg->Session()->DelayLockHeld());
    BoxRecorder boxes;
    m_dlg->OnMenuClose();
    QVERIFY(!Mounted());
    QTRY_COMPARE(DelayLocks(), 0);
    // A sleep with no vault open is not held up.
    const Prepared seen = Fire(Trigger::Sleep);
    QVERIFY(seen.released);
    QVERIFY(seen.ms < 1000);
}

void TestAutoClose::sleepWhileTheLockIsOnItsWay()
{
    // The machine starts to sleep right after the vault opened, before
    // logind's answer with the lock has arrived, and a program keeps the
    // vault open: the late lock must not hold up the sleep.
    Control(QStringLiteral("SetInhibitDelay"), {400});
    OpenVault();
    StartHolder();
    QVERIFY(!m_dlg->Session()->DelayLockHeld());
    const Prepared seen = Fire(Trigger::Sleep);
    Control(QStringLiteral("SetInhibitDelay"), {0});
    QVERIFY2(seen.released, "a lock that came during the sleep was kept");
    QVERIFY(Mounted());
    // Back from the sleep, the open vault has its lock again.
    QTRY_VERIFY(m_dlg->Session()->DelayLockHeld());
}

void TestAutoClose::waitsForTheUsersCommand()
{
    OpenVault();
    // The lock comes while a message of a command of the user's is up (a
    // busy close's message): nothing happens under it; once the user has
    // closed it, the vault closes.
    StartHolder();
    bool mountedAfterLock = false;
    bool pendingUnderMessage = true;
    SetKestBoxHook([&](KestBoxKind, const QString&, const QString&) {
        m_holder->kill();
        m_holder->waitForFinished();
        Fire(Trigger::LogindLock);
        QTest::qWait(300);
        mountedAfterLock = Mounted();
        pendingUnderMessage = m_dlg->AutoClose()->Pending();
        return false;
    });
    m_dlg->OnMenuClose();
    SetKestBoxHook({});
    QVERIFY(mountedAfterLock);
    QVERIFY(!pendingUnderMessage);
    QTRY_VERIFY_WITH_TIMEOUT(!Mounted(), 10000);
    QTRY_VERIFY(Notices().contains(KestAppTitle() + "|" + T(texts::kAutoClosed).arg(T(texts::kCauseLock))));
}

void TestAutoClose::idleMinutes()
{
    int64_t now = 0;
    m_dlg->AutoClose()->SetIdleClock([&] { return now; });
    AutoCloseSettings idle;
    idle.onIdle = true;
    QVERIFY(SaveAutoCloseSettings(idle));
    OpenVault();
    AutoCloser& closer = *m_dlg->AutoClose();
    closer.MinuteTick(); // the first look
    now = 10 * 60;
    closer.MinuteTick();
    QVERIFY(Mounted());

    // A write at minute 14 keeps it open at minute 15.
    now = 14 * 60;
    {
        QFile f(QString::fromStdString(MountPoint()) + "/note.txt");
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(QByteArray(256 * 1024, 'n')) > 0);
        QVERIFY(f.flush());
        f.close();
        ::sync();
    }
    now = 15 * 60;
    closer.MinuteTick();
    QVERIFY(Mounted());
    now = 29 * 60;
    closer.MinuteTick();
    QVERIFY(Mounted());
    now = 30 * 60;
    closer.MinuteTick();
    QTRY_VERIFY_WITH_TIMEOUT(!Mounted(), 10000);
    QTRY_COMPARE(Notices(), QStringList{KestAppTitle() + "|" +
                                        T(texts::kAutoClosed).arg(T(texts::kCauseIdle).arg(kDefaultIdleMinutes))});
}

void TestAutoClose::idleWithHeldFileIsNotIdle()
{
    int64_t now = 0;
    m_dlg->AutoClose()->SetIdleClock([&] { return now; });
    AutoCloseSettings idle;
    idle.onIdle = true;
    idle.idleMinutes = 5;
    QVERIFY(SaveAutoCloseSettings(idle));
    OpenVault();
    StartHolder();
    AutoCloser& closer = *m_dlg->AutoClose();
    for (int minute : {0, 5, 10, 60}) {
        now = minute * 60;
        closer.MinuteTick();
    }
    QTest::qWait(200);
    QVERIFY(Mounted());
    // A vault in use is not idle: nothing to tell.
    QCOMPARE(Notices(), QStringList{});
    m_holder->kill();
    m_holder->waitForFinished();
    now = 61 * 60;
    closer.MinuteTick();
    QVERIFY(Mounted());
    now = 66 * 60;
    closer.MinuteTick();
    QTRY_VERIFY_WITH_TIMEOUT(!Mounted(), 10000);
}

void TestAutoClose::noticeFallsBackToTheTray()
{
    // A desktop without a notification service: the tray's message says it.
    Control(QStringLiteral("NotificationService"), {false});
    QStringList tray;
    COrvKestDlg::SetNoticeFunc([&](const QString& text) { tray << text; });
    OpenVault();
    Fire(Trigger::LogindLock);
    QTRY_VERIFY_WITH_TIMEOUT(!Mounted(), 10000);
    QTRY_COMPARE(tray, QStringList{T(texts::kAutoClosed).arg(T(texts::kCauseLock))});
    QCOMPARE(Notices(), QStringList{});
}

// An encrypted vault, created through the dialog's choice, is closed before
// the machine sleeps like a plain one: unmounted, its mapping removed, its
// loop device let go, all before logind's delay lock goes.
void TestAutoClose::encryptedVaultClosesBeforeSleep()
{
    std::string whyNot;
    if (!KernelHasDmCrypt(&whyNot)) {
        if (qgetenv("ORVKEST_EXPECT_DM_CRYPT") == "1")
            QFAIL(qPrintable("dm-crypt was expected in this kernel: " + QString::fromStdString(whyNot)));
        QSKIP(qPrintable("this kernel cannot map encrypted vaults: " + QString::fromStdString(whyNot)));
    }
    ScopedEnv fastKdf("ORVKEST_KDF_MS", "40");
    m_dlg->ShowConfig();
    const ConfigControls c(*m_dlg);
    QVERIFY(c.encrypt->isEnabled());
    c.encrypt->setChecked(true);
    const QString folder = m_fx->path("vault");
    QVERIFY(QDir().mkpath(folder));
    c.capacity->setText("1");
    c.location->setText(folder);
    BoxRecorder boxes;
    boxes.yesAnswers = {true};
    int asked = 0;
    AnswerNewPasswords({{QStringLiteral("sleep pw"), QStringLiteral("sleep pw"), true}}, &asked);
    m_dlg->OnBnClickedOpen();
    QCOMPARE(asked, 1);
    QCOMPARE(boxes.texts(), (QStringList{T(texts::kEncryptQuestion), T(texts::kAlreadyOpen)}));
    QVERIFY(Mounted());
    QVERIFY(VaultMappingOn([] {
        os::LoopInfo loop;
        FindVaultAttachment(&loop);
        return loop;
    }()));
    QTRY_COMPARE(DelayLocks(), 1);
    QTRY_VERIFY(m_dlg->Session()->DelayLockHeld());

    QElapsedTimer clock;
    clock.start();
    const Prepared seen = Fire(Trigger::Sleep);
    QTRY_VERIFY_WITH_TIMEOUT(!Mounted(), 10000);
    qInfo("encrypted vault closed %lld ms after the signal was sent", static_cast<long long>(clock.elapsed()));
    QVERIFY(seen.released);
    QVERIFY2(!seen.mountedAtRelease, "the delay lock was let go before the vault was closed");
    qInfo("delay lock let go %d ms after PrepareForSleep", seen.ms);
    QCOMPARE(GetVaultContext().bMounted, 0u);
    QVERIFY(!FindVaultAttachment());
    QVERIFY(!QFile::exists(QString::fromStdString("/dev/mapper/" + VaultMapperName())));
    QTRY_COMPARE(Notices(), QStringList{KestAppTitle() + "|" + T(texts::kAutoClosed).arg(T(texts::kCauseSleep))});
}

QTEST_MAIN(TestAutoClose)
#include "tst_autoclose.moc"
