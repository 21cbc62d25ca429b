// SPDX-License-Identifier: GPL-3.0-or-later
// The global hotkeys through the desktop portal (Wayland), against a portal
// played by the test on a session bus of its own (run under dbus-run-session).

#include "app/GlobalHotkeys.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDBusMetaType>
#include <QTest>

#include <memory>

namespace {

// The names the fake portal answers under: init claims kService on its own connection and
// registers the handler at kPath with SubPath, so the request and session paths built below kPath
// reach it as well.
const QString kService = "org.freedesktop.portal.Desktop";
const QString kPath = "/org/freedesktop/portal/desktop";
const QString kInterface = "org.freedesktop.portal.GlobalShortcuts";
const QString kRegistry = "org.freedesktop.host.portal.Registry";

} // namespace

// One shortcut as the portal sends it back: id and options.
struct Shortcut {
    QString id;
    QVariantMap options;
};
using Shortcuts = QList<Shortcut>;
// Declared so a QVariant can carry Shortcut; initTestCase registers Shortcut and Shortcuts with
// D-Bus, which then marshals each entry through these two operators as an (sa{sv}) structure and
// the list as an array of them.
Q_DECLARE_METATYPE(Shortcut)

QDBusArgument& operator<<(QDBusArgument& arg, const Shortcut& s)
{
    arg.beginStructure();
    arg << s.id << s.options;
    arg.endStructure();
    return arg;
}

// Reads the fields in the same order operator<< writes them, id first and then the options map.
const QDBusArgument& operator>>(const QDBusArgument& arg, Shortcut& s)
{
    arg.beginStructure();
    arg >> s.id >> s.options;
    arg.endStructure();
    return arg;
}

namespace {

using Triggers = QMap<QString, QString>; // shortcut id -> trigger_description

// Builds the shortcuts value of a Response or ShortcutsChanged signal, giving every entry the
// description "d". QMap iterates in key order, so {"ctrl-shift-o", "ctrl-shift-c"} goes out with
// ctrl-shift-c first.
QVariant ShortcutList(const Triggers& triggers)
{
    Shortcuts list;
    for (auto it = triggers.begin(); it != triggers.end(); ++it)
        list.append({it.key(), {{"description", "d"}, {"trigger_description", it.value()}}});
    return QVariant::fromValue(list);
}

// The portal's side: records the requests and answers them like the real one.
class FakePortal : public QDBusVirtualObject {
public:
    explicit FakePortal(QDBusConnection bus) : m_bus(bus) {}

    QString introspect(const QString&) const override { return {}; }

