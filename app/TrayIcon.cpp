// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/TrayIcon.h"

#include <QAction>
#include <QCursor>
#include <QMenu>

namespace {

const char kCloseOnIdle[] = QT_TRANSLATE_NOOP("TrayIcon", "空闲 %1 分钟后关闭凯斯匣");

} // namespace

TrayIcon::TrayIcon(const QIcon& icon, QObject* parent) : QObject(parent)
{
    m_pMenu = new QMenu();
    const struct {
        int id;
        const char* text;
    } items[] = {
        {ID_TRAY_CONFIG, QT_TRANSLATE_NOOP("TrayIcon", "凯斯匣配置")},
        {ID_TRAY_OPEN, QT_TRANSLATE_NOOP("TrayIcon", "打开凯斯匣\t(Ctrl+Shift+O)")},
        {ID_TRAY_CLOSE, QT_TRANSLATE_NOOP("TrayIcon", "关闭凯斯匣\t(Ctrl+Shift+C)")},
        {ID_TRAY_EXIT, QT_TRANSLATE_NOOP("TrayIcon", "退出")},
    };
    for (const auto& item : items) {
        if (!m_pMenu->actions().isEmpty())
            m_pMenu->addSeparator();
        QAction* action = m_pMenu->addAction(tr(item.text));
        action->setData(item.id);
        int id = item.id;
        // Queued: the command runs after the menu has closed, never inside
        // its event handling.
        connect(action, &QAction::triggered, this, [this, id] { emit command(id); }, Qt::QueuedConnection);
    }

    // The settings: a check mark each. The marks are the settings file's,
    // set before every show; a click asks for the change and the mark
    // follows what was saved.
    const struct {
        int id;
        const char* text;
        bool separatorBefore;
    } checks[] = {
        {ID_TRAY_CLOSE_ON_LOCK, QT_TRANSLATE_NOOP("TrayIcon", "锁屏时关闭凯斯匣"), true},
        {ID_TRAY_CLOSE_ON_SLEEP, QT_TRANSLATE_NOOP("TrayIcon", "休眠或待机前关闭凯斯匣"), false},
        {ID_TRAY_CLOSE_ON_LOGOUT, QT_TRANSLATE_NOOP("TrayIcon", "注销或关机时关闭凯斯匣"), false},
        {ID_TRAY_CLOSE_ON_IDLE, "", false},
        {ID_TRAY_START_AT_LOGIN, QT_TRANSLATE_NOOP("TrayIcon", "登录时启动"), true},
    };
    for (const auto& item : checks) {
        if (item.separatorBefore)
            m_pMenu->addSeparator();
        QAction* action = m_pMenu->addAction(*item.text ? tr(item.text) : QString());
        action->setData(item.id);
        action->setCheckable(true);
        int id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { emit command(id); }, Qt::QueuedConnection);
    }
    ShowChecks(AutoCloseSettings{}, false);
    connect(m_pMenu, &QMenu::aboutToShow, this, &TrayIcon::menuAboutToShow);

    m_pIcon = new QSystemTrayIcon(icon, this);
    m_pIcon->setToolTip(tr("私密凯斯匣"));
    m_pIcon->setContextMenu(m_pMenu);
    connect(m_pIcon, &QSystemTrayIcon::activated, this, &TrayIcon::OnTrayNotify);
}

TrayIcon::~TrayIcon()
{
    m_pIcon->hide();
    delete m_pMenu;
}

void TrayIcon::Add()
{
    m_pIcon->show();
}

void TrayIcon::Remove()
{
    m_pIcon->hide();
}

QAction* TrayIcon::Item(int id) const
{
    for (QAction* a : m_pMenu->actions())
        if (!a->isSeparator() && a->data().toInt() == id)
            return a;
    return nullptr;
}

void TrayIcon::ShowChecks(const AutoCloseSettings& settings, bool startAtLogin)
{
    Item(ID_TRAY_CLOSE_ON_LOCK)->setChecked(settings.onLock);
    Item(ID_TRAY_CLOSE_ON_SLEEP)->setChecked(settings.onSleep);
    Item(ID_TRAY_CLOSE_ON_LOGOUT)->setChecked(settings.onLogout);
    QAction* idle = Item(ID_TRAY_CLOSE_ON_IDLE);
    idle->setChecked(settings.onIdle);
    idle->setText(tr(kCloseOnIdle).arg(settings.idleMinutes));
    Item(ID_TRAY_START_AT_LOGIN)->setChecked(startAtLogin);
}

void TrayIcon::OnTrayNotify(QSystemTrayIcon::ActivationReason reason)
{
    // A left press arrives as Trigger; the right press (Context) has already
    // opened the menu, and a double-click's first press opened it too.
    if (reason != QSystemTrayIcon::Trigger)
        return;
    m_pMenu->popup(QCursor::pos());
    m_pMenu->activateWindow();
}
