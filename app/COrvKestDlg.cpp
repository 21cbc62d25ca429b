// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/COrvKestDlg.h"

#include "app/GlobalHotkeys.h"
#include "commands/AutoCloseSettings.h"
#include "commands/KestTexts.h"
#include "commands/Settings.h"
#include "app/TrayIcon.h"
#include "os/DesktopUser.h"
#include "os/Secret.h"
#include "ui/CAboutDlg.h"
#include "ui/CHyperLink.h"
#include "ui/CModifyPwdDlg.h"
#include "ui/CNewPwdDlg.h"
#include "ui/CPwdDlg.h"
#include "ui/DialogLook.h"
#include "ui/DialogUnits.h"
#include "ui/Headless.h"
#include "ui/KestIcon.h"
#include "ui/KestMessageBox.h"
#include "image/KestImage.h"
#include "context/VaultContext.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Pieces of the help text, in order; the line breaks alone are not
// translated.
constexpr const char* kHelpPieces[] = {
    QT_TRANSLATE_NOOP("COrvKestDlg", "功能概述："),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n1.私密凯斯匣，用来存放自己的私密文件。"),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n2.凯斯匣打开时，在我的电脑里出现“私密凯斯匣B盘”，此时它与其它C盘、D盘一样的作用，可以从里面读取或存储各种文件。"),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n3.凯斯匣关闭后，“私密凯斯匣”磁盘从我的电脑里消失，此时任何人无法操作和查看凯斯匣里的文件。"),
    "\r\n",
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n使用帮助："),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n1.打开凯斯匣，指打开指定目录下的凯斯匣，如果该目录下凯斯匣不存在，则创建指定大小的新凯斯匣，新建凯斯匣初始密码为580417。"),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n2.按快捷键(Ctrl+Shift+字母O)，输入密码后，打开凯斯匣。"),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n3.按快捷键(Ctrl+Shift+字母C)，关闭凯斯匣。"),
    "\r\n",
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n名词解释："),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n1.凯斯匣最大容量：指凯斯匣最多存储文件的总的大小，容量越大，存放的文件越多。"),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n2.凯斯匣存放位置：指凯斯匣本身放在电脑里的目录路径。"),
    "\r\n",
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n郑重承诺："),
    QT_TRANSLATE_NOOP("COrvKestDlg", "\r\n只要凯斯匣存在，则凯斯匣里的文件永远不会丢失。"),
};

// The framework's message for a number field that holds no number.
constexpr const char* kNotANumber = QT_TRANSLATE_NOOP("COrvKestDlg", "请输入一个正整数。");
// Shown while a new vault is created and formatted.
constexpr const char* kCreating = QT_TRANSLATE_NOOP("COrvKestDlg", "正在创建凯斯匣，请稍候……");
// Shown while a vault's image and volume change their size.
constexpr const char* kResizing = QT_TRANSLATE_NOOP("COrvKestDlg", "正在调整凯斯匣的大小，请稍候……");
constexpr const char* kNoHotkeys =
    QT_TRANSLATE_NOOP("COrvKestDlg", "当前桌面不支持全局快捷键，请从托盘图标的菜单打开或关闭凯斯匣。");
constexpr const char* kHotkeyTaken =
    QT_TRANSLATE_NOOP("COrvKestDlg", "快捷键已被其他程序占用：%1。请从托盘图标的菜单打开或关闭凯斯匣。");
// The desktop let the user confirm or change the keys.
constexpr const char* kHotkeysGranted =
    QT_TRANSLATE_NOOP("COrvKestDlg", "桌面为凯斯匣设定的快捷键：打开凯斯匣 %1，关闭凯斯匣 %2。");
constexpr const char* kHotkeyNotSet = QT_TRANSLATE_NOOP("COrvKestDlg", "未设定");
constexpr const char* kHotkeysRefused =
    QT_TRANSLATE_NOOP("COrvKestDlg", "桌面没有为凯斯匣设定全局快捷键，请从托盘图标的菜单打开或关闭凯斯匣。");
constexpr const char* kGnomeNoTray = QT_TRANSLATE_NOOP("COrvKestDlg",
    "GNOME 只有在启用 AppIndicator 扩展后才显示托盘图标：请安装 gnome-shell-extension-appindicator 软件包，"
    "然后在“扩展”程序中启用 AppIndicator and KStatusNotifierItem Support，并重新登录。"
    "在此之前，从应用程序菜单再次启动私密凯斯匣即可打开配置窗口。");
