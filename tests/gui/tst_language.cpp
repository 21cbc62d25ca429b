// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop program in the user's language: every dialog, the tray menu and
// the message boxes a fixture can raise, walked control by control. Under a
// Chinese or the C locale (ORVKEST_TEXTS_EXPECT=zh) the walk gives exactly
// the texts of texts_zh.txt; under any other language (ORVKEST_TEXTS_EXPECT=en)
// no text holds a CJK character, a few are the expected English, and every
// button and label is wide enough for its text.
//
// ORVKEST_TEXTS_DUMP=FILE writes the walk to FILE, one text per line, as
// texts_zh.txt holds it; ORVKEST_TEXTS_SHOTS=FOLDER saves a picture of each
// window there, to look at the layout.

#include "GuiTestSupport.h"
#include "app/COrvKestDlg.h"
#include "app/TrayIcon.h"
#include "commands/KestCommands.h"
#include "context/VaultContext.h"
#include "os/Translation.h"
#include "ui/CAboutDlg.h"
#include "ui/CModifyPwdDlg.h"
#include "ui/CNewPwdDlg.h"
#include "ui/CPwdDlg.h"
#include "ui/Translations.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTest>

namespace {

// The CJK characters and punctuation, and the full-width forms.
bool HasCjk(const QString& text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x3000 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF))
            return true;
    }
    return false;
}

// One line per text: line breaks and tabs written out.
QString OneLine(QString text)
{
    return text.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QLatin1Char('\t'), QLatin1String("\\t"));
}

// What the walk saw. `lines`: "place<TAB>text", the same on every machine.
// `machine`: texts that depend on the machine or the font (the encryption's
// note, an elided line, the desktop's notices) and the tips Qt makes of menu
// items: only checked for CJK.
struct TextWalk {
    QStringList lines;
    QStringList machine;
    // Controls whose text is cut off: "place: shown text (needs N px, has M)".
    QStringList tooNarrow;
    QMap<QString, QString> byPlace;

    void Add(const QString& place, const QString& text)
    {
        if (text.isEmpty())
            return;
        lines << place + QLatin1Char('\t') + OneLine(text);
        byPlace.insert(place, text);
    }
    void AddMachine(const QString& text)
    {
        if (!text.isEmpty())
            machine << text;
    }
};

// The name of a control in the walk: its object name, else its class and
// its rank among the window's controls of that class.
QString PlaceOf(const QString& window, QWidget* w, QMap<QString, int>& ranks)
{
    const QString cls = QString::fromLatin1(w->metaObject()->className());
    const int rank = ranks[cls]++;
    const QString name = w->objectName().isEmpty() ? cls + QLatin1Char('#') + QString::number(rank) : w->objectName();
    return window + QLatin1Char('/') + name;
}

// Whether the control shows all of its text. A push button's size hint has
// a least width of the style's: its text and the style's margin and frame
// are what must fit.
void CheckWidth(TextWalk& walk, const QString& place, QWidget* w, const QString& text)
{
    if (text.isEmpty() || !w->isVisibleTo(w->window()))
        return;
    int needs = w->sizeHint().width();
    if (qobject_cast<QPushButton*>(w)) {
        const QStyle* style = w->style();
        needs = w->fontMetrics().horizontalAdvance(QString(text).remove(QLatin1Char('&'))) +
                style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w) +
                2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w);
    }
    if (needs > w->width())
        walk.tooNarrow << QStringLiteral("%1: %2 (needs %3 px, has %4)").arg(place, text).arg(needs).arg(w->width());
}

void Shoot(QWidget* w, const QString& name)
{
    const QString folder = qEnvironmentVariable("ORVKEST_TEXTS_SHOTS");
    if (folder.isEmpty())
        return;
    w->ensurePolished();
    if (auto* menu = qobject_cast<QMenu*>(w))
        menu->adjustSize();
    w->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

void WalkMenu(TextWalk& walk, const QString& place, QMenu* menu)
{
    int rank = 0;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            continue;
        const QString item = place + QStringLiteral("/item#") + QString::number(rank++);
        walk.Add(item, a->text());
        // Qt makes the tip of an item from its text when the program sets
        // none: checked, but not a text of its own.
        walk.AddMachine(a->toolTip());
    }
}

