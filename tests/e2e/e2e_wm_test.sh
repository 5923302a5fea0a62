#!/bin/bash
# The real notifier under a real window manager (Debian's openbox with its own default
# configuration) on Xvfb: the main window is centred with its frame in the work area; Alt+Space
# is the window manager's (its window menu opens, ours does not); Shift+F10 still opens ours.
#
#   e2e_wm_test.sh TOVIK POP3_PEER
set -u
scenario=wm
tovik=$(realpath "$1") peer=$(realpath "$2")
user=e2e
password='e2e pass'

. "$(dirname "$0")/e2e_lib.sh"
e2e_setup
command -v openbox >/dev/null || fail "missing tool openbox"
command -v xprop >/dev/null && command -v xwininfo >/dev/null || fail "missing xprop or xwininfo"
start_peer "$user" "$password" 1
printf '127.0.0.1\r\n%s\r\n%s\r\n1\r\n0\r\n' "$user" "$password" >"$tmp/work/tovik.ini"

start_display
# Its configuration is the package's own: a home of its own without any.
mkdir -p "$tmp/home"
HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
alsoStop+=("$!")
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
until_true 20 wm_running || fail "openbox did not start: $(cat "$tmp/openbox.log")"
log "openbox is running"

start_tovik
main=$(window Tovik)
until_true 20 shows_colour || fail "the got-mail picture did not show"

# The frame: the client's place on the screen widened by the frame's extents.
frame_geometry() {
  local info extents
  info=$(xwininfo -id "$main") || return 1
  extents=$(xprop -id "$main" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ' ')
  [ -n "$extents" ] || return 1
  IFS=, read -r fl fr ft fb <<<"$extents"
  cx=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  cy=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  cw=$(sed -n 's/.*Width: *//p' <<<"$info")
  ch=$(sed -n 's/.*Height: *//p' <<<"$info")
  fx=$((cx - fl)) fy=$((cy - ft)) fw=$((cw + fl + fr)) fh=$((ch + ft + fb))
}
read -r ax ay aw ah <<<"$(xprop -root _NET_WORKAREA | sed -n 's/.*= *//p' | tr -d ',' |
  awk '{print $1, $2, $3, $4}')"
[ -n "${ah:-}" ] || fail "no work area"
# Twice the offset of the centres, so an odd size cannot round it away.
centred() {
  frame_geometry || return 1
  dx=$((2 * fx + fw - 2 * ax - aw)) dy=$((2 * fy + fh - 2 * ay - ah))
  [ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 2 ]
}
until_true 10 centred ||
  fail "frame ${fw}x${fh}+${fx}+${fy} (extents $fl,$fr,$ft,$fb) not centred in ${aw}x${ah}+${ax}+${ay}"
[ "$ft" -gt 0 ] || fail "openbox gave the window no title bar"
log "frame ${fw}x${fh}+${fx}+${fy} centred in the work area ${aw}x${ah}+${ax}+${ay}"

# Our system menu is a second visible window of the notifier's.
ours_open() { [ "$(xdotool search --onlyvisible --pid "$tovikPid" | wc -l)" -ge 2 ]; }
# Mapped windows on the root: a menu of openbox's is one more of them (our own menu is too,
# which ours_open tells apart).
mapped_popups() {
  local w
  for w in $(xwininfo -root -children | awk '/^ +0x/{print $1}'); do
    xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$w"
  done
}
before=$(mapped_popups | wc -l)
wm_menu_open() { [ "$(mapped_popups | wc -l)" -gt "$before" ]; }

xdotool windowfocus --sync "$main" key alt+space || fail "no focus for the main window"
until_true 10 wm_menu_open || fail "Alt+Space opened no window menu of openbox"
ours_open && fail "Alt+Space reached the notifier: its system menu opened"
log "Alt+Space opened openbox's window menu, not ours"
xdotool key Escape
wm_menu_closed() { ! wm_menu_open; }
until_true 10 wm_menu_closed || fail "openbox's menu stayed open"

xdotool windowfocus --sync "$main" key shift+F10 || fail "no focus for the main window"
until_true 10 ours_open || fail "Shift+F10 opened no system menu"
log "Shift+F10 opened the notifier's system menu"
xdotool key Escape
ours_closed() { ! ours_open; }
until_true 10 ours_closed || fail "the system menu stayed open"
kill -0 "$tovikPid" 2>/dev/null || fail "the notifier ended"
log "passed"
