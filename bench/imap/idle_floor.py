"""The least a client could do to learn of new mail: one TLS connection, LOGIN, EXAMINE INBOX,
IDLE, then a line "MONOTONIC_NS" on stdout for each untagged EXISTS, taken as the line arrives.

  idle_floor.py HOST USER PASSWORD CAFILE
"""
import socket
import ssl
import sys
import time


def main():
    host, user, password, cafile = sys.argv[1:5]
    context = ssl.create_default_context(cafile=cafile)
    raw = socket.create_connection((host, 993), timeout=30)
    conn = context.wrap_socket(raw, server_hostname=host)
    reader = conn.makefile("rb")

    def command(tag, text):
        conn.sendall(b"%s %s\r\n" % (tag, text))
        while True:
            line = reader.readline(65536)
            if not line:
                sys.exit("idle_floor: closed")
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    sys.exit("idle_floor: %r" % line)
                return

    reader.readline(65536)  # the greeting
    quoted = b'"' + password.encode().replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'
    command(b"a", b"LOGIN " + user.encode() + b" " + quoted)
    command(b"b", b"EXAMINE INBOX")
    conn.sendall(b"c IDLE\r\n")
    conn.settimeout(None)
    print("ready", flush=True)
    while True:
        line = reader.readline(65536)
        if not line:
            return
        if line.startswith(b"* ") and line.rstrip().endswith(b" EXISTS"):
            print(time.monotonic_ns(), flush=True)


if __name__ == "__main__":
    main()
