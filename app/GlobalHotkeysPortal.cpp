// Global hotkeys where there is no X server to grab keys from (Wayland): the
// desktop portal's GlobalShortcuts interface on the session bus. The portal
// may ask the user to confirm the keys, so everything here is asynchronous.

#include "app/GlobalHotkeys.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <functional>
#include <vector>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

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
    explicit PortalHotkeys(QDBusConnection bus) : m_bus(bus)
    {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<PortalShortcuts>();
        m_bus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this, SLOT(OnActivated(QDBusMessage)));
    }

    ~PortalHotkeys() override { UnregisterAll(); }

    bool Register(int id, char letter, QString*) override
    {
        m_wanted.push_back({id, letter});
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

private:
    struct Wanted {
        int id;
        char letter;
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

    void Bind()
    {
        m_bindQueued = false;
        if (m_wanted.empty())
            return;
        if (m_session.isEmpty()) {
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
            return;
        }
        BindShortcuts();
    }

    void BindShortcuts()
    {
        PortalShortcuts shortcuts;
        for (const auto& w : m_wanted) {
            const QString letter = QString(QChar(w.letter).toLower());
            QString description = w.id == 1100 ? QStringLiteral("打开凯斯匣") : QStringLiteral("关闭凯斯匣");
            shortcuts.append({ShortcutId(w.letter),
                              {{QStringLiteral("description"), description},
                               {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+SHIFT+%1").arg(letter)}}});
        }
        const QString token = NextToken();
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("BindShortcuts"));
        call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariant::fromValue(shortcuts) << QString()
             << QVariantMap{{QStringLiteral("handle_token"), token}};
        Request(call, token, [this](uint response, const QVariantMap&) {
            if (response != 0)
                Fail(QStringLiteral("the user or the desktop declined (response %1)").arg(response));
        });
    }

    QDBusConnection m_bus;
    std::vector<Wanted> m_wanted;
    QString m_session;
    bool m_bindQueued = false;
    bool m_failed = false;
    int m_tokens = 0;
};

} // namespace

std::unique_ptr<GlobalHotkeys> CreatePortalHotkeys()
{
    // The portal is started on demand by the bus: whether it is there, and
    // whether it knows GlobalShortcuts, shows in the answer to the first call.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return nullptr;
    return std::make_unique<PortalHotkeys>(bus);
}

#include "GlobalHotkeysPortal.moc"
