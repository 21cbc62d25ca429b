// SPDX-License-Identifier: GPL-3.0-or-later
// Global hotkeys on a Wayland session, where only the compositor sees every
// key: the desktop portal's GlobalShortcuts interface on the session bus. The
// portal may ask the user to confirm or change the keys, so everything here
// is asynchronous, and what was granted is read back.

#include "app/GlobalHotkeys.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kRegistry = QStringLiteral("org.freedesktop.host.portal.Registry");

} // namespace

// One shortcut as the portal takes it: an id and its options.
struct PortalShortcut {
    QString id;
    QVariantMap options;
};
using PortalShortcuts = QList<PortalShortcut>;
Q_DECLARE_METATYPE(PortalShortcut)

QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& s)
{
    arg.beginStructure();
    arg << s.id << s.options;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& s)
{
    arg.beginStructure();
    arg >> s.id >> s.options;
    arg.endStructure();
    return arg;
}

namespace {

// Waits for the Response signal of one portal request.
class PortalRequest : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(uint response, const QVariantMap& results)>;
    PortalRequest(QDBusConnection bus, const QString& path, Done done, QObject* parent)
        : QObject(parent), m_bus(bus), m_path(path), m_done(std::move(done))
    {
        m_bus.connect(kService, m_path, kRequest, QStringLiteral("Response"), this,
                      SLOT(OnResponse(uint, QVariantMap)));
    }

public slots:
    void OnResponse(uint response, const QVariantMap& results)
    {
        m_bus.disconnect(kService, m_path, kRequest, QStringLiteral("Response"), this,
                         SLOT(OnResponse(uint, QVariantMap)));
        m_done(response, results);
        deleteLater();
    }

private:
    QDBusConnection m_bus;
    QString m_path;
    Done m_done;
};

class PortalHotkeys : public GlobalHotkeys {
    Q_OBJECT
public:
    PortalHotkeys(QDBusConnection bus, QString appId) : m_bus(bus), m_appId(std::move(appId))
    {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<PortalShortcuts>();
        m_bus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(OnActivated(QDBusMessage)));
        m_bus.connect(kService, kPath, kInterface, QStringLiteral("ShortcutsChanged"), this,
                      SLOT(OnShortcutsChanged(QDBusMessage)));
    }

    ~PortalHotkeys() override
    {
        UnregisterAll();
        const QString name = m_bus.name();
        m_bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(name);
    }

    bool Register(int id, char letter, const QString& description, QString*) override
    {
        m_wanted.push_back({id, letter, description});
        // Both combinations go to the portal in one request, once the
        // program has registered them all.
        if (!m_bindQueued) {
            m_bindQueued = true;
            QMetaObject::invokeMethod(this, &PortalHotkeys::Bind, Qt::QueuedConnection);
        }
        return true;
    }

    void UnregisterAll() override
    {
        m_wanted.clear();
        if (!m_session.isEmpty()) {
            m_bus.call(QDBusMessage::createMethodCall(kService, m_session, QStringLiteral("org.freedesktop.portal.Session"),
                                                      QStringLiteral("Close")),
                       QDBus::NoBlock);
            m_session.clear();
        }
    }

    QString Mechanism() const override { return QStringLiteral("desktop portal"); }

private slots:
    // Activated(o session_handle, s shortcut_id, t timestamp, a{sv} options)
    void OnActivated(const QDBusMessage& signal)
    {
        const QList<QVariant> args = signal.arguments();
        if (args.size() < 2 || qdbus_cast<QDBusObjectPath>(args.at(0)).path() != m_session)
            return;
        const QString shortcut = args.at(1).toString();
        for (const auto& w : m_wanted)
            if (ShortcutId(w.letter) == shortcut)
                emit triggered(w.id);
    }

    // ShortcutsChanged(o session_handle, a(sa{sv}) shortcuts): the user
    // changed the keys in the desktop's settings.
    void OnShortcutsChanged(const QDBusMessage& signal)
    {
        const QList<QVariant> args = signal.arguments();
        if (args.size() < 2 || m_session.isEmpty() || qdbus_cast<QDBusObjectPath>(args.at(0)).path() != m_session)
            return;
        ReportGranted(qdbus_cast<PortalShortcuts>(args.at(1)));
    }

