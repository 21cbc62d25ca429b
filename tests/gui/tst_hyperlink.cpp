// SPDX-License-Identifier: GPL-3.0-or-later
// The link label: its look and size, its click, and how it opens a target
// when the desktop's opener fails.

#include "GuiTestSupport.h"
#include "ui/CHyperLink.h"
#include "ui/CtlColorHost.h"
#include "ui/LinkOpener.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <unistd.h>

#include <cstring>

using namespace hyperlink;

namespace {

// Creates the parent folders before opening, because QFile::open does not create missing
// directories and the XDG fixtures below write into nested paths of an empty temporary folder. A
// failing QVERIFY here returns only from this helper, not from the calling test.
void WriteFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// A host that colours its statics like the configuration dialog does.
class BlackHost : public QWidget, public ICtlColorHost {
public:
    void OnCtlColor(QWidget*, QPalette& pal) override { pal.setColor(QPalette::WindowText, Qt::black); }
};

} // namespace

// Each private slot is one test run by QTest; a slot ending in _data adds the rows that the slot
// of the same name reads with QFETCH, once per row.
class TestHyperLink : public QObject {
    Q_OBJECT
private slots:
    void handlerCommand_data();
    void handlerCommand();
    void handlerCommandNeverOverruns_data();
    void handlerCommandNeverOverruns();
    void splitCommandLine_data();
    void splitCommandLine();
    void errorTexts_data();
    void errorTexts();
    void errnoCodes_data();
    void errnoCodes();
    void findsRegisteredHandler();
    void openTargetFallsBack_data();
    void openTargetFallsBack();
    void fitToText_data();
    void fitToText();
    void noFitKeepsSize();
    void clickSetsVisitedAndColour();
    void failedClickShowsError();
    void hostColourWins();
    void attachTakesTextAsTarget();
    void launchFailures_data();
    void launchFailures();
    void launchRunsAsTheRunningUser();
};

// The rows fix the cutting rule. The first placeholder found (%u, %U, %1 or %F, quoted or bare) is
// cut away with everything after it. The target is then added after one space. The space that
// stood before the cut stays, hence the two spaces: "firefox-esr %u" gives "firefox-esr " + " " +
// target. With no placeholder, only the single joining space is added.
void TestHyperLink::handlerCommand_data()
{
    QTest::addColumn<QByteArray>("registered");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray t = "https://orvkest.org/";
    QTest::newRow("quoted code and what follows dropped")
        << QByteArray("\"/usr/lib/firefox/firefox\" -osint -url \"%u\" --extra") << "\"/usr/lib/firefox/firefox\" -osint -url  " + t;
    QTest::newRow("quoted %1") << QByteArray("\"C:/Program Files/IE/iexplore.exe\" -nohome \"%1\"")
                               << "\"C:/Program Files/IE/iexplore.exe\" -nohome  " + t;
    QTest::newRow("quoted %U") << QByteArray("chromium \"%U\"") << "chromium  " + t;
    QTest::newRow("bare code cut") << QByteArray("firefox-esr %u") << "firefox-esr  " + t;
    QTest::newRow("bare code cut, rest dropped") << QByteArray("epiphany %U --new-tab") << "epiphany  " + t;
    QTest::newRow("bare %F") << QByteArray("/usr/bin/viewer --open %F") << "/usr/bin/viewer --open  " + t;
    QTest::newRow("no code: target appended") << QByteArray("/usr/bin/links2 -g") << "/usr/bin/links2 -g " + t;
    // A quoted placeholder is preferred: the bare %f earlier on the line is kept as text and the
    // cut happens at the quoted "%u".
    QTest::newRow("quoted code wins over an earlier bare one")
        << QByteArray("browser %f \"%u\"") << "browser %f  " + t;
    // %i is not among the accepted placeholders, so nothing is cut and the target is appended as
    // in the no-code case.
    QTest::newRow("other codes are not placeholders") << QByteArray("app --icon %i") << "app --icon %i " + t;
    // Cutting works on the raw bytes, so the multi-byte characters before the placeholder must
    // come through whole.
    QTest::newRow("multi-byte path before the code")
        << QByteArray("\"/opt/浏览器/bin/浏览\" \"%u\"") << "\"/opt/浏览器/bin/浏览\"  " + t;
    // An empty registration still yields a command: just the joining space and the target.
    QTest::newRow("empty registration") << QByteArray("") << " " + t;
}

