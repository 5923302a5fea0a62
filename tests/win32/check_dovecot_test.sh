#!/bin/bash
# tovik-check.exe under Wine against a private Dovecot (scripts/pop3-peer) on 127.0.0.3 in a
# network namespace of the server's own: plain POP3 and STLS on 110, POP3 over TLS on 995, on a
# certificate of a CA made here. Wine makes its sockets in its server, so the check gets a Wine
# prefix and a Wine server of its own, started inside that namespace (the test run's server
# lives in another one), and stopped with the Dovecot. Each check runs in a mount namespace of
# its own whose /etc/hosts names the server and whose system trust store (Wine's root store) is
# the test CA alone.
#
#   check_dovecot_test.sh TOVIK_CHECK_EXE WRITE_SETTINGS_EXE POP3_PEER WINE_DIR
set -u
check=$(realpath "$1") writeSettings=$(realpath "$2") peer=$(realpath "$3") wineDir=$4

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for a network namespace"; exit 77; }

work=$(mktemp -d /tmp/tvk-wdc.XXXXXX) || exit 1
chmod 0755 "$work" # Dovecot's auth and mail processes (not root) pass through it
export POP3_PEER_DIR=$work/peer POP3_PEER_FAST=1 POP3_PEER_NO_PENALTY=1 POP3_PEER_FAIL_DELAY=0
export WINEPREFIX=$wineDir/check-prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe="
export TMPDIR=$wineDir/check-tmp
mkdir -p "$TMPDIR" "$work/run"
maildir=$work/mail
user=alice
password='s3cret word'
failures=0

