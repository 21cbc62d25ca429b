#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A stand-in logind that knows sessions of the given users only.

    logind_sessions.py UID...

Owns org.freedesktop.login1 on the bus that DBUS_SYSTEM_BUS_ADDRESS names and
answers ListSessions with one session for each UID (none without). Prints
"ready" once it owns the name; ends on SIGTERM or SIGINT.
"""
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, uids):
        super().__init__(bus, "/org/freedesktop/login1")
        self.uids = uids

    @dbus.service.method(MANAGER, in_signature="", out_signature="a(susso)")
    def ListSessions(self):
        return [(str(i + 1), dbus.UInt32(uid), "user%d" % uid, "seat0",
                 dbus.ObjectPath("/org/freedesktop/login1/session/_3%d" % (i + 1)))
                for i, uid in enumerate(self.uids)]


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus, [int(u) for u in sys.argv[1:]])
    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    print("ready", flush=True)
    loop.run()
    del name, manager


if __name__ == "__main__":
    main()
