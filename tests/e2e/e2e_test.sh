#!/bin/bash
# The real notifier on a virtual display, checking a private Dovecot in a network namespace.
#
#   e2e_test.sh SCENARIO TOVIK TOVIK_CHECK POP3_PEER
#
#   got_mail        a maildrop with one message: the window "Tovik" opens and, after the first
#                   check about a second later, shows the got-mail picture
#   wrong_password  the box "error" comes up, then the settings dialog; the right password typed
#                   there and OK make the next check (one minute later) succeed, and the
#                   password is kept in the file only in its protected form
set -u
scenario=$1
tovik=$(realpath "$2") tovikCheck=$(realpath "$3") peer=$(realpath "$4")
user=e2e
password='right pass:1'
gotMailColour='#FC9551'

tmp=$(mktemp -d /tmp/tovik-e2e.XXXXXX) && chmod 0755 "$tmp" || exit 1  # Dovecot serves as nobody
export POP3_PEER_DIR=$tmp/peer POP3_PEER_NO_PENALTY=1 POP3_PEER_FAIL_DELAY="0 secs"
xvfbPid="" tovikPid=""

log() { echo "e2e[$scenario]: $*"; }
fail() {
  log "FAIL: $*"
  [ -s "$tmp/tovik.log" ] && sed 's/^/  tovik: /' "$tmp/tovik.log"
  exit 1
}

# stop PID: TERM, then KILL after a bounded wait; reaps our own child.
stop() {
  local p=$1 i
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
}

cleanup() {
  stop "$tovikPid"
  "$peer" stop >/dev/null 2>&1
  stop "$xvfbPid"
  rm -rf "$tmp"
}
trap cleanup EXIT

# until SECONDS CMD...: runs CMD every 0.2 s until it succeeds; false when the bound passes.
until_true() {
  local bound=$1 i
  shift
  for ((i = 0; i < bound * 5; i++)); do
    "$@" && return 0
    kill -0 "$tovikPid" 2>/dev/null || fail "the notifier ended"
    sleep 0.2
  done
  return 1
}

# The visible top-level window with exactly this caption.
window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window "$1")" ]; }
shows_colour() {
  import -window "$(window Tovik)" "$tmp/shot.png" 2>/dev/null &&
    convert "$tmp/shot.png" -format %c histogram:info:- 2>/dev/null | grep -qi "$gotMailColour"
}

[ "$(id -u)" -eq 0 ] || fail "needs root (network namespace, port 110)"
for t in Xvfb xdotool import convert nsenter; do
  command -v "$t" >/dev/null || fail "missing tool $t"
done

# The maildrop: one message.
mkdir -p "$tmp/mail/new" "$tmp/mail/cur" "$tmp/mail/tmp" "$tmp/work" "$tmp/data"
printf 'From: a@example.invalid\nSubject: hello\n\nbody\n' >"$tmp/mail/new/1.e2e"
"$peer" start "$tmp/mail" "$user" "$password" >"$tmp/peer.log" 2>&1 ||
  fail "Dovecot did not start: $(cat "$tmp/peer.log")"
peerPid=$("$peer" pid) || fail "no Dovecot PID"

case $scenario in
  got_mail) typed=$password ;;
  wrong_password) typed=wrong ;;
  *) fail "unknown scenario $scenario" ;;
esac
printf '127.0.0.1\r\n%s\r\n%s\r\n1\r\n0\r\n' "$user" "$typed" >"$tmp/work/tovik.ini"

# A display of our own; Xvfb picks a free number and tells it through a descriptor.
mkfifo "$tmp/displayfd"
exec {dfd}<>"$tmp/displayfd"
Xvfb -displayfd "$dfd" -screen 0 640x480x24 -nolisten tcp </dev/null >"$tmp/xvfb.log" 2>&1 &
xvfbPid=$!
read -r -t 20 -u "$dfd" displayNumber || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
exec {dfd}<&-
export DISPLAY=:$displayNumber

cd "$tmp/work" || fail "no work directory"
nsenter -t "$peerPid" -n -- env XDG_DATA_HOME="$tmp/data" QT_QPA_PLATFORM=xcb "$tovik" \
  </dev/null >"$tmp/tovik.log" 2>&1 &
tovikPid=$!

until_true 20 has_window Tovik || fail "no window 'Tovik'"
log "window 'Tovik' is up"

if [ "$scenario" = got_mail ]; then
  until_true 20 shows_colour || fail "the got-mail picture did not show"
  log "got-mail picture shown after the first check"
  exit 0
fi

until_true 30 has_window error || fail "no box 'error'"
shows_colour && fail "got mail with a wrong password"
log "box 'error' is up"
xdotool windowfocus --sync "$(window error)" key Return
until_true 20 has_window 'Tovikの設定' || fail "no settings dialog after the box"
log "settings dialog is up"
# The focus starts on OK; the password edit is the third stop after it.
xdotool windowfocus --sync "$(window 'Tovikの設定')"
xdotool key Tab Tab Tab ctrl+a
xdotool type --delay 20 "$password"
xdotool key Return
until_true 10 bash -c '! xdotool search --onlyvisible --name "^Tovikの設定\$" >/dev/null' ||
  fail "the settings dialog did not close"
log "right password saved; waiting for the next check (one minute)"

until_true 90 shows_colour || fail "the next check did not show the got-mail picture"
has_window error && fail "another error box"
log "got-mail picture shown after the next check"

line3=$(sed -n '3p' tovik.ini | tr -d '\r')
[ -n "$line3" ] || fail "no password line"
case $line3 in *"$password"* | wrong) fail "the password line is not protected: $line3" ;; esac
out=$(nsenter -t "$peerPid" -n -- env XDG_DATA_HOME="$tmp/data" "$tovikCheck" 2>&1)
[ "$out" = $'verdict: mail\noutcome: completed' ] || fail "tovik-check with the saved file: $out"
log "the saved line logs in: $out"