void TestHyperLink::handlerCommand()
{
    QFETCH(QByteArray, registered);
    QFETCH(QByteArray, expected);
    char out[kCommandBufSize];
    // A return of 1 means the command fitted into the buffer.
    QCOMPARE(BuildHandlerCommand(registered.constData(), "https://orvkest.org/", out, sizeof out), 1);
    QCOMPARE(QByteArray(out), expected);
}

// The test checks the size limit at its exact edge and well past it. Adding one byte of command to
// the exact fit needs 521 bytes, so that row must fail.
void TestHyperLink::handlerCommandNeverOverruns_data()
{
    QTest::addColumn<int>("commandLength");
    QTest::addColumn<int>("fits");
    // command + space + target(10) + zero: 519 fits 520 bytes exactly.
    QTest::newRow("fills the buffer") << 508 << 1;
    QTest::newRow("one byte too long") << 509 << 0;
    QTest::newRow("far too long") << 4000 << 0;
}

void TestHyperLink::handlerCommandNeverOverruns()
{
    QFETCH(int, commandLength);
    QFETCH(int, fits);
    std::string registered(static_cast<size_t>(commandLength), 'x');
    // The array is 64 bytes longer than the size passed in and is pre-filled with 0x7e. The loop
    // below then proves that nothing was written past kCommandBufSize, whether or not the command
    // fitted.
    char buf[kCommandBufSize + 64];
    std::memset(buf, 0x7e, sizeof buf);
    QCOMPARE(BuildHandlerCommand(registered.c_str(), "0123456789", buf, kCommandBufSize), fits);
    for (size_t i = kCommandBufSize; i < sizeof buf; ++i)
        QCOMPARE(buf[i], '\x7e');
    // On success the buffer is full to its last byte, leaving only the terminator. On failure the
    // output is left as an empty string rather than as a partial command.
    if (fits)
        QCOMPARE(std::strlen(buf), size_t(kCommandBufSize - 1));
    else
        QCOMPARE(buf[0], '\0');
}

// The rows show how the line is split. A run of spaces separates arguments without giving empty
// ones. Double quotes keep spaces inside one argument and are removed. A backslash makes the
// following quote literal. An unclosed quote and a line of only spaces both give false.
void TestHyperLink::splitCommandLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("argv");
    QTest::addColumn<bool>("ok");
    QTest::newRow("plain") << "firefox-esr  https://a/" << QStringList{"firefox-esr", "https://a/"} << true;
    QTest::newRow("quoted path") << "\"/opt/my browser/run\" -x  https://a/"
                                 << QStringList{"/opt/my browser/run", "-x", "https://a/"} << true;
    QTest::newRow("escaped quote") << "\"a\\\"b\" c" << QStringList{"a\"b", "c"} << true;
    QTest::newRow("unterminated quote") << "\"/opt/x y" << QStringList{} << false;
    QTest::newRow("blank") << "   " << QStringList{} << false;
}

void TestHyperLink::splitCommandLine()
{
    QFETCH(QString, line);
    QFETCH(QStringList, argv);
    QFETCH(bool, ok);
    std::vector<std::string> got;
    QCOMPARE(SplitCommandLine(line.toStdString(), got), ok);
    QStringList list;
    for (const auto& a : got)
        list << QString::fromStdString(a);
    // argv is compared only on success; the rows do not fix what got holds after a failure.
    if (ok)
        QCOMPARE(list, argv);
}

// Every known code has its own text, kept character for character, including the line breaks and
// the trailing space of 26. Any other code, even a negative one, falls into the "Unknown Error (n)
// occurred." form with the number written out.
void TestHyperLink::errorTexts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0 << "The operating system is out\nof memory or resources.";
    QTest::newRow("2") << 2 << "The specified file was not found.";
    QTest::newRow("3") << 3 << "The specified path was not found.";
    QTest::newRow("5") << 5 << "The operating system denied\naccess to the specified file.";
    QTest::newRow("8") << 8 << "There was not enough memory to complete the operation.";
    QTest::newRow("11") << 11 << "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    QTest::newRow("26 keeps its trailing space") << 26 << "A sharing violation occurred. ";
    QTest::newRow("27") << 27 << "The filename association is\nincomplete or invalid.";
    QTest::newRow("28") << 28 << "The DDE transaction could not\nbe completed because the request timed out.";
    QTest::newRow("29") << 29 << "The DDE transaction failed.";
    QTest::newRow("30") << 30
                        << "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
    QTest::newRow("31") << 31 << "There is no application associated\nwith the given filename extension.";
    QTest::newRow("32") << 32 << "The specified dynamic-link library was not found.";
    QTest::newRow("4 is unknown") << 4 << "Unknown Error (4) occurred.";
    QTest::newRow("negative") << -7 << "Unknown Error (-7) occurred.";
}

