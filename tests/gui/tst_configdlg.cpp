// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration dialog: what it shows at start, its look and layout, its
// keys, the browse, password and resize buttons, the discards choice and the
// About box.

#include "GuiTestSupport.h"
#include "app/COrvKestDlg.h"
#include "commands/KestCommands.h"
#include "commands/KestTexts.h"
#include "commands/Settings.h"
#include "app/TrayIcon.h"
#include "ui/CAboutDlg.h"
#include "ui/CHyperLink.h"
#include "context/VaultContext.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFontMetrics>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QTest>
#include <QTimer>

#include <climits>

namespace {

const char* const kExpectedHelp =
    "功能概述："
    "\r\n1.私密凯斯匣，用来存放自己的私密文件。"
    "\r\n2.凯斯匣打开时，在我的电脑里出现“私密凯斯匣B盘”，此时它与其它C盘、D盘一样的作用，可以从里面读取或存储各种文件。"
    "\r\n3.凯斯匣关闭后，“私密凯斯匣”磁盘从我的电脑里消失，此时任何人无法操作和查看凯斯匣里的文件。"
    "\r\n"
    "\r\n使用帮助："
    "\r\n1.打开凯斯匣，指打开指定目录下的凯斯匣，如果该目录下凯斯匣不存在，则创建指定大小的新凯斯匣，新建凯斯匣初始密码为580417。"
    "\r\n2.按快捷键(Ctrl+Shift+字母O)，输入密码后，打开凯斯匣。"
    "\r\n3.按快捷键(Ctrl+Shift+字母C)，关闭凯斯匣。"
    "\r\n"
    "\r\n名词解释："
    "\r\n1.凯斯匣最大容量：指凯斯匣最多存储文件的总的大小，容量越大，存放的文件越多。"
    "\r\n2.凯斯匣存放位置：指凯斯匣本身放在电脑里的目录路径。"
    "\r\n"
    "\r\n郑重承诺："
    "\r\n只要凯斯匣存在，则凯斯匣里的文件永远不会丢失。";

QLabel* LabelWithText(QWidget* w, const QString& text)
{
    for (QLabel* l : w->findChildren<QLabel*>())
        if (l->text() == text)
            return l;
    return nullptr;
}

QString T(const char* text) { return QString::fromUtf8(text); }

// A one-line note: the whole text, or its start cut off with an ellipsis
// where the desktop's font is too wide for it.
bool ShowsNote(const QLabel* label, const QString& note)
{
    const QString shown = label->text();
    return !shown.isEmpty() && (shown == note || (shown.endsWith(QChar(0x2026)) && note.startsWith(shown.chopped(1))));
}

// Clicks a check box on its words, where a user would.
void ClickBox(QCheckBox* box)
{
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier,
                      QPoint(qMin(box->width(), box->sizeHint().width()) / 2, box->height() / 2));
}

// Closes any modal window that comes up while it runs, and counts them: for
// steps that must not ask anything. It ends with the test that made it.
class UnexpectedPrompt : public QObject {
public:
    UnexpectedPrompt()
    {
        m_timer.setInterval(0);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                ++count;
                modal->close();
            }
        });
        m_timer.start();
    }
    int count = 0;

private:
    QTimer m_timer;
};

} // namespace

class TestConfigDlg : public QObject {
    Q_OBJECT
private slots:
    void init();
    void startPlace_data();
    void startPlace();
    void helpTextExact();
    void templateTextsAndOrder();
    void encryptChoiceFollowsMachine();
    void colours();
    void capacityTakesDigitsOnly();
    void enterDoesNothing_data();
    void enterDoesNothing();
    void escAndCloseHide_data();
    void escAndCloseHide();
    void browseStartsAtHome();
    void aboutFromWindowMenu();
    void passwordButtonNeedsOpenVault();
    void noControlOverlaps();
    void resizeButton_data();
    void resizeButton();
    void resizeNeedsVaultAndSize_data();
    void resizeNeedsVaultAndSize();
    void resizeAsksAboutLittleSpace_data();
    void resizeAsksAboutLittleSpace();
    void trimFollowsEncrypt();
    void openPassesDiscards_data();
    void openPassesDiscards();
    void trayMenuItems();
};

void TestConfigDlg::init()
{
    GetVaultContext().bMounted = 0;
}

