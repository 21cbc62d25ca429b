// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's icon in the notification area, with tip "私密凯斯匣" and its
// menu: the four commands, then the check items of the auto-close settings
// and of start at login. A press of the left button opens the menu at the
// cursor; the tray host (or Qt) opens it on the right button itself.

#include "commands/AutoCloseSettings.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QMenu;

inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int ID_TRAY_CONFIG = 32773;
inline constexpr int ID_TRAY_OPEN = 32775;
inline constexpr int ID_TRAY_CLOSE = 32777;
inline constexpr int ID_TRAY_EXIT = 32779;
// Check items below the commands.
inline constexpr int ID_TRAY_CLOSE_ON_LOCK = 32781;
inline constexpr int ID_TRAY_CLOSE_ON_SLEEP = 32783;
inline constexpr int ID_TRAY_CLOSE_ON_LOGOUT = 32785;
inline constexpr int ID_TRAY_CLOSE_ON_IDLE = 32787;
inline constexpr int ID_TRAY_START_AT_LOGIN = 32789;

class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(const QIcon& icon, QObject* parent = nullptr);
    ~TrayIcon() override;

    void Add();    // shows the icon
    void Remove(); // takes it away

    QSystemTrayIcon* Icon() const { return m_pIcon; }
    QMenu* Menu() const { return m_pMenu; }
    // The menu item with command id `id`.
    QAction* Item(int id) const;

    // What a mouse action on the icon does.
    void OnTrayNotify(QSystemTrayIcon::ActivationReason reason);

    // Sets the check marks (and the minutes in the idle item's text).
    void ShowChecks(const AutoCloseSettings& settings, bool startAtLogin);

signals:
    void command(int id);
    // The menu is about to show, on the screen or in a tray host over D-Bus.
    void menuAboutToShow();

private:
    QSystemTrayIcon* m_pIcon = nullptr;
    QMenu* m_pMenu = nullptr;
};
