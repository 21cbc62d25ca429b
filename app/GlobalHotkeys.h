#pragma once
// System-wide hotkeys, whatever the desktop offers: key grabs on X11, the
// desktop portal's global shortcuts on Wayland, or nothing (then the user is
// told once and the tray keeps working).

#include <QObject>
#include <QString>

#include <memory>

class GlobalHotkeys : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~GlobalHotkeys() override = default;

    // Registers Ctrl+Shift+`letter` (A to Z) under `id`. False when the
    // combination cannot be had, for example because another program holds
    // it; `error` then says why.
    virtual bool Register(int id, char letter, QString* error) = 0;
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
};

// The X11 key grabs; null unless the program runs on xcb with a connection.
std::unique_ptr<GlobalHotkeys> CreateX11Hotkeys();
// The desktop portal's GlobalShortcuts on the session bus; null without a
// session bus. A portal that is missing or lacks the interface shows as
// `failed` once the first request is answered.
std::unique_ptr<GlobalHotkeys> CreatePortalHotkeys();
