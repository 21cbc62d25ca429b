#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the desktop program in a running KDE Plasma 6 session on Wayland.

Run by plasma-session.sh as the session's user, inside the session's bus,
with KWin, plasmashell and the desktop portal up. Everything is looked at
through the desktop's own interfaces: the windows through KWin's scripting,
pictures through KWin's ScreenShot2 (or, where KWin composites without
OpenGL and has none, from the Xvfb window KWin draws its output in), the
tray through plasmashell's
StatusNotifierWatcher, the hotkeys through the GlobalShortcuts portal and
kglobalaccel, the lock through KWin's screen locker. Keys and clicks go in
through KWin's fake-input Wayland interface, the way a remote-control or
test tool types into a Plasma session: the compositor takes them as the
person's own input, so global shortcuts, focus and the lock screen see them
exactly as they would see a keyboard.

Prints "ok: ..." or "FAIL: ..." for each check and keeps a screenshot of
each step in the artifacts folder. Exit status 0 when every check passed,
1 otherwise.
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
import gi

gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, GLib  # noqa: E402

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

DRIVE = "/media/B"
PROMPT_TITLE = "凯斯匣密码"
CONFIG_TITLE = "凯斯匣配置"
AUTO_CLOSED = "凯斯匣已自动关闭（"
PASSWORD = "580417"
CHECK_NAME = "org.orvkest.PlasmaCheck"

failures = []


def ok(text):
    print(f"ok: {text}", flush=True)


def fail(text):
    failures.append(text)
    print(f"FAIL: {text}", flush=True)


def note(text):
    print(f"plasma-checks: {text}", file=sys.stderr, flush=True)