    // Checks run in this order: Close on any request or session path, then Register on the
    // registry, then the GlobalShortcuts methods. Returning false leaves a message unhandled,
    // which is how the test plays a portal that lacks the registry or ListShortcuts.
    bool handleMessage(const QDBusMessage& msg, const QDBusConnection&) override
    {
        if (msg.path() != kPath && msg.member() == "Close") {
            closed << msg.path();
            m_bus.send(msg.createReply());
            return true;
        }
        if (msg.interface() == kRegistry && hasRegistry) {
            calls << msg.member();
            // The application id the client registers; the test expects it from the same caller
            // that later asks for the keys.
            registeredId = msg.arguments().value(0).toString();
            registeredBy = msg.service();
            m_bus.send(msg.createReply());
            return true;
        }
        // With hasList false, ListShortcuts is unhandled like any foreign interface.
        if (msg.interface() != kInterface || (msg.member() == "ListShortcuts" && !hasList))
            return false;
        calls << msg.member();
        callers << msg.service();
        // Each GlobalShortcuts call this fake handles carries its options map as the last
        // argument, and the tokens are read from it.
        const QVariantMap options = qdbus_cast<QVariantMap>(msg.arguments().last());
        const QString token = options.value("handle_token").toString();
        // The request path is built from the caller's unique name without its leading colon and
        // with dots turned into underscores, plus the caller's token. For example, ":1.42" with
        // token "t" gives kPath + "/request/1_42/t", a path the client can know before the reply
        // arrives.
        const QString request = QString("%1/request/%2/%3")
                                    .arg(kPath, msg.service().mid(1).replace('.', '_'), token);
        // The reply with the request handle goes out before the Response signal, so the client
        // holds the handle before the answer comes.
        m_bus.send(msg.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QVariantMap results;
        // 0 is success; only BindShortcuts answers otherwise, with bindResponse.
        uint response = 0;
        if (msg.member() == "CreateSession") {
            // The session path follows the same scheme as the request path, using
            // session_handle_token; registersIdThenBindsAndFires checks that BindShortcuts names
            // this path.
            session = QString("%1/session/%2/%3")
                          .arg(kPath, msg.service().mid(1).replace('.', '_'),
                               options.value("session_handle_token").toString());
            results["session_handle"] = session;
        } else if (msg.member() == "BindShortcuts") {
            boundSession = qdbus_cast<QDBusObjectPath>(msg.arguments().at(0)).path();
            // The shortcuts array arrives as a raw QDBusArgument and is read entry by entry, so
            // ids, triggers and descriptions stay in the order the client sent them.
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
            // The binding answers with boundTriggers, while ListShortcuts answers with
            // listedTriggers, so a test can make the two disagree.
            results["shortcuts"] = ShortcutList(boundTriggers);
            // GNOME 48 says what the user added before it answers.
            if (changeBeforeAnswer)
                Change(boundSession, listedTriggers);
        } else if (msg.member() == "ListShortcuts") {
            results["shortcuts"] = ShortcutList(listedTriggers);
        }
        // Response is emitted from the request path, carrying the response code and the results.
        QDBusMessage answer = QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
        answer << response << results;
        m_bus.send(answer);
        return true;
    }

    // Emits Activated from kPath with the session, the shortcut id, a timestamp of 0 and no
    // options. The client must match the session itself, because tests also send a session that is
    // not its own.
    void Activate(const QString& sessionPath, const QString& id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(sessionPath)) << id << qulonglong(0) << QVariantMap();
        m_bus.send(signal);
    }

    // Sends the whole current list, not a difference. A list equal to the granted one must produce
    // no new granted signal.
    void Change(const QString& sessionPath, const Triggers& now)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "ShortcutsChanged");
        signal << QVariant::fromValue(QDBusObjectPath(sessionPath)) << ShortcutList(now);
        m_bus.send(signal);
    }

    // Recorded in arrival order and read by the tests once QTRY has waited for them.
    QStringList calls, callers, ids, triggers, descriptions, closed;
    QString session, boundSession, registeredId, registeredBy;
    uint bindResponse = 0;
    // These switches are set before Start: hasRegistry and hasList play older portals, and
    // changeBeforeAnswer sends ShortcutsChanged ahead of the binding's Response.
    bool hasRegistry = true, hasList = true, changeBeforeAnswer = false;
    // What the desktop answers: to the binding, and when asked for the list.
    Triggers boundTriggers{{"ctrl-shift-o", "Ctrl+Shift+O"}, {"ctrl-shift-c", "Ctrl+Shift+C"}};
    Triggers listedTriggers = boundTriggers;

private:
    // A private connection named "portal", so the fake has a unique name of its own, apart from
    // the connection the code under test uses.
    QDBusConnection m_bus;
};

using Granted = QMap<int, QString>;

} // namespace

// Needed so Granted can be a QTest data column and be compared in QList<Granted>.
Q_DECLARE_METATYPE(Granted)

class TestHotkeysPortal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void registersIdThenBindsAndFires();
    void reportsWhatTheDesktopGranted_data();
    void reportsWhatTheDesktopGranted();
    void followsChangesOfItsOwnSession();
    void declinedIsReported();
    void keysAddedDespiteAnErrorAnswer();
    void noPortalIsReported();
    void normalizesKeys_data();
    void normalizesKeys();

