#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The desktop program in a headless GNOME Shell, checked through the shell's
own D-Bus interfaces. Run by gnome-session.sh as the test user inside a
Debian root, on a session bus of its own (dbus-run-session), with polkit
allowing the user the helper:

  gnome_checks.py --desktop gnome48|gnome43 --build DIR --artifacts DIR --source DIR
  gnome_checks.py --window TITLE       (a small GTK window, for the focus)

It starts gnome-shell (--headless --wayland --unsafe-mode, the AppIndicator
extension on), makes a 1 GB vault with orvkest-cli, starts the program, and
prints "ok: ..." or "FAIL: ..." for each check. The shell is looked at with
org.gnome.Shell.Eval (windows, focus, banners), org.gnome.Shell.Screenshot
(pictures), org.kde.StatusNotifierWatcher (the tray), and keys go in through
org.gnome.Mutter.RemoteDesktop, as from a keyboard. Exit status 0 when every
check passed, 1 otherwise.
"""

import argparse
import glob
import json
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

DRIVE = "/media/B"
PASSWORD = "580417"
EXTENSION = "ubuntu-appindicators@ubuntu.com"
# X keysyms of the keys the checks press.
KEYSYMS = {"ctrl": 0xFFE3, "shift": 0xFFE1, "alt": 0xFFE9, "Return": 0xFF0D, "Tab": 0xFF09,
           "Escape": 0xFF1B, "space": 0x20, "Left": 0xFF51, "Right": 0xFF53}

if len(sys.argv) == 3 and sys.argv[1] == "--window":
    # A plain GTK window of another program, native on Wayland.
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gtk

    win = Gtk.Window(title=sys.argv[2])
    win.set_default_size(320, 200)
    win.add(Gtk.Entry())
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
    Gtk.main()
    sys.exit(0)

ap = argparse.ArgumentParser()
ap.add_argument("--desktop", required=True, choices=["gnome48", "gnome43"])
ap.add_argument("--build", required=True)
ap.add_argument("--artifacts", required=True)
ap.add_argument("--source", required=True)
opts = ap.parse_args()

art = opts.artifacts
runtime = os.environ["XDG_RUNTIME_DIR"]
home = os.environ["HOME"]
orvkest = os.path.join(opts.build, "app/orvkest")
cli = os.path.join(opts.build, "cli/orvkest-cli")
children = []
failures = []
step = [0]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
ctx = GLib.MainContext.default()


def log(msg):
    print(msg, flush=True)


def ok(msg):
    log("ok: " + msg)


def fail(msg):
    log("FAIL: " + msg)
    failures.append(msg)


def pump():
    while ctx.iteration(False):
        pass


def wait_for(fn, seconds, every=0.2):
    """Polls fn until it returns something true, at most `seconds`; returns
    the last value."""
    end = time.monotonic() + seconds
    while True:
        pump()
        try:
            value = fn()
        except GLib.Error:
            value = None
        if value or time.monotonic() >= end:
            return value
        time.sleep(every)


def call(dest, path, iface, method, args=None, timeout_ms=15000):
    reply = bus.call_sync(dest, path, iface, method, args, None, Gio.DBusCallFlags.NONE, timeout_ms, None)
    return reply.unpack() if reply is not None else None


def has_owner(name):
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                GLib.Variant("(s)", (name,)))[0]


def pid_of_name(name):
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]


def start(argv, logname, env=None, **kw):
    out = open(os.path.join(art, logname), "ab")
    p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         env=env or os.environ, **kw)
    children.append(p)
    return p


def stop(p, seconds=10):
    if p is None or p.poll() is not None:
        return
    p.terminate()
    try:
        p.wait(seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def shell_eval(js):
    success, result = call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                           GLib.Variant("(s)", (js,)))
    if not success:
        raise RuntimeError("Eval failed: " + result)
    return json.loads(result) if result else None


WINDOWS_JS = """global.get_window_actors().map(a => a.meta_window).map(w => ({
    title: w.get_title(), wmclass: w.get_wm_class(), app: w.get_gtk_application_id(),
    pid: w.get_pid(), wayland: w.get_client_type() === 0, focus: w.has_focus(),
    type: w.get_window_type(), id: w.get_id(), shown: w.showing_on_its_workspace()}))"""


def windows():
    return shell_eval(WINDOWS_JS) or []


def titled(w, title):
    # Qt adds the program's display name: "凯斯匣配置 — OrvKest".
    return (w["title"] or "") in (title, title + " — OrvKest")


def window_titled(title):
    return next((w for w in windows() if titled(w, title)), None)


def focused():
    return next((w for w in windows() if w["focus"]), None)


def describe(ws):
    return "; ".join("%r (%s, pid %s, %s%s)" % (w["title"], w["wmclass"], w["pid"],
                                             "wayland" if w["wayland"] else "x11",
                                             ", focused" if w["focus"] else "") for w in ws) or "none"


def activate(title):
    shell_eval("""(() => { const w = global.get_window_actors().map(a => a.meta_window)
        .find(w => w.get_title() === %s); if (w) w.activate(global.get_current_time()); return !!w; })()"""
               % json.dumps(title))
    return wait_for(lambda: (focused() or {}).get("title") == title, 10)


def shot(name, area=None):
    step[0] += 1
    path = os.path.join(art, "%02d-%s.png" % (step[0], name))
    if area:
        x, y, w, h = area
        call("org.gnome.Shell", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "ScreenshotArea",
             GLib.Variant("(iiiibs)", (x, y, w, h, False, path)))
    else:
        call("org.gnome.Shell", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
             GLib.Variant("(bbs)", (False, False, path)))
    return path


def pixels(path):
    pb = GdkPixbuf.Pixbuf.new_from_file(path)
    return pb.get_width(), pb.get_height(), pb.get_rowstride(), pb.get_n_channels(), pb.get_pixels()


def mounted():
    return subprocess.run(["findmnt", "-rn", "--mountpoint", DRIVE], stdout=subprocess.DEVNULL).returncode == 0


class Keyboard:
    """Keys through Mutter's remote desktop: the shell takes them as a
    keyboard's."""

    def __init__(self):
        self.session = call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                            "org.gnome.Mutter.RemoteDesktop", "CreateSession")[0]
        self._call("Start")

    def _call(self, method, args=None):
        return call("org.gnome.Mutter.RemoteDesktop", self.session, "org.gnome.Mutter.RemoteDesktop.Session",
                    method, args)

    def sym(self, keysym, down):
        self._call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, down)))

    def press(self, combo):
        syms = [KEYSYMS.get(k, ord(k) if len(k) == 1 else None) for k in combo.split("+")]
        for s in syms:
            self.sym(s, True)
        for s in reversed(syms):
            self.sym(s, False)
        time.sleep(0.05)

    def type(self, text):
        for ch in text:
            self.press(ch)