void TestConfigDlg::startPlace_data()
{
    QTest::addColumn<bool>("stored");         // ImgPath saved for a folder elsewhere
    QTest::addColumn<bool>("storedImage");    // the image there still exists
    QTest::addColumn<bool>("homeImage");      // an image lies in the home folder
    QTest::addColumn<bool>("key");            // the settings key exists
    QTest::addColumn<QString>("location");    // "home" or "stored"
    QTest::addColumn<bool>("found");
    QTest::newRow("first start") << false << false << false << true << "home" << false;
    QTest::newRow("stored image exists") << true << true << false << true << "stored" << true;
    QTest::newRow("stored image exists, home has one too") << true << true << true << true << "stored" << true;
    QTest::newRow("stored image gone, one at home") << true << false << true << true << "home" << true;
    QTest::newRow("stored image gone, none at home") << true << false << false << true << "home" << false;
    QTest::newRow("no settings key, image at home") << false << false << true << false << "home" << true;
}

void TestConfigDlg::startPlace()
{
    QFETCH(bool, stored);
    QFETCH(bool, storedImage);
    QFETCH(bool, homeImage);
    QFETCH(bool, key);
    QFETCH(QString, location);
    QFETCH(bool, found);

    DesktopFixture fx(key);
    QVERIFY(fx.valid());
    const QString vaultDir = fx.path("vaults/mine");
    if (stored) {
        QVERIFY(DesktopFixture::PutImage(vaultDir));
        QVERIFY(SaveImgPath(vaultDir.toUtf8().constData()));
        if (!storedImage)
            QVERIFY(QFile::remove(vaultDir + "/MyKest.KST"));
    }
    if (homeImage)
        QVERIFY(DesktopFixture::PutImage(fx.home()));

    COrvKestDlg dlg;

    const ConfigControls c(dlg);
    QCOMPARE(dlg.m_nCapacity, 0u);
    QVERIFY(dlg.OnInitDialog());
    const QString expected = location == "home" ? fx.home() : vaultDir;
    QCOMPARE(dlg.m_nCapacity, 30u);
    QCOMPARE(c.capacity->text(), QString("30"));
    QCOMPARE(QString::fromStdString(dlg.m_strLocation), expected);
    QCOMPARE(c.location->text(), expected);
    QCOMPARE(dlg.m_bImgFound, found);
    // The program's own folder stays known, apart from the vault's place.
    QCOMPARE(QString::fromStdString(dlg.m_szAppDir), QCoreApplication::applicationDirPath());
}

