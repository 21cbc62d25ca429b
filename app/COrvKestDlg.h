// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The configuration dialog, the program's one window: capacity and folder of
// the vault, the open, password and resize buttons, the encryption and
// discards choices, the help text, the maker's name and web address. It lives as long as the program, mostly hidden; the tray
// icon, its menu and the hotkeys are its handlers too. Its commands run in
// the vault's session (VaultSession), with the dialog as their dialogue.

#include "app/VaultSession.h"
#include "commands/KestCommands.h"
#include "ui/CtlColorHost.h"

#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CHyperLink;
class GlobalHotkeys;
class SessionWatch;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class TrayIcon;

inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
inline constexpr unsigned SC_CLOSE = 0xF060;
inline constexpr int HOTKEY_OPEN = 1100;
inline constexpr int HOTKEY_CLOSE = 1101;

// The maker shown at the bottom of the dialog.
inline constexpr const char* kMakerName = QT_TRANSLATE_NOOP("COrvKestDlg", "OrvKest 开源项目");
inline constexpr const char* kMakerWebAddress = "https://orvkest.org/";

class COrvKestDlg : public QDialog, public IKestDialogue, public ICtlColorHost {
    Q_OBJECT
public:
    explicit COrvKestDlg(QWidget* parent = nullptr);
    ~COrvKestDlg() override;

    // Fills the dialog; returns true. Runs once, before the dialog is shown.
    bool OnInitDialog();
    // Moves capacity and location between the fields and the controls. When
    // saving, false (after the validation message) if the capacity is not a
    // number; neither field is taken over then.
    bool UpdateData(bool bSaveAndValidate = true);

    void OnSysCommand(unsigned nID);
    void OnBnClickedBrowse();
    void OnBnClickedPassword();
    void OnBnClickedOpen();
    // Resizes the closed vault in the location field's folder to the
    // capacity field's size, after its password.
    void OnBnClickedResize();
    void OnMenuOpen();
    void OnMenuConfig();
    // Another start of the program by the same user: the configuration
    // dialog, as from the tray menu, or the dialog that is up already.
    void OnSecondStart();
    void OnMenuClose();
    void OnMenuExit();
    void OnHotKey(int id);
    // A check item of the tray menu: flips that auto-close setting in the
    // settings file (as the file says now, not as the mark showed).
    void OnMenuAutoClose(int id);
    // 登录时启动: installs or removes the autostart entry of this program.
    void OnMenuStartAtLogin();
    // Sets the tray menu's check marks from the settings file and the
    // autostart entry; runs before every show of the menu.
    void RefreshTrayChecks();
    // The session ends (SIGTERM or SIGHUP from the session manager): the
    // vault closes if that trigger is on, then the program ends.
    void OnTerminate();

    // The vault's session: backend, open state, auto-close, session end.
    VaultSession& Vault() const { return *m_pVault; }
    // Parts of the session, as tests reach them.
    AutoCloser* AutoClose() const { return m_pVault->AutoClose(); }
    SessionWatch* Session() const { return m_pVault->Session(); }
    void CheckHostSpace() { m_pVault->CheckHostSpace(); }

    // Receives the program's notices (tray bubbles) instead of the tray
    // (tests).
    using NoticeFunc = std::function<void(const QString& text)>;
    static void SetNoticeFunc(NoticeFunc func);
    void OnCommand(int id);

    static unsigned GetDriveCapacityGB() { return KestCommands::GetDriveCapacityGB(); }
    // The capacity control read as a signed number, 0 when it is not one.
    int GetCapacityControl() const;
    // Offers the encryption choice where this machine can create encrypted
    // vaults; elsewhere the box is off and its line says why. Runs whenever
    // the dialog is filled or shown again (a module may have been loaded).
    void RefreshEncryptChoice();
    // The discards box follows the encryption box: offered while that is
    // enabled and ticked, off and unticked otherwise.
    void RefreshTrimChoice();

    // The help text as built, "\r\n" line ends included.
    const std::string& HelpText() const { return m_strHelpText; }
    // The window menu (the About item) as shown by a right click.
    QMenu* SystemMenu() const { return m_pSysMenu; }
    TrayIcon* Tray() const { return m_nid; }
    // The user's home folder, the default place of a vault.
    const std::string& DefaultVaultDir() const { return m_szHomeDir; }