private:
    // Hotkeys for Ctrl+Shift+O (1100) and Ctrl+Shift+C (1101), recording
    // what they say.
    std::unique_ptr<GlobalHotkeys> Start();

    std::unique_ptr<FakePortal> m_portal;
    // Starts out unconnected; init replaces it with the "portal" connection before each test.
    QDBusConnection m_portalBus{QString()};
    QList<int> m_fired;
    QStringList m_failures;
    QList<Granted> m_granted;
};

// Without a session bus every test is skipped; the two registrations let Shortcut lists be sent
// inside a QVariant.
void TestHotkeysPortal::initTestCase()
{
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("needs a session bus; CTest runs this program under dbus-run-session");
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<Shortcuts>();
}

// Each test gets a fresh fake and a fresh connection. The QVERIFYs fail the test if the path or
// the service name cannot be claimed.
void TestHotkeysPortal::init()
{
    m_portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal");
    m_portal = std::make_unique<FakePortal>(m_portalBus);
    QVERIFY(m_portalBus.registerVirtualObject(kPath, m_portal.get(), QDBusConnection::SubPath));
    QVERIFY(m_portalBus.registerService(kService));
    m_fired.clear();
    m_failures.clear();
    m_granted.clear();
}

// Releases the name and the object before disconnecting, and deletes the fake only after the
// connection no longer refers to it.
void TestHotkeysPortal::cleanup()
{
    m_portalBus.unregisterService(kService);
    m_portalBus.unregisterObject(kPath, QDBusConnection::UnregisterTree);
    QDBusConnection::disconnectFromBus("portal");
    m_portal.reset();
}

// Connects all three signals before Register, so nothing emitted while registering is missed; a
// null result from CreatePortalHotkeys is passed through.
std::unique_ptr<GlobalHotkeys> TestHotkeysPortal::Start()
{
    auto keys = CreatePortalHotkeys();
    if (!keys)
        return keys;
    connect(keys.get(), &GlobalHotkeys::triggered, this, [this](int id) { m_fired << id; });
    connect(keys.get(), &GlobalHotkeys::failed, this, [this](const QString& why) { m_failures << why; });
    connect(keys.get(), &GlobalHotkeys::granted, this, [this](const Granted& g) { m_granted << g; });
    // Per the assertions below, 1100 with 'O' becomes the id "ctrl-shift-o" with the preferred
    // trigger "CTRL+SHIFT+o".
    keys->Register(1100, 'O', "打开凯斯匣", nullptr);
    keys->Register(1101, 'C', "关闭凯斯匣", nullptr);
    return keys;
}

void TestHotkeysPortal::registersIdThenBindsAndFires()
{
    auto keys = Start();
    QVERIFY(keys);
    // Register must come before CreateSession, and ListShortcuts after BindShortcuts.
    QTRY_COMPARE(m_portal->calls, (QStringList{"Register", "CreateSession", "BindShortcuts", "ListShortcuts"}));
    // The id goes first, from the connection that then asks for the keys:
    // the portal ties the id to the connection.
    QCOMPARE(m_portal->registeredId, QString("org.orvkest.OrvKest"));
    for (const QString& caller : m_portal->callers)
        QCOMPARE(caller, m_portal->registeredBy);
    // Both in one request, for the session the portal handed out.
    QCOMPARE(m_portal->boundSession, m_portal->session);
    QCOMPARE(m_portal->ids, (QStringList{"ctrl-shift-o", "ctrl-shift-c"}));
    QCOMPARE(m_portal->triggers, (QStringList{"CTRL+SHIFT+o", "CTRL+SHIFT+c"}));
    QCOMPARE(m_portal->descriptions, (QStringList{"打开凯斯匣", "关闭凯斯匣"}));
    QTRY_COMPARE(m_granted, (QList<Granted>{{{1100, "Ctrl+Shift+O"}, {1101, "Ctrl+Shift+C"}}}));

    // The foreign activation must be dropped, so m_fired holds 1101 then 1100, in the order of the
    // two valid activations.
    m_portal->Activate(m_portal->session + "x", "ctrl-shift-o"); // somebody else's session
    m_portal->Activate(m_portal->session, "ctrl-shift-c");
    m_portal->Activate(m_portal->session, "ctrl-shift-o");
    QTRY_COMPARE(m_fired, (QList<int>{1101, 1100}));
    QVERIFY(m_failures.isEmpty());

    keys->UnregisterAll();
    // UnregisterAll must close exactly the session the portal handed out.
    QTRY_COMPARE(m_portal->closed, QStringList{m_portal->session});
}

