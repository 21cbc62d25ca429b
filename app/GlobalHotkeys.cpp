// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/GlobalHotkeys.h"

#include <QGuiApplication>
#include <QStringList>

#include <utility>
#include <vector>

namespace {

// A desktop without any global shortcut mechanism: nothing registers.
class NoHotkeys : public GlobalHotkeys {
public:
    bool Register(int, char letter, const QString&, QString* error) override
    {
        if (error)
            *error = QStringLiteral("this desktop offers no global shortcuts (Ctrl+Shift+%1)").arg(QChar(letter));
        return false;
    }
    void UnregisterAll() override {}
    QString Mechanism() const override { return QString(); }
};

// A Wayland session with the program under XWayland: the portal first, since
// only the compositor sees every key. Where the desktop has no portal for
// shortcuts (GNOME 43), the X server's grabs take over; they fire only while
// one of the program's own windows has the focus, which the user is told.
class PortalThenX11 : public GlobalHotkeys {
    Q_OBJECT
public:
    explicit PortalThenX11(std::unique_ptr<GlobalHotkeys> portal) : m_active(std::move(portal)) { Follow(); }

    bool Register(int id, char letter, const QString& description, QString* error) override
    {
        m_wanted.push_back({id, letter, description});
        return m_active->Register(id, letter, description, error);
    }
    void UnregisterAll() override
    {
        m_wanted.clear();
        m_active->UnregisterAll();
    }
    QString Mechanism() const override { return m_active->Mechanism(); }

private:
    struct Wanted {
        int id;
        char letter;
        QString description;
    };

    void Follow()
    {
        connect(m_active.get(), &GlobalHotkeys::triggered, this, &GlobalHotkeys::triggered);
        connect(m_active.get(), &GlobalHotkeys::granted, this, &GlobalHotkeys::granted);
        connect(m_active.get(), &GlobalHotkeys::focusOnly, this, &GlobalHotkeys::focusOnly);
        connect(m_active.get(), &GlobalHotkeys::failed, this, &PortalThenX11::OnPortalFailed);
    }

    void OnPortalFailed(const QString& why)
    {
        auto x11 = m_fellBack ? nullptr : CreateX11Hotkeys();
        if (!x11) {
            emit failed(why);
            return;
        }
        m_fellBack = true;
        m_active->disconnect(this);
        m_active->UnregisterAll();
        // The portal object may be the sender of this very signal.
        m_active.release()->deleteLater();
        m_active = std::move(x11);
        Follow();
        QStringList taken;
        for (const auto& w : m_wanted) {
            QString error;
            if (!m_active->Register(w.id, w.letter, w.description, &error))
                taken << error;
        }
        if (taken.size() == static_cast<qsizetype>(m_wanted.size()) && !taken.isEmpty())
            emit failed(QStringLiteral("%1; X11 grabs: %2").arg(why, taken.join(QStringLiteral("; "))));
        else
            emit focusOnly(why);
    }

    std::unique_ptr<GlobalHotkeys> m_active;
    std::vector<Wanted> m_wanted;
    bool m_fellBack = false;
};

} // namespace

bool IsWaylandSession()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

std::unique_ptr<GlobalHotkeys> GlobalHotkeys::Create()
{
    // On a Wayland session an X11 grab would see keys only while an X11
    // window has the focus: the compositor lends out global shortcuts
    // through the desktop portal, whether Qt runs on Wayland or XWayland.
    if (IsWaylandSession()) {
        if (auto portal = CreatePortalHotkeys()) {
            if (QGuiApplication::platformName().startsWith(QLatin1String("xcb")))
                return std::make_unique<PortalThenX11>(std::move(portal));
            return portal;
        }
    }
    if (auto x11 = CreateX11Hotkeys())
        return x11;
    return std::make_unique<NoHotkeys>();
}

QString NormalizeKeys(const QString& trigger)
{
    QString text = trigger.trimmed();
    // "<Control><Shift>o": GTK's accelerator form, which GNOME puts in a
    // sentence ("Press <Shift><Control>o").
    if (const qsizetype angle = text.indexOf(QLatin1Char('<')); angle > 0)
        text = text.mid(angle);
    text.replace(QLatin1Char('<'), QString()).replace(QLatin1Char('>'), QStringLiteral("+"));
    bool ctrl = false, shift = false, alt = false, super = false;
    QString key;
    const QStringList parts = text.split(QLatin1Char('+'), Qt::SkipEmptyParts);
    for (const QString& raw : parts) {
        const QString part = raw.trimmed().toLower();
        if (part == QLatin1String("ctrl") || part == QLatin1String("control") || part == QLatin1String("primary"))
            ctrl = true;
        else if (part == QLatin1String("shift"))
            shift = true;
        else if (part == QLatin1String("alt") || part == QLatin1String("mod1"))
            alt = true;
        else if (part == QLatin1String("super") || part == QLatin1String("meta") || part == QLatin1String("logo") ||
                 part == QLatin1String("mod4"))
            super = true;
        else
            key = raw.trimmed();
    }
    if (key.isEmpty())
        return trigger.trimmed();
    if (key.size() == 1)
        key = key.toUpper();
    QStringList out;
    if (ctrl)
        out << QStringLiteral("Ctrl");
    if (shift)
        out << QStringLiteral("Shift");
    if (alt)
        out << QStringLiteral("Alt");
    if (super)
        out << QStringLiteral("Meta");
    out << key;
    return out.join(QLatin1Char('+'));
}

#include "GlobalHotkeys.moc"