void TestConfigDlg::helpTextExact()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    QCOMPARE(QByteArray::fromStdString(dlg.HelpText()), QByteArray(kExpectedHelp));
    QCOMPARE(c.helpText->toPlainText(), QString::fromUtf8(kExpectedHelp).replace("\r\n", "\n"));
    QVERIFY(c.helpText->isReadOnly());
    QCOMPARE(c.helpText->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

void TestConfigDlg::templateTextsAndOrder()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    QCOMPARE(dlg.windowTitle(), QString("凯斯匣配置"));
    QVERIFY(LabelWithText(&dlg, "凯斯匣最大容量："));
    QVERIFY(LabelWithText(&dlg, "凯斯匣存放位置："));
    QVERIFY(LabelWithText(&dlg, "(单位：GB)"));
    QCOMPARE(c.browse->text(), QString("浏览"));
    QCOMPARE(c.open->text(), QString("打开凯斯匣"));
    QCOMPARE(c.password->text(), QString("凯斯匣密码"));
    QCOMPARE(c.resize->text(), QString("调整大小"));
    QCOMPARE(c.resize->toolTip(),
             QString("把已关闭的凯斯匣调整为左边填写的大小（GB）：需要它的密码；缩小时最多缩到其中数据所需的大小。"));
    QVERIFY(!c.resize->autoDefault());
    QCOMPARE(c.trim->text(), QString("归还已删除的空间"));
    QCOMPARE(c.company->text(), QString::fromUtf8(kMakerName));
    QCOMPARE(c.link->text(), QString::fromUtf8(kMakerWebAddress));
    QCOMPARE(c.link->m_strTarget, QString::fromUtf8(kMakerWebAddress));
    QVERIFY(c.link->m_bUnderline);
    QCOMPARE(c.link->cursor().shape(), Qt::PointingHandCursor);

    // Focus starts in the capacity field; Tab moves through the controls in
    // the layout's order, the resize button after the buttons that were
    // there before it (the keys a hand used to the dialog knows stay).
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(c.capacity));
    // The encryption box takes the focus only where it is offered; the
    // discards box not while encryption is off.
    QVERIFY(!c.trim->isEnabled());
    QList<QWidget*> order{c.capacity, c.location, c.browse, c.open, c.password, c.resize, c.helpText};
    if (c.encrypt->isEnabled())
        order.insert(6, c.encrypt);
    for (int i = 0; i + 1 < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), order[i + 1]);
    }

    // Relative places: the fields in the frame, the buttons under it, the
    // help text under the buttons, the maker's line at the bottom, the link
    // ending at the help text's right edge.
    QVERIFY(c.group->geometry().contains(c.capacity->geometry()));
    QVERIFY(c.group->geometry().contains(c.browse->geometry()));
    QVERIFY(c.open->geometry().top() > c.group->geometry().bottom());
    QVERIFY(c.helpText->geometry().top() > c.open->geometry().bottom());
    QVERIFY(c.company->geometry().top() > c.helpText->geometry().bottom());
    QCOMPARE(c.link->geometry().right(), c.helpText->geometry().right());
    QCOMPARE(c.capacity->geometry().top() < c.location->geometry().top(), true);
    QCOMPARE(c.open->geometry().top(), c.password->geometry().top());
    // The encryption box on the buttons' line, right of them and inside the
    // frame's width; its line of meaning between the buttons and the help
    // text, as wide as the help text.
    QVERIFY(c.encrypt->geometry().left() > c.password->geometry().right());
    QVERIFY(c.encrypt->geometry().top() >= c.open->geometry().top());
    QVERIFY(c.encrypt->geometry().bottom() <= c.open->geometry().bottom());
    QVERIFY(c.encrypt->geometry().right() <= c.group->geometry().right());
    QVERIFY(c.encryptNote->geometry().top() > c.open->geometry().bottom());
    QVERIFY(c.helpText->geometry().top() > c.encryptNote->geometry().bottom());
    QCOMPARE(c.encryptNote->geometry().left(), c.helpText->geometry().left());
    QCOMPARE(c.encryptNote->geometry().right(), c.helpText->geometry().right());
    // The resize button on the capacity's line, right of its unit, in the
    // frame, ending where the browse button ends.
    QLabel* unit = LabelWithText(&dlg, "(单位：GB)");
    QVERIFY(unit);
    QVERIFY(c.resize->geometry().left() > unit->geometry().right());
    QVERIFY(c.resize->geometry().left() > c.capacity->geometry().right());
    QCOMPARE(c.resize->geometry().top(), c.capacity->geometry().top());
    QVERIFY(c.group->geometry().contains(c.resize->geometry()));
    // (Dialog units round to pixels one by one: a pixel either way.)
    QVERIFY(qAbs(c.resize->geometry().right() - c.browse->geometry().right()) <= 1);
    // The discards box under the encryption's line, its own line under it,
    // then the help text; both lined up with the help text.
    QVERIFY(c.trim->geometry().top() > c.encryptNote->geometry().bottom());
    QVERIFY(c.trimNote->geometry().top() > c.trim->geometry().bottom());
    QVERIFY(c.helpText->geometry().top() > c.trimNote->geometry().bottom());
    QCOMPARE(c.trim->geometry().left(), c.helpText->geometry().left());
    QCOMPARE(c.trimNote->geometry().left(), c.helpText->geometry().left());
    QCOMPARE(c.trimNote->geometry().right(), c.helpText->geometry().right());
    QVERIFY(c.link->geometry().bottom() < dlg.height());
    // The frame lies behind the fields, so they take the clicks.
    QCOMPARE(dlg.childAt(c.capacity->geometry().center()), static_cast<QWidget*>(c.capacity));
}

void TestConfigDlg::encryptChoiceFollowsMachine()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    QCOMPARE(c.encrypt->text(), QString::fromUtf8(texts::kEncryptChoice));
    QCOMPARE(c.encrypt->toolTip(), QString::fromUtf8(texts::kEncryptMeaning));
    QVERIFY(!c.encrypt->isChecked());

    std::string whyNot;
    const bool offered = EncryptionOffered(&whyNot);
    QCOMPARE(c.encrypt->isEnabled(), offered);
    const QString note = offered ? QString::fromUtf8(texts::kEncryptMeaning) : QString::fromStdString(whyNot);
    if (!offered)
        QVERIFY2(note.contains("dm-crypt"), qPrintable(note));
    QCOMPARE(c.encryptNote->toolTip(), note);
    // One line: the whole text, or its start cut off with an ellipsis where
    // the desktop's font is too wide for it.
    const QString shown = c.encryptNote->text();
    QVERIFY2(shown == note || (shown.endsWith(QChar(0x2026)) && note.startsWith(shown.chopped(1))), qPrintable(shown));
    QVERIFY(!shown.isEmpty());
    QVERIFY(!c.encryptNote->wordWrap());
    QVERIFY(QFontMetrics(c.encryptNote->font()).horizontalAdvance(shown) <= c.encryptNote->width());
    // Smaller than the dialog's own text.
    QVERIFY(c.encryptNote->font().pointSizeF() < dlg.font().pointSizeF());

    if (offered)
        return;
    // A box left ticked (the machine offered it before) is put right when
    // the dialog is shown again.
    c.encrypt->setEnabled(true);
    c.encrypt->setChecked(true);
    dlg.ShowConfig();
    QVERIFY(!c.encrypt->isEnabled());
    QVERIFY(!c.encrypt->isChecked());
    // Clicks on the box that is not offered change nothing.
    QTest::mouseClick(c.encrypt, Qt::LeftButton);
    QVERIFY(!c.encrypt->isChecked());
}