void TestHotkeysPortal::reportsWhatTheDesktopGranted_data()
{
    QTest::addColumn<bool>("hasRegistry");
    QTest::addColumn<bool>("hasList");
    QTest::addColumn<Triggers>("bound");
    QTest::addColumn<Triggers>("listed");
    QTest::addColumn<Granted>("granted");

    const Triggers asked{{"ctrl-shift-o", "Ctrl+Shift+O"}, {"ctrl-shift-c", "Ctrl+Shift+C"}};
    // The user changed one key and cleared the other in the dialog; the
    // binding's own answer still shows what was asked.
    QTest::newRow("changed in the dialog")
        << true << true << asked << Triggers{{"ctrl-shift-o", "<Control><Alt>v"}, {"ctrl-shift-c", ""}}
        << Granted{{1100, "Ctrl+Alt+V"}, {1101, ""}};
    // A key missing from the list is reported with an empty trigger, and the reversed
    // "Shift+Ctrl+C" is reported as "Ctrl+Shift+C".
    QTest::newRow("one left out") << true << true << asked << Triggers{{"ctrl-shift-c", "Shift+Ctrl+C"}}
                                  << Granted{{1100, ""}, {1101, "Ctrl+Shift+C"}};
    // Portals before the registry and before ListShortcuts: the binding's
    // answer is all there is.
    QTest::newRow("old portal") << false << false << Triggers{{"ctrl-shift-o", "CTRL+SHIFT+o"}} << Triggers{}
                                << Granted{{1100, "Ctrl+Shift+O"}, {1101, ""}};
}

void TestHotkeysPortal::reportsWhatTheDesktopGranted()
{
    QFETCH(bool, hasRegistry);
    QFETCH(bool, hasList);
    QFETCH(Triggers, bound);
    QFETCH(Triggers, listed);
    QFETCH(Granted, granted);
    m_portal->hasRegistry = hasRegistry;
    m_portal->hasList = hasList;
    m_portal->boundTriggers = bound;
    m_portal->listedTriggers = listed;
    auto keys = Start();
    QTRY_COMPARE(m_granted.size(), 1);
    QCOMPARE(m_granted[0], granted);
    QVERIFY(m_portal->calls.contains("BindShortcuts"));
    // Register is expected only when the portal has the registry.
    QCOMPARE(m_portal->calls.contains("Register"), hasRegistry);
    QVERIFY(m_failures.isEmpty());
    // Said once: nothing more comes.
    QTest::qWait(200);
    QCOMPARE(m_granted.size(), 1);
}

void TestHotkeysPortal::followsChangesOfItsOwnSession()
{
    auto keys = Start();
    QTRY_COMPARE(m_granted.size(), 1);
    // The first change names another session and the second repeats the granted keys; only the
    // third may add a report.
    m_portal->Change(m_portal->session + "x", {{"ctrl-shift-o", "F9"}}); // another program's
    m_portal->Change(m_portal->session, {{"ctrl-shift-o", "Ctrl+Shift+O"}, {"ctrl-shift-c", "Ctrl+Shift+C"}}); // no change
    m_portal->Change(m_portal->session, {{"ctrl-shift-o", "F9"}, {"ctrl-shift-c", "Ctrl+Shift+C"}});
    QTRY_COMPARE(m_granted.size(), 2);
    QCOMPARE(m_granted[1], (Granted{{1100, "F9"}, {1101, "Ctrl+Shift+C"}}));
    QTest::qWait(200);
    QCOMPARE(m_granted.size(), 2);
}

