# Shared by the end-to-end scripts: a temp dir, a display of our own, a private Dovecot, the real
# notifier in the server's network namespace, bounded waits, and cleanup of every process by PID.
#
# The sourcing script sets scenario, tovik and peer first, then calls e2e_setup.
# shellcheck shell=bash disable=SC2154

gotMailColour='#FC9551'
xvfbPid="" tovikPid="" peerStarted=""
alsoStop=()  # PIDs of further processes to stop on the way out (not necessarily our children)

log() { echo "e2e[$scenario]: $*"; }
fail() {
  log "FAIL: $*"
  [ -s "$tmp/tovik.log" ] && sed 's/^/  tovik: /' "$tmp/tovik.log"
  [ -s "$tmp/xvfb.log" ] && sed 's/^/  Xvfb: /' "$tmp/xvfb.log"
  exit 1
}

# skip REASON: the test cannot run here; ctest counts status 77 as skipped.
skip() {
  log "SKIP: $*"
  exit 77
}

# alive PID: the process exists and is not a zombie (an orphan may stay one for a while).
alive() {
  local s
  s=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$s" ] && [ "$s" != Z ] && [ "$s" != X ]
}

# stop PID: TERM, then KILL after a bounded wait; reaps it when it is our own child.
stop() {
  local p=$1 i
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    alive "$p" || break
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null
  wait "$p" 2>/dev/null
}

e2e_cleanup() {
  local p
  stop "$tovikPid"
  for p in "${alsoStop[@]}"; do stop "$p"; done
  [ -n "$peerStarted" ] && "$peer" stop >/dev/null 2>&1
  stop "$xvfbPid"
  rm -rf "$tmp"
}

# until_true SECONDS CMD...: runs CMD every 0.2 s until it succeeds; false when the bound passes.
# Fails the test at once when the notifier has ended.
until_true() {
  local bound=$1 i
  shift
  for ((i = 0; i < bound * 5; i++)); do
    "$@" && return 0
    [ -z "$tovikPid" ] || kill -0 "$tovikPid" 2>/dev/null || fail "the notifier ended"
    sleep 0.2
  done
  return 1
}

# The visible top-level window with exactly this caption.
window() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window "$1")" ]; }
no_window() { [ -z "$(window "$1")" ]; }
shows_colour() {
  import -window "$(window Tovik)" "$tmp/shot.png" 2>/dev/null &&
    convert "$tmp/shot.png" -format %c histogram:info:- 2>/dev/null | grep -qi "$gotMailColour"
}

# e2e_setup: checks the tools, makes $tmp with work/ (the notifier's directory) and data/, and
# installs the cleanup.
e2e_setup() {
  local t
  tmp=$(mktemp -d /tmp/tovik-e2e.XXXXXX) && chmod 0755 "$tmp" || exit 1  # Dovecot serves as nobody
  trap e2e_cleanup EXIT
  [ "$(id -u)" -eq 0 ] || skip "needs root (network namespace, port 110)"
  unshare -n true 2>/dev/null || skip "no network namespace can be made here (unshare -n fails)"
  for t in Xvfb xdpyinfo xdotool import convert nsenter; do
    command -v "$t" >/dev/null || fail "missing tool $t"
  done
  mkdir -p "$tmp/work" "$tmp/data" || fail "no work directory"
}

# start_peer USER PASSWORD MESSAGES: a private Dovecot on 127.0.0.1:110 in a namespace of its own,
# serving a maildrop of that many messages; sets peerPid.
start_peer() {
  local i
  export POP3_PEER_DIR=$tmp/peer POP3_PEER_NO_PENALTY=1 POP3_PEER_FAIL_DELAY="0 secs"
  mkdir -p "$tmp/mail/new" "$tmp/mail/cur" "$tmp/mail/tmp"
  for ((i = 1; i <= $3; i++)); do
    printf 'From: a@example.invalid\nSubject: hello %d\n\nbody\n' "$i" >"$tmp/mail/new/$i.e2e"
  done
  peerStarted=1
  "$peer" start "$tmp/mail" "$1" "$2" >"$tmp/peer.log" 2>&1 ||
    fail "Dovecot did not start: $(cat "$tmp/peer.log")"
  peerPid=$("$peer" pid) || fail "no Dovecot PID"
}