cleanup() {
  if [ "$failures" != 0 ]; then
    echo "--- end of dovecot.log:"
    tail -n 10 "$POP3_PEER_DIR/dovecot.log" 2>/dev/null
  fi
  stopPeer
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

address=127.0.0.3
name=pop.tovik.test
pki=$work/pki
mkdir -p "$pki" && chmod 0755 "$pki"
# RSA: Wine's chain engine refuses some ECDSA signatures that Windows accepts.
makeCa() { # makeCa NAME
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tovik test $1" \
    -keyout "$pki/$1.key" -out "$pki/$1.pem" 2>/dev/null
}
makeCert() { # makeCert NAME CA [CN]: with CN, the name in the subject alone, no subjectAltName
  openssl req -newkey rsa:2048 -nodes -subj "/CN=${3:-$1}" -keyout "$pki/$1.key" \
    -out "$pki/$1.csr" 2>/dev/null &&
    if [ -n "${3:-}" ]; then
      printf 'extendedKeyUsage=serverAuth\n'
    else
      printf 'subjectAltName=DNS:%s,IP:%s\nextendedKeyUsage=serverAuth\n' "$name" "$address"
    fi >"$pki/$1.ext" &&
    openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$2.pem" -CAkey "$pki/$2.key" \
      -CAcreateserial -days 2 -extfile "$pki/$1.ext" -out "$pki/$1.pem" 2>/dev/null
}
makeCa ca && makeCa otherca && makeCert good ca && makeCert untrusted otherca &&
  makeCert cnonly ca "$name" ||
  { echo "FAIL: openssl could not make the certificates"; exit 1; }
chmod 0644 "$pki"/*.key
# The hosts file knows no name with a trailing dot unless it is written so (DNS would).
printf '127.0.0.1 localhost\n%s %s %s.\n' "$address" "$name" "$name" >"$work/hosts"

# startPeer CERT: Dovecot on $address with that certificate; plain logins allowed too.
startPeer() {
  POP3_PEER_ADDRESS=$address POP3_PEER_TLS_CERT=$pki/$1.pem POP3_PEER_TLS_KEY=$pki/$1.key \
    POP3_PEER_TLS_MODE=yes POP3_PEER_IMAP=1 "$peer" start "$maildir" "$user" "$password" ||
    { echo "FAIL: Dovecot did not start"; exit 1; }
}
stopPeer() {
  "$peer" run timeout 60 wineserver -k >/dev/null 2>&1
  "$peer" run timeout 60 wineserver -w >/dev/null 2>&1
  "$peer" stop >/dev/null 2>&1
}

startPeer good

# The first Wine program in the namespace starts the Wine server there.
if [ ! -f "$WINEPREFIX/.tovik-ready" ]; then
  rm -rf "$WINEPREFIX"
  DISPLAY= "$peer" run timeout 300 wine wineboot -i >"$work/wineboot.log" 2>&1 ||
    { echo "FAIL: no Wine prefix"; exit 1; }
  "$peer" run timeout 60 wineserver -w
  touch "$WINEPREFIX/.tovik-ready"
fi

# Runs tovik-check.exe in $work/run inside the server's namespace; sets out, err, status.
runCheck() {
  (cd "$work/run" && DISPLAY= "$peer" run unshare -m -- sh -c \
    'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt &&
     shift && exec "$@"' "$work/hosts" "$pki/ca.pem" timeout 60 wine "$check" "$@" \
    >"$work/stdout" 2>"$work/stderr")
  status=$?
  out=$(tr -d '\r' <"$work/stdout")
  err=$(tr -d '\r' <"$work/stderr")
}

expect() {
  [ "$status" = "$1" ] || fail "$2: exit status $status, expected $1"
  [ "$out" = "$3" ] || fail "$2: stdout: '$out', expected: '$3'"
}

settingsFor() { # settingsFor SERVER PASSWORD
  printf '%s\r\n%s\r\n%s\r\n5\r\n0\r\n' "$1" "$user" "$2" >"$work/run/tovik.ini"
}
plainSettings() { settingsFor "$address" "$1"; }

plainSettings "$password"
runCheck
expect 0 "empty maildrop" $'verdict: no mail\noutcome: completed'

printf 'From: a@example.org\r\nSubject: hello\r\n\r\nbody\r\n' >"$maildir/new/1.M1P1.test"
chown 65534:65534 "$maildir/new/1.M1P1.test"
runCheck
expect 0 "mail waiting" $'verdict: mail\noutcome: completed'

plainSettings "not the password"
runCheck
expect 1 "wrong password" $'verdict: none\noutcome: passRejected: wrong password'

# The password saved by tovik-write-settings.exe under the user's data protection: the check
# reads it back, and none of it is in the file or the transcript.
printf '%s\n' "$password" >"$work/password"
(cd "$work/run" && DISPLAY= "$peer" run timeout 60 wine "$writeSettings" "$address" "$user" 5 0 \
  <"$work/password" >"$work/write.log" 2>&1) || fail "the settings file could not be written"
grep -q 'tovik-sealed:' "$work/run/tovik.ini" || fail "no protected line in tovik.ini"
grep -q 's3cret' "$work/run/tovik.ini" && fail "the password is in tovik.ini in clear"
runCheck -v
expect 0 "protected password" $'verdict: mail\noutcome: completed'
printf '%s\n' "$err" | grep -qx 'C: PASS \*\*\*\*' || fail "no 'C: PASS ****' in: $err"
case $err in *s3cret*) fail "the password is in the transcript" ;; esac

# TLS with Schannel: from the start and after STLS, by name and by address, the certificate
# checked against the Windows store (the test CA), TLS before USER.
for server in "pop3s://$name" "pop3://$name" "pop3s://$address" "pop3s://$name."; do
  settingsFor "$server" "$password"
  runCheck -v
  expect 0 "$server" $'verdict: mail\noutcome: completed'
  printf '%s\n' "$err" | grep -qx 'TLS: secured' || fail "$server: not secured: $err"
  case $err in *s3cret*) fail "$server: the password is in the transcript" ;; esac
done
settingsFor "pop3://$name" "$password"
runCheck -v
[ "$(printf '%s\n' "$err" | sed -n '2p;4p;5p' | tr '\n' '|')" = \
  'C: STLS|TLS: secured|C: USER alice|' ] || fail "order of STLS, TLS, USER: $err"

# IMAP with Schannel: TLS from the start and after STARTTLS; the password hidden also inside
# AUTHENTICATE PLAIN's base64; a message marked seen is no mail.
plain=$(printf '\0%s\0%s' "$user" "$password" | base64 -w0)
for server in "imaps://$name" "imap://$name"; do
  settingsFor "$server" "$password"
  runCheck -v
  expect 0 "$server" $'verdict: mail\noutcome: completed'
  printf '%s\n' "$err" | grep -qx 'TLS: secured' || fail "$server: not secured: $err"
  case $err in *s3cret* | *"$plain"*) fail "$server: the password is in the transcript" ;; esac
done
# (Dovecot's POP3 has moved it to cur/ by now; the flag goes in the name.)
for f in "$maildir/new/"* "$maildir/cur/"*; do
  [ -f "$f" ] && mv "$f" "$maildir/cur/$(basename "${f%%:2,*}"):2,S"
done
settingsFor "imaps://$name" "$password"
runCheck
expect 0 "imaps:// seen only" $'verdict: no mail\noutcome: completed'
settingsFor "imaps://$name" "not the password"
runCheck
expect 1 "imaps:// wrong password" $'verdict: none\noutcome: passRejected: wrong password'

# A certificate of a CA that the store does not hold: refused before USER.
stopPeer
startPeer untrusted
for server in "pop3s://$name" "pop3://$name" "imaps://$name"; do
  settingsFor "$server" "$password"
  runCheck -v
  expect 4 "$server untrusted" \
    $'verdict: none\noutcome: certificateUntrusted: server certificate not trusted'
  case $err in *'C: USER'* | *AUTHENTICATE* | *LOGIN*) fail "$server: the login was sent: $err" ;; esac
done

# A certificate that names the server in its subject alone: for another name.
stopPeer
startPeer cnonly
for server in "pop3s://$name" "pop3://$name"; do
  settingsFor "$server" "$password"
  runCheck -v
  expect 4 "$server CN only" \
    $'verdict: none\noutcome: certificateWrongName: server certificate is for another name'
  case $err in *'C: USER'*) fail "$server: USER was sent: $err" ;; esac
done

[ $failures = 0 ] && echo "PASS"
[ $failures = 0 ]
