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
  expect_got_mail 20
  barked() { [ "$(stat -c %s "$tmp/bark.raw" 2>/dev/null || echo 0)" -ge 10000 ]; }
  until_true 10 barked || fail "no bark played: $(stat -c %s "$tmp/bark.raw" 2>&1)"
  log "barked: $(stat -c %s "$tmp/bark.raw") bytes of sound"
  exit 0
fi

wrong_then_right_password "$password"
out=$(nsenter -t "$peerPid" -n -- env XDG_DATA_HOME="$tmp/data" "$tovikCheck" 2>&1)
[ "$out" = $'verdict: mail\noutcome: completed' ] || fail "tovik-check with the saved file: $out"
log "the saved line logs in: $out"