void TestHotkeysPortal::declinedIsReported()
{
    // A response of 1 has to reach failed with a message containing "declined", and nothing is
    // granted.
    m_portal->bindResponse = 1; // the user said no
    m_portal->listedTriggers = {};
    auto keys = Start();
    QTRY_COMPARE(m_failures.size(), 1);
    QVERIFY2(m_failures[0].contains("declined"), qPrintable(m_failures[0]));
    QVERIFY(m_granted.isEmpty());
}

// GNOME 48: the user presses Add, the desktop announces the keys, then
// answers the binding with 2. The keys work: they are reported once, and no
// failure is.
void TestHotkeysPortal::keysAddedDespiteAnErrorAnswer()
{
    // Response 2 arrives after ShortcutsChanged has already announced the keys; the change is what
    // counts, with the keys reported once and no failure.
    m_portal->bindResponse = 2;
    m_portal->changeBeforeAnswer = true;
    m_portal->boundTriggers = {};
    m_portal->listedTriggers = {{"ctrl-shift-o", "Press <Shift><Control>o"}, {"ctrl-shift-c", "Press <Shift><Control>c"}};
    auto keys = Start();
    QTRY_VERIFY(m_portal->calls.contains("ListShortcuts"));
    QTRY_COMPARE(m_granted.size(), 1);
    QCOMPARE(m_granted[0], (Granted{{1100, "Ctrl+Shift+O"}, {1101, "Ctrl+Shift+C"}}));
    QTest::qWait(300);
    QCOMPARE(m_granted.size(), 1);
    QVERIFY2(m_failures.isEmpty(), qPrintable(m_failures.join('\n')));
}

void TestHotkeysPortal::noPortalIsReported()
{
    // Removes the fake for this test. init at the end puts it back, so the cleanup that follows
    // this test has something to undo.
    cleanup(); // nobody plays the portal now
    auto keys = Start();
    QVERIFY(keys);
    QTRY_COMPARE(m_failures.size(), 1); // said once, not once per key
    QTest::qWait(200);
    QCOMPARE(m_failures.size(), 1);
    init();
}

void TestHotkeysPortal::normalizesKeys_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("shown");
    // NormalizeKeys maps each desktop's trigger text to one form: Ctrl, Shift, Alt or Meta in that
    // order, with an upper-case key.
    QTest::newRow("portal's own form") << "CTRL+SHIFT+o" << "Ctrl+Shift+O";
    QTest::newRow("KDE") << "Ctrl+Shift+O" << "Ctrl+Shift+O";
    QTest::newRow("GTK accelerator") << "<Control><Shift>o" << "Ctrl+Shift+O";
    QTest::newRow("GNOME's sentence") << "Press <Shift><Control>o" << "Ctrl+Shift+O";
    QTest::newRow("modifiers reversed") << "Shift+Ctrl+C" << "Ctrl+Shift+C";
    QTest::newRow("logo key") << "LOGO+a" << "Meta+A";
    QTest::newRow("named key") << "Alt+F9" << "Alt+F9";
    QTest::newRow("nothing") << "" << "";
}

void TestHotkeysPortal::normalizesKeys()
{
    QFETCH(QString, trigger);
    QFETCH(QString, shown);
    QCOMPARE(NormalizeKeys(trigger), shown);
}

// Runs without a GUI application; D-Bus only needs the event loop that QTRY and qWait spin.
QTEST_GUILESS_MAIN(TestHotkeysPortal)
#include "tst_hotkeys_portal.moc"