# start_display: an Xvfb of our own on a display number it holds the lock of (scripts/xvfb.sh,
# which also gives -noreset: a reset when the last client leaves would refuse a client
# connecting in that moment, the notifier after a probe).
start_display() {
  # shellcheck source=../../scripts/xvfb.sh
  . "$(dirname "${BASH_SOURCE[0]}")/../../scripts/xvfb.sh"
  start_xvfb "$tmp/xvfb.log" -screen 0 640x480x24 -nolisten tcp ||
    fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
  xvfbPid=$xvfb_pid
  export DISPLAY=$xvfb_display
}

# start_tovik [NAME=VALUE...]: the notifier in $tmp/work, in the server's network namespace, with
# these extra environment settings; waits for its window "Tovik".
start_tovik() {
  cd "$tmp/work" || fail "no work directory"
  # The display as the notifier will see it, from inside the namespace.
  until_true 10 nsenter -t "$peerPid" -n -- xdotool getmouselocation >/dev/null 2>&1 ||
    fail "the display :${DISPLAY#:} cannot be reached from the server's namespace"
  nsenter -t "$peerPid" -n -- env XDG_DATA_HOME="$tmp/data" QT_QPA_PLATFORM=xcb "$@" "$tovik" \
    </dev/null >"$tmp/tovik.log" 2>&1 &
  tovikPid=$!
  until_true 20 has_window Tovik || fail "no window 'Tovik'"
  log "window 'Tovik' is up"
}

# ---- Scenarios that every system's notifier plays the same way ----

# expect_got_mail SECONDS: the first check (about a second in) shows the got-mail picture
# within SECONDS.
expect_got_mail() {
  until_true "$1" shows_colour || fail "the got-mail picture did not show"
  log "got-mail picture shown after the first check"
}

# wrong_then_right_password PASSWORD: the settings hold a wrong password. The box "error" comes
# up, then the settings dialog; PASSWORD typed there and OK make the next check (one minute
# later) show the got-mail picture with no box, and ./tovik.ini keeps the password only sealed.
wrong_then_right_password() {
  local password=$1 line3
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
  until_true 10 no_window 'Tovikの設定' || fail "the settings dialog did not close"
  log "right password saved; waiting for the next check (one minute)"
  until_true 90 shows_colour || fail "the next check did not show the got-mail picture"
  has_window error && fail "another error box"
  log "got-mail picture shown after the next check"
  line3=$(sed -n '3p' "$tmp/work/tovik.ini" | tr -d '\r')
  case $line3 in
    *"$password"* | wrong) fail "the password line is not protected: $line3" ;;
    tovik-sealed:*) log "the password line is sealed" ;;
    *) fail "the password line is not sealed: $line3" ;;
  esac
}

# about_box_closes_and_opens_again KEYS: the About box that is up is closed by Return; opened
# again by the script's own open_about with KEYS (one word, split at blanks), it is closed by
# Esc; the main window goes on.
about_box_closes_and_opens_again() {
  local about='Tovikのﾊﾞｰｼﾞｮﾝ情報'
  xdotool windowfocus --sync "$(window "$about")" key Return
  until_true 10 no_window "$about" || fail "Return did not close the About box"
  log "Return closed the box"
  # shellcheck disable=SC2086
  open_about $1
  log "About box is up again ($1)"
  xdotool windowfocus --sync "$(window "$about")" key Escape
  until_true 10 no_window "$about" || fail "Esc did not close the About box"
  sleep 0.5
  has_window Tovik || fail "the main window is gone"
  kill -0 "$tovikPid" 2>/dev/null || fail "the notifier ended"
  log "Esc closed the box; the main window goes on"
}