// Every text of a window and of its controls. `machineNames`: controls
// whose text depends on the machine; their tips are the machine's too when
// `machineTips` says so.
void WalkWindow(TextWalk& walk, const QString& window, QWidget* top, const QStringList& machineNames = {},
                const QStringList& machineTips = {})
{
    Shoot(top, window);
    walk.Add(window + QStringLiteral(".title"), top->windowTitle());
    walk.Add(window + QStringLiteral(".tip"), top->toolTip());
    QMap<QString, int> ranks;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        const QString place = PlaceOf(window, w, ranks);
        QString text;
        if (auto* label = qobject_cast<QLabel*>(w))
            text = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            text = button->text();
        else if (auto* group = qobject_cast<QGroupBox*>(w))
            text = group->title();
        else if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
            text = edit->toPlainText();
        if (machineNames.contains(w->objectName())) {
            walk.AddMachine(text);
        } else {
            walk.Add(place, text);
            if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w))
                CheckWidth(walk, place, w, text);
        }
        if (machineTips.contains(w->objectName()))
            walk.AddMachine(w->toolTip());
        else
            walk.Add(place + QStringLiteral(".tip"), w->toolTip());
        if (auto* menu = qobject_cast<QMenu*>(w))
            WalkMenu(walk, place, menu);
    }
}

// The recorded boxes, with the fixture's own folder written as $FIXTURE.
void AddBoxes(TextWalk& walk, const QString& scene, const BoxRecorder& boxes, const QString& fixture)
{
    const QString root = fixture.endsWith(QLatin1Char('/')) ? fixture.chopped(1) : fixture;
    int rank = 0;
    for (const RecordedBox& box : boxes.boxes) {
        const QString place = QStringLiteral("box/%1#%2").arg(scene).arg(rank++);
        QString text = box.text;
        text.replace(root, QStringLiteral("$FIXTURE"));
        walk.Add(place + QStringLiteral(".caption"), box.caption);
        walk.Add(place + QStringLiteral(".text"), text);
    }
}

// A backend that records, and says what the busy window said while a new
// vault was made.
class CreatingBackend : public RecordingBackend {
public:
    CreatingBackend(BackendCalls& calls, QString& busyText) : RecordingBackend(calls), m_busyText(busyText) {}
    int Open(const std::string& folder, const std::string& gbkPassword, const NewVaultPlan& plan,
             KestError& why) override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("busy") && w->isVisible())
                if (auto* label = w->findChild<QLabel*>())
                    m_busyText = label->text();
        return RecordingBackend::Open(folder, gbkPassword, plan, why);
    }

private:
    QString& m_busyText;
};

// A backend whose close is refused: a program of the user holds files.
class BusyBackend : public RecordingBackend {
public:
    using RecordingBackend::RecordingBackend;
    DetachResult Close(KestError& why) override
    {
        why.Set(KestReason::Busy);
        BusyHolder holder;
        holder.pid = 4242;
        holder.command = "editor";
        why.holders.push_back(holder);
        return DetachResult::Busy;
    }
};

class NoticeCollector {
public:
    explicit NoticeCollector(TextWalk& walk)
    {
        COrvKestDlg::SetNoticeFunc([&walk](const QString& text) { walk.AddMachine(text); });
    }
    ~NoticeCollector() { COrvKestDlg::SetNoticeFunc({}); }
};

