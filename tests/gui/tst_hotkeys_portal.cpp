// The global hotkeys through the desktop portal (Wayland), against a portal
// played by the test on a session bus of its own (run under dbus-run-session).

#include "app/GlobalHotkeys.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTest>

#include <memory>

namespace {

const QString kService = "org.freedesktop.portal.Desktop";
const QString kPath = "/org/freedesktop/portal/desktop";
const QString kInterface = "org.freedesktop.portal.GlobalShortcuts";

// The portal's side: records the requests and answers them like the real one.
class FakePortal : public QDBusVirtualObject {
public:
    explicit FakePortal(QDBusConnection bus) : m_bus(bus) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& msg, const QDBusConnection&) override
    {
        if (msg.path() != kPath && msg.member() == "Close") {
            closed << msg.path();
            m_bus.send(msg.createReply());
            return true;
        }
        if (msg.interface() != kInterface)
            return false;
        calls << msg.member();
        const QVariantMap options = qdbus_cast<QVariantMap>(msg.arguments().last());
        const QString token = options.value("handle_token").toString();
        const QString request = QString("%1/request/%2/%3")
                                    .arg(kPath, msg.service().mid(1).replace('.', '_'), token);
        m_bus.send(msg.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QVariantMap results;
        uint response = 0;
        if (msg.member() == "CreateSession") {
            session = QString("%1/session/%2/%3")
                          .arg(kPath, msg.service().mid(1).replace('.', '_'),
                               options.value("session_handle_token").toString());
            results["session_handle"] = session;
        } else if (msg.member() == "BindShortcuts") {
            boundSession = qdbus_cast<QDBusObjectPath>(msg.arguments().at(0)).path();
            const QDBusArgument list = msg.arguments().at(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap opts;
                list.beginStructure();
                list >> id >> opts;
                list.endStructure();
                ids << id;
                triggers << opts.value("preferred_trigger").toString();
                descriptions << opts.value("description").toString();
            }
            list.endArray();
            response = bindResponse;
        }
        QDBusMessage answer = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        answer << response << results;
        m_bus.send(answer);
        return true;
    }

    void Activate(const QString& sessionPath, const QString& id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(sessionPath)) << id << qulonglong(0) << QVariantMap();
        m_bus.send(signal);
    }

    QStringList calls, ids, triggers, descriptions, closed;
    QString session, boundSession;
    uint bindResponse = 0;

private:
    QDBusConnection m_bus;
};

} // namespace

class TestHotkeysPortal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void bindsAndFires();
    void declinedIsReported();
    void noPortalIsReported();

private:
    std::unique_ptr<FakePortal> m_portal;
    QDBusConnection m_portalBus{QString()};
};

void TestHotkeysPortal::initTestCase()
{
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("needs a session bus; CTest runs this program under dbus-run-session");
}

void TestHotkeysPortal::init()
{
    m_portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal");
    m_portal = std::make_unique<FakePortal>(m_portalBus);
    QVERIFY(m_portalBus.registerVirtualObject(kPath, m_portal.get(), QDBusConnection::SubPath));
    QVERIFY(m_portalBus.registerService(kService));
}

void TestHotkeysPortal::cleanup()
{
    m_portalBus.unregisterService(kService);
    m_portalBus.unregisterObject(kPath, QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus("portal");
    m_portal.reset();
}

void TestHotkeysPortal::bindsAndFires()
{
    auto keys = CreatePortalHotkeys();
    QVERIFY(keys);
    QList<int> fired;
    QStringList failures;
    connect(keys.get(), &GlobalHotkeys::triggered, this, [&](int id) { fired << id; });
    connect(keys.get(), &GlobalHotkeys::failed, this, [&](const QString& why) { failures << why; });
    QVERIFY(keys->Register(1100, 'O', nullptr));
    QVERIFY(keys->Register(1101, 'C', nullptr));
    QTRY_COMPARE(m_portal->calls, (QStringList{"CreateSession", "BindShortcuts"}));
    // Both in one request, for the session the portal handed out.
    QCOMPARE(m_portal->boundSession, m_portal->session);
    QCOMPARE(m_portal->ids, (QStringList{"ctrl-shift-o", "ctrl-shift-c"}));
    QCOMPARE(m_portal->triggers, (QStringList{"CTRL+SHIFT+o", "CTRL+SHIFT+c"}));
    QCOMPARE(m_portal->descriptions, (QStringList{"打开凯斯匣", "关闭凯斯匣"}));

    m_portal->Activate(m_portal->session + "x", "ctrl-shift-o"); // somebody else's session
    m_portal->Activate(m_portal->session, "ctrl-shift-c");
    m_portal->Activate(m_portal->session, "ctrl-shift-o");
    QTRY_COMPARE(fired, (QList<int>{1101, 1100}));
    QVERIFY(failures.isEmpty());

    keys->UnregisterAll();
    QTRY_COMPARE(m_portal->closed, QStringList{m_portal->session});
}

void TestHotkeysPortal::declinedIsReported()
{
    m_portal->bindResponse = 1; // the user said no
    auto keys = CreatePortalHotkeys();
    QStringList failures;
    connect(keys.get(), &GlobalHotkeys::failed, this, [&](const QString& why) { failures << why; });
    keys->Register(1100, 'O', nullptr);
    keys->Register(1101, 'C', nullptr);
    QTRY_COMPARE(failures.size(), 1);
    QVERIFY2(failures[0].contains("declined"), qPrintable(failures[0]));
}

void TestHotkeysPortal::noPortalIsReported()
{
    cleanup(); // nobody plays the portal now
    auto keys = CreatePortalHotkeys();
    QVERIFY(keys);
    QStringList failures;
    connect(keys.get(), &GlobalHotkeys::failed, this, [&](const QString& why) { failures << why; });
    keys->Register(1100, 'O', nullptr);
    keys->Register(1101, 'C', nullptr);
    QTRY_COMPARE(failures.size(), 1); // said once, not once per key
    init();
}

QTEST_GUILESS_MAIN(TestHotkeysPortal)
#include "tst_hotkeys_portal.moc"