void TestHyperLink::errorTexts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    // OpenErrorText adds the "Unable to open hyperlink:" heading and a blank line in front of
    // every text.
    QCOMPARE(QString::fromStdString(OpenErrorText(code)), "Unable to open hyperlink:\n\n" + text);
}

// Maps the errno of a failed start to an error code. EAGAIN maps to 0, which errorTexts shows as
// the out-of-memory-or-resources text.
void TestHyperLink::errnoCodes_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<int>("code");
    QTest::newRow("ENOENT") << ENOENT << 2;
    QTest::newRow("ENOTDIR") << ENOTDIR << 3;
    QTest::newRow("EACCES") << EACCES << 5;
    QTest::newRow("ENOMEM") << ENOMEM << 8;
    QTest::newRow("ENOEXEC") << ENOEXEC << 11;
    QTest::newRow("ETXTBSY") << ETXTBSY << 26;
    QTest::newRow("EAGAIN") << EAGAIN << 0;
}

void TestHyperLink::errnoCodes()
{
    QFETCH(int, err);
    QFETCH(int, code);
    QCOMPARE(ErrnoToOpenCode(err), code);
}

// All four XDG variables point into the temporary folder, so the lookup sees only the files this
// test writes.
void TestHyperLink::findsRegisteredHandler()
{
    QTemporaryDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() + "/config").toStdString());
    ScopedEnv configDirs("XDG_CONFIG_DIRS", (dir.path() + "/etc").toStdString());
    ScopedEnv data("XDG_DATA_HOME", (dir.path() + "/data").toStdString());
    ScopedEnv dataDirs("XDG_DATA_DIRS", (dir.path() + "/share").toStdString());

    std::string exec;
    // With no association files at all, the lookup returns 0.
    QCOMPARE(FindWebPageHandler(exec), 0);

    // System default only, in defaults.list.
    WriteFile(dir.path() + "/share/applications/defaults.list", "[Default Applications]\ntext/html=sys.desktop\n");
    WriteFile(dir.path() + "/share/applications/sys.desktop",
              "[Desktop Entry]\nName=Sys\nExec=/usr/bin/sysbrowser %u\n[Desktop Action new]\nExec=/bin/false\n");
    QCOMPARE(FindWebPageHandler(exec), 1);
    QCOMPARE(QString::fromStdString(exec), "/usr/bin/sysbrowser %u");

    // The user's choice wins; an entry that is not installed is passed over.
    WriteFile(dir.path() + "/config/mimeapps.list",
              "[Added Associations]\ntext/html=other.desktop;\n[Default Applications]\n"
              "text/plain=editor.desktop\ntext/html=gone.desktop;mine.desktop;\n");
    WriteFile(dir.path() + "/data/applications/mine.desktop", "[Desktop Entry]\nExec=\"/opt/my browser\" \"%u\"\n");
    QCOMPARE(FindWebPageHandler(exec), 1);
    // The Exec value comes back raw, quotes and %u included; BuildHandlerCommand does the
    // substitution later.
    QCOMPARE(QString::fromStdString(exec), "\"/opt/my browser\" \"%u\"");
}

// The rows show the fallback. When the opener's launch returns 33, that result is final and no
// handler is looked up. When the opener fails and a handler is registered, the handler is launched
// too and its result is returned. When no handler is registered, the opener's own failure code is
// returned after one launch.
void TestHyperLink::openTargetFallsBack_data()
{
    QTest::addColumn<int>("openerResult");
    QTest::addColumn<bool>("handlerRegistered");
    QTest::addColumn<int>("handlerResult");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("launches");
    QTest::newRow("opener works: no lookup") << 33 << true << 0 << 33 << 1;
    QTest::newRow("opener fails, handler starts") << 2 << true << 33 << 33 << 2;
    QTest::newRow("opener fails, handler fails") << 2 << true << 5 << 5 << 2;
    QTest::newRow("opener fails, nothing registered") << 26 << false << 0 << 26 << 1;
}

