#!/bin/bash
# One case of tovik-check against a private Dovecot (scripts/pop3-peer), in a temporary
# directory of its own, so cases run in parallel.
#
#   dovecot_test.sh CASE TOVIK_CHECK WRITE_SETTINGS POP3_PEER
set -u
case=$1
check=$(realpath "$2") writeSettings=$(realpath "$3") peer=$(realpath "$4")

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for a network namespace"; exit 77; }

work=$(mktemp -d /tmp/tvk-dc.XXXXXX) || exit 1
chmod 0755 "$work" # Dovecot's auth and mail processes (not root) pass through it
export POP3_PEER_DIR=$work/peer POP3_PEER_FAST=1 POP3_PEER_NO_PENALTY=1 POP3_PEER_FAIL_DELAY=0
# The user's key for the protected password lives here, not in the real home.
export XDG_DATA_HOME=$work/data HOME=$work/home
mkdir -p "$work/run" "$XDG_DATA_HOME" "$HOME"
maildir=$work/mail
user=alice
password='s3cret word'

cleanup() {
  if [ "$failures" != 0 ]; then
    echo "--- stderr of the last check:"
    cat "$work/stderr" 2>/dev/null
    echo "--- end of dovecot.log:"
    tail -n 10 "$POP3_PEER_DIR/dovecot.log" 2>/dev/null
  fi
  "$peer" stop >/dev/null 2>&1
  rm -rf "$work"
}
failures=0
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect STATUS OUT: the last run gave that exit status and exactly that stdout.
expect() {
  [ "$status" = "$1" ] || fail "exit status $status, expected $1"
  [ "$out" = "$2" ] || fail "stdout: '$out', expected: '$2'"
}

startPeer() {
  "$peer" start "$maildir" "$user" "$1" || { echo "FAIL: Dovecot did not start"; exit 1; }
}

# Runs tovik-check in $work/run inside the server's namespace; sets out, err, status.
runCheck() {
  out=$(cd "$work/run" && "$peer" run "$check" "$@" 2>"$work/stderr")
  status=$?
  err=$(cat "$work/stderr")
}

plainSettings() {
  printf '127.0.0.1\r\n%s\r\n%s\r\n5\r\n0\r\n' "$user" "$1" >"$work/run/tovik.ini"
}

messages() { find "$maildir/new" "$maildir/cur" -type f | wc -l; }

case $case in
  empty_maildrop)
    startPeer "$password"
    plainSettings "$password"
    runCheck
    expect 0 $'verdict: no mail\noutcome: completed'
    ;;
  mail_waiting)
    startPeer "$password"
    plainSettings "$password"
    printf 'From: a@example.org\r\nSubject: hello\r\n\r\nbody\r\n' >"$maildir/new/1.M1P1.test"
    chown 65534:65534 "$maildir/new/1.M1P1.test"
    runCheck
    expect 0 $'verdict: mail\noutcome: completed'
    # A check only counts: the message is still there.
    [ "$(messages)" = 1 ] || fail "the maildrop holds $(messages) messages after the check"
    runCheck
    expect 0 $'verdict: mail\noutcome: completed'
    ;;
  wrong_password)
    startPeer "$password"
    plainSettings "not the password"
    runCheck
    expect 1 $'verdict: none\noutcome: passRejected: wrong password'
    ;;
  protected_password)
    # Bytes that no other line of the file and no protected form can hold: if any of them is
    # in the file, some of the password is there in clear.
    secret=$'\xe7\xa7\x98\xe5\xaf\x86!~'
    startPeer "$secret"
    (cd "$work/run" && printf '%s\n' "$secret" | "$writeSettings" 127.0.0.1 "$user" 5 0) ||
      fail "the settings file could not be written"
    for byte in e7 a7 98 e5 af 86 21 7e; do
      if od -An -tx1 -v "$work/run/tovik.ini" | tr -s ' ' '\n' | grep -qx "$byte"; then
        fail "byte 0x$byte of the password is in tovik.ini"
      fi
    done
    runCheck -v
    expect 0 $'verdict: no mail\noutcome: completed'
    printf '%s\n' "$err" | grep -qx 'C: PASS \*\*\*\*' || fail "no 'C: PASS ****' in: $err"
    case $err in *"$secret"* | *'!~'*) fail "the password is in the transcript" ;; esac
    ;;
  *)
    echo "unknown case $case"
    exit 2
    ;;
esac

[ $failures = 0 ] && echo "PASS: $case"
[ $failures = 0 ]
