// SPDX-License-Identifier: GPL-3.0-or-later
// The open commands from the configuration dialog and the tray, up to the
// point where a real drive would be needed: checks in their order, messages,
// focus, the prompt guard. The fake image here exists but never opens.

#include "GuiTestSupport.h"
#include "app/COrvKestDlg.h"
#include "commands/KestCommands.h"
#include "commands/KestTexts.h"
#include "app/TrayIcon.h"
#include "context/VaultContext.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sys/statvfs.h>
#include <QTimer>

namespace {

// Decodes a UTF-8 message constant into a QString for comparison with the recorded box texts.
QString T(const char* s)
{
    return QString::fromUtf8(s);
}

// The message expected when the capacity field is not a number, kept here as literal text.
const QString kNotANumber = QStringLiteral("请输入一个正整数。");

} // namespace

class TestOpenCmds : public QObject {
    Q_OBJECT
private slots:
    // Resetting around every test function keeps a vault marked open by one test, even one that
    // stops early, out of the next.
    void init() { GetVaultContext().bMounted = 0; }
    void cleanup() { GetVaultContext().bMounted = 0; }
    void createChecks_data();
    void createChecks();
    void encryptBoxOnCreate_data();
    void encryptBoxOnCreate();
    void existingImagePrompt_data();
    void existingImagePrompt();
    void emptyCapacityGoesOnWithPreviousFolder();
    void alreadyOpenHere();
    void otherFolderWhileOpen();
    void menuOpen_data();
    void menuOpen();
    void secondHotkeyPressWhilePrompting();
    void configGate_data();
    void configGate();
};

// The capacity rows bound the accepted range: 1 and 1024 go on to the first-open question, 1025
// gets the size message and 0 only moves the focus, with no message.
void TestOpenCmds::createChecks_data()
{
    QTest::addColumn<QString>("capacity");
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("focus");
    QTest::newRow("1024 goes ahead to the question") << "1024" << true << QStringList{T(texts::kFirstOpenQuestion)} << "";
    QTest::newRow("1 goes ahead") << "1" << true << QStringList{T(texts::kFirstOpenQuestion)} << "";
    QTest::newRow("1025 is unsuitable") << "1025" << true << QStringList{T(texts::kBadSize)} << "IDC_CAPACITY";
    QTest::newRow("0 only moves the focus") << "0" << true << QStringList{} << "IDC_CAPACITY";
    QTest::newRow("empty: number message, then focus") << "" << true << QStringList{kNotANumber} << "IDC_CAPACITY";
    // 99999999999 is past 4294967295, the largest 32-bit unsigned value, so it gets the
    // not-a-number message rather than the size message.
    QTest::newRow("beyond 32 bits") << "99999999999" << true << QStringList{kNotANumber} << "IDC_CAPACITY";
    // With the folder missing as well, only the size message comes, so size is checked first; with
    // a valid size, the missing folder puts the focus on the location.
    QTest::newRow("size checked before folder") << "1025" << false << QStringList{T(texts::kBadSize)} << "IDC_CAPACITY";
    QTest::newRow("missing folder") << "5" << false << QStringList{T(texts::kNoFolder)} << "IDC_LOCATION";
}

void TestOpenCmds::createChecks()
{
    QFETCH(QString, capacity);
    QFETCH(bool, folderExists);
    QFETCH(QStringList, messages);
    QFETCH(QString, focus);

    DesktopFixture fx;
    BoxRecorder boxes;
    // The single "no" answers the first-open question, so a row that gets that far stops without
    // creating the image.
    boxes.yesAnswers = {false};
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    const QString folder = folderExists ? fx.path("new") : fx.path("nowhere");
    if (folderExists)
        QVERIFY(QDir().mkpath(folder));
    c.capacity->setText(capacity);
    c.location->setText(folder);
    // Focus starts on Open; an empty focus column expects it to still be there after the click.
    c.open->setFocus();
    QTest::mouseClick(c.open, Qt::LeftButton);

    // Where the disk holds less than the capacity, the question about the
    // free space comes first, and "no" stops there.
    struct statvfs host {};
    // statvfs gives the blocks free to unprivileged users and the block size; their product in
    // bytes divided by 1073741824 (2^30) gives GB, so 500 GB free against 1024 asked counts as
    // short. A failed statvfs, or a row that does not expect the question, leaves shortOfSpace
    // false and falls to the exact comparison.
    const bool shortOfSpace = messages.value(0) == T(texts::kFirstOpenQuestion) &&
                              ::statvfs(folder.toLocal8Bit().constData(), &host) == 0 &&
                              static_cast<double>(host.f_bavail) * host.f_frsize / 1073741824.0 < capacity.toDouble();
    if (shortOfSpace) {
        QCOMPARE(boxes.texts().size(), 1);
        // Only this fixed start, with the capacity filled in, is compared; the rest of the text is
        // not checked.
        QVERIFY2(boxes.texts().at(0).startsWith(QString("凯斯匣最大容量 %1 GB，但该位置只剩 ").arg(capacity)),
                 qPrintable(boxes.texts().at(0)));
    } else {
        QCOMPARE(boxes.texts(), messages);
    }
    // When the question is expected, it must be a yes/no box with the caption given here.
    if (messages.value(0) == T(texts::kFirstOpenQuestion)) {
        QCOMPARE(boxes.boxes[0].kind, KestBoxKind::YesNo);
        QCOMPARE(boxes.boxes[0].caption, QString("提示"));
    }
    QWidget* expected = focus.isEmpty() ? c.open : dlg.findChild<QWidget*>(focus);
    QCOMPARE(QApplication::focusWidget(), expected);
    QVERIFY(c.open->isEnabled());
    QVERIFY(!QFile::exists(folder + "/MyKest.KST")); // "no" creates nothing
    // An empty capacity or one longer than ten characters leaves m_nCapacity at 30 and
    // m_strLocation at fx.home(); "1025", "0" and "5" fall in the other branch, where the location
    // was taken over even though the size or the folder was refused.
    if (capacity.isEmpty() || capacity.size() > 10) {
        // Neither field was taken over.
        QCOMPARE(dlg.m_nCapacity, 30u);
        QCOMPARE(QString::fromStdString(dlg.m_strLocation), fx.home());
    } else {
        QCOMPARE(QString::fromStdString(dlg.m_strLocation), folder);
    }
}

