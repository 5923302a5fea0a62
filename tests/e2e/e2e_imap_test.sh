#!/bin/bash
# The real notifier watching a private Dovecot over IMAP (imaps://, IDLE) on a virtual display,
# with a check interval of ten minutes: everything it shows here comes from the watch.
#
#   e2e_imap_test.sh SCENARIO TOVIK POP3_PEER
#
# imap_push: a message delivered into INBOX turns the picture to got-mail within seconds; marking it seen
# turns it back; Dovecot restarted, then mail delivered: the picture follows with no box; the
# notifier stopped (SIGSTOP) and continued: it follows again; an address added in its namespace:
# it logs in again at once and follows.
# imap_wrong_password: the box "wrong password" comes up at once, then the settings dialog (the
# watch waits meanwhile); the right password saved there starts the watch again, and a delivery
# shows within seconds.
set -u
scenario=$1
tovik=$(realpath "$2") peer=$(realpath "$3")
user=e2e
password='imap pass "1"'
address=127.0.0.3
bound=8 # seconds for the picture to follow; the watch needs milliseconds

. "$(dirname "$0")/e2e_lib.sh"
e2e_setup
command -v openssl >/dev/null || fail "missing tool openssl"

pki=$tmp/pki
mkdir -p "$pki" && chmod 0755 "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Tovik e2e CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$address" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null &&
  printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$address" >"$pki/server.ext" &&
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null ||
  fail "openssl could not make the certificates"

export POP3_PEER_IMAP=1 POP3_PEER_ADDRESS=$address POP3_PEER_TLS_CERT=$pki/server.pem
export POP3_PEER_TLS_KEY=$pki/server.key POP3_PEER_FAST=1
start_peer "$user" "$password" 0
typed=$password
[ "$scenario" = imap_wrong_password ] && typed=wrong
printf 'imaps://%s\r\n%s\r\n%s\r\n10\r\n0\r\n' "$address" "$user" "$typed" >"$tmp/work/tovik.ini"

deliver() {
  printf 'From: a@example.invalid\nSubject: %s\n\nbody\n' "$1" >"$tmp/mail/tmp/$1.e2e"
  chown 65534:65534 "$tmp/mail/tmp/$1.e2e"
  mv "$tmp/mail/tmp/$1.e2e" "$tmp/mail/new/$1.e2e"
}
# Marks every message seen, as a mail program would (Dovecot's maildir flags in the name).
mark_seen() {
  local f
  for f in "$tmp/mail/new/"* "$tmp/mail/cur/"*; do
    [ -e "$f" ] || continue
    case $f in *:2,*S*) continue ;; esac
    mv "$f" "$tmp/mail/cur/$(basename "${f%%:2,*}"):2,S"
  done
}
shows_no_mail() { ! shows_colour; }
no_box() { no_window error; }
# seconds since START (date +%s.%N), to two places.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

start_display
start_tovik SSL_CERT_FILE="$pki/ca.pem"
if [ "$scenario" = imap_wrong_password ]; then
  until_true 20 has_window error || fail "no box 'error'"
  log "box 'error' is up"
  logins=$(grep -c 'imap-login: Info: Disconnected.*auth failed' "$POP3_PEER_DIR/dovecot.log")
  xdotool windowfocus --sync "$(window error)" key Return
  until_true 20 has_window 'Tovikの設定' || fail "no settings dialog after the box"
  log "settings dialog is up"
  sleep 3
  # While the dialog is open the watch waits: no further login was tried.
  [ "$(grep -c 'imap-login: Info: Disconnected.*auth failed' "$POP3_PEER_DIR/dovecot.log")" = "$logins" ] ||
    fail "the watch tried again while the settings dialog was open"
  xdotool windowfocus --sync "$(window 'Tovikの設定')"
  xdotool key Tab Tab Tab ctrl+a
  xdotool type --delay 20 "$password"
  xdotool key Return
  until_true 10 no_window 'Tovikの設定' || fail "the settings dialog did not close"
  log "right password saved"
  sleep 2
  t=$(date +%s.%N)
  deliver one
  until_true $bound shows_colour || fail "after the save a delivery did not show"
  log "after the save: delivered -> got-mail picture in $(since "$t") s"
  no_box || fail "another box"
  exit 0