// How long the tray host has to appear before the user is told about it.
constexpr int kTrayGraceMs = 5000;
constexpr const char* kHotkeysFocusOnly = QT_TRANSLATE_NOOP("COrvKestDlg",
    "当前桌面不提供全局快捷键：Ctrl+Shift+O 和 Ctrl+Shift+C 只在凯斯匣的窗口处于前台时有效，"
    "请从托盘图标的菜单打开或关闭凯斯匣。");

COrvKestDlg::BrowseFunc& BrowseHook()
{
    static COrvKestDlg::BrowseFunc func;
    return func;
}

COrvKestDlg::NoticeFunc& NoticeHook()
{
    static COrvKestDlg::NoticeFunc func;
    return func;
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The home of the user at the desktop. Started by that user directly, the
// program follows HOME like every desktop program; elevated through pkexec or
// sudo, it looks the user up.
std::string DesktopHome()
{
    const char* home = ::getenv("HOME");
    bool elevated = ::getenv("PKEXEC_UID") || ::getenv("SUDO_UID");
    if (!elevated && home && *home == '/')
        return home;
    return os::GetDesktopUser().home;
}

// One of the program's messages, in the user's language.
QString Tr(const char* text)
{
    return QString::fromUtf8(os::Tr(text));
}

// A message of the program followed by its reason in brackets, on a line
// of its own.
std::string WithReason(const std::string& text, const std::string& reason)
{
    return text + "\n" + os::Tr("（") + reason + os::Tr("）");
}

QPushButton* Button(const QString& text, const char* id, const QRect& rc, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(id));
    button->setGeometry(rc);
    // Enter never presses a button of this dialog.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

} // namespace

void COrvKestDlg::SetNoticeFunc(NoticeFunc func) { NoticeHook() = std::move(func); }

void COrvKestDlg::SetBrowseFunc(BrowseFunc func)
{
    BrowseHook() = std::move(func);
}