void TestConfigDlg::colours()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QColor back(226, 226, 232);
    const QImage shot = dlg.grab().toImage();
    // The background, in the empty space left of the buttons.
    QCOMPARE(QColor(shot.pixel(c.open->geometry().left() - 3, c.open->geometry().center().y())), back);
    // The read-only help text shows the same background, like a static.
    const QRect help = c.helpText->geometry();
    QCOMPARE(QColor(shot.pixel(help.left() + 4, help.bottom() - 4)), back);
    // Input fields keep the desktop's colour.
    QCOMPARE(c.location->palette().color(QPalette::Base), QApplication::palette().color(QPalette::Base));
    // Statics in black; the link too: the dialog has the last word.
    QCOMPARE(LabelWithText(&dlg, "凯斯匣最大容量：")->palette().color(QPalette::WindowText), QColor(Qt::black));
    QCOMPARE(c.link->TextColour(), QColor(Qt::black));
    c.link->m_bVisited = true;
    QCOMPARE(c.link->TextColour(), QColor(Qt::black));
}

void TestConfigDlg::capacityTakesDigitsOnly()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    c.capacity->clear();
    QTest::keyClicks(c.capacity, "1a2-3 .4");
    QCOMPARE(c.capacity->text(), QString("1234"));
}

void TestConfigDlg::enterDoesNothing_data()
{
    QTest::addColumn<QString>("focus");
    QTest::newRow("capacity") << "IDC_CAPACITY";
    QTest::newRow("location") << "IDC_LOCATION";
    QTest::newRow("open button") << "open";
    QTest::newRow("browse button") << "browse";
    QTest::newRow("help text") << "IDC_HELPTEXT";
}

void TestConfigDlg::enterDoesNothing()
{
    QFETCH(QString, focus);
    DesktopFixture fx;
    BoxRecorder boxes;
    int browsed = 0;
    COrvKestDlg::SetBrowseFunc([&](QWidget*, const QString&, const QString&) {
        ++browsed;
        return QString();
    });
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QWidget* target = focus == "open" ? c.open : focus == "browse" ? c.browse : dlg.findChild<QWidget*>(focus);
    QVERIFY(target);
    target->setFocus();
    const QString before = c.location->text();
    QTest::keyClick(target, Qt::Key_Return);
    QTest::keyClick(target, Qt::Key_Enter);
    COrvKestDlg::SetBrowseFunc({});
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.result(), 0);
    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(browsed, 0);
    QCOMPARE(c.location->text(), before);
}

void TestConfigDlg::escAndCloseHide_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Esc in a field") << "esc-field";
    QTest::newRow("Esc on a button") << "esc-button";
    QTest::newRow("close box") << "close";
}

void TestConfigDlg::escAndCloseHide()
{
    QFETCH(QString, how);
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    bool finished = false;
    connect(&dlg, &QDialog::finished, this, [&] { finished = true; });
    if (how == "esc-field")
        QTest::keyClick(c.location, Qt::Key_Escape);
    else if (how == "esc-button")
        QTest::keyClick(c.password, Qt::Key_Escape);
    else
        QVERIFY(!dlg.close()); // the close is turned into hiding
    QVERIFY(dlg.isHidden());
    QVERIFY(!finished);
    // It comes back as it was.
    dlg.ShowConfig();
    QVERIFY(dlg.isVisible());
    QCOMPARE(c.capacity->text(), QString("30"));
}

