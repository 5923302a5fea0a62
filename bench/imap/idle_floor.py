#!/usr/bin/python3
"""The floor of delivery to notice: a bare IMAP client in IDLE (Python's ssl, no library), the
time from a message renamed into new/ to the server's EXISTS line, ROUNDS times.

    idle_floor.py CA_PEM USER PASSWORD_FILE MAILDIR ROUNDS     (inside the server's namespace)
"""
import os
import socket
import ssl
import sys
import time

ca, user, password_file, maildir, rounds = sys.argv[1:6]
password = open(password_file).read().strip()
context = ssl.create_default_context(cafile=ca)
sock = context.wrap_socket(socket.create_connection(("127.0.0.3", 993), timeout=30),
                           server_hostname="127.0.0.3")
reader = sock.makefile("rb")


def command(line, until):
    sock.sendall(line.encode() + b"\r\n")
    while not reader.readline().startswith(until.encode()):
        pass


reader.readline()
command('a LOGIN %s "%s"' % (user, password), "a ")
command("b EXAMINE INBOX", "b ")
command("c IDLE", "+")
st = os.stat(maildir)
for i in range(int(rounds)):
    name = "floor%d_%d.M1P1.bench" % (os.getpid(), i)
    staged = os.path.join(maildir, "tmp", name)
    with open(staged, "w") as f:
        f.write("Subject: floor %d\n\nbody\n" % i)
    os.chown(staged, st.st_uid, st.st_gid)
    delivered = time.monotonic()
    os.rename(staged, os.path.join(maildir, "new", name))
    while not reader.readline().rstrip().endswith(b"EXISTS"):
        pass
    print("latency_ms %.3f" % ((time.monotonic() - delivered) * 1000), flush=True)
    os.rename(os.path.join(maildir, "new", name), os.path.join(maildir, "cur", name + ":2,S"))
    time.sleep(1)
sock.sendall(b"DONE\r\n")