COrvKestDlg::COrvKestDlg(QWidget* parent)
    : QDialog(parent), m_hIcon(KestIcon()), m_pVault(std::make_unique<VaultSession>(*this, m_fields))
{
    connect(m_pVault.get(), &VaultSession::notice, this, &COrvKestDlg::Notify);
    m_nCapacity = 0; // 30 from the initialisation on
    setWindowTitle(tr("凯斯匣配置"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(DialogFont(9));
    DialogUnits du(font());
    setFixedSize(du.Size(291, 310));

    // The controls in the layout's order, which is also the tab order.
    StaticText(tr("凯斯匣最大容量："), du.Rect(13, 18, 56, 8), this);
    StaticText(tr("凯斯匣存放位置："), du.Rect(13, 38, 56, 8), this);
    StaticText(tr("(单位：GB)"), du.Rect(180, 18, 36, 8), this);
    m_pCapacity = new QLineEdit(this);
    m_pCapacity->setObjectName(QStringLiteral("IDC_CAPACITY"));
    m_pCapacity->setGeometry(du.Rect(69, 15, 107, 14));
    m_pCapacity->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_pCapacity));
    m_pLocation = new QLineEdit(this);
    m_pLocation->setObjectName(QStringLiteral("IDC_LOCATION"));
    m_pLocation->setGeometry(du.Rect(69, 35, 161, 14));
    m_pBrowse = Button(tr("浏览"), "IDC_BROWSE", du.Rect(235, 35, 35, 14), this);
    m_pOpen = Button(tr("打开凯斯匣"), "IDC_OPEN", du.Rect(46, 67, 50, 14), this);
    m_pPassword = Button(tr("凯斯匣密码"), "IDC_PASSWORD", du.Rect(115, 67, 50, 14), this);
    // Right of the unit, ending where the browse button ends; in the tab
    // order after the buttons that were there before it, so that a hand
    // used to the dialog finds every other control where it was.
    m_pResize = Button(tr("调整大小"), "IDC_RESIZE", du.Rect(221, 15, 49, 14), this);
    m_pResize->setToolTip(Tr(texts::kResizeMeaning));
    // Beside the buttons, its one line of meaning under them. Off until
    // RefreshEncryptChoice has asked the machine.
    m_pEncrypt = new QCheckBox(Tr(texts::kEncryptChoice), this);
    m_pEncrypt->setObjectName(QStringLiteral("IDC_ENCRYPT"));
    m_pEncrypt->setGeometry(du.Rect(183, 69, 90, 10));
    m_pEncrypt->setToolTip(Tr(texts::kEncryptMeaning));
    m_pEncrypt->setEnabled(false);
    FitToText(m_pEncrypt, du.X(283));
    m_pEncryptNote = StaticText(QString(), du.Rect(7, 85, 276, 8), this);
    m_pEncryptNote->setObjectName(QStringLiteral("IDC_ENCRYPTNOTE"));
    m_pEncryptNote->setFont(DialogFont(8));
    // Under the encryption's line, the choice that only an encrypted vault
    // has, and its own line of meaning. Off while encryption is.
    m_pTrim = new QCheckBox(Tr(texts::kTrimChoice), this);
    m_pTrim->setObjectName(QStringLiteral("IDC_TRIM"));
    m_pTrim->setGeometry(du.Rect(7, 97, 100, 10));
    m_pTrim->setToolTip(Tr(texts::kTrimMeaning));
    m_pTrim->setEnabled(false);
    FitToText(m_pTrim, du.X(283));
    m_pTrimNote = StaticText(QString(), du.Rect(7, 109, 276, 8), this);
    m_pTrimNote->setObjectName(QStringLiteral("IDC_TRIMNOTE"));
    m_pTrimNote->setFont(DialogFont(8));
    {
        const QString note = Tr(texts::kTrimMeaning);
        m_pTrimNote->setToolTip(note);
        m_pTrimNote->setText(
            QFontMetrics(m_pTrimNote->font()).elidedText(note, Qt::ElideRight, m_pTrimNote->width()));
    }
    m_pGroup = new QGroupBox(this);
    m_pGroup->setObjectName(QStringLiteral("IDC_GROUP"));
    m_pGroup->setGeometry(du.Rect(7, 4, 276, 57));
    m_pGroup->lower(); // a frame behind the fields, never over them
    m_pHelpText = new QPlainTextEdit(this);
    m_pHelpText->setObjectName(QStringLiteral("IDC_HELPTEXT"));
    m_pHelpText->setGeometry(du.Rect(7, 125, 276, 163));
    m_pHelpText->setReadOnly(true);
    m_pHelpText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_pHelpText->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    m_pCompany = StaticText(tr("公司"), du.Rect(7, 296, 145, 8), this);
    m_pCompany->setObjectName(QStringLiteral("IDC_COMPANY"));
    m_link = new CHyperLink(this);
    m_link->setObjectName(QStringLiteral("IDC_WEBLINK"));
    m_link->SetColorHost(this); // its statics are black: the link's too
    m_link->setText(tr("网址"));
    m_link->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_link->setGeometry(du.Rect(167, 296, 116, 8));

    connect(m_pBrowse, &QPushButton::clicked, this, &COrvKestDlg::OnBnClickedBrowse);
    connect(m_pOpen, &QPushButton::clicked, this, &COrvKestDlg::OnBnClickedOpen);
    connect(m_pPassword, &QPushButton::clicked, this, &COrvKestDlg::OnBnClickedPassword);
    connect(m_pResize, &QPushButton::clicked, this, &COrvKestDlg::OnBnClickedResize);
    // The box's enabled state is followed in eventFilter.
    connect(m_pEncrypt, &QCheckBox::toggled, this, &COrvKestDlg::RefreshTrimChoice);
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    FillAppDir();
    std::string home = DesktopHome();
    m_szHomeDir = home.empty() ? m_szAppDir : home;
}

COrvKestDlg::~COrvKestDlg()
{
    ReleaseDesktop();
    if (m_pBusy)
        EndLongWork();
}

void COrvKestDlg::FillAppDir()
{
    char path[260] = {};
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    if (char* slash = std::strrchr(path, '/'))
        *slash = '\0';
    m_szAppDir = path;
}