void TestConfigDlg::browseStartsAtHome()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    QStringList starts;
    QStringList titles;
    QList<QString> answers{fx.path("chosen"), QString()};
    COrvKestDlg::SetBrowseFunc([&](QWidget*, const QString& title, const QString& start) {
        titles << title;
        starts << start;
        return answers.takeFirst();
    });
    c.location->setText("/somewhere/typed");
    QTest::mouseClick(c.browse, Qt::LeftButton);
    QCOMPARE(c.location->text(), fx.path("chosen"));
    // The field changed, the folder in force did not.
    QCOMPARE(QString::fromStdString(dlg.m_strLocation), fx.home());
    // Cancelled: nothing changes; and it started at home again.
    QTest::mouseClick(c.browse, Qt::LeftButton);
    COrvKestDlg::SetBrowseFunc({});
    QCOMPARE(c.location->text(), fx.path("chosen"));
    QCOMPARE(starts, (QStringList{fx.home(), fx.home()}));
    QCOMPARE(titles.value(0), QString("请选择凯斯匣存放的目录："));
}

void TestConfigDlg::aboutFromWindowMenu()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    QAction* about = nullptr;
    for (QAction* a : dlg.SystemMenu()->actions())
        if (!a->isSeparator())
            about = a;
    QVERIFY(about);
    QCOMPARE(about->text(), QString("关于 OrvKest(&A)..."));
    QVERIFY(dlg.SystemMenu()->actions().first()->isSeparator());

    QString title, version;
    bool hasIcon = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        version = box->m_pVersion->text();
        hasIcon = !box->m_pIcon->pixmap().isNull();
        QTest::mouseClick(box->m_pOk, Qt::LeftButton);
    });
    about->trigger();
    QCOMPARE(title, QString("关于 OrvKest"));
    QCOMPARE(version, QString("OrvKest，1.0 版"));
    QVERIFY(hasIcon);
}

void TestConfigDlg::passwordButtonNeedsOpenVault()
{
    DesktopFixture fx;
    BoxRecorder boxes;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    QTest::mouseClick(c.password, Qt::LeftButton);
    QCOMPARE(boxes.texts(), QStringList{QString::fromUtf8(texts::kOpenFirst)});
    QVERIFY(!QApplication::activeModalWidget());
}

void TestConfigDlg::noControlOverlaps()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QList<QWidget*> controls;
    for (QWidget* w : dlg.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!w->isWindow() && w != c.group)
            controls << w;
    // Every control of the layout, the new ones included.
    for (QWidget* w : {static_cast<QWidget*>(c.capacity), static_cast<QWidget*>(c.resize), static_cast<QWidget*>(c.trim),
                       static_cast<QWidget*>(c.trimNote), static_cast<QWidget*>(c.encrypt),
                       static_cast<QWidget*>(c.encryptNote), static_cast<QWidget*>(c.link)})
        QVERIFY(controls.contains(w));
    QCOMPARE(controls.size(), 16);
    const auto name = [](const QWidget* w) {
        const QLabel* label = qobject_cast<const QLabel*>(w);
        return w->objectName().isEmpty() && label ? label->text() : w->objectName();
    };
    const QRect inside = dlg.rect();
    QVERIFY(inside.contains(c.group->geometry()));
    for (int i = 0; i < controls.size(); ++i) {
        const QRect r = controls[i]->geometry();
        QVERIFY2(!r.isEmpty() && inside.contains(r), qPrintable(name(controls[i])));
        QVERIFY2(controls[i]->isVisible(), qPrintable(name(controls[i])));
        // The frame holds a control whole, or not at all.
        QVERIFY2(c.group->geometry().contains(r) || !c.group->geometry().intersects(r), qPrintable(name(controls[i])));
        for (int j = i + 1; j < controls.size(); ++j)
            QVERIFY2(!r.intersects(controls[j]->geometry()),
                     qPrintable(name(controls[i]) + " overlaps " + name(controls[j])));
    }
    // The new controls' words fit them.
    QVERIFY(QFontMetrics(c.resize->font()).horizontalAdvance(c.resize->text()) < c.resize->width());
    QVERIFY(c.trim->sizeHint().width() <= c.trim->width());
    QVERIFY(c.encrypt->sizeHint().width() <= c.encrypt->width());
}

void TestConfigDlg::resizeButton_data()
{
    QTest::addColumn<QString>("typed");           // into the password prompt
    QTest::addColumn<QByteArray>("gbkPassword");  // as the backend gets it
    QTest::addColumn<QString>("capacity");
    QTest::addColumn<int>("refusal");             // KestReason of the backend
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("resized") << "secret1" << QByteArray("secret1") << "2" << int(KestReason::None)
                             << QStringList{"凯斯匣的大小已调整为 2 GB"};
    QTest::newRow("Chinese password goes as GBK") << "密码" << QByteArray("\xC3\xDC\xC2\xEB") << "1"
                                                  << int(KestReason::None) << QStringList{"凯斯匣的大小已调整为 1 GB"};
    QTest::newRow("vault open: refused with its reason")
        << "secret1" << QByteArray("secret1") << "2" << int(KestReason::VaultIsOpen)
        << QStringList{T(texts::kResizeFailed) + "\n（凯斯匣正在打开：请先关闭它）"};
    QTest::newRow("wrong password") << "nope" << QByteArray("nope") << "2" << int(KestReason::WrongPassword)
                                    << QStringList{T(texts::kWrongPassword)};
}

