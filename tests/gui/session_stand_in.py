#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Stand-ins for the desktop session's services, for tests.

    session_stand_in.py

On the bus that DBUS_SYSTEM_BUS_ADDRESS names: logind (org.freedesktop.login1)
with one session, its Lock and Unlock signals, PrepareForSleep,
PrepareForShutdown, SessionRemoved and delay locks (Inhibit). On the bus that
DBUS_SESSION_BUS_ADDRESS names: a screen saver sending ActiveChanged and a
notification service that records what it is asked to show.

The test drives them through org.orvkest.StandIn at / on the system bus:
  Lock(), Unlock(), ScreenSaverActive(b), RemoveSession()
  Sleep(s mountpoint) -> (b released, b mounted_at_release, i ms)
  Shutdown(s mountpoint) -> the same
      sends PrepareForSleep(true) / PrepareForShutdown(true), waits (at most
      10 s) until every delay lock is let go, says whether MOUNTPOINT was
      still mounted at that moment and how long it took, then sends the
      matching false (the machine is back).
  DelayLocks() -> i     delay locks held now (given out, not yet let go)
  SetInhibitDelay(i ms) Inhibit answers that much later (0: at once)
  Notices() -> as       every notification so far, "summary|body"
  ClearNotices()
  NotificationService(b) the notification service's name owned (true) or not
Prints "ready" once it owns every name. Ends on SIGTERM or SIGINT.
"""
import os
import select
import signal
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

LOGIND = "org.freedesktop.login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
SESSION_PATH = "/org/freedesktop/login1/session/_31"
CONTROL = "org.orvkest.StandIn"


def unescape(field):
    return field.encode().decode("unicode_escape") if "\\" in field else field


def mounted(mountpoint):
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        return any(unescape(line.split()[4]) == mountpoint for line in f)


class Session(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, SESSION_PATH)

    @dbus.service.signal(SESSION, signature="")
    def Lock(self):
        pass

    @dbus.service.signal(SESSION, signature="")
    def Unlock(self):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.locks = []  # read ends; the lock is let go when they hang up
        self.inhibit_delay_ms = 0

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetSession(self, sid):
        if sid != "31":
            raise dbus.exceptions.DBusException("no session " + sid, name=LOGIND + ".NoSuchSession")
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h", async_callbacks=("ok", "err"))
    def Inhibit(self, what, who, why, mode, ok, err):
        if mode != "delay" or "sleep" not in what.split(":"):
            err(dbus.exceptions.DBusException("unexpected lock %s/%s" % (what, mode)))
            return
        r, w = os.pipe()
        self.locks.append(r)
        fd = dbus.types.UnixFd(w)  # a copy of its own
        os.close(w)

        def answer():
            ok(fd)
            return False

        if self.inhibit_delay_ms:
            GLib.timeout_add(self.inhibit_delay_ms, answer)
        else:
            answer()

    def held(self):
        kept = []
        for r in self.locks:
            p = select.poll()
            p.register(r, select.POLLHUP)
            if p.poll(0):
                os.close(r)
            else:
                kept.append(r)
        self.locks = kept
        return len(kept)

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, start):
        pass

    @dbus.service.signal(MANAGER, signature="so")
    def SessionRemoved(self, sid, path):
        pass


class ScreenSaver(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/ScreenSaver")

    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.notices = []

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.notices.append(summary + "|" + body)
        return len(self.notices)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "orvkest", "1", "1.2")


class Control(dbus.service.Object):
    def __init__(self, bus, manager, session, saver, notices):
        super().__init__(bus, "/")
        self.manager, self.session, self.saver, self.notices = manager, session, saver, notices

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Lock(self):
        self.session.Lock()

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Unlock(self):
        self.session.Unlock()

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def ScreenSaverActive(self, active):
        self.saver.ActiveChanged(active)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def RemoveSession(self):
        self.manager.SessionRemoved("31", dbus.ObjectPath(SESSION_PATH))

    def _prepare(self, signal_, mountpoint, ok, err):
        start = time.monotonic()
        signal_(True)

        def check():
            released = self.manager.held() == 0
            ms = int((time.monotonic() - start) * 1000)
            if not released and ms < 10000:
                return True
            ok(released, mounted(mountpoint), ms)
            signal_(False)
            return False

        GLib.timeout_add(2, check)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="bbi", async_callbacks=("ok", "err"))
    def Sleep(self, mountpoint, ok, err):
        self._prepare(self.manager.PrepareForSleep, mountpoint, ok, err)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="bbi", async_callbacks=("ok", "err"))
    def Shutdown(self, mountpoint, ok, err):
        self._prepare(self.manager.PrepareForShutdown, mountpoint, ok, err)

    @dbus.service.method(CONTROL, in_signature="i", out_signature="")
    def SetInhibitDelay(self, ms):
        self.manager.inhibit_delay_ms = ms

    @dbus.service.method(CONTROL, in_signature="", out_signature="i")
    def DelayLocks(self):
        return self.manager.held()

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Notices(self):
        return self.notices.notices

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def ClearNotices(self):
        self.notices.notices = []

    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def NotificationService(self, present):
        bus = self.notices.connection
        name = "org.freedesktop.Notifications"
        if present:
            bus.request_name(name)
        else:
            bus.release_name(name)


def main():
    DBusGMainLoop(set_as_default=True)
    system = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    session = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    names = [dbus.service.BusName(LOGIND, system), dbus.service.BusName(CONTROL, system),
             dbus.service.BusName("org.freedesktop.ScreenSaver", session),
             dbus.service.BusName("org.freedesktop.Notifications", session)]
    manager = Manager(system)
    objects = [Control(system, manager, Session(system), ScreenSaver(session), Notifications(session)), names]
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, sig, loop.quit)
    print("ready", flush=True)
    loop.run()
    del objects


if __name__ == "__main__":
    sys.exit(main())