def pump(seconds):
    """Lets D-Bus signals and method calls to us arrive for a while."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not ctx.iteration(False):
            time.sleep(0.02)


def wait_for(predicate, seconds, step=0.2):
    """Polls predicate (pumping the bus in between) until it holds or time runs out."""
    end = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return value
        pump(step)


# --- keys and clicks: KWin's org_kde_kwin_fake_input over the Wayland socket ---

KEYS = {"esc": 1, "f4": 62, "tab": 15, "enter": 28, "ctrl": 29, "shift": 42, "alt": 56, "space": 57,
        "left": 105, "right": 106, "up": 103, "down": 108}
for i, ch in enumerate("1234567890"):
    KEYS[ch] = 2 + i
for row, start in (("qwertyuiop", 16), ("asdfghjkl", 30), ("zxcvbnm", 44)):
    for i, ch in enumerate(row):
        KEYS[ch] = start + i
BTN_LEFT = 0x110


class FakeInput:
    """A Wayland client that speaks just enough of the wire protocol to bind
    org_kde_kwin_fake_input and send keys and pointer events with it."""

    def __init__(self):
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.next_id = 2
        self.registry = self._new_id()
        self._send(1, 1, struct.pack("<I", self.registry))  # wl_display.get_registry
        self.globals = {}
        self.roundtrip()
        found = [(name, ver) for name, (iface, ver) in self.globals.items() if iface == "org_kde_kwin_fake_input"]
        if not found:
            raise RuntimeError("KWin offers no org_kde_kwin_fake_input to this client")
        name, version = found[0]
        if version < 4:
            raise RuntimeError(f"org_kde_kwin_fake_input version {version} has no keyboard_key")
        self.fake = self._new_id()
        self._send(self.registry, 0, struct.pack("<I", name) + self._string("org_kde_kwin_fake_input")
                   + struct.pack("<II", min(version, 4), self.fake))
        self._send(self.fake, 0, self._string("OrvKest desktop test") + self._string("types as the person would"))
        self.roundtrip()

    def _new_id(self):
        self.next_id += 1
        return self.next_id - 1

    @staticmethod
    def _string(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    def _send(self, obj, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    def _read_event(self):
        while len(self.buf) < 8 or len(self.buf) < (struct.unpack_from("<I", self.buf, 4)[0] >> 16):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("KWin closed the Wayland connection")
            self.buf += chunk
        obj, word = struct.unpack_from("<II", self.buf)
        size = word >> 16
        body = self.buf[8:size]
        self.buf = self.buf[size:]
        return obj, word & 0xFFFF, body

    def roundtrip(self):
        callback = self._new_id()
        self._send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        while True:
            obj, opcode, body = self._read_event()
            if obj == callback and opcode == 0:
                return
            if obj == 1 and opcode == 0:  # wl_display.error
                oid, code, length = struct.unpack_from("<III", body)
                raise RuntimeError(f"Wayland error {code} on object {oid}: {body[12:12 + length - 1].decode()}")
            if obj == self.registry and opcode == 0:  # wl_registry.global
                name, length = struct.unpack_from("<II", body)
                iface = body[8:8 + length - 1].decode()
                (version,) = struct.unpack_from("<I", body, 8 + length + (-length % 4))
                self.globals[name] = (iface, version)

    def key(self, code, pressed):
        self._send(self.fake, 10, struct.pack("<II", code, 1 if pressed else 0))

    def combo(self, *names):
        """Presses the keys in order and lets them go in reverse, as fingers do."""
        for n in names:
            self.key(KEYS[n], True)
            self.roundtrip()
            time.sleep(0.03)
        for n in reversed(names):
            self.key(KEYS[n], False)
            self.roundtrip()
            time.sleep(0.03)

    def type(self, text):
        for ch in text:
            self.combo(ch)

    def click(self, x, y):
        self._send(self.fake, 9, struct.pack("<ii", int(x * 256), int(y * 256)))
        self.roundtrip()
        time.sleep(0.05)
        self._send(self.fake, 2, struct.pack("<II", BTN_LEFT, 1))
        self.roundtrip()
        time.sleep(0.05)
        self._send(self.fake, 2, struct.pack("<II", BTN_LEFT, 0))
        self.roundtrip()


# --- KWin: windows through scripting, pictures through ScreenShot2 ---

class Receiver(dbus.service.Object):
    """Where KWin scripts send what they found (callDBus)."""

    def __init__(self, bus):
        self.name = dbus.service.BusName(CHECK_NAME, bus)
        super().__init__(bus, "/")
        self.answers = {}

    @dbus.service.method(CHECK_NAME, in_signature="ss", out_signature="")
    def Answer(self, tag, text):
        self.answers[str(tag)] = str(text)


WINDOWS_JS = r"""
var out = [];
var list = workspace.stackingOrder;
for (var i = 0; i < list.length; ++i) {
    var w = list[i];
    var g = w.frameGeometry;
    out.push({caption: String(w.caption), resourceClass: String(w.resourceClass),
              resourceName: String(w.resourceName), pid: w.pid, active: w === workspace.activeWindow,
              x: g.x, y: g.y, width: g.width, height: g.height, notification: !!w.notification,
              criticalNotification: !!w.criticalNotification, dock: !!w.dock, normal: !!w.normalWindow,
              dialog: !!w.dialog, minimized: !!w.minimized, hidden: !!w.hidden, desktop: !!w.desktopWindow,
              popup: !!w.popupWindow, x11: w.windowId !== undefined && w.windowId !== 0, id: String(w.internalId)});
}
callDBus("%(name)s", "/", "%(name)s", "Answer", "%(tag)s", JSON.stringify(out));
"""

ACTIVATE_JS = r"""
var list = workspace.stackingOrder;
var done = "none";
for (var i = 0; i < list.length; ++i) {
    if (String(list[i].internalId) == "%(id)s") { workspace.activeWindow = list[i]; done = "activated"; }
}
callDBus("%(name)s", "/", "%(name)s", "Answer", "%(tag)s", done);
"""


class Desktop:
    def __init__(self, artifacts, xdisplay):
        self.bus = dbus.SessionBus()
        self.xdisplay = xdisplay
        self.x = None
        self.receiver = Receiver(self.bus)
        self.artifacts = artifacts
        self.step = 0
        self.scripts = 0

    def kwin(self, path, iface):
        return dbus.Interface(self.bus.get_object("org.kde.KWin", path), iface)

    def run_script(self, template, **values):
        self.scripts += 1
        tag = f"s{self.scripts}"
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], f"orvkest-check-{tag}.js")
        with open(path, "w") as f:
            f.write(template % dict(values, name=CHECK_NAME, tag=tag))
        scripting = self.kwin("/Scripting", "org.kde.kwin.Scripting")
        plugin = f"orvkest-check-{tag}"
        try:
            sid = int(scripting.get_dbus_method("loadScript")(path, plugin, signature="ss"))
            if sid < 0:
                raise RuntimeError("KWin did not load the script")
            for spath in (f"/Scripting/Script{sid}", f"/{sid}"):
                try:
                    self.kwin(spath, "org.kde.kwin.Script").run()
                    break
                except dbus.DBusException:
                    continue
            answer = wait_for(lambda: self.receiver.answers.get(tag), 10, 0.05)
            if answer is None:
                raise RuntimeError("the KWin script did not answer")
            return answer
        finally:
            try:
                scripting.unloadScript(plugin)
            except dbus.DBusException:
                pass
            os.unlink(path)

    def windows(self):
        return json.loads(self.run_script(WINDOWS_JS))

    def activate(self, window):
        return self.run_script(ACTIVATE_JS, id=window["id"]) == "activated"

    def capture(self):
        """The whole screen as an Image: from KWin's ScreenShot2 where KWin
        composites with OpenGL, else from the window on Xvfb in which KWin
        shows its output (QPainter compositing has no ScreenShot2)."""
        if self.xdisplay:
            return self.capture_x()
        return self.capture_kwin()

    def capture_x(self):
        if self.x is None:
            Gdk.set_allowed_backends("x11")
            display = Gdk.Display.open(self.xdisplay)
            if display is None:
                raise RuntimeError(f"cannot open the X display {self.xdisplay}")
            self.x = display.get_default_screen().get_root_window()
        # KWin's output window: the largest top-level window on Xvfb.
        tree = subprocess.run(["xwininfo", "-display", self.xdisplay, "-root", "-children"], capture_output=True,
                              text=True).stdout
        best = None
        for line in tree.splitlines():
            parts = line.split()
            geo = [p for p in parts if "x" in p and "+" in p and p[0].isdigit()]
            if not parts or not parts[0].startswith("0x") or not geo:
                continue
            size, _, pos = geo[0].partition("+")
            w, h = map(int, size.split("x"))
            x, y = map(int, pos.split("+")[:2])
            if best is None or w * h > best[2] * best[3]:
                best = (x, y, w, h)
        if not best:
            raise RuntimeError("no KWin window on Xvfb")
        pix = Gdk.pixbuf_get_from_window(self.x, *best)
        if pix is None:
            raise RuntimeError("Xvfb gave no picture")
        if not pix.get_has_alpha():
            pix = pix.add_alpha(False, 0, 0, 0)
        w, h, stride = pix.get_width(), pix.get_height(), pix.get_rowstride()
        data = pix.get_pixels()
        return Image(w, h, b"".join(data[y * stride:y * stride + w * 4] for y in range(h)))

    def capture_kwin(self):
        shot = self.kwin("/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2")
        rfd, wfd = os.pipe()
        data = []
        reader = threading.Thread(target=lambda: data.append(read_all(rfd)))
        reader.start()
        try:
            info = shot.CaptureWorkspace({"native-resolution": True}, dbus.types.UnixFd(wfd), timeout=30)
        finally:
            os.close(wfd)
            reader.join(30)
            os.close(rfd)
        width, height, stride, fmt = (int(info["width"]), int(info["height"]), int(info["stride"]), int(info["format"]))
        raw = data[0] if data else b""
        if len(raw) < stride * height:
            raise RuntimeError(f"ScreenShot2 sent {len(raw)} bytes for {width}x{height}")
        rows = b"".join(raw[y * stride:y * stride + width * 4] for y in range(height))
        pixels = bytearray(rows)
        if fmt in (4, 5, 6):  # QImage ARGB32 variants: B G R A in memory
            pixels[0::4], pixels[2::4] = rows[2::4], rows[0::4]
        elif fmt not in (16, 17, 18):  # RGBX8888, RGBA8888, RGBA8888_Premultiplied
            raise RuntimeError(f"ScreenShot2 sent an image in QImage format {fmt}")
        if fmt in (4, 16):
            pixels[3::4] = b"\xff" * (width * height)
        return Image(width, height, bytes(pixels))

    def snap(self, label):
        self.step += 1
        name = os.path.join(self.artifacts, f"{self.step:02d}-{label}.png")
        try:
            image = self.capture()
            image.save(name)
            return image
        except Exception as e:  # a missing picture must not hide the check's own result
            note(f"no screenshot for {label}: {e}")
            return None


def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


class Image:
    def __init__(self, width, height, rgba):
        self.width, self.height, self.rgba = width, height, rgba

    def pixel(self, x, y):
        i = (y * self.width + x) * 4
        return self.rgba[i], self.rgba[i + 1], self.rgba[i + 2]

    def save(self, path, area=None):
        pix = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(self.rgba), GdkPixbuf.Colorspace.RGB, True, 8,
                                              self.width, self.height, self.width * 4)
        if area:
            pix = pix.new_subpixbuf(*area)
        pix.savev(path, "png", [], [])


# --- the program's icon in a picture ---

def is_gold(r, g, b):
    return r > 170 and 120 < g < 225 and b < 120 and r - b > 100


class IconFinder:
    """Finds the program's icon in a picture: its gold lock plate is found
    first, then the whole icon, scaled to the plate's size and laid over the
    background, must match the picture around it."""

    def __init__(self, icon_path):
        self.icon = GdkPixbuf.Pixbuf.new_from_file(icon_path)
        plate = self.gold_box(self.icon.get_pixels(), self.icon.get_rowstride(), 4, 0, 0,
                              self.icon.get_width(), self.icon.get_height())
        if not plate:
            raise RuntimeError(f"{icon_path} has no gold plate")
        self.plate = plate

    @staticmethod
    def gold_box(data, stride, channels, x0, y0, w, h):
        xs, ys = [], []
        for y in range(y0, y0 + h):
            row = y * stride
            for x in range(x0, x0 + w):
                i = row + x * channels
                if (channels == 3 or data[i + 3] > 200) and is_gold(data[i], data[i + 1], data[i + 2]):
                    xs.append(x)
                    ys.append(y)
        if len(xs) < 4:
            return None
        return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1, len(xs)

    def clusters(self, image, area):
        """Gold pixel groups in area (x, y, w, h) of image: their boxes."""
        ax, ay, aw, ah = area
        seen = set()
        gold = set()
        for y in range(ay, ay + ah):
            for x in range(ax, ax + aw):
                if is_gold(*image.pixel(x, y)):
                    gold.add((x, y))
        groups = []
        for start in gold:
            if start in seen:
                continue
            stack, members = [start], []
            seen.add(start)
            while stack:
                x, y = stack.pop()
                members.append((x, y))
                for dx in (-1, 0, 1):
                    for dy in (-1, 0, 1):
                        n = (x + dx, y + dy)
                        if n in gold and n not in seen:
                            seen.add(n)
                            stack.append(n)
            if len(members) >= 3:
                xs = [p[0] for p in members]
                ys = [p[1] for p in members]
                groups.append((min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1))
        return groups

    def score(self, image, x0, y0, size):
        """Mean difference per channel (0-255) of the icon at size, laid over
        the picture's own pixels at its transparent places, at (x0, y0)."""
        if x0 < 0 or y0 < 0 or x0 + size > image.width or y0 + size > image.height:
            return 999
        icon = self.icon.scale_simple(size, size, GdkPixbuf.InterpType.BILINEAR)
        data, stride = icon.get_pixels(), icon.get_rowstride()
        total = count = 0
        for y in range(size):
            for x in range(size):
                i = y * stride + x * 4
                a = data[i + 3]
                if a < 128:
                    continue
                r, g, b = image.pixel(x0 + x, y0 + y)
                total += abs(r - data[i]) + abs(g - data[i + 1]) + abs(b - data[i + 2])
                count += 3
        return total / count if count else 999

    def find(self, image, area):
        """(x, y, size, score) of the best match in area, or None."""
        px, py, pw, ph, _ = self.plate
        full = self.icon.get_width()
        best = None
        for gx, gy, gw, gh in self.clusters(image, area):
            guess = round(full * gh / ph)
            for size in range(max(8, guess - 3), guess + 4):
                k = size / full
                for dx in (-1, 0, 1):
                    for dy in (-1, 0, 1):
                        x0 = round(gx - px * k) + dx
                        y0 = round(gy - py * k) + dy
                        s = self.score(image, x0, y0, size)
                        if best is None or s < best[3]:
                            best = (x0, y0, size, s)
        return best