// The resize button runs the resize of the vault in the location field's
// folder with the capacity field's size; the drive work goes to a recording
// backend.
void TestConfigDlg::resizeButton()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, gbkPassword);
    QFETCH(QString, capacity);
    QFETCH(int, refusal);
    QFETCH(QStringList, messages);

    DesktopFixture fx;
    const QString folder = fx.path("vault");
    QVERIFY(DesktopFixture::PutImage(folder));
    // Room for the growth, so that it is not asked about.
    if (QStorageInfo(folder).bytesAvailable() < (qint64(capacity.toInt()) + 1) << 30)
        QSKIP("too little free space for a growth without the question");
    BackendCalls calls;
    calls.resizeRefusal = static_cast<KestReason>(refusal);
    RecordingBackendScope backend(calls);
    BoxRecorder boxes;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    const QString before = QString::fromStdString(dlg.m_strLocation);
    c.capacity->setText(capacity);
    c.location->setText("  " + folder + " ");
    int prompts = 0;
    AnswerNextPrompt(typed, Qt::Key_Return, &prompts);
    QTest::mouseClick(c.resize, Qt::LeftButton);

    QCOMPARE(prompts, 1);
    QCOMPARE(calls.calls, QStringList{"Resize"});
    QCOMPARE(QString::fromStdString(calls.resizeFolder), folder);
    QCOMPARE(QByteArray::fromStdString(calls.resizePassword), gbkPassword);
    QCOMPARE(calls.resizeGB, capacity.toUInt());
    // The busy window said what was going on.
    QCOMPARE(calls.resizeBusyText, QString("正在调整凯斯匣的大小，请稍候……"));
    QCOMPARE(boxes.texts(), messages);
    QCOMPARE(boxes.boxes.first().kind, KestBoxKind::Message);
    QVERIFY(!QApplication::activeModalWidget());
    // Neither field is taken over, and the vault stays closed.
    QCOMPARE(QString::fromStdString(dlg.m_strLocation), before);
    QCOMPARE(dlg.m_nCapacity, 30u);
    QCOMPARE(GetVaultContext().bMounted, 0u);
}

void TestConfigDlg::resizeNeedsVaultAndSize_data()
{
    QTest::addColumn<bool>("image");      // the folder holds MyKest.KST
    QTest::addColumn<QString>("capacity");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("capacityFocused");
    QTest::newRow("no image in the folder") << false << "2" << QStringList{T(texts::kMissingVault)} << false;
    QTest::newRow("no image, no size either") << false << "" << QStringList{T(texts::kMissingVault)} << false;
    QTest::newRow("empty size") << true << "" << QStringList{} << true;
    QTest::newRow("size 0") << true << "0" << QStringList{T(texts::kBadSize)} << false;
    QTest::newRow("size too big") << true << "1025" << QStringList{T(texts::kBadSize)} << false;
    QTest::newRow("more digits than a number holds") << true << "123456789012345678901234"
                                                     << QStringList{T(texts::kBadSize)} << false;
}

// Refused before the password and before any drive work.
void TestConfigDlg::resizeNeedsVaultAndSize()
{
    QFETCH(bool, image);
    QFETCH(QString, capacity);
    QFETCH(QStringList, messages);
    QFETCH(bool, capacityFocused);

    DesktopFixture fx;
    const QString folder = fx.path("vault");
    QVERIFY(QDir().mkpath(folder));
    if (image)
        QVERIFY(DesktopFixture::PutImage(folder));
    BackendCalls calls;
    RecordingBackendScope backend(calls);
    BoxRecorder boxes;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    c.capacity->setText(capacity);
    c.location->setText(folder);
    c.resize->setFocus();
    UnexpectedPrompt guard;
    QTest::mouseClick(c.resize, Qt::LeftButton);
    QTest::qWait(20); // a prompt that came would be seen now

    QCOMPARE(guard.count, 0);
    QCOMPARE(boxes.texts(), messages);
    QVERIFY(calls.calls.isEmpty());
    QCOMPARE(QApplication::focusWidget() == c.capacity, capacityFocused);
}

void TestConfigDlg::resizeAsksAboutLittleSpace_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("no: nothing more") << false;
    QTest::newRow("yes: the password, then the resize") << true;
}