bool COrvKestDlg::OnInitDialog()
{
    if (m_bInited)
        return true;
    m_bInited = true;
    m_link->PreSubclassWindow();

    // Qt has no system menu: the About item sits in the window's own menu,
    // opened with a right click on the dialog or Alt+Space.
    m_pSysMenu = new QMenu(this);
    m_pSysMenu->addSeparator();
    QAction* about = m_pSysMenu->addAction(tr("关于 OrvKest(&A)..."));
    connect(about, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });

    setWindowIcon(m_hIcon);

    // The read-only help text looks like a static: black on the background.
    ApplyDialogLook(this, m_brBack, {m_pHelpText}, {m_pCapacity, m_pResize, m_pLocation, m_pBrowse, m_pOpen, m_pPassword});

    RegisterHotkeys();
    AddTrayIcon();

    QString help;
    for (const char* piece : kHelpPieces)
        help += tr(piece);
    m_strHelpText = help.toStdString();
    // The text box shows lines, not carriage returns.
    m_pHelpText->setPlainText(help.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));

    m_pCompany->setText(tr(kMakerName));

    const QString address = QString::fromUtf8(kMakerWebAddress);
    m_link->setText(address);
    m_link->SetTarget(address);
    m_link->SetUnderline(true);
    m_link->SetLinkCursor(QCursor(Qt::PointingHandCursor));

    // The default place of a vault is the user's home: the program's own
    // folder is a read-only system folder once it is installed.
    m_bImgFound = false;
    m_nCapacity = 30;
    m_strLocation = m_szHomeDir;
    const std::string defaultImage = m_strLocation + "/" + kImgFileName;

    char loaded[260] = {};
    if (LoadImgPath(loaded, sizeof loaded) && PathExists(loaded)) {
        std::string path = loaded;
        size_t slash = path.rfind('/');
        m_strLocation = path.substr(0, std::min<size_t>(slash == std::string::npos ? 0 : slash, 259));
        m_bImgFound = true;
    } else if (PathExists(defaultImage)) {
        m_bImgFound = true;
    }

    m_pVault->Start();
    connect(this, &COrvKestDlg::autoCloseSettingsChanged, m_pVault->AutoClose(), &AutoCloser::ReloadSettings);

    RefreshEncryptChoice();
    UpdateData(false);
    m_pCapacity->setFocus();
    return true;
}

bool COrvKestDlg::UpdateData(bool bSaveAndValidate)
{
    if (!bSaveAndValidate) {
        m_pCapacity->setText(QString::number(m_nCapacity));
        m_pLocation->setText(QString::fromStdString(m_strLocation));
        return true;
    }
    bool ok = false;
    qulonglong value = m_pCapacity->text().trimmed().toULongLong(&ok);
    if (!ok || value > UINT_MAX) {
        ShowMessage(tr(kNotANumber).toStdString());
        m_pCapacity->setFocus();
        m_pCapacity->selectAll();
        return false;
    }
    m_nCapacity = static_cast<unsigned>(value);
    m_strLocation = m_pLocation->text().toStdString();
    return true;
}

int COrvKestDlg::GetCapacityControl() const
{
    bool ok = false;
    int value = m_pCapacity->text().trimmed().toInt(&ok);
    return ok ? value : 0;
}

void COrvKestDlg::RefreshEncryptChoice()
{
    std::string whyNot;
    const bool offered = EncryptionOffered(&whyNot);
    m_pEncrypt->setEnabled(offered);
    if (!offered)
        m_pEncrypt->setChecked(false);
    // One line, whatever the desktop's font: the whole text is in the tip.
    const QString note = offered ? Tr(texts::kEncryptMeaning) : QString::fromStdString(whyNot);
    m_pEncryptNote->setToolTip(note);
    m_pEncryptNote->setText(
        QFontMetrics(m_pEncryptNote->font()).elidedText(note, Qt::ElideRight, m_pEncryptNote->width()));
    RefreshTrimChoice();
}

void COrvKestDlg::RefreshTrimChoice()
{
    // The box's own state, whatever the dialog's: a dialog disabled for a
    // while does not lose the tick.
    const bool offered = m_pEncrypt->isEnabledTo(this) && m_pEncrypt->isChecked();
    m_pTrim->setEnabled(offered);
    if (!offered)
        m_pTrim->setChecked(false);
}

void COrvKestDlg::OnSysCommand(unsigned nID)
{
    switch (nID & 0xFFF0) {
    case IDM_ABOUTBOX: {
        CAboutDlg dlg(this);
        dlg.exec();
        break;
    }
    case SC_CLOSE:
        HideToTray();
        break;
    default:
        break;
    }
}