void TestHyperLink::openTargetFallsBack()
{
    QFETCH(int, openerResult);
    QFETCH(bool, handlerRegistered);
    QFETCH(int, handlerResult);
    QFETCH(int, result);
    QFETCH(int, launches);

    QTemporaryDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() + "/config").toStdString());
    ScopedEnv configDirs("XDG_CONFIG_DIRS", (dir.path() + "/etc").toStdString());
    ScopedEnv data("XDG_DATA_HOME", (dir.path() + "/data").toStdString());
    ScopedEnv dataDirs("XDG_DATA_DIRS", (dir.path() + "/share").toStdString());
    if (handlerRegistered) {
        WriteFile(dir.path() + "/config/mimeapps.list", "[Default Applications]\ntext/html=b.desktop\n");
        WriteFile(dir.path() + "/data/applications/b.desktop", "[Desktop Entry]\nExec=\"/opt/b/run\" --new \"%u\"\n");
    }
    QList<QStringList> calls;
    // The fake launcher records each argv and returns the opener's result for the first call and
    // the handler's result for every later one.
    SetLinkLauncher([&](const std::vector<std::string>& argv) {
        QStringList call;
        for (const auto& a : argv)
            call << QString::fromStdString(a);
        calls << call;
        return calls.size() == 1 ? openerResult : handlerResult;
    });
    int got = OpenTarget("https://orvkest.org/");
    // The real launcher is put back before any QCOMPARE: a failing compare returns from the test,
    // which would otherwise leave the fake in place for the tests that follow.
    SetLinkLauncher({});
    QCOMPARE(got, result);
    QCOMPARE(calls.size(), launches);
    // The first launch is always xdg-open with the target. The second is the handler's Exec, split
    // into arguments, with its quotes removed and "%u" replaced by the target.
    QCOMPARE(calls[0], (QStringList{"xdg-open", "https://orvkest.org/"}));
    if (launches == 2)
        QCOMPARE(calls[1], (QStringList{"/opt/b/run", "--new", "https://orvkest.org/"}));
}

// extra is how much wider than the text the label starts; the negative row starts it narrower than
// the text.
void TestHyperLink::fitToText_data()
{
    QTest::addColumn<int>("align");
    QTest::addColumn<int>("extra"); // width beyond the text's
    QTest::newRow("left keeps left edge") << int(Qt::AlignLeft | Qt::AlignTop) << 40;
    QTest::newRow("right keeps right edge") << int(Qt::AlignRight | Qt::AlignTop) << 40;
    QTest::newRow("centre, even difference") << int(Qt::AlignHCenter | Qt::AlignTop) << 40;
    QTest::newRow("centre, odd difference") << int(Qt::AlignHCenter | Qt::AlignTop) << 41;
    QTest::newRow("centre, narrower than text") << int(Qt::AlignHCenter | Qt::AlignTop) << -9;
    QTest::newRow("vertical centre") << int(Qt::AlignLeft | Qt::AlignVCenter) << 40;
}

void TestHyperLink::fitToText()
{
    QFETCH(int, align);
    QFETCH(int, extra);
    QWidget host;
    CHyperLink link(&host);
    link.setText("https://orvkest.org/");
    link.setAlignment(Qt::Alignment(align));
    QFontMetrics fm(link.font());
    const int tw = fm.horizontalAdvance(link.text());
    const int th = fm.height();
    // The starting rectangle is also 11 px taller than one text line, so the vertical fit has room
    // to move.
    const QRect before(30, 20, tw + extra, th + 11);
    link.setGeometry(before);
    // Attaching resizes the label to its text, because m_bFitToText is on unless it is turned off,
    // as noFitKeepsSize does.
    link.PreSubclassWindow();
    const QRect r = link.geometry();

    // Each side moves by half the difference, rounded toward zero. For extra 41 the label shrinks
    // by 40, 20 px on each side, and ends 1 px wider than the text. For extra -9 it grows by 8, 4
    // px on each side, and ends 1 px narrower.
    if (align & Qt::AlignHCenter) {
        // Both sides move by the same amount; an odd difference leaves one
        // pixel more than the text.
        QCOMPARE(r.width(), tw + (extra % 2 != 0 ? (extra > 0 ? 1 : -1) : 0));
        QCOMPARE(r.x() - before.x(), (before.x() + before.width()) - (r.x() + r.width()));
    } else if (align & Qt::AlignRight) {
        QCOMPARE(r.width(), tw);
        QCOMPARE(r.x() + r.width(), before.x() + before.width());
    } else {
        QCOMPARE(r.width(), tw);
        QCOMPARE(r.x(), before.x());
    }
    // The 11 spare pixels are shared the same way: 5 px come off the top and 5 off the bottom,
    // leaving the height one pixel over the text's.
    if (align & Qt::AlignVCenter) {
        QCOMPARE(r.y() - before.y(), (before.y() + before.height()) - (r.y() + r.height()));
        QVERIFY(r.height() - th <= 1);
    } else {
        QCOMPARE(r.y(), before.y());
        QCOMPARE(r.height(), th);
    }
}