    // IKestDialogue
    std::string AskPassword() override;
    bool AskNewPassword(std::string& password, std::string& confirm) override;
    void ShowMessage(const std::string& text) override;
    // Said only for the commands that give their reasons here (the resize),
    // in the same box as their message; the others keep their messages.
    void ExplainFailure(const std::string& text) override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    // The busy message of a close, with 确定 and 请这些程序退出.
    bool OfferAskToQuit(const std::string& busyText) override;
    void MoveFocus(KestField field) override;
    void SetOpenEnabled(bool enabled) override;
    void BeginLongWork() override;
    void EndLongWork() override;
    void ShowConfig() override;
    // Esc and the close box: into the tray (minimised where there is none).
    void HideToTray();
    void RaiseForPrompt() override;
    void CapacityRefreshed(unsigned gb) override;

    // ICtlColorHost
    void OnCtlColor(QWidget* control, QPalette& pal) override;

signals:
    // An auto-close setting was changed from the tray menu and saved.
    void autoCloseSettingsChanged();

public:
    // The folder browser: title and start folder in, chosen folder out
    // (empty when cancelled). Tests replace it.
    using BrowseFunc = std::function<QString(QWidget* parent, const QString& title, const QString& start)>;
    static void SetBrowseFunc(BrowseFunc func);
    // Makes the backend that does the drive work; by default the root helper
    // (through pkexec unless the program is root's). Tests put another here.
    using BackendFactory = VaultSession::BackendFactory;
    static void SetBackendFactory(BackendFactory factory) { VaultSession::SetBackendFactory(std::move(factory)); }

    std::string m_szAppDir; // the program's own folder, no trailing slash
    KestFields m_fields;
    unsigned& m_nCapacity = m_fields.nCapacity;
    std::string& m_strLocation = m_fields.strLocation;
    QColor m_brBack{226, 226, 232};
    QIcon m_hIcon;
    TrayIcon* m_nid = nullptr;
    bool m_bPrompting = false;
    bool m_bImgFound = false;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void FillAppDir();
    // Esc hides, Enter does nothing, before any control sees them.
    bool PreTranslateMessage(QKeyEvent* key);
    void AddTrayIcon();
    // GNOME shows tray icons only with an extension: says so once when no
    // tray has come up shortly after the start.
    void ExplainMissingTray();
    void RegisterHotkeys();
    void OnHotkeysGranted(const QMap<int, QString>& keys);
    void ReleaseDesktop();
    // Tells the user in the tray's bubble, else in a box.
    void Notify(const QString& text);

    // The controls; each has its identifier as object name.
    QLineEdit* m_pCapacity = nullptr;      // IDC_CAPACITY
    QLineEdit* m_pLocation = nullptr;      // IDC_LOCATION
    QPushButton* m_pBrowse = nullptr;      // IDC_BROWSE
    QPushButton* m_pOpen = nullptr;        // IDC_OPEN
    QPushButton* m_pPassword = nullptr;    // IDC_PASSWORD
    QPushButton* m_pResize = nullptr;      // IDC_RESIZE
    QCheckBox* m_pEncrypt = nullptr;       // IDC_ENCRYPT
    QLabel* m_pEncryptNote = nullptr;      // IDC_ENCRYPTNOTE
    QCheckBox* m_pTrim = nullptr;          // IDC_TRIM
    QLabel* m_pTrimNote = nullptr;         // IDC_TRIMNOTE
    QGroupBox* m_pGroup = nullptr;         // IDC_GROUP
    QPlainTextEdit* m_pHelpText = nullptr; // IDC_HELPTEXT
    QLabel* m_pCompany = nullptr;          // IDC_COMPANY
    CHyperLink* m_link = nullptr;          // IDC_WEBLINK

    std::string m_szHomeDir;
    std::string m_strHelpText;
    QMenu* m_pSysMenu = nullptr;
    std::unique_ptr<GlobalHotkeys> m_pHotkeys;
    QWidget* m_pBusy = nullptr;
    // What the busy window says while long work runs.
    const char* m_szBusyText = nullptr;
    // While set, messages wait here, each with its reason, until the
    // command is over.
    std::vector<std::string>* m_pHeldMessages = nullptr;
    bool m_bInited = false;
    std::unique_ptr<VaultSession> m_pVault;
};
