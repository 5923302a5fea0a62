#!/bin/bash
# The real notifier on a virtual display, checking a private Dovecot, on a session bus of the
# test's own (a dbus-daemon started and stopped here), with dbus-monitor recording what the
# notifier sends.
#
#   e2e_desktop_test.sh SCENARIO TOVIK POP3_PEER
#
#   no_service  no notification service and no tray on the bus: the tray item's registration
#               and, after the first check finds the message, one Notify with the arrival's
#               text and hints; with nothing to answer the calls, the window goes on as it
#               does without a bus
#   dunst       a real notification server (dunst) on the display shows the arrival; its
#               default action, invoked as a click does, starts the mail program registered
#               for mailto links
#   sni_tray    a real StatusNotifierWatcher and tray (status-notifier-watcher and
#               gtk-sni-tray-standalone) show the item: 無 before the first check, 有 after it
set -u
scenario=$1
tovik=$(realpath "$2") peer=$(realpath "$3")
user=e2e
password='right pass:1'

. "$(dirname "$0")/e2e_lib.sh"
e2e_setup
for t in dbus-daemon dbus-monitor; do command -v "$t" >/dev/null || fail "missing tool $t"; done
case $scenario in
  no_service) ;;
  dunst) for t in dunst dunstctl; do command -v "$t" >/dev/null || fail "missing tool $t"; done ;;
  sni_tray)
    for t in status-notifier-watcher gtk-sni-tray-standalone; do
      command -v "$t" >/dev/null || fail "missing tool $t"
    done
    ;;
  *) fail "unknown scenario $scenario" ;;
esac
start_peer "$user" "$password" 1
printf '127.0.0.1\r\n%s\r\n%s\r\n1\r\n0\r\n' "$user" "$password" >"$tmp/work/tovik.ini"

# The bus: a configuration of our own (nothing started on demand), its socket a file, which
# the notifier reaches from the server's network namespace too.
mkdir -p "$tmp/bus"
cat >"$tmp/bus/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=$tmp/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$tmp/bus/bus.conf" --nofork --nopidfile --print-address=1 \
  >"$tmp/bus/address" 2>"$tmp/bus/daemon.log" &
alsoStop+=($!)
has_address() { [ -s "$tmp/bus/address" ]; }
until_true 10 has_address || fail "dbus-daemon gave no address: $(cat "$tmp/bus/daemon.log")"
address=$(head -n 1 "$tmp/bus/address")
dbus-monitor --address "$address" >"$tmp/bus/monitor.log" 2>&1 &
alsoStop+=($!)
monitoring() { grep -q 'NameAcquired' "$tmp/bus/monitor.log" 2>/dev/null; }
until_true 10 monitoring || fail "dbus-monitor did not start: $(cat "$tmp/bus/monitor.log")"

start_display
if [ "$scenario" = dunst ]; then
  # The mail program: a script of ours, the desktop's handler of mailto links for the notifier.
  mkdir -p "$tmp/xdg/applications" "$tmp/config"
  printf '#!/bin/sh\necho "$#" >"%s/mailer.tmp" && mv "%s/mailer.tmp" "%s/mailer.note"\n' \
    "$tmp" "$tmp" "$tmp" >"$tmp/mailer.sh"
  chmod 0755 "$tmp/mailer.sh"
  printf '[Desktop Entry]\nType=Application\nName=Mail\nExec=%s %%u\nMimeType=x-scheme-handler/mailto;\n' \
    "$tmp/mailer.sh" >"$tmp/xdg/applications/e2email.desktop"
  printf '[Default Applications]\nx-scheme-handler/mailto=e2email.desktop\n' >"$tmp/config/mimeapps.list"
  DBUS_SESSION_BUS_ADDRESS="$address" dunst -conf /dev/null >"$tmp/dunst.log" 2>&1 &
  alsoStop+=($!)
  serving() { grep -q 'string "org.freedesktop.Notifications"' "$tmp/bus/monitor.log"; }
  until_true 10 serving || fail "dunst did not take the service's name: $(cat "$tmp/dunst.log")"
  start_tovik DBUS_SESSION_BUS_ADDRESS="$address" XDG_CONFIG_HOME="$tmp/config" \
    XDG_DATA_DIRS="$tmp/xdg" XDG_CONFIG_DIRS="$tmp/none"
  expect_got_mail 20
  sent() { grep -q "member=Notify$" "$tmp/bus/monitor.log"; }
  until_true 10 sent || fail "no Notify on the bus"
  # dunst draws the notification in a window of its own on the display.
  shown() { xdotool search --onlyvisible --class '^Dunst$' >/dev/null 2>&1; }
  until_true 10 shown || fail "dunst shows no notification"
  import -window root "$tmp/shown.png" 2>/dev/null && [ -n "${SHOTS_DIR:-}" ] &&
    cp "$tmp/shown.png" "$SHOTS_DIR/dunst.png"
  log "dunst shows the arrival"
  DBUS_SESSION_BUS_ADDRESS="$address" dunstctl action 0 >/dev/null 2>&1 ||
    fail "dunstctl could not invoke the default action"
  started() { [ -f "$tmp/mailer.note" ]; }
  until_true 10 started || fail "the click on the notification started no mail program"
  grep -q 'member=ActionInvoked' "$tmp/bus/monitor.log" || fail "no ActionInvoked on the bus"
  [ "$(cat "$tmp/mailer.note")" = 0 ] || fail "the mail program got arguments: $(cat "$tmp/mailer.note")"
  log "the notification's default action started the mail program, with no address"
  exit 0
