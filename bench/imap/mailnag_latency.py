#!/usr/bin/python3
"""Delivery to desktop notification of Debian's mailnag, watching the bench's Dovecot with IDLE.

    mailnag_latency.py POP3_PEER HOME CA_PEM MAILDIR ROUNDS

Runs, inside the server's namespace and on a session bus of its own (dbus-run-session): a
notification server (org.freedesktop.Notifications) that records when each notification came,
and mailnag with HOME's configuration; the keyring is replaced by the configuration file's
password (there is no Secret Service here). Prints "latency_ms N" per delivery.
"""
import os
import subprocess
import sys

INNER = r'''
import email.utils, os, queue, subprocess, sys, threading, time
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

maildir, rounds = sys.argv[1], int(sys.argv[2])
came = queue.Queue()

class Notifications(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        came.put(time.monotonic())
        return 1
    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]
    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("bench", "bench", "1", "1.2")
    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, id):
        pass

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.Notifications", bus)
Notifications(bus, "/org/freedesktop/Notifications")
threading.Thread(target=GLib.MainLoop().run, daemon=True).start()

launcher = ("import sys, runpy\n"
            "import Mailnag.common.secretstore as s\n"
            "s._libsecret_err = RuntimeError('no keyring in the bench')\n"
            "sys.argv = ['mailnag']\n"
            "runpy.run_path('/usr/bin/mailnag', run_name='__main__')\n")
mailnag = subprocess.Popen([sys.executable, "-c", launcher], stdout=subprocess.DEVNULL,
                           stderr=open(os.environ.get("BENCH_MAILNAG_LOG", "/dev/null"), "w"))
try:
    st = os.stat(maildir)
    time.sleep(8)  # its start, the first check and the idle set up
    while not came.empty():
        came.get()
    for i in range(rounds):
        name = "mn%d.M1P1.bench" % i
        tmp = os.path.join(maildir, "tmp", name)
        with open(tmp, "w") as f:
            f.write("From: Sender %d <s%d@bench.invalid>\nSubject: round %d\nDate: %s\n"
                    "Message-ID: <%d.%f@bench.invalid>\n\nbody\n"
                    % (i, i, i, email.utils.formatdate(localtime=True), i, time.time()))
        os.chown(tmp, st.st_uid, st.st_gid)
        delivered = time.monotonic()
        os.rename(tmp, os.path.join(maildir, "new", name))
        try:
            at = came.get(timeout=30)
        except queue.Empty:
            print("no notification within 30 s (round %d)" % i, file=sys.stderr)
            break
        print("latency_ms %.3f" % ((at - delivered) * 1000), flush=True)
        os.rename(os.path.join(maildir, "new", name),
                  os.path.join(maildir, "cur", name + ":2,S"))
        time.sleep(1.5)
        while not came.empty():
            came.get()
finally:
    mailnag.terminate()
    try:
        mailnag.wait(10)
    except subprocess.TimeoutExpired:
        mailnag.kill()
'''

peer, home, ca, maildir, rounds = sys.argv[1:6]
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
           XDG_DATA_HOME=os.path.join(home, ".local/share"),
           XDG_CACHE_HOME=os.path.join(home, ".cache"), SSL_CERT_FILE=ca,
           BENCH_MAILNAG_LOG=os.path.join(home, "mailnag.log"))
env.pop("DISPLAY", None)
sys.exit(subprocess.call([peer, "run", "timeout", "600", "dbus-run-session", "--",
                          "/usr/bin/python3", "-c", INNER, maildir, rounds], env=env))