// With fitting off, neither attaching nor a much longer target changes the rectangle the label was
// given.
void TestHyperLink::noFitKeepsSize()
{
    QWidget host;
    CHyperLink link(&host);
    link.m_bFitToText = false;
    link.setText("x");
    link.setGeometry(5, 6, 200, 40);
    link.PreSubclassWindow();
    link.SetTarget("https://a.very.long.target.example/");
    QCOMPARE(link.geometry(), QRect(5, 6, 200, 40));
}

void TestHyperLink::clickSetsVisitedAndColour()
{
    QWidget host;
    CHyperLink link(&host);
    link.setText("https://orvkest.org/");
    link.setGeometry(0, 0, 300, 30);
    link.PreSubclassWindow();
    // A link that has not been visited is drawn in 0,0,238.
    QCOMPARE(link.TextColour(), QColor(0, 0, 238));

    int launches = 0;
    SetLinkLauncher([&](const std::vector<std::string>&) {
        ++launches;
        return 33;
    });
    BoxRecorder boxes;
    // A left click inside the label opens its target through the launcher. The launcher's 33
    // counts as success, so no box appears and the link turns to the visited colour.
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(2, 2));
    SetLinkLauncher({});
    QCOMPARE(launches, 1);
    QVERIFY(link.m_bVisited);
    QCOMPARE(link.TextColour(), QColor(85, 26, 139));
    QVERIFY(boxes.boxes.isEmpty());
}

// With empty XDG folders there is no registered handler to fall back on, so the 26 of the second
// click is final.
void TestHyperLink::failedClickShowsError()
{
    QTemporaryDir dir; // nothing registered for web pages here
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() + "/c").toStdString());
    ScopedEnv configDirs("XDG_CONFIG_DIRS", (dir.path() + "/e").toStdString());
    ScopedEnv data("XDG_DATA_HOME", (dir.path() + "/d").toStdString());
    ScopedEnv dataDirs("XDG_DATA_DIRS", (dir.path() + "/s").toStdString());
    QWidget host;
    CHyperLink link(&host);
    link.setText("https://orvkest.org/");
    link.setGeometry(0, 0, 300, 30);
    link.PreSubclassWindow();

    QList<int> results{33, 26};
    SetLinkLauncher([&](const std::vector<std::string>&) { return results.takeFirst(); });
    BoxRecorder boxes;
    // The calls go straight to OnLinkClicked, without mouse events. The first click succeeds and
    // marks the link visited. The failed second click clears that mark again and restores the
    // unvisited colour. It also raises a single warning box holding OpenErrorText(26).
    link.OnLinkClicked();
    QVERIFY(link.m_bVisited);
    link.OnLinkClicked();
    SetLinkLauncher({});
    QVERIFY(!link.m_bVisited);
    QCOMPARE(link.TextColour(), QColor(0, 0, 238));
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].kind, KestBoxKind::Warning);
    QCOMPARE(boxes.boxes[0].text, QString("Unable to open hyperlink:\n\nA sharing violation occurred. "));
}

// Once a colour host is registered, its colour replaces both the unvisited and the visited colour.
void TestHyperLink::hostColourWins()
{
    BlackHost host;
    CHyperLink link(&host);
    link.setText("https://orvkest.org/");
    link.PreSubclassWindow();
    // Being the parent alone says nothing: the host registers itself.
    QCOMPARE(link.TextColour(), QColor(0, 0, 238));
    link.SetColorHost(&host);
    QCOMPARE(link.TextColour(), QColor(Qt::black));
    link.m_bVisited = true;
    QCOMPARE(link.TextColour(), QColor(Qt::black));
}