def key_text(code):
    """A Qt key code with its modifiers (as kglobalaccel keeps them) as text."""
    mods = [name for bit, name in ((0x04000000, "Ctrl"), (0x08000000, "Alt"), (0x10000000, "Meta"),
                                   (0x02000000, "Shift")) if code & bit]
    key = code & 0x01FFFFFF
    return "+".join(mods + [chr(key) if 0x20 < key < 0x7F else hex(key)])


# --- the checks ---

class Checks:
    def __init__(self, args):
        self.args = args
        self.desk = Desktop(args.artifacts, args.xdisplay)
        self.bus = self.desk.bus
        self.keys = None
        self.app = None
        self.app_log = os.path.join(args.artifacts, "logs", "orvkest.stderr.log")
        self.signals = []
        self.notifications = []
        self.finder = IconFinder(os.path.join(args.icons, "64x64", "orvkest.png"))

    # helpers

    def mounted(self):
        r = subprocess.run(["findmnt", "-rn", "--mountpoint", DRIVE], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        return r.returncode == 0

    def app_windows(self, title_prefix=None):
        wins = [w for w in self.desk.windows() if self.app and w["pid"] == self.app.pid]
        if title_prefix is not None:
            wins = [w for w in wins if w["caption"].startswith(title_prefix)]
        return wins

    def active_window(self):
        for w in self.desk.windows():
            if w["active"]:
                return w
        return None

    def describe(self, w):
        if not w:
            return "no window"
        return f'"{w["caption"]}" ({w["resourceClass"]}, pid {w["pid"]}, {"X11" if w["x11"] else "Wayland"})'

    def app_log_text(self):
        try:
            with open(self.app_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def watch_bus(self):
        """Screen saver signals as they arrive, and every notification sent,
        seen from a monitor connection."""
        def on_signal(*args, **kw):
            self.signals.append((kw.get("path"), kw.get("interface"), kw.get("member"), [bool(a) if isinstance(a, dbus.Boolean) else a for a in args]))
        for iface, member in (("org.freedesktop.ScreenSaver", "ActiveChanged"), ("org.kde.screensaver", "AboutToLock")):
            self.bus.add_signal_receiver(on_signal, signal_name=member, dbus_interface=iface, path_keyword="path",
                                         interface_keyword="interface", member_keyword="member")
        monitor = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        monitor.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                              "BecomeMonitor", "asu",
                              (["type='method_call',interface='org.freedesktop.Notifications',member='Notify'"], 0))

        def on_message(connection, message):
            if message.get_member() == "Notify":
                a = message.get_args_list()
                if len(a) >= 5:
                    self.notifications.append((str(a[0]), str(a[3]), str(a[4]), time.monotonic()))
            return None  # a monitor must not answer
        monitor.add_message_filter(on_message)
        self.monitor = monitor

    def start_program(self, extra=()):
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        log = open(self.app_log, "ab")
        return subprocess.Popen([self.args.orvkest, *extra], env=env, stdout=log, stderr=log, start_new_session=True)

    def focus_other_program(self):
        """A Wayland-native window of another program (GTK on Wayland, no X
        display), which the person works in when pressing the hotkeys."""
        env = dict(os.environ, GDK_BACKEND="wayland")
        env.pop("DISPLAY", None)
        code = ("import gi; gi.require_version('Gtk','3.0'); from gi.repository import Gtk; "
                "w=Gtk.Window(title='Other program'); w.set_default_size(500,300); w.add(Gtk.Entry()); "
                "w.connect('destroy', Gtk.main_quit); w.show_all(); Gtk.main()")
        self.other = subprocess.Popen([sys.executable, "-c", code], env=env, start_new_session=True)
        return wait_for(lambda: [w for w in self.desk.windows() if w["pid"] == self.other.pid], 20)

    def give_focus_to_other(self):
        wins = [w for w in self.desk.windows() if w["pid"] == self.other.pid]
        if not wins:
            return None
        w = wins[0]
        if not w["active"]:
            # A click into it, as the person would.
            self.keys.click(w["x"] + w["width"] // 2, w["y"] + w["height"] // 2)
        return wait_for(lambda: [x for x in self.desk.windows() if x["pid"] == self.other.pid and x["active"]], 5)

    def wait_prompt(self, seconds=15):
        def prompt():
            wins = [w for w in self.app_windows() if w["caption"] != CONFIG_TITLE and not w["caption"].startswith(CONFIG_TITLE)
                    and not w["popup"]]
            return wins[-1] if wins else None
        return wait_for(prompt, seconds)

    def answer_prompt(self, prompt):
        """Types the password into the prompt; the prompt must have the keyboard."""
        if not prompt["active"]:
            return False
        self.keys.type(PASSWORD)
        self.keys.combo("enter")
        return True

    # the checks, in the order they run

    def start(self):
        self.keys = FakeInput()
        ok(f"KWin's fake input is bound (KWin globals: {len(self.keys.globals)})")
        self.watch_bus()
        watcher = self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        props = dbus.Interface(watcher, "org.freedesktop.DBus.Properties")
        self.before = list(props.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"))
        self.before_image = self.desk.snap("session-before-the-program")
        self.windows_before = {w["id"] for w in self.desk.windows()}
        open(self.app_log, "wb").close()
        self.app = self.start_program()
        note(f"orvkest started, pid {self.app.pid}")

    def check_tray(self):
        watcher = self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        props = dbus.Interface(watcher, "org.freedesktop.DBus.Properties")
        dbus_iface = dbus.Interface(self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                                    "org.freedesktop.DBus")

        def ours():
            for item in props.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"):
                service, _, path = str(item).partition("/")
                try:
                    if int(dbus_iface.GetConnectionUnixProcessID(service)) == self.app.pid:
                        return service, "/" + path
                except dbus.DBusException:
                    continue
            return None
        item = wait_for(ours, 30)
        if not item:
            fail(f"the program's item is not among plasmashell's StatusNotifierWatcher items "
                 f"({list(map(str, props.Get('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems')))})")
            return
        sni = dbus.Interface(self.bus.get_object(*item), "org.freedesktop.DBus.Properties")
        status = str(sni.Get("org.kde.StatusNotifierItem", "Status"))
        title = str(sni.Get("org.kde.StatusNotifierItem", "Title"))
        ok(f"the tray item {item[0]}{item[1]} (title {title!r}, status {status}) is registered with plasmashell's StatusNotifierWatcher")
        panels = wait_for(lambda: [w for w in self.desk.windows() if w["dock"] and w["resourceClass"] == "plasmashell"], 20)
        if not panels:
            fail("plasmashell shows no panel (no dock window in KWin's list)")
            return
        panel = max(panels, key=lambda w: w["width"] * w["height"])
        area = (panel["x"], panel["y"], panel["width"], panel["height"])

        # The panel without the program must not show the icon: else the
        # search below would prove nothing.
        if self.before_image:
            early = self.finder.find(self.before_image, area)
            if early and early[3] < 40:
                fail(f"the icon search sees the program's icon in the panel before the program started: {early}")
                return
        else:
            fail("no picture of the panel before the program started")
            return

        def found():
            image = self.desk.capture()
            hit = self.finder.find(image, area)
            return (image, hit) if hit and hit[3] < 40 else None
        result = wait_for(found, 20, 1)
        image = self.desk.snap("tray")
        if image:
            image.save(os.path.join(self.args.artifacts, "tray-panel.png"), area)
        if result:
            x, y, size, score = result[1]
            ok(f"the icon shows in the panel's system tray at {x},{y} ({size}x{size} px, mean difference {score:.1f})")
            return
        why = "" if status != "Passive" else "; the item is Passive, which Plasma hides in the tray's popup"
        fail(f"the program's icon is not in the panel at {area}{why}")

    def check_portal_dialog(self):
        """What KDE shows the person when the program binds its keys: with
        Plasma 6.3's portal, System Settings' Shortcuts page for the program
        (a confirmation dialog from 6.4 on). A window of neither the program
        nor the shell that came up after the program started."""
        def dialog():
            wins = [w for w in self.desk.windows() if w["id"] not in self.windows_before
                    and w["pid"] != self.app.pid and w["resourceClass"] not in ("plasmashell", "org.kde.plasmashell")
                    and not w["popup"] and not w["notification"]]
            return wins[-1] if wins else None
        d = wait_for(dialog, 20)
        self.desk.snap("shortcut-confirmation")
        if not d:
            fail("nothing of the desktop portal came up when the program bound its shortcuts"
                 + f" (the program said: {self.app_log_text().strip()[-400:] or 'nothing'})")
        else:
            note(f"portal window: {self.describe(d)} at {d['x']},{d['y']} {d['width']}x{d['height']}")
            if d["resourceClass"] not in ("systemsettings", "org.kde.systemsettings") and "portal" not in d["resourceClass"]:
                fail(f"the portal's answer to the shortcuts is {self.describe(d)}, not System Settings' Shortcuts page "
                     f"or a portal dialog")
            if not d["active"]:
                # A click into its title bar, as the person would.
                self.keys.click(d["x"] + d["width"] // 3, d["y"] + 10)
            # Alt+F4: KWin closes the focused window, whatever program it is.
            self.keys.combo("alt", "f4")
            if wait_for(lambda: d["id"] not in {w["id"] for w in self.desk.windows()}, 10):
                ok(f"the window the portal opened for the program's shortcuts, {self.describe(d)}, was closed with Alt+F4")
            else:
                self.desk.snap("shortcut-confirmation-still-up")
                fail(f"{self.describe(d)} is still up after Alt+F4")
        granted = wait_for(self.kglobalaccel_keys, 5, 0.5)
        wanted = {"Ctrl+Shift+O", "Ctrl+Shift+C"}
        held = {k for g in granted for k in g.partition("=")[2].split(",")}
        if wanted <= held:
            ok(f"kglobalaccel holds the program's shortcuts: {granted}")
        else:
            fail(f"kglobalaccel does not hold Ctrl+Shift+O and Ctrl+Shift+C for the program (it has: {granted or 'no component of the program'})")

        def reported():
            text = self.app_log_text().lower().replace(" ", "")
            return "ctrl+shift+o" in text and "ctrl+shift+c" in text
        if wait_for(reported, 5):
            lines = [l for l in self.app_log_text().splitlines() if "shift" in l.lower()]
            ok(f"the program reports the granted keys: {' | '.join(lines)[:300]}")
        else:
            fail(f"the program's standard error names no granted Ctrl+Shift+O and Ctrl+Shift+C "
                 f"(it says: {self.app_log_text().strip()[-400:] or 'nothing'})")

    def kglobalaccel_keys(self):
        """The program's shortcuts as kglobalaccel (KWin's) holds them:
        "component/shortcut=keys" for each, keys spelt as Qt does."""
        try:
            accel = dbus.Interface(self.bus.get_object("org.kde.kglobalaccel", "/kglobalaccel"), "org.kde.KGlobalAccel")
            found = []
            for path in accel.allComponents():
                obj = self.bus.get_object("org.kde.kglobalaccel", path)
                name = str(dbus.Interface(obj, "org.freedesktop.DBus.Properties").Get(
                    "org.kde.kglobalaccel.Component", "uniqueName"))
                if "orvkest" not in name.lower():
                    continue
                comp = dbus.Interface(obj, "org.kde.kglobalaccel.Component")
                for info in comp.allShortcutInfos():
                    keys = ",".join(key_text(int(k)) for k in info[6]) or "none"
                    found.append(f"{name}/{info[4]}={keys}")
            return found
        except dbus.DBusException as e:
            note(f"kglobalaccel: {e}")
            return []

    def check_hotkeys(self):
        other = self.focus_other_program()
        if not other:
            fail("the other program's window did not appear")
            return False
        active = self.give_focus_to_other()
        if not active:
            fail(f"the other program's window did not get the focus (active: {self.describe(self.active_window())})")
            return False
        if active[0]["x11"]:
            fail(f"the other program's window {self.describe(active[0])} is not a Wayland window")
        self.desk.snap("other-program-focused")
        ok(f"focused: {self.describe(active[0])}")
        self.keys.combo("ctrl", "shift", "o")
        prompt = self.wait_prompt()
        self.desk.snap("after-ctrl-shift-o")
        if not prompt:
            fail(f"Ctrl+Shift+O brought up no window of the program (focused: {self.describe(self.active_window())}; "
                 f"windows: {[w['caption'] for w in self.desk.windows()]}; program said: {self.app_log_text().strip()[-300:]})")
            return False
        if prompt["caption"].startswith(PROMPT_TITLE):
            ok(f"Ctrl+Shift+O brought up the password prompt {self.describe(prompt)}")
        else:
            fail(f"Ctrl+Shift+O brought up a window of the program titled {prompt['caption']!r}, not {PROMPT_TITLE!r}")
        if not prompt["active"]:
            note(f"the prompt has not the keyboard (focused: {self.describe(self.active_window())}): activating it")
            self.desk.activate(prompt)
            prompt = self.wait_prompt(3)
        if not prompt or not self.answer_prompt(prompt):
            fail("the prompt did not get the keyboard")
            return False
        if not wait_for(self.mounted, 60, 0.5):
            self.desk.snap("password-typed")
            fail(f"the password typed into the prompt did not open the vault ({DRIVE} not mounted)")
            return False
        self.desk.snap("opened-by-hotkey")
        ok(f"the password typed into the prompt opened the vault ({DRIVE} mounted)")
        self.give_focus_to_other()
        self.keys.combo("ctrl", "shift", "c")
        if wait_for(lambda: not self.mounted(), 60, 0.5):
            self.desk.snap("closed-by-hotkey")
            ok(f"Ctrl+Shift+C with {self.describe(self.active_window())} focused closed the vault ({DRIVE} unmounted)")
        else:
            self.desk.snap("ctrl-shift-c-did-nothing")
            fail(f"Ctrl+Shift+C did not close the vault ({DRIVE} still mounted)")
        return True

    def check_second_start(self):
        second = self.start_program()
        try:
            dialog = wait_for(lambda: self.app_windows(CONFIG_TITLE), 20)
            self.desk.snap("second-start")
            if dialog:
                ok(f"a second start showed the running program's configuration dialog {self.describe(dialog[0])}")
            else:
                fail(f"a second start did not show the configuration dialog {CONFIG_TITLE!r} "
                     f"(second copy {'ended with ' + str(second.poll()) if second.poll() is not None else 'still runs'}; "
                     f"program windows: {[w['caption'] for w in self.app_windows()]})")
        finally:
            if second.poll() is None:
                second.terminate()
                second.wait(10)
        dialog = self.app_windows(CONFIG_TITLE)
        if dialog:
            self.desk.activate(dialog[0])
            self.keys.combo("esc")
            wait_for(lambda: not self.app_windows(CONFIG_TITLE), 5)

    def open_by_hotkey(self):
        self.give_focus_to_other()
        self.keys.combo("ctrl", "shift", "o")
        prompt = self.wait_prompt()
        if not prompt:
            return False
        if not prompt["active"]:
            self.desk.activate(prompt)
            prompt = self.wait_prompt(3)
        return bool(prompt and self.answer_prompt(prompt) and wait_for(self.mounted, 60, 0.5))

    def open_vault(self, why):
        """Opens the vault for a check: with the hotkey and the prompt as the
        person would, else (the hotkeys not working) with the command line,
        which the program sees through its watch on the drive."""
        if self.open_by_hotkey():
            return "the hotkey and the prompt"
        # A prompt that is up would hold back every automatic close.
        for w in self.app_windows():
            if not w["caption"].startswith(CONFIG_TITLE) and not w["popup"]:
                self.desk.activate(w)
                self.keys.combo("esc")
        r = subprocess.run([self.args.cli, "open", "--password-stdin"], input=PASSWORD + "\n", text=True,
                           capture_output=True)
        if r.returncode == 0 and wait_for(self.mounted, 10, 0.5):
            note(f"{why}: the hotkey did not open the vault; opened it with orvkest-cli")
            return "orvkest-cli (the hotkey did not open it)"
        fail(f"{why}: the vault did not open (orvkest-cli: {r.stdout.strip()} {r.stderr.strip()})")
        return None

    def config(self, *words):
        subprocess.run([self.args.cli, "config", *words], check=True, stdout=subprocess.DEVNULL)

    def check_idle_notification(self):
        self.config("idle_minutes", "1")
        self.config("idle", "on")
        try:
            how = self.open_vault("the idle close")
            if not how:
                return
            opened = time.monotonic()
            closed = wait_for(lambda: not self.mounted(), 150, 1)
            if not closed:
                fail(f"the idle vault was still open {time.monotonic() - opened:.0f} s after it opened, with idle closing after 1 minute")
                return
            ok(f"the idle vault (opened with {how}) closed by itself {time.monotonic() - opened:.0f} s after it opened")

            def shown():
                texts = [n for n in self.notifications if n[2].startswith(AUTO_CLOSED) or n[1].startswith(AUTO_CLOSED)]
                popups = [w for w in self.desk.windows() if (w["notification"] or w["criticalNotification"])]
                return (texts, popups) if texts and popups else None
            seen = wait_for(shown, 15, 0.5)
            image = self.desk.snap("auto-close-notification")
            if not seen:
                fail(f"no notification of the automatic close on screen (sent: {[n[1:3] for n in self.notifications]}; "
                     f"notification windows: {[w['caption'] for w in self.desk.windows() if w['notification']]})")
                return
            texts, popups = seen
            popup = popups[-1]
            area = (max(0, popup["x"]), max(0, popup["y"]), popup["width"], popup["height"])
            if image:
                image.save(os.path.join(self.args.artifacts, "auto-close-notification-popup.png"), area)
                distinct = len({image.pixel(x, y) for y in range(area[1], min(image.height, area[1] + area[3]), 2)
                                for x in range(area[0], min(image.width, area[0] + area[2]), 2)})
                if distinct < 20:
                    fail(f"the notification's place {area} on the screenshot is blank ({distinct} colours)")
                    return
            ok(f"the notification {texts[-1][2]!r} of {texts[-1][0]!r} shows in the screenshot at {area}")
        finally:
            self.config("idle", "off")

    def check_locker(self):
        how = self.open_vault("the lock")
        if not how:
            return
        self.signals.clear()
        saver = dbus.Interface(self.bus.get_object("org.freedesktop.ScreenSaver", "/ScreenSaver"), "org.freedesktop.ScreenSaver")
        saver.Lock()

        def locked():
            have = {(s[0], s[2]) for s in self.signals if s[2] == "AboutToLock" or (s[2] == "ActiveChanged" and s[3] and s[3][0])}
            return {("/ScreenSaver", "AboutToLock"), ("/ScreenSaver", "ActiveChanged"),
                    ("/org/freedesktop/ScreenSaver", "ActiveChanged")} <= have
        if wait_for(locked, 20):
            ok("the screen locked: AboutToLock, then ActiveChanged(true) on /ScreenSaver and /org/freedesktop/ScreenSaver")
        else:
            fail(f"the locker did not lock (signals: {self.signals})")
        active = bool(saver.GetActive())
        closed = wait_for(lambda: not self.mounted(), 60, 0.5)
        self.desk.snap("locked")
        if closed:
            ok(f"the lock closed the vault opened with {how} ({DRIVE} unmounted; GetActive {active})")
        else:
            fail(f"the vault stayed open after the screen locked (GetActive {active})")

    def stop(self):
        for p in (getattr(self, "other", None), self.app):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--orvkest", required=True)
    ap.add_argument("--cli", required=True)
    ap.add_argument("--icons", required=True)
    ap.add_argument("--xdisplay", default="", help="the Xvfb display that shows KWin's output, for pictures")
    args = ap.parse_args()
    checks = Checks(args)
    started = time.monotonic()
    try:
        checks.start()
        checks.check_tray()
        checks.check_portal_dialog()
        checks.check_hotkeys()
        checks.check_second_start()
        checks.check_idle_notification()
        checks.check_locker()
    except Exception as e:
        fail(f"the checks stopped: {type(e).__name__}: {e}")
        checks.desk.snap("stopped")
    finally:
        checks.stop()
        note(f"checks took {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