def program_stderr():
    try:
        with open(os.path.join(art, "orvkest.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


# ---------------------------------------------------------------- the session
def start_shell():
    # The program's menu entry, as an installed program has it: the portal
    # knows the program by it.
    subprocess.run([os.path.join(opts.source, "tests", "desktop", "install-menu-entry.sh"), opts.build, opts.source],
                   check=False)
    for key, value in (("enabled-extensions", "['%s']" % EXTENSION), ("disable-user-extensions", "false"),
                       ("welcome-dialog-last-shown-version", "'999'")):
        subprocess.run(["gsettings", "set", "org.gnome.shell", key, value], check=False)
    # Nothing locks or blanks the screen by itself while the checks run.
    subprocess.run(["gsettings", "set", "org.gnome.desktop.session", "idle-delay", "uint32 0"], check=False)
    shell = start(["gnome-shell", "--headless", "--wayland", "--unsafe-mode", "--virtual-monitor", "1280x800"],
                  "gnome-shell.log")
    if not wait_for(lambda: has_owner("org.gnome.Shell") and shell_eval("1") == 1, 60):
        fail("gnome-shell did not come up on the session bus (see gnome-shell.log)")
        return None
    wait_for(lambda: shell_eval("Main.layoutManager._startingUp === false"), 30)
    shell_eval("Main.overview.hide()")
    wait_for(lambda: shell_eval("!Main.overview.visible && !Main.overview.animationInProgress"), 10)
    wayland = wait_for(lambda: [os.path.basename(p) for p in glob.glob(os.path.join(runtime, "wayland-[0-9]"))], 10)
    os.environ["WAYLAND_DISPLAY"] = wayland[0] if wayland else "wayland-0"
    # X11 clients: Xwayland's display and its key file, both from the shell.
    auth = glob.glob(os.path.join(runtime, ".mutter-Xwaylandauth.*"))
    os.environ["DISPLAY"] = ":0"
    if auth:
        os.environ["XAUTHORITY"] = auth[0]
    subprocess.run(["dbus-update-activation-environment", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY",
                    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR"], check=False)
    ext = shell_eval("(() => { const e = Main.extensionManager.lookup(%s); return e ? e.state : -1; })()"
                     % json.dumps(EXTENSION))
    log("gnome-shell up (pid %d), %s, AppIndicator extension state %s" % (shell.pid, os.environ["WAYLAND_DISPLAY"], ext))
    return shell


def main():
    # A vault to open, made by the user through pkexec and the helper, then closed.
    vault = os.path.join(home, "vault")
    os.makedirs(vault, exist_ok=True)
    made = subprocess.run([cli, "open", vault, "--size", "1", "--yes"], capture_output=True, text=True)
    closed = subprocess.run([cli, "close"], capture_output=True, text=True)
    if made.returncode or closed.returncode or mounted():
        fail("orvkest-cli could not make and close a vault: %s %s" % (made.stderr.strip(), closed.stdout.strip() + closed.stderr.strip()))
        return
    log("a 1 GB vault made in %s and closed again" % vault)

    shell = start_shell()
    if shell is None:
        return
    # Only the shell may have the screenshot interface of a caller that owns
    # org.gnome.Screenshot.
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
         GLib.Variant("(su)", ("org.gnome.Screenshot", 4)))
    keys = Keyboard()
    panel_h = shell_eval("Main.panel.height")
    width = shell_eval("global.stage.width")
    bar = (0, 0, width, panel_h)
    bar_before = shot("top-bar-before", bar)

    wl_window = "orvkest-test-wayland"
    start([sys.executable, __file__, "--window", wl_window], "window-wayland.log",
          env=dict(os.environ, GDK_BACKEND="wayland"))
    if not wait_for(lambda: window_titled(wl_window), 30):
        fail("the GTK windows did not show: %s" % describe(windows()))
        return

    app = start([orvkest], "orvkest.log")
    log("orvkest started (pid %d)" % app.pid)
    check_tray(app, bar, bar_before)
    if opts.desktop == "gnome43":
        # No shortcut portal: the program, native on Wayland, has no global
        # keys and must say so (once), never claim any.
        said = wait_for(lambda: [l for l in hotkey_lines() if "refused the global shortcuts" in l], 10)
        if any("hotkeys: granted" in l for l in hotkey_lines()):
            fail("the program says keys were granted where there is no shortcut portal: %s" % " | ".join(hotkey_lines()))
        elif said and len(said) == 1 and "GlobalShortcuts" in said[0]:
            ok("the program says it has no global keys here: %s" % said[0])
        else:
            fail("the program did not say once that GNOME 43 has no shortcut portal: %s" % " | ".join(hotkey_lines()))
        log_memory()
        return
    check_portal_dialog(app, keys)
    shot("started")
    if open_vault(app, keys, wl_window):
        check_close_hotkey(app, keys, wl_window)
    if not mounted() and open_vault(app, keys, wl_window):
        check_autoclose(app)
    if not mounted():
        check_second_start(app, keys)
    else:
        fail("the vault is still open: the second start is not tried")
    log_memory()


def log_memory():
    """The resident memory of the desktop's processes (all of the session's
    but the program and this script's)."""
    total, shell_kib = 0, 0
    for status in glob.glob("/proc/[0-9]*/status"):
        try:
            with open(status) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        name, rss = fields["Name"].strip(), int(fields.get("VmRSS", "0 kB").split()[0])
        if fields["Uid"].split()[0] != str(os.getuid()) or name in ("orvkest", "python3", "gnome_checks.py"):
            continue
        total += rss
        if name == "gnome-shell":
            shell_kib = rss
    log("memory: gnome-shell %d MiB, the session's processes together %d MiB" % (shell_kib // 1024, total // 1024))


def check_tray(app, bar, bar_before):
    def item():
        items = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                     "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher",
                                                  "RegisteredStatusNotifierItems")))[0]
        for entry in items:
            name = entry.split("/", 1)[0].split("@", 1)[0]
            try:
                if pid_of_name(name) == app.pid:
                    return entry
            except GLib.Error:
                pass
        return None

    entry = wait_for(item, 30)
    if not entry:
        fail("the program's item is not among the StatusNotifierWatcher's RegisteredStatusNotifierItems")
    else:
        ok("tray item %s registered with the shell's StatusNotifierWatcher" % entry)
    log("tray menu: %s" % tray_menu(None))
    # The icon in the top bar: the part of the bar's right half that changed
    # since before the program, with the icon's own colours in it.
    icon_rgb = icon_colours()
    time.sleep(1)
    found = wait_for(lambda: icon_in_bar(bar, bar_before, icon_rgb), 20, every=1)
    if found:
        ok("the icon shows in the top bar at x %d-%d (%d pixels of its colours)" % found)
    else:
        fail("no part of the top bar's right half changed to the icon's colours")


TRAY_MENU_JS = """(() => {
    const [key, button] = Object.entries(Main.panel.statusArea).find(([k, v]) =>
        v && v._indicator && v._indicator._uniqueId !== undefined && v._indicator.busName === %s) || [null, null];
    if (!button) return {keys: Object.keys(Main.panel.statusArea)};
    button.menu.open(false);
    const items = button.menu._getMenuItems().filter(i => i.label).map(i => i.label.text);
    const pick = button.menu._getMenuItems().find(i => i.label && i.label.text.replace('(_', '(').startsWith(%s));
    if (pick) {
        // What the extension does for a click on the item.
        const time = global.get_current_time();
        if (pick._dbusClient && pick._dbusClient.indicator)
            pick._dbusClient.indicator.provideActivationToken(time);
        pick._dbusItem.handleEvent('clicked', GLib.Variant.new('i', 0), time);
        button.menu.close(false);
    }
    else if (%s) button.menu.close(false);
    return {key, items, picked: !!pick};
})()"""


def tray_menu(label, bus_name=[None]):
    """Opens the program's menu of the AppIndicator extension and activates
    the item that starts with `label`, as a click would; returns what the
    menu holds."""
    if bus_name[0] is None:
        items = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                     "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")))[0]
        bus_name[0] = items[-1].split("/", 1)[0].split("@", 1)[0] if items else ""
    return shell_eval(TRAY_MENU_JS % (json.dumps(bus_name[0]), json.dumps(label or "\x00"), "true"))