// The whole walk: the dialogs as they come up, then the boxes of a number
// of steps on the configuration dialog.
TextWalk WalkAll()
{
    TextWalk walk;
    NoticeCollector notices(walk);
    GetVaultContext().bMounted = 0;
    {
        DesktopFixture fx;
        COrvKestDlg dlg;
        dlg.OnInitDialog();
        // The encryption's line says what the machine offers; the trim line
        // is cut to the font's width (its tip holds it whole).
        WalkWindow(walk, QStringLiteral("config"), &dlg, {QStringLiteral("IDC_ENCRYPTNOTE"), QStringLiteral("IDC_TRIMNOTE")},
                   {QStringLiteral("IDC_ENCRYPTNOTE")});
        if (dlg.Tray()) {
            walk.Add(QStringLiteral("tray.tip"), dlg.Tray()->Icon()->toolTip());
            WalkMenu(walk, QStringLiteral("tray/menu"), dlg.Tray()->Menu());
            Shoot(dlg.Tray()->Menu(), QStringLiteral("tray-menu"));
        }

        QString browseTitle;
        COrvKestDlg::SetBrowseFunc([&](QWidget*, const QString& title, const QString&) {
            browseTitle = title;
            return QString();
        });
        QTest::mouseClick(ConfigControls(dlg).browse, Qt::LeftButton);
        COrvKestDlg::SetBrowseFunc({});
        walk.Add(QStringLiteral("browse.title"), browseTitle);
    }
    {
        CAboutDlg about;
        WalkWindow(walk, QStringLiteral("about"), &about);
        CPwdDlg prompt;
        WalkWindow(walk, QStringLiteral("prompt"), &prompt);
        CModifyPwdDlg change;
        WalkWindow(walk, QStringLiteral("change"), &change);
        CNewPwdDlg fresh;
        WalkWindow(walk, QStringLiteral("newpassword"), &fresh);
    }

    // The message boxes.
    {
        // The password button of a closed vault.
        DesktopFixture fx;
        BoxRecorder boxes;
        COrvKestDlg dlg;
        dlg.OnInitDialog();
        QTest::mouseClick(ConfigControls(dlg).password, Qt::LeftButton);
        AddBoxes(walk, QStringLiteral("password"), boxes, fx.path(QString()));
    }
    {
        // Resize where there is no vault.
        DesktopFixture fx;
        BoxRecorder boxes;
        COrvKestDlg dlg;
        dlg.OnInitDialog();
        const ConfigControls c(dlg);
        c.location->setText(fx.path(QStringLiteral("none")));
        QTest::mouseClick(c.resize, Qt::LeftButton);
        AddBoxes(walk, QStringLiteral("resize-missing"), boxes, fx.path(QString()));
    }
    {
        // Open without a capacity, then with a folder that does not exist.
        DesktopFixture fx;
        BackendCalls calls;
        RecordingBackendScope backend(calls);
        BoxRecorder boxes;
        COrvKestDlg dlg;
        dlg.OnInitDialog();
        const ConfigControls c(dlg);
        c.capacity->clear();
        c.location->setText(fx.path(QStringLiteral("none")));
        QTest::mouseClick(c.open, Qt::LeftButton);
        c.capacity->setText(QStringLiteral("2"));
        QTest::mouseClick(c.open, Qt::LeftButton);
        AddBoxes(walk, QStringLiteral("open-bad-fields"), boxes, fx.path(QString()));
    }
    {
        // The drive service does not start.
        DesktopFixture fx;
        COrvKestDlg::SetBackendFactory([](KestError& why) -> std::unique_ptr<IKestBackend> {
            why.Set(KestReason::NoHelper);
            return nullptr;
        });
        BoxRecorder boxes;
        {
            COrvKestDlg dlg;
            dlg.OnInitDialog();
            QTest::mouseClick(ConfigControls(dlg).open, Qt::LeftButton);
        }
        BackendCalls calls;
        RecordingBackendScope restore(calls); // back to the test's own drive work at its end
        AddBoxes(walk, QStringLiteral("no-service"), boxes, fx.path(QString()));
    }
    {
        // A new vault: the question, the busy window, the message.
        DesktopFixture fx;
        BackendCalls calls;
        QString busyText;
        RecordingBackendScope restore(calls);
        COrvKestDlg::SetBackendFactory([&](KestError&) -> std::unique_ptr<IKestBackend> {
            return std::make_unique<CreatingBackend>(calls, busyText);
        });
        BoxRecorder boxes;
        boxes.yesAnswers = {true, true};
        COrvKestDlg dlg;
        dlg.OnInitDialog();
        const ConfigControls c(dlg);
        QDir().mkpath(fx.path(QStringLiteral("new")));
        c.capacity->setText(QStringLiteral("1"));
        c.location->setText(fx.path(QStringLiteral("new")));
        QTest::mouseClick(c.open, Qt::LeftButton);
        walk.Add(QStringLiteral("busy/create"), busyText);
        AddBoxes(walk, QStringLiteral("create"), boxes, fx.path(QString()));
        GetVaultContext().bMounted = 0;
    }
    {
        // A resize: the busy window and the message.
        DesktopFixture fx;
        const QString folder = fx.path(QStringLiteral("vault"));
        DesktopFixture::PutImage(folder);
        BackendCalls calls;
        RecordingBackendScope backend(calls);
        BoxRecorder boxes;
        COrvKestDlg dlg;
        dlg.OnInitDialog();
        const ConfigControls c(dlg);
        c.capacity->setText(QStringLiteral("1"));
        c.location->setText(folder);
        AnswerNextPrompt(QStringLiteral("580417"), Qt::Key_Return);
        QTest::mouseClick(c.resize, Qt::LeftButton);
        walk.Add(QStringLiteral("busy/resize"), calls.resizeBusyText);
        AddBoxes(walk, QStringLiteral("resize"), boxes, fx.path(QString()));
    }
    {
        // A close that programs keep busy.
        DesktopFixture fx;
        BackendCalls calls;
        RecordingBackendScope restore(calls);
        COrvKestDlg::SetBackendFactory([&](KestError&) -> std::unique_ptr<IKestBackend> {
            return std::make_unique<BusyBackend>(calls);
        });
        BoxRecorder boxes;
        COrvKestDlg dlg;
        dlg.OnInitDialog();
        GetVaultContext().bMounted = 1;
        dlg.OnCommand(ID_TRAY_EXIT);
        GetVaultContext().bMounted = 0;
        AddBoxes(walk, QStringLiteral("close-busy"), boxes, fx.path(QString()));
    }
    {
        // A tray setting that cannot be saved: the config folder is a file.
        DesktopFixture fx;
        QFile blocker(fx.config());
        blocker.open(QIODevice::WriteOnly);
        blocker.close();
        BoxRecorder boxes;
        COrvKestDlg dlg;
        dlg.OnInitDialog();
        dlg.OnCommand(ID_TRAY_CLOSE_ON_LOCK);
        AddBoxes(walk, QStringLiteral("settings"), boxes, fx.path(QString()));
    }
    {
        // The password change without the old password.
        DesktopFixture fx;
        BoxRecorder boxes;
        CModifyPwdDlg change;
        QTest::mouseClick(change.m_pOk, Qt::LeftButton);
        AddBoxes(walk, QStringLiteral("change-empty"), boxes, fx.path(QString()));
    }
    return walk;
}