// Three combinations of the encryption box being enabled and ticked; only enabled and ticked
// together ask for encryption.
void TestOpenCmds::encryptBoxOnCreate_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<bool>("asksEncryption");
    QTest::newRow("box off: a plain vault") << false << false << false;
    // Ticked while it was offered, and the offer went away since.
    QTest::newRow("ticked but not offered: a plain vault") << false << true << false;
    QTest::newRow("ticked and offered: encryption asked for") << true << true << true;
}

// What the box hands the commands when Open creates a vault. The drive work
// goes to a recording backend: only the choice between a plain and an
// encrypted creation is looked at.
void TestOpenCmds::encryptBoxOnCreate()
{
    QFETCH(bool, enabled);
    QFETCH(bool, ticked);
    QFETCH(bool, asksEncryption);

    DesktopFixture fx;
    BackendCalls calls;
    RecordingBackendScope backend(calls);
    BoxRecorder boxes;
    boxes.yesAnswers = {true};
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    const QString folder = fx.path("new");
    QVERIFY(QDir().mkpath(folder));
    c.capacity->setText("1");
    c.location->setText(folder);
    c.encrypt->setEnabled(true); // ticked as a user would, then the offer set
    c.encrypt->setChecked(ticked);
    c.encrypt->setEnabled(enabled);
    // The password dialog is answered only where encryption is asked for and EncryptionOffered
    // says this machine can provide it.
    const bool offered = EncryptionOffered();
    int passwordDialogs = 0;
    if (asksEncryption && offered)
        AnswerNewPasswords({{"abc", "abc", false}}, &passwordDialogs);
    QTest::mouseClick(c.open, Qt::LeftButton);

    if (!asksEncryption) {
        // Plain creation: the first-open question, then the already-open message after the vault
        // was made, with Detach then Open at the backend and 1 GB from the capacity field.
        QCOMPARE(boxes.texts(), (QStringList{T(texts::kFirstOpenQuestion), T(texts::kAlreadyOpen)}));
        QCOMPARE(calls.calls, (QStringList{"Detach", "Open"}));
        QCOMPARE(calls.createGB, 1u);
        return;
    }
    // Where the machine cannot, the commands refuse before anything is
    // made; where it can, the question comes, then the password, here
    // cancelled.
    if (offered) {
        QCOMPARE(boxes.texts(), QStringList{T(texts::kEncryptQuestion)});
        QCOMPARE(passwordDialogs, 1);
    } else {
        QCOMPARE(boxes.texts(), QStringList{T(texts::kEncryptUnavailable)});
    }
    // Whichever way encryption was asked for, only Detach reaches the backend, no vault is counted
    // as open and Open is enabled again.
    QCOMPARE(calls.calls, QStringList{"Detach"});
    QCOMPARE(GetVaultContext().bMounted, 0u);
    QVERIFY(c.open->isEnabled());
}