def icon_colours():
    w, h, rs, n, px = pixels(os.path.join(opts.source, "res/icons/32x32/orvkest.png"))
    colours = {}
    for y in range(h):
        for x in range(w):
            o = y * rs + x * n
            if n == 4 and px[o + 3] < 250:
                continue
            c = tuple(v // 16 * 16 for v in px[o:o + 3])
            # Dark ones would match the shading of the bar's text too.
            if sum(c) >= 150:
                colours[c] = colours.get(c, 0) + 1
    # The colours that make up most of the icon.
    return [c for c, k in sorted(colours.items(), key=lambda i: -i[1])[:6]]


def icon_in_bar(bar, before, icon_rgb):
    after = shot("top-bar", bar)
    w, h, rs, n, a = pixels(after)
    _, _, rs0, n0, b = pixels(before)
    xs = []
    for y in range(h):
        for x in range(w // 2, w):
            o, o0 = y * rs + x * n, y * rs0 + x * n0
            pa = a[o:o + 3]
            if max(abs(pa[i] - b[o0 + i]) for i in range(3)) > 24 and \
                    any(max(abs(pa[i] - c[i] - 8) for i in range(3)) <= 32 for c in icon_rgb):
                xs.append(x)
    # Enough of the icon's colours, new since before, within one icon's width
    # (the clock may have changed too).
    for left in sorted(set(xs)):
        inside = [x for x in xs if left <= x < left + h]
        if len(inside) >= 20:
            return min(inside), max(inside), len(inside)
    os.replace(after, os.path.join(art, "top-bar-last-tried.png"))
    step[0] -= 1
    return None


def hotkey_lines():
    return [line for line in program_stderr().splitlines() if "hotkeys" in line] or ["(nothing about hotkeys)"]


def portal_windows():
    try:
        backend = pid_of_name("org.freedesktop.impl.portal.desktop.gnome")
    except GLib.Error:
        backend = None
    # GNOME 48 asks through the shortcut provider of its settings
    # (org.gnome.Settings.GlobalShortcutsProvider), which the portal starts.
    return [w for w in windows() if (backend and w["pid"] == backend) or "portal" in (w["app"] or "").lower()
            or "portal" in (w["wmclass"] or "").lower() or "GlobalShortcutsProvider" in (w["app"] or "")
            or "GlobalShortcutsProvider" in (w["wmclass"] or "")]


def check_portal_dialog(app, keys):
    dialog = wait_for(portal_windows, 15)
    if not dialog:
        fail("no shortcut confirmation dialog of the portal; windows: %s; the program said: %s"
             % (describe(windows()), " | ".join(hotkey_lines())))
        try:
            os.close(os.open("/proc/%d/root" % app.pid, os.O_RDONLY | os.O_DIRECTORY))
        except OSError as e:
            # xdg-desktop-portal opens it to tell a host program from a
            # sandboxed one; a process that is not dumpable closes it.
            log("note: another process of the user cannot open /proc/%d/root either: %s" % (app.pid, e))
        return
    shot("portal-dialog")
    ok("the portal's shortcut dialog shows: %s" % describe(dialog))
    # As a person at the keyboard: nothing has the focus in GNOME's dialog at
    # first, and Enter does nothing. Tab moves the focus until the Add
    # button, at the dialog's top right, shows it; Enter then presses it.
    rect = shell_eval("""(() => { const w = global.get_window_actors().map(a => a.meta_window)
        .find(w => (w.get_gtk_application_id() || "").includes("GlobalShortcutsProvider"));
        if (!w) return null; const r = w.get_frame_rect(); return [r.x, r.y, r.width, r.height]; })()""")
    if not rect:
        fail("the portal's dialog has no frame to find its Add button in")
        return
    corner = (rect[0] + rect[2] - 100, rect[1], 100, 70)
    unfocused = pixels(shot("portal-dialog-add-button", corner))[4]
    tabs = 0
    for tabs in range(1, 13):
        keys.press("Tab")
        time.sleep(0.3)
        if pixels(shot("portal-dialog-tab-%d" % tabs, corner))[4] != unfocused:
            break
    else:
        fail("twelve Tabs never brought the focus to the dialog's Add button")
        return
    keys.press("Return")
    if not wait_for(lambda: not portal_windows(), 5):
        shot("portal-dialog-after-keys")
        fail("Tab (%d times), Enter did not answer the portal's dialog: %s" % (tabs, describe(portal_windows())))
        return
    granted = wait_for(lambda: [l for l in program_stderr().splitlines() if "hotkeys: granted" in l], 10)
    if not granted:
        fail("the program reported no granted keys after the dialog: %s" % " | ".join(hotkey_lines()))
        return
    # The keys asked for were added as they were; nothing may then claim
    # that the desktop refused them.
    time.sleep(1)
    refused = [l for l in hotkey_lines() if "refused" in l or "declined" in l]
    if granted[-1].endswith("granted open=Ctrl+Shift+O close=Ctrl+Shift+C") and not refused:
        ok("after Tab (%d times) and Enter in the dialog the program says: %s" % (tabs, granted[-1]))
    else:
        fail("after the dialog the program says: %s" % " | ".join(hotkey_lines()))


def prompt_of(app, strict):
    for w in windows():
        if w["pid"] != app.pid:
            continue
        if titled(w, "凯斯匣密码") or (not strict and not titled(w, "凯斯匣配置")):
            return w
    return None


def hotkey(app, keys, combo, window, done, seconds):
    if not activate(window):
        return "the window %r did not get the focus (windows: %s)" % (window, describe(windows()))
    keys.press(combo)
    if not wait_for(done, seconds):
        return "nothing happened; focused: %s; the program said: %s" % (
            describe([focused()] if focused() else []), " | ".join(hotkey_lines()))
    return None


def open_vault(app, keys, wl_window):
    """Ctrl+Shift+O with a Wayland window of another program focused, then
    the password."""
    why = hotkey(app, keys, "ctrl+shift+o", wl_window, lambda: prompt_of(app, True), 10)
    if why is None:
        prompt = prompt_of(app, True)
        shot("password-prompt")
        ok("Ctrl+Shift+O with %r (Wayland) focused brought up the password prompt %s" %
           (wl_window, describe([prompt])))
        via = "wayland"
    else:
        shot("no-password-prompt")
        fail("Ctrl+Shift+O with a Wayland window focused: no window titled 凯斯匣密码: " + why)
        # The tray menu's 打开凯斯匣, so that the checks after this one get an
        # open vault.
        menu = tray_menu("打开凯斯匣")
        if not (menu or {}).get("picked") or not wait_for(lambda: prompt_of(app, False), 10):
            fail("the tray menu's 打开凯斯匣 brought up no prompt either (menu: %r)" % (menu,))
            return None
        log("note: opened through the tray menu's 打开凯斯匣 instead: %s" % describe([prompt_of(app, False)]))
        via = "tray"
    if not wait_for(lambda: prompt_of(app, False) and prompt_of(app, False)["focus"], 5):
        fail("the password prompt has not the keyboard: focused is %s" % describe([focused()] if focused() else []))
        shell_eval("""(() => { const w = global.get_window_actors().map(a => a.meta_window)
            .find(w => w.get_pid() === %d && !w.get_title().startsWith('凯斯匣配置'));
            if (w) w.activate(global.get_current_time()); })()""" % app.pid)
    keys.type(PASSWORD)
    keys.press("Return")
    if not wait_for(mounted, 60):
        shot("password-typed")
        fail("the password did not open the vault (windows: %s)" % describe(windows()))
        return None
    # The message that says it opened: Enter closes it.
    time.sleep(1)
    shot("vault-open")
    if any(titled(w, "OrvKest") and w["focus"] for w in windows()):
        keys.press("Return")
    return via


def check_close_hotkey(app, keys, wl_window):
    why = hotkey(app, keys, "ctrl+shift+c", wl_window, lambda: not mounted(), 30)
    if why is None:
        shot("closed-by-hotkey")
        ok("Ctrl+Shift+C with %r (Wayland) focused closed the vault (%s not mounted)" % (wl_window, DRIVE))
        return
    fail("Ctrl+Shift+C with a Wayland window focused did not close the vault: " + why)
    menu = tray_menu("关闭凯斯匣")
    if not (menu or {}).get("picked") or not wait_for(lambda: not mounted(), 30):
        fail("the tray menu's 关闭凯斯匣 did not close it either (menu: %r)" % (menu,))
    else:
        log("note: closed through the tray menu's 关闭凯斯匣 instead")


class ScreenSaver:
    """A stand-in org.gnome.ScreenSaver (the shell serves none without a
    display manager); its ActiveChanged is what a locking screen says."""
    XML = """<node><interface name="org.gnome.ScreenSaver">
      <method name="GetActive"><arg type="b" direction="out"/></method>
      <method name="Lock"/>
      <method name="SetActive"><arg type="b" direction="in"/></method>
      <method name="GetActiveTime"><arg type="u" direction="out"/></method>
      <signal name="ActiveChanged"><arg type="b"/></signal>
    </interface></node>"""

    def __init__(self):
        self.active = False
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        bus.register_object("/org/gnome/ScreenSaver", info, self._method, None, None)
        reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                     GLib.Variant("(su)", ("org.gnome.ScreenSaver", 4)))[0]
        self.owned = reply == 1

    def _method(self, conn, sender, path, iface, method, params, invocation):
        if method == "GetActive":
            invocation.return_value(GLib.Variant("(b)", (self.active,)))
        elif method == "GetActiveTime":
            invocation.return_value(GLib.Variant("(u)", (0,)))
        else:
            if method in ("Lock", "SetActive"):
                self.set(True if method == "Lock" else params.unpack()[0])
            invocation.return_value(None)

    def set(self, active):
        self.active = active
        bus.emit_signal(None, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
                        GLib.Variant("(b)", (active,)))
        bus.flush_sync(None)


BANNER_JS = """(() => { const n = Main.messageTray._notification; const b = Main.messageTray._bannerBin;
    if (!n || !b || !b.mapped) return null;
    const [x, y] = b.get_transformed_position(); const [w, h] = b.get_transformed_size();
    return {title: n.title, body: n.body, rect: [x, y, w, h].map(Math.round)}; })()"""


def check_autoclose(app):
    owner = None
    if has_owner("org.gnome.ScreenSaver"):
        owner = pid_of_name("org.gnome.ScreenSaver")
    if owner:
        fail("org.gnome.ScreenSaver is the shell's (pid %d): the stand-in cannot take it" % owner)
        return
    saver = ScreenSaver()
    if not saver.owned:
        fail("could not own org.gnome.ScreenSaver for the stand-in")
        return
    baseline = shot("before-autoclose")
    saver.set(True)
    closed = wait_for(lambda: not mounted(), 60)
    banner = wait_for(lambda: (lambda b: b if b and "凯斯匣已自动关闭（" in (b["title"] or "") + (b["body"] or "") else None)(
        shell_eval(BANNER_JS)), 20, every=0.1)
    picture = shot("autoclose-notification")
    saver.set(False)
    if not closed:
        fail("ActiveChanged(true) of org.gnome.ScreenSaver did not close the vault")
    else:
        ok("ActiveChanged(true) of the stand-in org.gnome.ScreenSaver closed the vault")
    if not banner:
        fail("no banner that starts with 凯斯匣已自动关闭（ in the shell; shown: %r" % (shell_eval(BANNER_JS),))
        return
    x, y, w, h = banner["rect"]
    W, H, rs, n, a = pixels(picture)
    _, _, rs0, n0, b = pixels(baseline)
    changed = sum(1 for yy in range(max(0, y), min(H, y + h)) for xx in range(max(0, x), min(W, x + w), 2)
                  if max(abs(a[yy * rs + xx * n + i] - b[yy * rs0 + xx * n0 + i]) for i in range(3)) > 24)
    if changed * 2 * 10 < w * h:
        fail("the banner %r is not in the screenshot (%d pixels of its area changed)" % (banner["title"], changed))
    else:
        ok("the screenshot shows the banner %r / %r at %s" % (banner["title"], banner["body"], banner["rect"]))


def check_second_start(app, keys):
    if window_titled("凯斯匣配置"):
        activate(window_titled("凯斯匣配置")["title"])
        keys.press("Escape")
        if not wait_for(lambda: not window_titled("凯斯匣配置"), 5):
            fail("the configuration dialog was up before the second start and Esc did not hide it")
            return
    second = subprocess.run([orvkest], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    dialog = wait_for(lambda: window_titled("凯斯匣配置"), 10)
    shot("second-start")
    if dialog and dialog["pid"] == app.pid:
        ok("a second start (exit %d) showed the running copy's 凯斯匣配置 %s" % (second.returncode, describe([dialog])))
    else:
        fail("a second start (exit %d, said %r) showed no window 凯斯匣配置; windows: %s" %
             (second.returncode, (second.stdout + second.stderr).strip(), describe(windows())))


if __name__ == "__main__":
    code = 1
    try:
        main()
        code = 1 if failures else 0
    except Exception as e:  # a check that breaks is a failure, with its reason
        import traceback
        traceback.print_exc(file=sys.stdout)
        fail("the checks stopped: %r" % e)
    finally:
        for p in reversed(children):
            stop(p)
    log("%d check(s) failed" % len(failures) if failures else "all checks passed")
    sys.exit(code)