QString Expected()
{
    return qEnvironmentVariable("ORVKEST_TEXTS_EXPECT");
}

} // namespace

class TestLanguage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void walk();
};

void TestLanguage::initTestCase()
{
    const QString expect = Expected();
    QVERIFY2(expect == QLatin1String("en") || expect == QLatin1String("zh"),
             "ORVKEST_TEXTS_EXPECT must say which language the walk expects: en or zh");
    const bool english = expect == QLatin1String("en");
    QCOMPARE(os::UserLanguage() == os::TextLanguage::English, english);
    // As the program does before its first window.
    const bool installed = InstallTranslations(*QCoreApplication::instance());
    const QString open = QCoreApplication::translate("COrvKestDlg", "打开凯斯匣");
    const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
    if (english) {
        QVERIFY2(installed, "the English catalog of the desktop program is not there");
        QVERIFY2(!os::EnglishCatalogPath().empty(), "the English catalog of the program's messages (orvkest.mo) is not there");
        QCOMPARE(open, QStringLiteral("Open Vault"));
        // Qt's own buttons stay English: no Chinese catalog of Qt's.
        QCOMPARE(cancel, QStringLiteral("Cancel"));
    } else {
        QCOMPARE(open, QStringLiteral("打开凯斯匣"));
    }
}

