#!/bin/bash
# One case of tovik-check against a private Dovecot (scripts/pop3-peer), in a temporary
# directory of its own, so cases run in parallel.
#
#   dovecot_test.sh CASE TOVIK_CHECK WRITE_SETTINGS POP3_PEER
set -u
case=$1
check=$(realpath "$2") writeSettings=$(realpath "$3") peer=$(realpath "$4")

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for a network namespace"; exit 77; }
unshare -n true 2>/dev/null || { echo "SKIP: no network namespace here (unshare -n fails)"; exit 77; }
# The TLS and IMAP cases give the check a hosts file of its own in a private mount namespace,
# which a chroot (its / is no mount point) or a container refuses.
case $case in
  tls_* | imap_*) unshare -m true 2>/dev/null ||
    { echo "SKIP: no private mount namespace here (unshare -m fails)"; exit 77; } ;;
esac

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

# TLS: a CA and server certificates made here; the check alone trusts the CA (SSL_CERT_FILE).
# The server listens on 127.0.0.3, so a client (from 127.0.0.1) is not taken for a local one
# and "ssl = required" means it. pop.tovik.test names it in a private /etc/hosts.
tlsAddress=127.0.0.3
tlsName=pop.tovik.test
pki=$work/pki

makeCa() { # makeCa NAME
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tovik test $1" -keyout "$pki/$1.key" -out "$pki/$1.pem" 2>/dev/null
}
makeCert() { # makeCert NAME CA DAYS SAN [CN]: no subjectAltName when SAN is empty
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=${5:-$1}" \
    -keyout "$pki/$1.key" -out "$pki/$1.csr" 2>/dev/null &&
    { [ -z "$4" ] || printf 'subjectAltName=%s\n' "$4"; } >"$pki/$1.ext" &&
    printf 'extendedKeyUsage=serverAuth\n' >>"$pki/$1.ext" &&
    openssl x509 -req -in "$pki/$1.csr" -CA "$pki/$2.pem" -CAkey "$pki/$2.key" \
      -CAcreateserial -days "$3" -extfile "$pki/$1.ext" -out "$pki/$1.pem" 2>/dev/null
}
makePki() {
  mkdir -p "$pki" && chmod 0755 "$pki"
  makeCa ca && makeCa otherca &&
    makeCert good ca 2 "DNS:$tlsName,IP:$tlsAddress" &&
    makeCert untrusted otherca 2 "DNS:$tlsName,IP:$tlsAddress" &&
    makeCert expired ca -1 "DNS:$tlsName,IP:$tlsAddress" &&
    makeCert othername ca 2 "DNS:pop.other.test,IP:127.0.0.9" &&
    makeCert cnonly ca 2 "" "$tlsName" ||
    { echo "FAIL: openssl could not make the certificates"; exit 1; }
  # The hosts file knows no name with a trailing dot unless it is written so (DNS would).
  printf '127.0.0.1 localhost\n%s %s %s.\n' "$tlsAddress" "$tlsName" "$tlsName" >"$work/hosts"
}

# startTlsPeer CERT [MODE]: Dovecot on 127.0.0.3 with that certificate, STLS on 110, TLS on 995.
startTlsPeer() {
  POP3_PEER_ADDRESS=$tlsAddress POP3_PEER_TLS_CERT=$pki/$1.pem POP3_PEER_TLS_KEY=$pki/$1.key \
    POP3_PEER_TLS_MODE=${2:-required} startPeer "$password"
}

# runTlsCheck SERVER: tovik-check -v for SERVER, trusting the test CA, with the private hosts
# file; sets out, err, status and took (seconds).
runTlsCheck() {
  plainSettingsFor "$1" "$password"
  local start=$SECONDS
  out=$(cd "$work/run" && SSL_CERT_FILE=$pki/ca.pem "$peer" run unshare -m -- \
    sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" "$check" -v 2>"$work/stderr")
  status=$?
  took=$((SECONDS - start))
  err=$(cat "$work/stderr")
}

plainSettingsFor() {
  printf '%s\r\n%s\r\n%s\r\n5\r\n0\r\n' "$1" "$user" "$2" >"$work/run/tovik.ini"
}

# The transcript holds no USER line and never the password.
noLogin() {
  case $err in *'C: USER'*) fail "USER was sent: $err" ;; esac
  case $err in *"$password"*) fail "the password is in the transcript" ;; esac
}

addMessage() {
  printf 'From: a@example.org\r\nSubject: hello\r\n\r\nbody\r\n' >"$maildir/new/$1.M1P1.test"
  chown 65534:65534 "$maildir/new/$1.M1P1.test"
}