private:
    struct Wanted {
        int id;
        char letter;
        QString description;
    };

    static QString ShortcutId(char letter) { return QStringLiteral("ctrl-shift-%1").arg(QChar(letter).toLower()); }

    // The path the portal gives the request with `token`, known in advance so
    // that its answer cannot be missed.
    QString RequestPath(const QString& token) const
    {
        QString sender = m_bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
        return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    }

    QString NextToken() { return QStringLiteral("orvkest_%1").arg(++m_tokens); }

    void Fail(const QString& why)
    {
        if (m_failed)
            return;
        m_failed = true;
        emit failed(QStringLiteral("the desktop portal refused the global shortcuts: %1").arg(why));
    }

    // Sends `call`, whose options carry handle_token `token`, and hands the
    // portal's answer to `done`.
    void Request(QDBusMessage call, const QString& token, PortalRequest::Done done)
    {
        new PortalRequest(m_bus, RequestPath(token), std::move(done), this);
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            if (w->isError())
                Fail(w->error().message());
            w->deleteLater();
        });
    }

    // A program outside a sandbox has no application id of its own: the
    // portal takes it from this call, which must come before any other on
    // the connection. Desktops whose shortcut provider keys the bindings by
    // id (GNOME) refuse a binding without one. Portals older than the call
    // answer with an error, and the binding goes on without it.
    void Bind()
    {
        m_bindQueued = false;
        if (m_wanted.empty())
            return;
        if (!m_registered) {
            m_registered = true;
            QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kRegistry, QStringLiteral("Register"));
            call << m_appId << QVariantMap();
            auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
            connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
                if (w->isError())
                    std::fprintf(stderr, "orvkest: hotkeys: the portal did not register the application id %s: %s\n",
                                 qPrintable(m_appId), qPrintable(w->error().message()));
                w->deleteLater();
                CreateSession();
            });
            return;
        }
        if (m_session.isEmpty())
            CreateSession();
        else
            BindShortcuts();
    }

    void CreateSession()
    {
        const QString token = NextToken();
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CreateSession"));
        call << QVariantMap{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("session_handle_token"), QStringLiteral("orvkest")}};
        Request(call, token, [this](uint response, const QVariantMap& results) {
            QString session = results.value(QStringLiteral("session_handle")).toString();
            if (response != 0 || session.isEmpty()) {
                Fail(QStringLiteral("no session (response %1)").arg(response));
                return;
            }
            m_session = session;
            BindShortcuts();
        });
    }

    void BindShortcuts()
    {
        PortalShortcuts shortcuts;
        for (const auto& w : m_wanted) {
            const QString letter = QString(QChar(w.letter).toLower());
            shortcuts.append({ShortcutId(w.letter),
                              {{QStringLiteral("description"), w.description},
                               {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+SHIFT+%1").arg(letter)}}});
        }
        const QString token = NextToken();
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("BindShortcuts"));
        call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariant::fromValue(shortcuts) << QString()
             << QVariantMap{{QStringLiteral("handle_token"), token}};
        Request(call, token, [this](uint response, const QVariantMap& results) {
            // GNOME 48 answers 2 even when the user added the keys (and says
            // so in ShortcutsChanged first): what the desktop holds decides.
            ListShortcuts(response, qdbus_cast<PortalShortcuts>(results.value(QStringLiteral("shortcuts"))));
        });
    }

    // What the desktop holds now, which may differ from what the binding
    // answered when the user changed a key in the confirmation dialog.
    // `bindResponse` is the binding's answer: a refusal stands unless the
    // desktop lists keys of ours after all.
    void ListShortcuts(uint bindResponse, const PortalShortcuts& fromBinding)
    {
        auto settle = [this, bindResponse, fromBinding](bool listed, const PortalShortcuts& now) {
            const PortalShortcuts& held = listed ? now : fromBinding;
            if (bindResponse != 0 && !HasOurs(held)) {
                Fail(QStringLiteral("the user or the desktop declined (BindShortcuts answered %1)").arg(bindResponse));
                return;
            }
            ReportGranted(held);
        };
        const QString token = NextToken();
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ListShortcuts"));
        call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariantMap{{QStringLiteral("handle_token"), token}};
        new PortalRequest(m_bus, RequestPath(token),
                          [settle](uint response, const QVariantMap& results) {
                              const bool listed = response == 0 && results.contains(QStringLiteral("shortcuts"));
                              settle(listed, qdbus_cast<PortalShortcuts>(results.value(QStringLiteral("shortcuts"))));
                          },
                          this);
        auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [settle](QDBusPendingCallWatcher* w) {
            // A portal of version 1 has no ListShortcuts.
            if (w->isError())
                settle(false, {});
            w->deleteLater();
        });
    }

    bool HasOurs(const PortalShortcuts& shortcuts) const
    {
        for (const auto& s : shortcuts)
            for (const auto& w : m_wanted)
                if (s.id == ShortcutId(w.letter))
                    return true;
        return false;
    }

    void ReportGranted(const PortalShortcuts& shortcuts)
    {
        QMap<int, QString> keys;
        for (const auto& w : m_wanted) {
            keys[w.id] = QString();
            for (const auto& s : shortcuts)
                if (s.id == ShortcutId(w.letter)) {
                    const QString said = s.options.value(QStringLiteral("trigger_description")).toString();
                    keys[w.id] = NormalizeKeys(said);
                    std::fprintf(stderr, "orvkest: hotkeys: the desktop describes %s as \"%s\"\n", qPrintable(s.id),
                                 qPrintable(said));
                }
        }
        if (m_reported && keys == m_lastGranted)
            return;
        m_reported = true;
        m_lastGranted = keys;
        emit granted(keys);
    }

    QDBusConnection m_bus;
    QString m_appId;
    std::vector<Wanted> m_wanted;
    QString m_session;
    QMap<int, QString> m_lastGranted;
    bool m_bindQueued = false;
    bool m_registered = false;
    bool m_failed = false;
    bool m_reported = false;
    int m_tokens = 0;
};

} // namespace

std::unique_ptr<GlobalHotkeys> CreatePortalHotkeys(const QString& appId)
{
    // A connection of our own: the application id must be registered before
    // any other portal call on it, and Qt's own theme asks the portal for
    // settings on the shared session connection first. The portal is started
    // on demand by the bus: whether it is there, and whether it knows
    // GlobalShortcuts, shows in the answer to the first call.
    static int connections = 0;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                        QStringLiteral("orvkest-portal-%1").arg(++connections));
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(bus.name());
        return nullptr;
    }
    return std::make_unique<PortalHotkeys>(bus, appId);
}

#include "GlobalHotkeysPortal.moc"
