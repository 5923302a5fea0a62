#!/bin/bash
# tovik-check.exe in a Japanese console (wineconsole, code page 932) and redirected to a file,
# against a server on loopback that greets in Japanese and then resets the connection: the
# console's buffer (read back by console_probe.exe) shows the greeting and the system's own text
# for the reset as characters, and the file holds the same lines as UTF-8.
#
#   console_test.sh TOVIK_CHECK_EXE CONSOLE_PROBE_EXE      (under scripts/wine-env)
set -u
check=$(realpath "$1") probe=$(realpath "$2")
work=$(mktemp -d /tmp/tvk-con.XXXXXX) || exit 1
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

greeting='+OK こんにちは、試験用のサーバーです'
# Serves connections one after the other for 120 s at most: greets, reads the user line, resets.
python3 - "$work/port" "$greeting" <<'PY' &
import socket, struct, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
listener.settimeout(120)
open(sys.argv[1] + ".tmp", "w").write(str(listener.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
end = time.monotonic() + 120
while time.monotonic() < end:
    try:
        peer, _ = listener.accept()
    except socket.timeout:
        break
    peer.settimeout(20)
    peer.sendall(sys.argv[2].encode() + b"\r\n")
    try:
        peer.recv(512)
    except socket.timeout:
        pass
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.close()
PY
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "FAIL: the server did not start"; exit 1; }
printf '127.0.0.1:%s\r\nalice\r\n\r\n5\r\n0\r\n' "$(cat "$work/port")" >"$work/tovik.ini"

cd "$work" || exit 1
w() { winepath -w "$1" 2>/dev/null; }
timeout 90 wineconsole "$(w "$probe")" "$(w "$work/console.txt")" "$(w "$check")" -v \
  >"$work/wineconsole.log" 2>&1 </dev/null
timeout 60 wine "$check" -v >"$work/out.txt" 2>"$work/err.txt" </dev/null
status=$?

[ -s "$work/console.txt" ] || { echo "FAIL: no console read back"; cat "$work/wineconsole.log"; exit 1; }
console=$(cat "$work/console.txt")
reset=$(sed -n 's/^wsaeconnreset //p' <<<"$console")
[ "$(sed -n 1p <<<"$console")" = "codepage 932" ] || fail "console code page: $(sed -n 1p <<<"$console")"
[ "$(sed -n 2p <<<"$console")" = "exit 3" ] || fail "console run: $(sed -n 2p <<<"$console")"
LC_ALL=C grep -q $'[\x80-\xff]' <<<"$reset" || fail "the system's reset text is not Japanese: $reset"
# A full-width character may take two cells of the buffer: compare with blanks and doubles gone.
squeeze() { python3 -c 'import sys,itertools; t=sys.stdin.read().replace(" ", ""); print("".join(k for k,_ in itertools.groupby(t)))'; }
shown=$(sed 1,3d <<<"$console" | squeeze)
for want in "S: $greeting" "C: USER alice" "outcome: error: recv: $reset"; do
  grep -qF -- "$(squeeze <<<"$want")" <<<"$shown" || fail "the console does not show \"$want\""
done

[ "$status" = 3 ] || fail "redirected run: exit $status"
iconv -f UTF-8 -t UTF-8 "$work/out.txt" >/dev/null 2>&1 || fail "standard output is not UTF-8"
# Lines end in CR LF in files, as the C runtime's text mode wrote them.
[ "$(cat "$work/out.txt")" = "$(printf 'verdict: none\r\noutcome: error: recv: %s\r' "$reset")" ] ||
  fail "standard output: $(od -c "$work/out.txt" | head -5)"
grep -qxF "S: $greeting"$'\r' "$work/err.txt" || fail "standard error: $(cat "$work/err.txt")"

if [ "$failures" != 0 ]; then
  echo "--- console:"; cat "$work/console.txt"
  exit 1
fi
echo "console: Japanese greeting and system text shown in code page 932 and written as UTF-8"