// Rows for opening an image that already exists: entries over 32 bytes are refused with the
// wrong-password message before the engine, and 32 bytes or fewer reach it and end in the
// open-failed message; Escape or an empty entry shows nothing.
void TestOpenCmds::existingImagePrompt_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("capacity");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("prompt dismissed") << "580417" << int(Qt::Key_Escape) << "30" << QStringList{};
    QTest::newRow("empty entry") << "" << int(Qt::Key_Return) << "30" << QStringList{};
    QTest::newRow("33 bytes refused before the engine") << QString(33, 'p') << int(Qt::Key_Return) << "30"
                                                        << QStringList{T(texts::kWrongPassword)};
    // Each of these characters takes two bytes, so 17 make 34 and are refused, while 16 make 32
    // and go on.
    QTest::newRow("17 Chinese characters are 34 bytes") << QString("密").repeated(17) << int(Qt::Key_Return) << "30"
                                                        << QStringList{T(texts::kWrongPassword)};
    QTest::newRow("16 Chinese characters are 32 bytes") << QString("密").repeated(16) << int(Qt::Key_Return) << "30"
                                                        << QStringList{T(texts::kOpenFailed)};
    QTest::newRow("32 bytes go to the engine") << QString(32, 'p') << int(Qt::Key_Return) << "30"
                                               << QStringList{T(texts::kOpenFailed)};
    // With an image already there, a capacity of 1025, which is refused when creating, is not
    // checked at all.
    QTest::newRow("capacity ignored for an existing image") << "x" << int(Qt::Key_Return) << "1025"
                                                            << QStringList{T(texts::kOpenFailed)};
}

void TestOpenCmds::existingImagePrompt()
{
    QFETCH(QString, typed);
    QFETCH(int, key);
    QFETCH(QString, capacity);
    QFETCH(QStringList, messages);

    DesktopFixture fx;
    QVERIFY(DesktopFixture::PutImage(fx.home()));
    BoxRecorder boxes;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    c.capacity->setText(capacity);
    int prompts = 0;
    // The answer is arranged before the call because the prompt comes up during it; exactly one
    // prompt must come.
    AnswerNextPrompt(typed, key, &prompts);
    dlg.OnBnClickedOpen();
    QCOMPARE(prompts, 1);
    QCOMPARE(boxes.texts(), messages);
    QCOMPARE(GetVaultContext().bMounted, 0u);
    // A failed open keeps the capacity the user typed.
    QCOMPARE(c.capacity->text(), capacity);
}

void TestOpenCmds::emptyCapacityGoesOnWithPreviousFolder()
{
    DesktopFixture fx;
    QVERIFY(DesktopFixture::PutImage(fx.home()));
    BoxRecorder boxes;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    c.capacity->clear();
    // "elsewhere" is never created and holds no image, so the one prompt that comes cannot be for
    // it.
    c.location->setText(fx.path("elsewhere"));
    int prompts = 0;
    AnswerNextPrompt("", Qt::Key_Escape, &prompts);
    dlg.OnBnClickedOpen();
    // The number message, then the prompt of the vault in the folder taken
    // over before (home), not of the folder typed.
    QCOMPARE(boxes.texts(), QStringList{kNotANumber});
    QCOMPARE(prompts, 1);
    QCOMPARE(QString::fromStdString(dlg.m_strLocation), fx.home());
}

void TestOpenCmds::alreadyOpenHere()
{
    DesktopFixture fx;
    const QString folder = fx.path("Vault");
    QVERIFY(DesktopFixture::PutImage(folder));
    BoxRecorder boxes;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    // m_strLocation is set as a previous open would leave it, and the field then names the same
    // folder with its letters' case flipped; the command still reports it as already open.
    dlg.m_strLocation = folder.toStdString();
    GetVaultContext().bMounted = 1; // as after an open of that folder
    c.location->setText(fx.path("vAULT"));
    c.capacity->setText("7");
    dlg.OnBnClickedOpen();
    QCOMPARE(boxes.texts(), QStringList{T(texts::kAlreadyOpen)});
    QCOMPARE(GetVaultContext().bMounted, 1u);
    // The already-open refusal comes before the capacity is taken over, so "7" is not stored and
    // no prompt is left up.
    QCOMPARE(dlg.m_nCapacity, 30u); // nothing taken over
    QVERIFY(!QApplication::activeModalWidget());
}

void TestOpenCmds::otherFolderWhileOpen()
{
    DesktopFixture fx;
    QVERIFY(QDir().mkpath(fx.path("other")));
    BoxRecorder boxes;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    GetVaultContext().bMounted = 1;
    c.location->setText(fx.path("other"));
    c.capacity->setText("1025");
    dlg.OnBnClickedOpen();
    // Not refused as already open: the command went on to the new folder.
    QCOMPARE(boxes.texts(), QStringList{T(texts::kBadSize)});
    QCOMPARE(QString::fromStdString(dlg.m_strLocation), fx.path("other"));
}

