// SPDX-License-Identifier: GPL-3.0-or-later
// The global hotkeys on a real X server (run under xvfb-run): they fire from
// any window, with CapsLock and NumLock on, once per press however long the
// keys are held, and a combination another program holds is reported.

#include "app/GlobalHotkeys.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

bool Xdotool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

// The keycode that types `keysym` on this server.
xcb_keycode_t KeycodeOf(xcb_connection_t* c, uint32_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto* map = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    if (!map)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t found = 0;
    for (int kc = setup->min_keycode; kc <= setup->max_keycode && !found; ++kc)
        for (int i = 0; i < map->keysyms_per_keycode && !found; ++i)
            if (syms[(kc - setup->min_keycode) * map->keysyms_per_keycode + i] == keysym)
                found = static_cast<xcb_keycode_t>(kc);
    std::free(map);
    return found;
}

// Another program: its own connection, grabbing Ctrl+Shift+`keysym`.
struct OtherProgram {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    ~OtherProgram() { xcb_disconnect(conn); }
    bool Grab(uint32_t keysym)
    {
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        auto cookie = xcb_grab_key_checked(conn, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT,
                                           KeycodeOf(conn, keysym), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* err = xcb_request_check(conn, cookie);
        std::free(err);
        return err == nullptr;
    }
};

} // namespace

class TestHotkeysX11 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void firesOncePerPress_data();
    void firesOncePerPress();
    void holdingFiresOnce();
    void heldByAnotherProgram();
    void releasedOnUnregister();
    void waylandSessionWithoutPortalGrabsForTheFocus();

private:
    std::unique_ptr<GlobalHotkeys> m_keys;
    QList<int> m_fired;
};

void TestHotkeysX11::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X display; CTest runs this program under xvfb-run when xvfb and xauth are installed");
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        QSKIP("xdotool is not installed");
}

void TestHotkeysX11::init()
{
    m_fired.clear();
    m_keys = CreateX11Hotkeys();
    QVERIFY(m_keys);
    connect(m_keys.get(), &GlobalHotkeys::triggered, this, [this](int id) { m_fired << id; });
    QString error;
    QVERIFY2(m_keys->Register(1100, 'O', QString(), &error), qPrintable(error));
    QVERIFY2(m_keys->Register(1101, 'C', QString(), &error), qPrintable(error));
}

void TestHotkeysX11::cleanup()
{
    m_keys.reset();
}

void TestHotkeysX11::firesOncePerPress_data()
{
    QTest::addColumn<QString>("lock"); // a lock key switched on around the press
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QList<int>>("fired");
    QTest::newRow("open") << "" << "ctrl+shift+o" << QList<int>{1100};
    QTest::newRow("close") << "" << "ctrl+shift+c" << QList<int>{1101};
    QTest::newRow("with CapsLock") << "Caps_Lock" << "ctrl+shift+o" << QList<int>{1100};
    QTest::newRow("with NumLock") << "Num_Lock" << "ctrl+shift+c" << QList<int>{1101};
    QTest::newRow("without Shift: not ours") << "" << "ctrl+o" << QList<int>{};
    QTest::newRow("with Alt too: not ours") << "" << "ctrl+shift+alt+o" << QList<int>{};
}

void TestHotkeysX11::firesOncePerPress()
{
    QFETCH(QString, lock);
    QFETCH(QString, combo);
    QFETCH(QList<int>, fired);
    if (!lock.isEmpty())
        QVERIFY(Xdotool({"key", lock}));
    QVERIFY(Xdotool({"key", combo}));
    // A marker press that always fires ends the wait: everything before it
    // has been delivered by then.
    QVERIFY(Xdotool({"key", "ctrl+shift+c"}));
    if (!lock.isEmpty())
        QVERIFY(Xdotool({"key", lock}));
    QTRY_VERIFY(!m_fired.isEmpty() && m_fired.last() == 1101 && m_fired.size() == fired.size() + 1);
    m_fired.removeLast();
    QCOMPARE(m_fired, fired);
}

void TestHotkeysX11::holdingFiresOnce()
{
    // Held past the server's repeat delay, the letter's press repeats.
    QVERIFY(Xdotool({"keydown", "ctrl+shift+o"}));
    QVERIFY(Xdotool({"sleep", "1.5"}));
    QVERIFY(Xdotool({"keyup", "ctrl+shift+o"}));
    QVERIFY(Xdotool({"key", "ctrl+shift+c"}));
    QTRY_VERIFY(!m_fired.isEmpty() && m_fired.last() == 1101);
    QCOMPARE(m_fired, (QList<int>{1100, 1101}));
}

void TestHotkeysX11::heldByAnotherProgram()
{
    m_keys.reset();
    OtherProgram other;
    QVERIFY(other.Grab('c'));
    m_keys = CreateX11Hotkeys();
    QString error;
    QVERIFY(m_keys->Register(1100, 'O', QString(), &error));
    QVERIFY(!m_keys->Register(1101, 'C', QString(), &error));
    QVERIFY2(error.contains("another program"), qPrintable(error));
}

void TestHotkeysX11::releasedOnUnregister()
{
    OtherProgram other;
    QVERIFY(!other.Grab('o')); // ours
    m_keys->UnregisterAll();
    QVERIFY(other.Grab('o'));
}

// A Wayland session whose desktop has no global shortcuts (GNOME 43), with
// the program under XWayland: the portal is asked first, then the X
// server's grabs take over, and the program learns that they need the focus.
void TestHotkeysX11::waylandSessionWithoutPortalGrabsForTheFocus()
{
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("needs a session bus without a portal; CTest runs this program under dbus-run-session");
    m_keys.reset();
    qputenv("WAYLAND_DISPLAY", "wayland-orvkest-test");
    m_keys = GlobalHotkeys::Create();
    qunsetenv("WAYLAND_DISPLAY");
    QVERIFY(m_keys);
    QStringList focusOnly, failures;
    connect(m_keys.get(), &GlobalHotkeys::triggered, this, [this](int id) { m_fired << id; });
    connect(m_keys.get(), &GlobalHotkeys::focusOnly, this, [&](const QString& why) { focusOnly << why; });
    connect(m_keys.get(), &GlobalHotkeys::failed, this, [&](const QString& why) { failures << why; });
    QVERIFY(m_keys->Register(1100, 'O', QString(), nullptr));
    QVERIFY(m_keys->Register(1101, 'C', QString(), nullptr));
    QTRY_COMPARE(focusOnly.size(), 1);
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
    QVERIFY(Xdotool({"key", "ctrl+shift+c"}));
    QTRY_COMPARE(m_fired, QList<int>{1101});
    QTest::qWait(200);
    QCOMPARE(focusOnly.size(), 1);
}

QTEST_MAIN(TestHotkeysX11)
#include "tst_hotkeys_x11.moc"
