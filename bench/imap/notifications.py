"""A stand-in desktop notification service on the session bus it is given: answers what a
notification client asks and prints "MONOTONIC_NS SUMMARY" for every Notify, at once, on stdout.

  DBUS_SESSION_BUS_ADDRESS=... notifications.py
"""
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(dbus.service.BusName(NAME, bus), PATH)
        self.last = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        print("%d %s" % (time.monotonic_ns(), summary.replace("\n", " ")), flush=True)
        self.last += 1
        return replaces or self.last

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, id_):
        pass

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("bench-notifications", "tovik-bench", "1", "1.2")


def main():
    DBusGMainLoop(set_as_default=True)
    service = Notifications(dbus.SessionBus())  # noqa: F841 (kept alive by the loop)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