// A growth past the disk's free space is the user's choice, asked first.
void TestConfigDlg::resizeAsksAboutLittleSpace()
{
    QFETCH(bool, yes);
    DesktopFixture fx;
    const QString folder = fx.path("vault");
    QVERIFY(DesktopFixture::PutImage(folder));
    if (QStorageInfo(folder).bytesAvailable() >= (qint64(1024) << 30))
        QSKIP("a terabyte is free here: no growth outgrows this disk");
    BackendCalls calls;
    RecordingBackendScope backend(calls);
    BoxRecorder boxes;
    boxes.yesAnswers = {yes};
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    c.capacity->setText("1024");
    c.location->setText(folder);
    int prompts = 0;
    if (yes)
        AnswerNextPrompt("secret1", Qt::Key_Return, &prompts);
    QTest::mouseClick(c.resize, Qt::LeftButton);

    QVERIFY(!boxes.boxes.isEmpty());
    QCOMPARE(boxes.boxes[0].kind, KestBoxKind::YesNo);
    QVERIFY2(boxes.texts().at(0).startsWith("凯斯匣最大容量 1024 GB，但该位置只剩 "), qPrintable(boxes.texts().at(0)));
    if (!yes) {
        QCOMPARE(boxes.texts().size(), 1);
        QVERIFY(calls.calls.isEmpty());
        return;
    }
    QCOMPARE(prompts, 1);
    QCOMPARE(boxes.texts().mid(1), QStringList{"凯斯匣的大小已调整为 1024 GB"});
    QCOMPARE(calls.calls, QStringList{"Resize"});
    QCOMPARE(calls.resizeGB, 1024u);
}

void TestConfigDlg::trimFollowsEncrypt()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(c.trim->text(), T(texts::kTrimChoice));
    QCOMPARE(c.trim->toolTip(), T(texts::kTrimMeaning));
    QCOMPARE(T(texts::kTrimMeaning), QString("归还空间后，能看到凯斯匣文件的人会看出卷中哪些块是空的；不选时空间不归还。"));
    // Its line: one line in the encryption note's small font, the whole
    // text in the tip.
    QCOMPARE(c.trimNote->toolTip(), T(texts::kTrimMeaning));
    QVERIFY2(ShowsNote(c.trimNote, T(texts::kTrimMeaning)), qPrintable(c.trimNote->text()));
    QVERIFY(!c.trimNote->wordWrap());
    QVERIFY(QFontMetrics(c.trimNote->font()).horizontalAdvance(c.trimNote->text()) <= c.trimNote->width());
    QCOMPARE(c.trimNote->font(), c.encryptNote->font());
    QVERIFY(c.trimNote->font().pointSizeF() < dlg.font().pointSizeF());

    // Encryption off: no discards, and clicks do not tick the box.
    QVERIFY(!c.encrypt->isChecked());
    QVERIFY(!c.trim->isEnabled());
    QVERIFY(!c.trim->isChecked());
    c.encrypt->setEnabled(true); // offered, as where the machine can
    QVERIFY(!c.trim->isEnabled());
    ClickBox(c.trim);
    QVERIFY(!c.trim->isChecked());

    // Ticked: the choice is there, unticked until the user ticks it.
    QTest::mouseClick(c.encrypt, Qt::LeftButton);
    QVERIFY(c.encrypt->isChecked());
    QVERIFY(c.trim->isEnabled());
    QVERIFY(!c.trim->isChecked());
    ClickBox(c.trim);
    QVERIFY(c.trim->isChecked());

    // Unticked again: the choice goes, and does not come back by itself.
    QTest::mouseClick(c.encrypt, Qt::LeftButton);
    QVERIFY(!c.encrypt->isChecked());
    QVERIFY(!c.trim->isEnabled());
    QVERIFY(!c.trim->isChecked());
    QTest::mouseClick(c.encrypt, Qt::LeftButton);
    QVERIFY(c.trim->isEnabled());
    QVERIFY(!c.trim->isChecked());

    // The encryption offer going away takes the choice, tick and all.
    ClickBox(c.trim);
    QVERIFY(c.trim->isChecked());
    c.encrypt->setEnabled(false);
    QVERIFY(c.encrypt->isChecked()); // left as it was, but not offered
    QVERIFY(!c.trim->isEnabled());
    QVERIFY(!c.trim->isChecked());
    c.encrypt->setEnabled(true);
    QVERIFY(c.trim->isEnabled());
    QVERIFY(!c.trim->isChecked());

    // The whole dialog disabled for a while changes nothing of the choice.
    ClickBox(c.trim);
    dlg.setEnabled(false);
    dlg.setEnabled(true);
    QVERIFY(c.trim->isEnabled());
    QVERIFY(c.trim->isChecked());

    // Shown again: the machine's offer decides, and the choice with it.
    dlg.ShowConfig();
    const bool offered = EncryptionOffered();
    QCOMPARE(c.encrypt->isEnabled(), offered);
    QCOMPARE(c.trim->isEnabled(), offered);
    QCOMPARE(c.trim->isChecked(), offered);
}