void COrvKestDlg::OnBnClickedBrowse()
{
    // Always starts at the default place, not at the folder in the field.
    const QString start = QString::fromStdString(m_szHomeDir);
    const QString title = tr("请选择凯斯匣存放的目录：");
    QString chosen = BrowseHook() ? BrowseHook()(this, title, start)
                                  : QFileDialog::getExistingDirectory(this, title, start, QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        m_pLocation->setText(chosen);
}

void COrvKestDlg::OnBnClickedPassword()
{
    if (!GetVaultContext().bMounted) {
        ShowMessage(os::Tr(texts::kOpenFirst));
        return;
    }
    m_pVault->WithCommands([&](KestCommands& commands) {
        os::ProtectSecretsOfProcess();
        CModifyPwdDlg dlg(this);
        dlg.m_strCurVault = QString::fromStdString(m_strLocation);
        dlg.m_pBackend = &commands.backend();
        dlg.exec();
    });
}

void COrvKestDlg::OnBnClickedOpen()
{
    const std::string locationText = m_pLocation->text().toStdString();
    if (KestCommands(*this).RefuseIfOpenHere(m_fields, locationText))
        return;
    UpdateData(true); // on a bad number the previous values stay in force
    // A box that the machine does not offer never asks for encryption, even
    // if it was ticked before the offer went away.
    m_fields.bEncrypt = m_pEncrypt->isEnabled() && m_pEncrypt->isChecked();
    m_fields.bAllowDiscards = m_pTrim->isEnabled() && m_pTrim->isChecked();
    m_pVault->WithCommands([&](KestCommands& commands) { commands.OpenFromDialog(m_fields, GetCapacityControl()); });
}

void COrvKestDlg::OnBnClickedResize()
{
    // The folder as typed, not the one last taken over; neither field is
    // taken over by a resize.
    const std::string folder = m_pLocation->text().trimmed().toStdString();
    if (folder.empty() || !PathExists(folder + "/" + kImgFileName)) {
        ShowMessage(os::Tr(texts::kMissingVault));
        return;
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QString typed = m_pCapacity->text().trimmed();
    if (!digits.match(typed).hasMatch()) {
        MoveFocus(KestField::Capacity);
        m_pCapacity->selectAll();
        return;
    }
    // Too many digits for a number is a size out of range all the same.
    bool ok = false;
    const qulonglong value = typed.toULongLong(&ok);
    const unsigned sizeGB = ok && value <= UINT_MAX ? static_cast<unsigned>(value) : UINT_MAX;

    std::vector<std::string> held;
    m_pVault->WithCommands([&](KestCommands& commands) {
        m_pHeldMessages = &held;
        m_szBusyText = kResizing;
        commands.Resize(folder, sizeGB);
        m_szBusyText = nullptr;
        m_pHeldMessages = nullptr;
    });
    for (const std::string& text : held)
        ShowMessage(text);
}

void COrvKestDlg::OnMenuOpen()
{
    if (GetVaultContext().bMounted) {
        // Said without asking the helper.
        KestCommands(*this).OpenFromMenu(m_fields, m_bPrompting);
        return;
    }
    m_pVault->WithCommands([&](KestCommands& commands) { commands.OpenFromMenu(m_fields, m_bPrompting); });
}

void COrvKestDlg::OnMenuConfig()
{
    if (!GetVaultContext().bMounted) {
        KestCommands(*this).ConfigGate(m_fields);
        return;
    }
    m_pVault->WithCommands([&](KestCommands& commands) { commands.ConfigGate(m_fields); });
}

void COrvKestDlg::OnSecondStart()
{
    if (QWidget* up = QApplication::activeModalWidget()) {
        up->raise();
        up->activateWindow();
        return;
    }
    OnMenuConfig();
}

void COrvKestDlg::OnMenuClose()
{
    m_pVault->WithCommands([&](KestCommands& commands) {
        if (commands.Close() || commands.LastFailure().reason != KestReason::Busy)
            return;
        QStringList names;
        for (const auto& h : commands.LastFailure().holders)
            names << QStringLiteral("%1 (%2)").arg(QString::fromStdString(h.command)).arg(h.pid);
        m_pVault->NotifyUser(Tr(texts::kCloseRefusedNotice).arg(names.join(Tr("、"))));
    });
}

void COrvKestDlg::OnTerminate()
{
    m_pVault->SessionEnds();
    hide();
    ReleaseDesktop();
    QCoreApplication::exit(0);
}

void COrvKestDlg::OnMenuExit()
{
    // A vault whose files are still in use is not cut off: the user has been
    // told who holds them, and the program stays to close it later. With no
    // vault open and no helper yet, nobody is asked for one just to go.
    int closed = 1;
    if (m_pVault->HasBackend() || GetVaultContext().bMounted) {
        closed = 0;
        m_pVault->WithCommands([&](KestCommands& commands) { closed = commands.Close(); });
    }
    if (!closed)
        return;
    hide();
    ReleaseDesktop();
    QCoreApplication::exit(0);
}

void COrvKestDlg::OnHotKey(int id)
{
    if (id == HOTKEY_OPEN)
        OnMenuOpen();
    else if (id == HOTKEY_CLOSE)
        OnMenuClose();
}

void COrvKestDlg::OnCommand(int id)
{
    switch (id) {
    case ID_TRAY_CONFIG: OnMenuConfig(); break;
    case ID_TRAY_OPEN: OnMenuOpen(); break;
    case ID_TRAY_CLOSE: OnMenuClose(); break;
    case ID_TRAY_EXIT: OnMenuExit(); break;
    case ID_TRAY_CLOSE_ON_LOCK:
    case ID_TRAY_CLOSE_ON_SLEEP:
    case ID_TRAY_CLOSE_ON_LOGOUT:
    case ID_TRAY_CLOSE_ON_IDLE: OnMenuAutoClose(id); break;
    case ID_TRAY_START_AT_LOGIN: OnMenuStartAtLogin(); break;
    default: break;
    }
}

void COrvKestDlg::OnMenuAutoClose(int id)
{
    AutoCloseSettings settings;
    KestError why;
    int saved = LoadAutoCloseSettings(settings, &why);
    if (saved) {
        bool& setting = id == ID_TRAY_CLOSE_ON_LOCK    ? settings.onLock
                        : id == ID_TRAY_CLOSE_ON_SLEEP ? settings.onSleep
                        : id == ID_TRAY_CLOSE_ON_LOGOUT ? settings.onLogout
                                                        : settings.onIdle;
        setting = !setting;
        saved = SaveAutoCloseSettings(settings, &why);
    }
    // The mark shows what the file says, also when the click could not
    // change it.
    RefreshTrayChecks();
    if (!saved) {
        ShowMessage(WithReason(os::Tr(texts::kSettingsSaveFailed), ReasonText(why)));
        return;
    }
    emit autoCloseSettingsChanged();
}

void COrvKestDlg::OnMenuStartAtLogin()
{
    KestError why;
    const std::string program = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    const int done = SetStartAtLogin(!StartAtLoginEnabled(), program, &why);
    RefreshTrayChecks();
    if (!done)
        ShowMessage(WithReason(os::Tr(texts::kSettingsSaveFailed), ReasonText(why)));
}

void COrvKestDlg::RefreshTrayChecks()
{
    if (!m_nid)
        return;
    // A file that cannot be read shows the defaults, which is what the
    // program goes by then; a click says why.
    AutoCloseSettings settings;
    LoadAutoCloseSettings(settings);
    m_nid->ShowChecks(settings, StartAtLoginEnabled());
}

void COrvKestDlg::AddTrayIcon()
{
    m_nid = new TrayIcon(m_hIcon, this);
    connect(m_nid, &TrayIcon::command, this, &COrvKestDlg::OnCommand);
    connect(m_nid, &TrayIcon::menuAboutToShow, this, &COrvKestDlg::RefreshTrayChecks);
    RefreshTrayChecks();
    // Platforms without any screen have no notification area to add to.
    if (!NoRealDisplay()) {
        m_nid->Add();
        // The shell's tray host may come up after a program started at login.
        QTimer::singleShot(kTrayGraceMs, this, &COrvKestDlg::ExplainMissingTray);
    }
}

void COrvKestDlg::ExplainMissingTray()
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"), Qt::CaseInsensitive))
        return;
    std::fprintf(stderr, "orvkest: no tray: GNOME shows tray icons only with the AppIndicator extension\n");
    Notify(tr(kGnomeNoTray));
}

void COrvKestDlg::RegisterHotkeys()
{
    m_pHotkeys = GlobalHotkeys::Create();
    connect(m_pHotkeys.get(), &GlobalHotkeys::triggered, this, &COrvKestDlg::OnHotKey);
    connect(m_pHotkeys.get(), &GlobalHotkeys::failed, this, [this](const QString& why) {
        std::fprintf(stderr, "orvkest: hotkeys: %s\n", why.toLocal8Bit().constData());
        Notify(tr(kNoHotkeys));
    });
    connect(m_pHotkeys.get(), &GlobalHotkeys::focusOnly, this, [this](const QString& why) {
        std::fprintf(stderr, "orvkest: hotkeys: only while a window of the program has the focus: %s\n",
                     why.toLocal8Bit().constData());
        Notify(tr(kHotkeysFocusOnly));
    });
    connect(m_pHotkeys.get(), &GlobalHotkeys::granted, this, &COrvKestDlg::OnHotkeysGranted);
    QStringList taken;
    const struct {
        int id;
        char letter;
        const char* description;
    } wanted[] = {{HOTKEY_OPEN, 'O', QT_TR_NOOP("打开凯斯匣")}, {HOTKEY_CLOSE, 'C', QT_TR_NOOP("关闭凯斯匣")}};
    for (const auto& w : wanted) {
        QString error;
        if (!m_pHotkeys->Register(w.id, w.letter, tr(w.description), &error)) {
            taken << QStringLiteral("Ctrl+Shift+%1").arg(QChar(w.letter));
            std::fprintf(stderr, "orvkest: hotkey: %s\n", error.toLocal8Bit().constData());
        }
    }
    if (taken.isEmpty())
        return;
    if (m_pHotkeys->Mechanism().isEmpty())
        Notify(tr(kNoHotkeys));
    else
        Notify(tr(kHotkeyTaken).arg(taken.join(Tr("、"))));
}

void COrvKestDlg::OnHotkeysGranted(const QMap<int, QString>& keys)
{
    const QString open = keys.value(HOTKEY_OPEN), close = keys.value(HOTKEY_CLOSE);
    std::fprintf(stderr, "orvkest: hotkeys: granted open=%s close=%s\n", qPrintable(open.isEmpty() ? "-" : open),
                 qPrintable(close.isEmpty() ? "-" : close));
    // The keys asked for need no word; anything else is said, once for each
    // change.
    if (open == QLatin1String("Ctrl+Shift+O") && close == QLatin1String("Ctrl+Shift+C"))
        return;
    if (open.isEmpty() && close.isEmpty()) {
        Notify(tr(kHotkeysRefused));
        return;
    }
    const QString none = tr(kHotkeyNotSet);
    Notify(tr(kHotkeysGranted).arg(open.isEmpty() ? none : open, close.isEmpty() ? none : close));
}

void COrvKestDlg::Notify(const QString& text)
{
    if (NoticeHook()) {
        NoticeHook()(text);
        return;
    }
    // Said once, at start: in a bubble of the tray icon when the tray can
    // show one, else in a box once the program runs.
    if (NoRealDisplay())
        return;
    QTimer::singleShot(0, this, [this, text] {
        if (m_nid && QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages())
            m_nid->Icon()->showMessage(KestAppTitle(), text, QSystemTrayIcon::Information);
        else
            KestMessage(this, text);
    });
}

void COrvKestDlg::ReleaseDesktop()
{
    if (m_pHotkeys)
        m_pHotkeys->UnregisterAll();
    if (m_nid)
        m_nid->Remove();
}

std::string COrvKestDlg::AskPassword()
{
    os::ProtectSecretsOfProcess();
    CPwdDlg dlg(this);
    dlg.exec();
    return dlg.m_strPwd.toStdString();
}

bool COrvKestDlg::AskNewPassword(std::string& password, std::string& confirm)
{
    os::WipeString(password);
    os::WipeString(confirm);
    os::ProtectSecretsOfProcess();
    CNewPwdDlg dlg(this);
    if (dlg.exec() != QDialog::Accepted)
        return false;
    dlg.TakePasswords(password, confirm);
    return true;
}

void COrvKestDlg::ShowMessage(const std::string& text)
{
    if (m_pHeldMessages) {
        m_pHeldMessages->push_back(text);
        return;
    }
    KestMessage(this, QString::fromStdString(text));
}

void COrvKestDlg::ExplainFailure(const std::string& text)
{
    if (!m_pHeldMessages || text.empty())
        return;
    if (m_pHeldMessages->empty())
        m_pHeldMessages->push_back(text);
    else
        m_pHeldMessages->back() = WithReason(m_pHeldMessages->back(), text);
}

bool COrvKestDlg::AskYesNo(const std::string& text, const std::string& caption)
{
    return KestAskYesNo(this, QString::fromStdString(text), QString::fromStdString(caption));
}

bool COrvKestDlg::OfferAskToQuit(const std::string& busyText)
{
    return KestAskBusy(this, QString::fromStdString(busyText), Tr(texts::kAskToQuit));
}

void COrvKestDlg::MoveFocus(KestField field)
{
    if (field == KestField::Capacity)
        m_pCapacity->setFocus();
    else if (field == KestField::Location)
        m_pLocation->setFocus();
}

void COrvKestDlg::SetOpenEnabled(bool enabled)
{
    m_pOpen->setEnabled(enabled);
}

void COrvKestDlg::BeginLongWork()
{
    // Creating and formatting runs to its end here; until then the window
    // cannot answer, so say that work is going on before it starts.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto* busy = new QWidget(this, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    busy->setObjectName(QStringLiteral("busy"));
    busy->setWindowModality(Qt::ApplicationModal);
    busy->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(busy);
    auto* label = new QLabel(tr(m_szBusyText ? m_szBusyText : kCreating), busy);
    label->setFrameStyle(QFrame::Box);
    label->setMargin(DialogUnits(font()).X(12));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
    busy->adjustSize();
    QRect area = isVisible() ? frameGeometry() : (screen() ? screen()->availableGeometry() : QRect());
    if (area.isValid())
        busy->move(area.center() - busy->rect().center());
    busy->show();
    m_pBusy = busy;
    // Let the window appear and paint before the work blocks the loop.
    for (int i = 0; i < 20 && !(busy->windowHandle() && busy->windowHandle()->isExposed()); ++i)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
    busy->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void COrvKestDlg::EndLongWork()
{
    if (m_pBusy) {
        m_pBusy->hide();
        m_pBusy->deleteLater();
        m_pBusy = nullptr;
        QApplication::restoreOverrideCursor();
    }
}

void COrvKestDlg::HideToTray()
{
    // Without a notification area a hidden window could not be had back:
    // the program then only minimises it.
    if (NoRealDisplay() || QSystemTrayIcon::isSystemTrayAvailable())
        hide();
    else
        showMinimized();
}

void COrvKestDlg::ShowConfig()
{
    RefreshEncryptChoice();
    showNormal();
    raise();
    activateWindow();
}

void COrvKestDlg::RaiseForPrompt()
{
    if (isVisible()) {
        raise();
        activateWindow();
    }
}

void COrvKestDlg::CapacityRefreshed(unsigned gb)
{
    m_pCapacity->setText(QString::number(static_cast<int>(gb)));
}

void COrvKestDlg::OnCtlColor(QWidget*, QPalette& pal)
{
    // Every static-like control of this dialog: black on the background.
    pal.setColor(QPalette::WindowText, Qt::black);
    pal.setColor(QPalette::Window, m_brBack);
}

bool COrvKestDlg::PreTranslateMessage(QKeyEvent* key)
{
    switch (key->key()) {
    case Qt::Key_Escape:
        HideToTray();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return true;
    case Qt::Key_Space:
        if (key->modifiers() == Qt::AltModifier && m_pSysMenu) {
            m_pSysMenu->popup(mapToGlobal(QPoint(0, 0)));
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool COrvKestDlg::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::KeyPress && PreTranslateMessage(static_cast<QKeyEvent*>(e)))
        return true;
    if (watched == m_pEncrypt && e->type() == QEvent::EnabledChange)
        RefreshTrimChoice();
    return QDialog::eventFilter(watched, e);
}

void COrvKestDlg::keyPressEvent(QKeyEvent* e)
{
    if (!PreTranslateMessage(e))
        QDialog::keyPressEvent(e);
}

void COrvKestDlg::closeEvent(QCloseEvent* e)
{
    OnSysCommand(SC_CLOSE);
    e->ignore();
}

void COrvKestDlg::contextMenuEvent(QContextMenuEvent* e)
{
    if (m_pSysMenu)
        m_pSysMenu->exec(e->globalPos());
}