// Attaching fills whichever side is empty: the text becomes the target, or the target becomes the
// text. The cursor stays an arrow until SetLinkCursor sets another.
void TestHyperLink::attachTakesTextAsTarget()
{
    QWidget host;
    CHyperLink withText(&host);
    withText.setText("https://a/");
    withText.PreSubclassWindow();
    QCOMPARE(withText.m_strTarget, QString("https://a/"));

    CHyperLink withTarget(&host);
    withTarget.m_strTarget = "https://b/";
    withTarget.PreSubclassWindow();
    QCOMPARE(withTarget.text(), QString("https://b/"));
    QCOMPARE(withTarget.cursor().shape(), Qt::ArrowCursor);
    withTarget.SetLinkCursor(QCursor(Qt::PointingHandCursor));
    QCOMPARE(withTarget.cursor().shape(), Qt::PointingHandCursor);
}

// Launch turns a failed start into an open-error code. A missing file gives 2. A path running
// through a regular file gives 3. A file without the execute bit gives 5. An executable file that
// is not a runnable program gives 11. A bare name that is not found in PATH gives 2.
void TestHyperLink::launchFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("missing program") << "missing" << 2;
    QTest::newRow("missing folder on the way") << "notdir" << 3;
    QTest::newRow("not executable") << "noexec" << 5;
    QTest::newRow("not a program") << "garbage" << 11;
    QTest::newRow("not in PATH") << "name" << 2;
}

void TestHyperLink::launchFailures()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    QTemporaryDir dir;
    QString path = dir.path() + "/prog";
    if (kind == "noexec" || kind == "garbage") {
        WriteFile(path, "\x01\x02\x03 not a program\n");
        QFile::setPermissions(path, kind == "noexec" ? QFile::ReadOwner | QFile::WriteOwner
                                                     : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    } else if (kind == "notdir") {
        WriteFile(path, "x");
        // The parent "prog" is a regular file, so the path below it cannot exist as a directory
        // entry.
        path += "/prog";
    } else if (kind == "name") {
        // A name without a slash is looked up in PATH, where it is not found.
        path = "orvkest-no-such-program";
    }
    QCOMPARE(Launch({path.toStdString(), "https://orvkest.org/"}), code);
}

void TestHyperLink::launchRunsAsTheRunningUser()
{
    // The program runs as the desktop user, so the link opens as that user,
    // with the program's own environment; a SUDO_UID or PKEXEC_UID left in
    // the environment changes nothing (no credentials are given up or taken).
    QTemporaryDir dir;
    // A stand-in for a browser: says who runs it and with what.
    const QString browser = dir.path() + "/browser";
    const QString out = dir.path() + "/seen";
    // The script writes to a .tmp file and then renames it. The result file therefore appears only
    // once complete, so the wait below never reads half a file.
    WriteFile(browser, QString("#!/bin/sh\n{ id -u; echo \"$HOME\"; echo \"$1\"; echo \"$ORVKEST_LINK_MARK\"; } > %1.tmp && "
                               "mv %1.tmp %1\n")
                           .arg(out)
                           .toUtf8());
    QFile::setPermissions(browser, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray home = (dir.path() + "/home").toUtf8();
    ScopedEnv homeEnv("HOME", home.toStdString());
    ScopedEnv mark("ORVKEST_LINK_MARK", "from the program");
    ScopedEnv sudo("SUDO_UID", "65534");
    ScopedEnv pkexec("PKEXEC_UID", "65534");
    QCOMPARE(Launch({browser.toStdString(), "https://orvkest.org/"}), kStarted);
    // The polling, with up to 10 s allowed, is needed because the check does not assume the script
    // has finished by the time Launch returns.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out), 10000);
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    // The script must report the test's own uid, the HOME set above, the target as its first
    // argument, and the variable inherited from this process.
    QCOMPARE(lines.value(0), QByteArray::number(::getuid()));
    QCOMPARE(lines.value(1), home);
    QCOMPARE(lines.value(2), QByteArray("https://orvkest.org/"));
    QCOMPARE(lines.value(3), QByteArray("from the program"));
}

QTEST_MAIN(TestHyperLink)
#include "tst_hyperlink.moc"