// Tray open rows: whether an image is present, whether the vault is open, whether a prompt is
// already up, then the expected messages, the prompt count and whether the configuration dialog
// ends up shown.
void TestOpenCmds::menuOpen_data()
{
    QTest::addColumn<bool>("image");
    QTest::addColumn<bool>("mounted");
    QTest::addColumn<bool>("prompting");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("prompts");
    QTest::addColumn<bool>("shown");
    QTest::newRow("no image: message, then the dialog") << false << false << false << QStringList{T(texts::kMissingVault)}
                                                        << 0 << true;
    QTest::newRow("already open") << true << true << false << QStringList{T(texts::kAlreadyOpen)} << 0 << false;
    // With m_bPrompting already set nothing happens: no prompt, no message, and the dialog stays
    // hidden.
    QTest::newRow("a prompt is up already") << true << false << true << QStringList{} << 0 << false;
    QTest::newRow("prompt, dismissed") << true << false << false << QStringList{} << 1 << false;
}

void TestOpenCmds::menuOpen()
{
    QFETCH(bool, image);
    QFETCH(bool, mounted);
    QFETCH(bool, prompting);
    QFETCH(QStringList, messages);
    QFETCH(int, prompts);
    QFETCH(bool, shown);

    DesktopFixture fx;
    if (image)
        QVERIFY(DesktopFixture::PutImage(fx.home()));
    BoxRecorder boxes;
    COrvKestDlg dlg;
    dlg.OnInitDialog(); // hidden, as in the tray
    GetVaultContext().bMounted = mounted ? 1 : 0;
    dlg.m_bPrompting = prompting;
    int seen = 0;
    if (prompts)
        AnswerNextPrompt("580417", Qt::Key_Escape, &seen);
    dlg.OnMenuOpen();
    QCOMPARE(seen, prompts);
    QCOMPARE(boxes.texts(), messages);
    QCOMPARE(dlg.isVisible(), shown);
    // The guard ends as it started: still set where it blocked the call, and cleared again after a
    // prompt that was dismissed.
    QCOMPARE(dlg.m_bPrompting, prompting);
}

void TestOpenCmds::secondHotkeyPressWhilePrompting()
{
    DesktopFixture fx;
    QVERIFY(DesktopFixture::PutImage(fx.home()));
    BoxRecorder boxes;
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    int prompts = 0;
    bool guardSet = false;
    // The lambda runs while the first prompt is up: it records the guard, sends the second press,
    // which must return without a prompt, and only then answers the first prompt, which is still
    // open, so prompts counts one.
    QTimer::singleShot(0, [&] {
        guardSet = dlg.m_bPrompting;
        // Ctrl+Shift+O again while the prompt is up: no second prompt.
        dlg.OnHotKey(HOTKEY_OPEN);
        AnswerNextPrompt("", Qt::Key_Escape, &prompts);
    });
    dlg.OnHotKey(HOTKEY_OPEN);
    QVERIFY(guardSet);
    QCOMPARE(prompts, 1);
    QVERIFY(boxes.boxes.isEmpty());
    // Dismissing the prompt with Escape shows no message and clears the guard.
    QVERIFY(!dlg.m_bPrompting);
}

// Tray configuration rows: with the vault closed the dialog shows at once; with it open a password
// prompt comes first, and a dismissed, overlong or unreadable-header answer leaves the dialog
// hidden.
void TestOpenCmds::configGate_data()
{
    QTest::addColumn<bool>("mounted");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("key");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("shown");
    // A key of 0 means no prompt is expected: configGate then arranges no answer and expects zero
    // prompts.
    QTest::newRow("closed: shown at once") << false << "" << 0 << QStringList{} << true;
    QTest::newRow("open, prompt dismissed") << true << "580417" << int(Qt::Key_Escape) << QStringList{} << false;
    QTest::newRow("open, 33 bytes") << true << QString(33, 'x') << int(Qt::Key_Return)
                                    << QStringList{T(texts::kWrongPassword)} << false;
    // An entry of acceptable length passes the length check, and the next step, reading the header
    // from a drive that is not there, fails.
    QTest::newRow("open, header unreadable") << true << "580417" << int(Qt::Key_Return)
                                             << QStringList{T(texts::kReadPasswordError)} << false;
}

void TestOpenCmds::configGate()
{
    QFETCH(bool, mounted);
    QFETCH(QString, typed);
    QFETCH(int, key);
    QFETCH(QStringList, messages);
    QFETCH(bool, shown);

    DesktopFixture fx;
    BoxRecorder boxes;
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    GetVaultContext().bMounted = mounted ? 1 : 0;
    int prompts = 0;
    if (key)
        AnswerNextPrompt(typed, key, &prompts);
    dlg.OnCommand(ID_TRAY_CONFIG);
    QCOMPARE(prompts, key ? 1 : 0);
    QCOMPARE(boxes.texts(), messages);
    QCOMPARE(dlg.isVisible(), shown);
}

QTEST_MAIN(TestOpenCmds)
#include "tst_opencmds.moc"