void TestLanguage::walk()
{
    const TextWalk walk = WalkAll();
    QVERIFY(walk.lines.size() > 50);

    const QString dump = qEnvironmentVariable("ORVKEST_TEXTS_DUMP");
    if (!dump.isEmpty()) {
        QFile out(dump);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write((walk.lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    }

    QFile file(QStringLiteral(ORVKEST_TEXTS_ZH));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray chinese = file.readAll();
    const QStringList chineseLines = QString::fromUtf8(chinese).split(QLatin1Char('\n'), Qt::SkipEmptyParts);

    if (Expected() == QLatin1String("zh")) {
        QCOMPARE(walk.lines, chineseLines);
        QCOMPARE((walk.lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), chinese);
        for (const QString& text : walk.machine)
            QVERIFY2(!text.isEmpty(), qPrintable(text));
        return;
    }

    // English: the same places, none of them Chinese.
    QStringList places, chinesePlaces;
    for (const QString& line : walk.lines)
        places << line.section(QLatin1Char('\t'), 0, 0);
    for (const QString& line : chineseLines)
        chinesePlaces << line.section(QLatin1Char('\t'), 0, 0);
    QCOMPARE(places, chinesePlaces);
    QStringList cjk;
    for (const QString& line : walk.lines)
        if (HasCjk(line))
            cjk << line;
    for (const QString& text : walk.machine)
        if (HasCjk(text))
            cjk << QStringLiteral("(machine)\t") + OneLine(text);
    QVERIFY2(cjk.isEmpty(), qPrintable(QStringLiteral("Chinese left:\n") + cjk.join(QLatin1Char('\n'))));
    QVERIFY2(walk.machine.size() >= 2, "the encryption's line and its tip were not seen");

    const QMap<QString, QString>& at = walk.byPlace;
    QCOMPARE(at.value(QStringLiteral("config.title")), QStringLiteral("Vault Configuration"));
    QCOMPARE(at.value(QStringLiteral("config/IDC_OPEN")), QStringLiteral("Open Vault"));
    QCOMPARE(at.value(QStringLiteral("config/IDC_PASSWORD")), QStringLiteral("Password…"));
    QCOMPARE(at.value(QStringLiteral("config/IDC_RESIZE")), QStringLiteral("Resize"));
    QCOMPARE(at.value(QStringLiteral("config/IDC_BROWSE")), QStringLiteral("Browse"));
    QCOMPARE(at.value(QStringLiteral("config/QMenu#0/item#0")), QStringLiteral("&About OrvKest…"));
    QCOMPARE(at.value(QStringLiteral("tray.tip")), QStringLiteral("Private Vault"));
    QCOMPARE(at.value(QStringLiteral("tray/menu/item#1")), QStringLiteral("Open Vault\t(Ctrl+Shift+O)"));
    QCOMPARE(at.value(QStringLiteral("tray/menu/item#3")), QStringLiteral("Quit"));
    QCOMPARE(at.value(QStringLiteral("tray/menu/item#7")), QStringLiteral("Close Vault After 15 Minutes Idle"));
    QCOMPARE(at.value(QStringLiteral("about.title")), QStringLiteral("About OrvKest"));
    QCOMPARE(at.value(QStringLiteral("about/QPushButton#0")), QStringLiteral("OK"));
    QCOMPARE(at.value(QStringLiteral("prompt.title")), QStringLiteral("Vault Password"));
    QCOMPARE(at.value(QStringLiteral("change.title")), QStringLiteral("Change Vault Password"));
    QCOMPARE(at.value(QStringLiteral("change/QPushButton#1")), QStringLiteral("Cancel"));
    QCOMPARE(at.value(QStringLiteral("box/open-bad-fields#0.text")),
             QStringLiteral("Please enter a positive whole number."));
    QCOMPARE(at.value(QStringLiteral("busy/resize")), QStringLiteral("Resizing the vault, please wait…"));
    QVERIFY(at.value(QStringLiteral("config/IDC_HELPTEXT")).startsWith(QStringLiteral("Overview:\n1. ")));

    // English words are wider than the Chinese: no translated text may be
    // cut off. (A text that is the same in Chinese, such as the web address,
    // has the Chinese layout's room.)
    QStringList cut;
    for (const QString& line : walk.tooNarrow) {
        const QString place = line.section(QLatin1String(": "), 0, 0);
        const int at = chinesePlaces.indexOf(place);
        if (at < 0 || chineseLines.at(at).section(QLatin1Char('\t'), 1) != OneLine(walk.byPlace.value(place)))
            cut << line;
    }
    QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("Cut off:\n") + cut.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestLanguage)
#include "tst_language.moc"
