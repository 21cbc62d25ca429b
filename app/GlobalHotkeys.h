// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// System-wide hotkeys, whatever the desktop offers: the desktop portal's
// global shortcuts on a Wayland session, key grabs on X11, or nothing (then
// the user is told once and the tray keeps working).

#include "app/AppId.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

class GlobalHotkeys : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~GlobalHotkeys() override = default;

    // Asks for Ctrl+Shift+`letter` (A to Z) under `id`; `description` says
    // what it does, for desktops that show the user a list. False when the
    // combination cannot be had, for example because another program holds
    // it; `error` then says why.
    virtual bool Register(int id, char letter, const QString& description, QString* error) = 0;
    // Releases every registered hotkey.
    virtual void UnregisterAll() = 0;
    // What the mechanism is called, for messages.
    virtual QString Mechanism() const = 0;

    // The best mechanism of the running desktop; one that registers nothing
    // when there is none.
    static std::unique_ptr<GlobalHotkeys> Create();

signals:
    // One press of a registered combination; holding it fires once.
    void triggered(int id);
    // The hotkeys turned out to be unavailable after Register returned (the
    // portal answers later).
    void failed(const QString& why);
    // The desktop decided which keys fire each id (the portal lets the user
    // confirm or change them): "Ctrl+Shift+O", or empty for an id that got
    // none. Sent after the binding and whenever the user changes them.
    void granted(const QMap<int, QString>& keys);
    // The desktop has no global shortcuts for us, and key grabs of the X
    // server (XWayland) took their place: they fire only while one of the
    // program's windows has the focus.
    void focusOnly(const QString& why);
};

// Whether the user's session is a Wayland one, whatever Qt itself runs on.
bool IsWaylandSession();

// The X11 key grabs; null unless the program runs on xcb with a connection.
std::unique_ptr<GlobalHotkeys> CreateX11Hotkeys();
// The desktop portal's GlobalShortcuts on the session bus, asked for as the
// application `appId`; null without a session bus. A portal that is missing
// or lacks the interface shows as `failed` once the first request is
// answered.
std::unique_ptr<GlobalHotkeys> CreatePortalHotkeys(const QString& appId = QString::fromLatin1(kAppId));

// "CTRL+SHIFT+o", "Press <Shift><Control>o", "Shift+Ctrl+O" all become
// "Ctrl+Shift+O": the form the program shows and compares.
QString NormalizeKeys(const QString& trigger);
