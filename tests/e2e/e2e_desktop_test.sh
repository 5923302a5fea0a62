#!/bin/bash
# The real notifier on a virtual display, checking a private Dovecot, on a session bus of the
# test's own (a dbus-daemon started and stopped here) that no notification service and no tray
# serve, with dbus-monitor recording what the notifier sends: its tray item's registration and,
# after the first check finds the message, one Notify with the arrival's text and hints. With
# nothing to answer the calls, the window goes on as it does without a bus.
#
#   e2e_desktop_test.sh TOVIK POP3_PEER
set -u
scenario=desktop
tovik=$(realpath "$1") peer=$(realpath "$2")
user=e2e
password='right pass:1'

. "$(dirname "$0")/e2e_lib.sh"
e2e_setup
for t in dbus-daemon dbus-monitor; do command -v "$t" >/dev/null || fail "missing tool $t"; done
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
