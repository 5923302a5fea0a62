#!/bin/bash
# The real notifier on a virtual display, checking a private Dovecot in a network namespace.
#
#   e2e_test.sh SCENARIO TOVIK TOVIK_CHECK POP3_PEER
#
#   got_mail        a maildrop with one message: the window "Tovik" opens and, after the first
#                   check about a second later, shows the got-mail picture and barks (ALSA's
#                   default device is a file here)
#   wrong_password  the box "error" comes up, then the settings dialog; the right password typed
#                   there and OK make the next check (one minute later) succeed, and the
#                   password is kept in the file only in its protected form
set -u
scenario=$1
tovik=$(realpath "$2") tovikCheck=$(realpath "$3") peer=$(realpath "$4")
user=e2e
password='right pass:1'

. "$(dirname "$0")/e2e_lib.sh"
e2e_setup
start_peer "$user" "$password" 1

case $scenario in
  got_mail) typed=$password bark=1 ;;
  wrong_password) typed=wrong bark=0 ;;
  *) fail "unknown scenario $scenario" ;;
esac
printf '127.0.0.1\r\n%s\r\n%s\r\n1\r\n%s\r\n' "$user" "$typed" "$bark" >"$tmp/work/tovik.ini"
# The bark lands in a file: ALSA's default device, as this configuration has it.
printf 'pcm.!default {\n  type file\n  slave.pcm { type null }\n  file "%s"\n  format "raw"\n}\n' \
  "$tmp/bark.raw" >"$tmp/asound.conf"

start_display
start_tovik ALSA_CONFIG_PATH="$tmp/asound.conf"

if [ "$scenario" = got_mail ]; then
  until_true 20 shows_colour || fail "the got-mail picture did not show"
  log "got-mail picture shown after the first check"
  barked() { [ "$(stat -c %s "$tmp/bark.raw" 2>/dev/null || echo 0)" -ge 10000 ]; }
  until_true 10 barked || fail "no bark played: $(stat -c %s "$tmp/bark.raw" 2>&1)"
  log "barked: $(stat -c %s "$tmp/bark.raw") bytes of sound"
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