fi
sleep 2
shows_no_mail || fail "got mail with an empty INBOX"
no_box || fail "a box at start: $(xdotool getwindowname "$(window error)")"

t=$(date +%s.%N)
deliver one
until_true $bound shows_colour || fail "a delivered message did not show within ${bound}s"
log "delivered -> got-mail picture in $(since "$t") s"

t=$(date +%s.%N)
mark_seen
until_true $bound shows_no_mail || fail "marking it seen did not turn the picture back"
log "marked seen -> no-mail picture in $(since "$t") s"

# Dovecot restarted in the same namespace: the watch's connection drops and comes back.
oldPid=$peerPid
kill -TERM "$oldPid"
until_true 10 bash -c "! kill -0 $oldPid 2>/dev/null" || fail "Dovecot did not stop"
nsenter -t "$tovikPid" -n -- setsid dovecot -F -c "$POP3_PEER_DIR/dovecot.conf" \
  </dev/null >>"$tmp/dovecot-again.log" 2>&1 &
alsoStop+=($!)
listening() { nsenter -t "$tovikPid" -n -- ss -Hltn "sport = :993" | grep -q LISTEN; }
until_true 10 listening || fail "Dovecot did not start again: $(cat "$tmp/dovecot-again.log")"
log "Dovecot restarted"
sleep 1
t=$(date +%s.%N)
deliver two
until_true 30 shows_colour || fail "after the restart a delivery did not show"
log "after the restart: delivered -> got-mail picture in $(since "$t") s"
no_box || fail "a box after the restart"

# Stopped and continued: the connection is still there and the watch goes on.
kill -STOP "$tovikPid"
sleep 3
mark_seen
sleep 1
kill -CONT "$tovikPid"
t=$(date +%s.%N)
until_true $bound shows_no_mail || fail "after SIGCONT the picture did not follow"
log "continued -> no-mail picture in $(since "$t") s"
t=$(date +%s.%N)
deliver three
until_true $bound shows_colour || fail "after SIGCONT a delivery did not show"
log "after SIGCONT: delivered -> got-mail picture in $(since "$t") s"
no_box || fail "a box at the end"

# A network change (an address added in the notifier's namespace) while the watch idles: it
# logs in again at once, and the picture follows on the new connection.
before=$(grep -c 'imap-login: Info: Login: user=<e2e>' "$POP3_PEER_DIR/dovecot.log")
t=$(date +%s.%N)
nsenter -t "$tovikPid" -n -- ip address add 10.7.0.1/32 dev lo || fail "could not add an address"
until_true 5 bash -c "[ \$(grep -c 'imap-login: Info: Login: user=<e2e>' '$POP3_PEER_DIR/dovecot.log') -gt $before ]" ||
  fail "no new login after a network change"
log "network change -> logged in again in $(since "$t") s"
mark_seen
until_true $bound shows_no_mail || fail "after a network change marking seen did not show"
t=$(date +%s.%N)
deliver four
until_true $bound shows_colour || fail "after a network change a delivery did not show"
log "after a network change: delivered -> got-mail picture in $(since "$t") s"
no_box || fail "a box after a network change"

# Closed (Esc ends the main window as it ends a dialog) while the watch idles: the process ends
# within two seconds, the watch's thread with it.
t=$(date +%s.%N)
xdotool windowfocus --sync "$(window Tovik)" key Escape
pid=$tovikPid
tovikPid=""
until_true 3 bash -c "! kill -0 $pid 2>/dev/null" || fail "still running 3 s after the window closed"
log "ended $(since "$t") s after the window was closed"
wait "$pid"
status=$?
[ "$status" = 0 ] || fail "exit status $status"
exit 0