fi
if [ "$scenario" = sni_tray ]; then
  # The tray's top left corner, where the standalone tray puts its first item: how many of its
  # pixels are near a colour (each channel within 24).
  near() {
    import -window root "$tmp/tray.png" 2>/dev/null || return 1
    convert "$tmp/tray.png" -crop 40x40+0+0 -depth 8 txt:- 2>/dev/null |
      awk -v r=$((16#${1:0:2})) -v g=$((16#${1:2:2})) -v b=$((16#${1:4:2})) '
        BEGIN { n = 0 }
        /^[0-9]/ { split($2, v, /[(),]/); dr = v[2] - r; dg = v[3] - g; db = v[4] - b;
                   if (dr * dr <= 576 && dg * dg <= 576 && db * db <= 576) n++ }
        END { print n }'
  }
  shows() { [ "$(near "$1")" -gt 10 ] && [ "$(near "$2")" -eq 0 ]; }
  DBUS_SESSION_BUS_ADDRESS="$address" status-notifier-watcher >"$tmp/watcher.log" 2>&1 &
  alsoStop+=($!)
  watching() { grep -q 'string "org.kde.StatusNotifierWatcher"' "$tmp/bus/monitor.log"; }
  until_true 10 watching || fail "no watcher: $(cat "$tmp/watcher.log")"
  DBUS_SESSION_BUS_ADDRESS="$address" gtk-sni-tray-standalone >"$tmp/host.log" 2>&1 &
  alsoStop+=($!)
  hosting() { xdotool search --onlyvisible --name '^gtk-sni-tray-standalone$' >/dev/null 2>&1; }
  until_true 10 hosting || fail "the tray did not come up: $(cat "$tmp/host.log")"
  # The first check comes a second after the window: the no-mail icon first.
  start_tovik DBUS_SESSION_BUS_ADDRESS="$address"
  until_true 5 shows FFD0B6 FC9551 || fail "the tray shows no 無 icon ($(near FFD0B6) pixels)"
  log "the tray shows 無"
  expect_got_mail 20
  until_true 10 shows FC9551 FFD0B6 || fail "the tray shows no 有 icon ($(near FC9551) pixels)"
  [ -n "${SHOTS_DIR:-}" ] && cp "$tmp/tray.png" "$SHOTS_DIR/sni_tray.png"
  log "the tray shows 有 after the check found mail"
  exit 0
fi
start_tovik DBUS_SESSION_BUS_ADDRESS="$address"
expect_got_mail 20

sent() { grep -q "member=$1" "$tmp/bus/monitor.log"; }
until_true 10 sent Notify || fail "no Notify on the bus: $(cat "$tmp/bus/monitor.log")"
until_true 5 sent RegisterStatusNotifierItem || fail "the tray item was not registered"
# The call's arguments follow its header line in the monitor's log.
call=$(awk '/member=Notify$/ {on = 1; print; next} /^(method|signal|error|method return)/ {on = 0} on' \
  "$tmp/bus/monitor.log")
for want in 'string "Tovik"' 'string "org.tovik.Tovik"' 'string "メールが届きました"' \
  "string \"$user@127.0.0.1\"" 'string "desktop-entry"' 'string "email.arrived"' \
  'string "default"'; do
  grep -qF "$want" <<<"$call" || fail "the Notify call lacks $want: $call"
done
grep -qF "$password" "$tmp/bus/monitor.log" && fail "the password went onto the bus"
[ "$(grep -c 'member=Notify$' "$tmp/bus/monitor.log")" = 1 ] || fail "more than one Notify"
log "tray item registered; one Notify with the arrival's text and hints"
# Nothing answered it, and the window is still there with no box over it.
has_window error && fail "a box came up"
log "no box; the window goes on"
exit 0