void TestConfigDlg::openPassesDiscards_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<bool>("trim");
    QTest::addColumn<bool>("discards");
    QTest::newRow("encrypted, discards ticked") << true << true << true;
    QTest::newRow("encrypted, discards not ticked") << true << false << false;
    QTest::newRow("plain: the discards box cannot be ticked") << false << true << false;
}

// What the boxes hand a new vault's plan when Open creates it. Where the
// machine cannot create encrypted vaults, the commands stop before the
// drive work: the fields the dialog set are looked at then.
void TestConfigDlg::openPassesDiscards()
{
    QFETCH(bool, encrypt);
    QFETCH(bool, trim);
    QFETCH(bool, discards);

    DesktopFixture fx;
    BackendCalls calls;
    calls.allowDiscards = !discards; // so that the open has to set it
    RecordingBackendScope backend(calls);
    BoxRecorder boxes;
    boxes.yesAnswers = {true};
    COrvKestDlg dlg;
    const ConfigControls c(dlg);
    dlg.OnInitDialog();
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QString folder = fx.path("new");
    QVERIFY(QDir().mkpath(folder));
    c.capacity->setText("1");
    c.location->setText(folder);
    c.encrypt->setEnabled(true); // offered, as where the machine can
    if (encrypt)
        QTest::mouseClick(c.encrypt, Qt::LeftButton);
    if (trim)
        ClickBox(c.trim);
    QCOMPARE(c.trim->isChecked(), encrypt && trim);
    const bool offered = EncryptionOffered();
    int passwordDialogs = 0;
    if (encrypt && offered)
        AnswerNewPasswords({{"abc", "abc", true}}, &passwordDialogs);
    QTest::mouseClick(c.open, Qt::LeftButton);

    QCOMPARE(dlg.m_fields.bEncrypt, encrypt);
    QCOMPARE(dlg.m_fields.bAllowDiscards, discards);
    if (encrypt && !offered) {
        QCOMPARE(boxes.texts(), QStringList{T(texts::kEncryptUnavailable)});
        QCOMPARE(calls.calls, QStringList{"Detach"});
        return;
    }
    QCOMPARE(passwordDialogs, encrypt ? 1 : 0);
    QCOMPARE(calls.calls, (QStringList{"Detach", encrypt ? "Open encrypted" : "Open"}));
    QCOMPARE(calls.createGB, 1u);
    QCOMPARE(calls.allowDiscards, discards);
}

void TestConfigDlg::trayMenuItems()
{
    DesktopFixture fx;
    COrvKestDlg dlg;
    dlg.OnInitDialog();
    QVERIFY(dlg.Tray());
    QCOMPARE(dlg.Tray()->Icon()->toolTip(), QString("私密凯斯匣"));
    // The four commands with a separator between each two, then the check
    // items of the settings: "-" stands for a separator.
    const QStringList expected{"凯斯匣配置", "-", "打开凯斯匣\t(Ctrl+Shift+O)", "-", "关闭凯斯匣\t(Ctrl+Shift+C)", "-", "退出",
                               "-", "锁屏时关闭凯斯匣", "休眠或待机前关闭凯斯匣", "注销或关机时关闭凯斯匣",
                               "空闲 15 分钟后关闭凯斯匣", "-", "登录时启动"};
    QStringList items;
    QList<int> ids;
    QList<int> checkable;
    const QList<QAction*> actions = dlg.Tray()->Menu()->actions();
    for (QAction* a : actions) {
        if (a->isSeparator()) {
            items << "-";
            continue;
        }
        items << a->text();
        ids << a->data().toInt();
        if (a->isCheckable())
            checkable << a->data().toInt();
        QVERIFY(a->isEnabled());
    }
    QCOMPARE(items, expected);
    QCOMPARE(ids, (QList<int>{32773, 32775, 32777, 32779, 32781, 32783, 32785, 32787, 32789}));
    QCOMPARE(checkable, (QList<int>{32781, 32783, 32785, 32787, 32789}));
}

QTEST_MAIN(TestConfigDlg)
#include "tst_configdlg.moc"
