// SPDX-License-Identifier: GPL-3.0-or-later
// The X11 side of the global hotkeys: passive key grabs on the root windows.
// The only file of the program that speaks X11.

#include "app/GlobalHotkeys.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace {

// The keysym whose modifier bit the constructor looks up, so that every grab can also cover the
// state that key adds.
constexpr uint32_t kNumLockKeysym = 0xff7f;
// Only these bits are compared on a press, so lock bits cannot spoil a match: a state of
// Control|Shift|Lock masks to Control|Shift, which equals a grab's `mods`.
constexpr uint16_t kRelevantMods = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// One registered combination: the keycode and modifiers grabbed, plus the repeat state that
// nativeEventFilter keeps up to date.
struct Grab {
    int id = 0;
    xcb_keycode_t keycode = 0;
    uint16_t mods = 0;
    bool held = false;         // pressed and not yet released
    // Time stamp of the last release of this keycode, compared with the next press; 0 means no
    // release seen yet.
    xcb_timestamp_t lastRelease = 0;
};

class X11Hotkeys : public GlobalHotkeys, public QAbstractNativeEventFilter {
public:
    // A key grab belongs to one window, so every screen's root is collected. NumLock's bit is
    // learned here, before any Register calls LockCombinations.
    explicit X11Hotkeys(xcb_connection_t* conn) : m_conn(conn)
    {
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
        for (; it.rem; xcb_screen_next(&it))
            m_roots.push_back(it.data->root);
        m_numLock = ModifierMaskOf(kNumLockKeysym);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~X11Hotkeys() override
    {
        // Ungrabs first; the filter is removed only while the application object still exists,
        // since it may already be destroyed.
        UnregisterAll();
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool Register(int id, char letter, const QString&, QString* error) override
    {
        // Lowercase is folded to uppercase for the messages, and the lowercase keysym is looked
        // up: 'q' and 'Q' both look up the keysym of 'q'.
        if (letter >= 'a' && letter <= 'z')
            letter = static_cast<char>(letter - 'a' + 'A');
        xcb_keycode_t keycode = KeycodeOf(static_cast<uint32_t>(letter - 'A' + 'a'));
        if (!keycode) {
            if (error)
                *error = QStringLiteral("no key produces '%1'").arg(QChar(letter));
            return false;
        }
        // With NumLock on Mod2, each root gets four grabs: Ctrl+Shift, plus Lock, plus Mod2, plus
        // Mod2|Lock.
        const uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
        // The grab matches modifiers exactly, so CapsLock and NumLock, which
        // count as modifiers, need a grab of their own in every combination.
        std::vector<std::pair<xcb_window_t, uint16_t>> done;
        for (xcb_window_t root : m_roots) {
            for (uint16_t extra : LockCombinations()) {
                // A checked request, so xcb_request_check waits for the server's verdict on this
                // very grab before the next one is tried.
                xcb_void_cookie_t c = xcb_grab_key_checked(m_conn, 1, root, mods | extra, keycode,
                                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
                if (xcb_generic_error_t* err = xcb_request_check(m_conn, c)) {
                    bool taken = err->error_code == 10; // BadAccess: another client grabbed it
                    std::free(err);
                    // All or nothing: grabs already made for this letter are undone, so a refusal
                    // leaves no partial grab behind.
                    for (const auto& [w, m] : done)
                        xcb_ungrab_key(m_conn, keycode, w, m);
                    xcb_flush(m_conn);
                    if (error)
                        *error = taken ? QStringLiteral("another program holds Ctrl+Shift+%1").arg(QChar(letter))
                                       : QStringLiteral("the X server refused Ctrl+Shift+%1").arg(QChar(letter));
                    return false;
                }
                done.emplace_back(root, static_cast<uint16_t>(mods | extra));
            }
        }
        xcb_flush(m_conn);
        // Recorded without lock bits; UnregisterAll adds each lock combination back when it
        // ungrabs.
        m_grabs.push_back(Grab{id, keycode, mods, false, 0});
        return true;
    }

    void UnregisterAll() override
    {
        // LockCombinations gives the same set as at registration, because m_numLock is fixed in
        // the constructor.
        for (const Grab& g : m_grabs)
            for (xcb_window_t root : m_roots)
                for (uint16_t extra : LockCombinations())
                    xcb_ungrab_key(m_conn, g.keycode, root, g.mods | extra);
        if (!m_grabs.empty())
            xcb_flush(m_conn);
        m_grabs.clear();
    }

    QString Mechanism() const override { return QStringLiteral("X11"); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto* ev = static_cast<xcb_generic_event_t*>(message);
        // The top bit only marks an event sent by another client with SendEvent, so masking it
        // lets such events count too.
        uint8_t type = ev->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
        // Grab events arrive with the root as their event window; key events for the program's own
        // windows fail this test and go on to Qt.
        bool isRoot = false;
        for (xcb_window_t root : m_roots)
            isRoot = isRoot || key->event == root;
        if (!isRoot)
            return false;
        for (Grab& g : m_grabs) {
            if (g.keycode != key->detail)
                continue;
            // A release is matched by keycode alone, because Ctrl or Shift may already be up;
            // returning true keeps it from Qt.
            if (type == XCB_KEY_RELEASE) {
                g.held = false;
                g.lastRelease = key->time;
                return true;
            }
            if ((key->state & kRelevantMods) != g.mods)
                continue;
            // Holding the keys repeats the press: either presses without
            // releases (detectable auto-repeat) or a release and a press
            // with the same time stamp. Either way it fires once.
            bool repeat = g.held || (g.lastRelease != 0 && key->time == g.lastRelease);
            // Press at t=100 fires; a repeat at t=130 with held still true does not. Release at
            // t=500 then press at t=500 is a repeat; a press at t=900 fires again.
            g.held = true;
            if (!repeat) {
                int id = g.id;
                // Run the command from the event loop, not from inside the
                // X event dispatch: it may open a modal prompt.
                QMetaObject::invokeMethod(this, [this, id] { emit triggered(id); }, Qt::QueuedConnection);
            }
            // Repeats are consumed too, so Qt never sees the grabbed combination.
            return true;
        }
        return false;
    }

private:
    // Every lock state a grab must cover: none and CapsLock, and NumLock alone and with CapsLock
    // when NumLock has a modifier bit.
    std::vector<uint16_t> LockCombinations() const
    {
        std::vector<uint16_t> combos{0, XCB_MOD_MASK_LOCK};
        if (m_numLock) {
            combos.push_back(m_numLock);
            combos.push_back(static_cast<uint16_t>(m_numLock | XCB_MOD_MASK_LOCK));
        }
        return combos;
    }

    // All keycodes whose keysyms include `keysym`, first match only.
    xcb_keycode_t KeycodeOf(uint32_t keysym) const
    {
        // 0 when no key carries the keysym; Register reads 0 as failure.
        std::vector<xcb_keycode_t> codes = KeycodesOf(keysym);
        return codes.empty() ? 0 : codes.front();
    }

    std::vector<xcb_keycode_t> KeycodesOf(uint32_t keysym) const
    {
        std::vector<xcb_keycode_t> codes;
        const xcb_setup_t* setup = xcb_get_setup(m_conn);
        xcb_keycode_t min = setup->min_keycode;
        xcb_keycode_t max = setup->max_keycode;
        // One request for the whole keycode range, e.g. 8 to 255 gives 248 rows of
        // `keysyms_per_keycode` entries each.
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            m_conn, xcb_get_keyboard_mapping(m_conn, min, static_cast<uint8_t>(max - min + 1)), nullptr);
        if (!map)
            return codes;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        int per = map->keysyms_per_keycode;
        for (int kc = min; kc <= max; ++kc) {
            for (int i = 0; i < per; ++i) {
                if (syms[(kc - min) * per + i] == keysym) {
                    codes.push_back(static_cast<xcb_keycode_t>(kc));
                    // A keycode is added once, even when the keysym appears at several of its
                    // levels.
                    break;
                }
            }
        }
        // The reply was allocated by xcb and is released with free.
        std::free(map);
        return codes;
    }

    // The modifier bit that a key with `keysym` (NumLock) sets, or 0.
    uint16_t ModifierMaskOf(uint32_t keysym) const
    {
        std::vector<xcb_keycode_t> codes = KeycodesOf(keysym);
        if (codes.empty())
            return 0;
        // The modifier map has eight rows (Shift, Lock, Control, Mod1 to Mod5) of
        // `keycodes_per_modifier` keycodes each; a hit in row 4 gives 1 << 4, which is Mod2.
        xcb_get_modifier_mapping_reply_t* mm =
            xcb_get_modifier_mapping_reply(m_conn, xcb_get_modifier_mapping(m_conn), nullptr);
        if (!mm)
            return 0;
        uint16_t mask = 0;
        const xcb_keycode_t* kcs = xcb_get_modifier_mapping_keycodes(mm);
        int per = mm->keycodes_per_modifier;
        // The loops stop at the first hit, so only one bit is ever returned.
        for (int mod = 0; mod < 8 && !mask; ++mod)
            for (int i = 0; i < per && !mask; ++i)
                for (xcb_keycode_t c : codes)
                    if (kcs[mod * per + i] == c)
                        mask = static_cast<uint16_t>(1u << mod);
        std::free(mm);
        return mask;
    }

    xcb_connection_t* m_conn;
    std::vector<xcb_window_t> m_roots;
    uint16_t m_numLock = 0;
    std::vector<Grab> m_grabs;
};

} // namespace

std::unique_ptr<GlobalHotkeys> CreateX11Hotkeys()
{
    // The offscreen and Wayland platforms have no X connection, even when
    // DISPLAY is set: look at the platform Qt really runs on.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    // Qt's own connection is used, so the grabbed events come through the same stream that
    // nativeEventFilter sees.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
    // A broken connection gives null, so the caller can choose another mechanism.
    if (!conn || xcb_connection_has_error(conn))
        return nullptr;
    return std::make_unique<X11Hotkeys>(conn);
}