# startImapPeer CERT [PASSWORD]: startTlsPeer with IMAP on as well (STARTTLS on 143, TLS on 993).
startImapPeer() {
  POP3_PEER_IMAP=1 POP3_PEER_ADDRESS=$tlsAddress POP3_PEER_TLS_CERT=$pki/$1.pem \
    POP3_PEER_TLS_KEY=$pki/$1.key POP3_PEER_TLS_MODE=required startPeer "${2:-$password}"
}

addSeenMessage() {
  printf 'From: a@example.org\r\nSubject: read\r\n\r\nbody\r\n' >"$maildir/cur/$1.M1P1.test:2,S"
  chown 65534:65534 "$maildir/cur/$1.M1P1.test:2,S"
}

case $case in
  imap_verdicts)
    makePki
    startImapPeer good
    for row in "empty:no mail" "seen:no mail" "unseen:mail"; do
      [ "${row%%:*}" = seen ] && addSeenMessage 1
      [ "${row%%:*}" = unseen ] && addMessage 2
      for server in "imaps://$tlsName" "imap://$tlsName" "imaps://$tlsAddress:993"; do
        runTlsCheck "$server"
        expect 0 "verdict: ${row#*:}"$'\n''outcome: completed'
        printf '%s\n' "$err" | grep -qx 'TLS: secured' || fail "$server: not secured: $err"
        printf '%s\n' "$err" | grep -q '^C: A[0-9]* AUTHENTICATE PLAIN \*\*\*\*$' ||
          fail "$server: no hidden AUTHENTICATE PLAIN: $err"
        case $err in *"$password"* | *"$(printf '\0%s\0%s' "$user" "$password" | base64 -w0)"*)
          fail "$server: the password is in the transcript" ;;
        esac
      done
    done
    # STARTTLS before anything of the login, and TLS before the login.
    runTlsCheck "imap://$tlsName"
    [ "$(printf '%s\n' "$err" | grep -E '^(C: |TLS: )' | head -4 | sed 's/^C: A[0-9]* /C: /' |
      tr '\n' '|')" = 'C: STARTTLS|TLS: secured|C: CAPABILITY|C: AUTHENTICATE PLAIN ****|' ] ||
      fail "order of STARTTLS, TLS, login: $err"
    # Counting marks nothing seen: the unseen message is still unseen.
    [ -n "$(ls "$maildir/new")$(ls "$maildir/cur" | grep -v ':2,S$')" ] || fail "the message was marked"
    ;;
  imap_wrong_password)
    makePki
    startImapPeer good
    for server in "imaps://$tlsName" "imap://$tlsName"; do
      plainSettingsFor "$server" "not the password"
      out=$(cd "$work/run" && SSL_CERT_FILE=$pki/ca.pem "$peer" run unshare -m -- \
        sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" "$check" 2>"$work/stderr")
      status=$?
      expect 1 $'verdict: none\noutcome: passRejected: wrong password'
    done
    ;;
  imap_special_password)
    # Quotes, backslashes, spaces and UTF-8, carried by PLAIN as they are. (Dovecot names
    # AUTH=PLAIN whenever it takes LOGIN, so LOGIN's quoting and literals are the scripted
    # server's cases.)
    makePki
    special='a "quoted" \\back\\slash 秘密 pass'
    startImapPeer good "$special"
    for server in "imaps://$tlsName" "imap://$tlsName"; do
      plainSettingsFor "$server" "$special"
      out=$(cd "$work/run" && SSL_CERT_FILE=$pki/ca.pem "$peer" run unshare -m -- \
        sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" "$check" -v 2>"$work/stderr")
      status=$?
      err=$(cat "$work/stderr")
      expect 0 $'verdict: no mail\noutcome: completed'
      case $err in *'秘密'* | *'slash'* | *quoted*) fail "$server: the password is in the transcript" ;; esac
    done
    plainSettingsFor "imaps://$tlsName" "${special% pass}"
    out=$(cd "$work/run" && SSL_CERT_FILE=$pki/ca.pem "$peer" run unshare -m -- \
      sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts" "$check" 2>"$work/stderr")
    status=$?
    expect 1 $'verdict: none\noutcome: passRejected: wrong password'
    ;;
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
  tls_verdicts)
    makePki
    startTlsPeer good
    for server in "pop3s://$tlsName" "pop3://$tlsName" "pop3s://$tlsAddress" "pop3s://$tlsName:995" \
      "pop3s://$tlsName." "pop3://$tlsName.:110"; do
      runTlsCheck "$server"
      expect 0 $'verdict: no mail\noutcome: completed'
      printf '%s\n' "$err" | grep -qx 'TLS: secured' || fail "$server: not secured: $err"
      printf '%s\n' "$err" | grep -qx 'C: PASS \*\*\*\*' || fail "$server: no 'C: PASS ****'"
      case $err in *"$password"*) fail "$server: the password is in the transcript" ;; esac
    done
    # STLS comes before USER, and TLS before both.
    runTlsCheck "pop3://$tlsName"
    [ "$(printf '%s\n' "$err" | sed -n '2p;4p;5p' | tr '\n' '|')" = \
      'C: STLS|TLS: secured|C: USER alice|' ] || fail "order of STLS, TLS, USER: $err"
    addMessage 1
    for server in "pop3s://$tlsName" "pop3://$tlsName"; do
      runTlsCheck "$server"
      expect 0 $'verdict: mail\noutcome: completed'
    done
    # ssl = required really requires it: a plain login is refused.
    runTlsCheck "$tlsAddress"
    expect 1 $'verdict: none\noutcome: userRejected: invalid user ID'
    ;;
  tls_refused_certificates)
    makePki
    for row in "untrusted certificateUntrusted: server certificate not trusted" \
      "expired certificateExpired: server certificate expired" \
      "othername certificateWrongName: server certificate is for another name" \
      "cnonly certificateWrongName: server certificate is for another name"; do
      cert=${row%% *} outcome=${row#* }
      startTlsPeer "$cert"
      for server in "pop3s://$tlsName" "pop3://$tlsName" "pop3s://$tlsAddress"; do
        runTlsCheck "$server"
        expect 4 "verdict: none"$'\n'"outcome: $outcome"
        printf '%s\n' "$err" | grep -q '^TLS: certificate verify failed: ' ||
          fail "$cert $server: no reason of OpenSSL's: $err"
        noLogin
      done
      "$peer" stop >/dev/null
    done
    ;;
  tls_client_certificate_required)
    # A server that requires a client certificate (we have none): TLS 1.2 refuses in the
    # handshake, TLS 1.3 with an alert at the first read, before the greeting. Both are no
    # secure connection, with the settings dialog, not a failed connection.
    makePki
    POP3_PEER_ADDRESS=$tlsAddress startPeer "$password"
    # -www: s_server then answers HTTP and leaves its standard input alone; otherwise it ends
    # at that input's end.
    for version in tls1_3 tls1_2; do
      "$peer" run timeout 30 openssl s_server -accept "$tlsAddress:995" -naccept 1 -www -Verify 1 \
        "-$version" -cert "$pki/good.pem" -key "$pki/good.key" -CAfile "$pki/ca.pem" \
        </dev/null >"$work/s_server.log" 2>&1 &
      server=$!
      for _ in $(seq 50); do
        grep -q '^ACCEPT' "$work/s_server.log" && break
        sleep 0.1
      done
      runTlsCheck "pop3s://$tlsName"
      kill "$server" 2>/dev/null
      wait "$server" 2>/dev/null
      expect 4 $'verdict: none\noutcome: tlsFailed: cannot make a secure connection'
      printf '%s\n' "$err" | grep -q '^TLS: .*alert' || fail "$version: no alert in: $err"
      noLogin
    done
    ;;
  tls_plain_server_on_995)
    # A plain server where TLS is expected: the handshake fails at once.
    makePki
    POP3_PEER_ADDRESS=$tlsAddress POP3_PEER_PORT=995 startPeer "$password"
    runTlsCheck "pop3s://$tlsAddress"
    expect 4 $'verdict: none\noutcome: tlsFailed: cannot make a secure connection'
    printf '%s\n' "$err" | grep -q '^TLS: .*wrong version number' || fail "reason: $err"
    [ "$took" -le 5 ] || fail "took ${took}s"
    noLogin
    ;;
  tls_server_spoken_to_in_plain)
    # The TLS port spoken to in plain: no greeting comes; the reply bound (30 s) ends it.
    makePki
    startTlsPeer good
    runTlsCheck "$tlsAddress:995"
    expect 1 $'verdict: none\noutcome: noGreeting: no responce 1'
    [ "$took" -le 35 ] || fail "took ${took}s"
    noLogin
    ;;
  tls_no_stls)
    # A server without TLS: pop3:// sends STLS, is refused and never sends USER.
    makePki
    POP3_PEER_ADDRESS=$tlsAddress startPeer "$password"
    runTlsCheck "pop3://$tlsAddress"
    expect 4 $'verdict: none\noutcome: stlsRefused: server refuses a secure connection'
    printf '%s\n' "$err" | grep -qx 'C: STLS' || fail "no STLS: $err"
    noLogin
    grep -q 'user=<alice>' "$POP3_PEER_DIR/dovecot.log" && fail "Dovecot saw the user"
    ;;
  *)
    echo "unknown case $case"
    exit 2
    ;;
esac

[ $failures = 0 ] && echo "PASS: $case"
[ $failures = 0 ]
