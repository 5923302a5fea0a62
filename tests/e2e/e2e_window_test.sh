#!/bin/bash
# The main window's other entries on the real notifier under Xvfb: the mail program started by
# a double-click, and the About box reached through the system menu. A private Dovecot with one
# message keeps the checks quiet (no box opens), so only what the test does shows up.
#
#   e2e_window_test.sh SCENARIO TOVIK POP3_PEER
#
#   launcher   the desktop's mailto handler is a recording script in a directory whose name
#              holds a blank: a single click starts nothing; a double-click on the picture
#              starts it with its registered arguments but no address; a second double-click
#              starts it anew
#   about_box  Shift+F10 opens the system menu, its access key A the box "Tovikのﾊﾞｰｼﾞｮﾝ情報"
#              (the icon and a light ground on it), Return closes it; the Menu key, Up and
#              Return open it again, Esc closes it; the main window stays
#
# SHOTS_DIR (optional): a directory that gets copies of the screenshots taken.
set -u
scenario=$1
tovik=$(realpath "$2") peer=$(realpath "$3")
user=e2e
password='e2e pass'

. "$(dirname "$0")/e2e_lib.sh"
e2e_setup
start_peer "$user" "$password" 1
printf '127.0.0.1\r\n%s\r\n%s\r\n1\r\n0\r\n' "$user" "$password" >"$tmp/work/tovik.ini"

# A desktop of our own: GIO finds the mailto handler only in the test's directories.
mailDir="$tmp/mail program"
launches=$tmp/launches
mkdir -p "$mailDir" "$launches" "$tmp/config" "$tmp/config-dirs" "$tmp/share/applications"
# Records its name and arguments under its PID, then the PID in the list of starts, and stays
# (bounded) like a mail program would.
cat >"$mailDir/testmail" <<EOF
#!/bin/sh
{ printf 'name=%s\nargc=%s\n' "\$0" "\$#"; for a; do printf 'arg=%s\n' "\$a"; done; } \\
  >"$launches/\$\$" && echo "\$\$" >>"$launches/started"
exec sleep 120
EOF
chmod 0755 "$mailDir/testmail"
cat >"$tmp/share/applications/testmail.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Test Mail
Exec="$mailDir/testmail" --compose %u
MimeType=x-scheme-handler/mailto;
EOF
printf '[Default Applications]\nx-scheme-handler/mailto=testmail.desktop\n' >"$tmp/config/mimeapps.list"

start_display
start_tovik XDG_CONFIG_HOME="$tmp/config" XDG_CONFIG_DIRS="$tmp/config-dirs" \
  XDG_DATA_DIRS="$tmp/share" XDG_CURRENT_DESKTOP=
main=$(window Tovik)
# The first check (about a second in) shows the got-mail picture; after it the next check is a
# minute away, so nothing else opens while the test works.
until_true 20 shows_colour || fail "the got-mail picture did not show"
cp "$tmp/shot.png" "$tmp/main.png"
log "got-mail picture shown"

# PIDs of the recorded starts, oldest first; each is stopped on the way out.
launched() { cat "$launches/started" 2>/dev/null; }
launch_count() { launched | wc -l; }
has_launches() { [ "$(launch_count)" -ge "$1" ]; }
watch_launches() {
  local p
  for p in $(launched); do
    case " ${alsoStop[*]} " in *" $p "*) ;; *) alsoStop+=("$p") ;; esac
  done
}
# click_picture COUNT: COUNT clicks of the left button on the middle of the picture. The server
# takes the motion and the clicks in order; no --sync, which waits its full time-out when the
# pointer is there already.
click_picture() {
  xdotool mousemove --window "$main" 28 28 click --repeat "$1" --delay 80 1
}

shot() {
  import -window "$1" "$tmp/$2" 2>/dev/null || fail "no screenshot of $2"
  [ -z "${SHOTS_DIR:-}" ] || cp "$tmp/$2" "$SHOTS_DIR/$2"
}

[ -z "${SHOTS_DIR:-}" ] || cp "$tmp/main.png" "$SHOTS_DIR/main.png"

case $scenario in
launcher)
  click_picture 1
  # Nothing to wait for: give a wrong start more than the double-click interval to show up.
  sleep 1
  watch_launches
  [ "$(launch_count)" -eq 0 ] || fail "a single click started the mail program"
  log "a single click starts nothing"

  for n in 1 2; do
    click_picture 2
    until_true 10 has_launches "$n" || fail "double-click $n started no mail program"
    watch_launches
    pid=$(launched | tail -n 1)
    record=$(cat "$launches/$pid")
    # As the desktop starts it with no address: its registered arguments without the %u.
    [ "$record" = "$(printf 'name=%s\nargc=1\narg=--compose' "$mailDir/testmail")" ] ||
      fail "start $n: unexpected name or arguments: $record"
    alive "$pid" || fail "start $n: the mail program is not running"
    log "double-click $n started the mail program (PID $pid) with no address"
    sleep 0.6  # the next clicks must not pair with these into a double-click
  done
  sleep 1
  watch_launches
  [ "$(launch_count)" -eq 2 ] || fail "$(launch_count) starts for two double-clicks"
  first=$(launched | head -n 1)
  alive "$first" || fail "the first mail program ended"
  kill -0 "$tovikPid" 2>/dev/null || fail "the notifier ended"
  log "two double-clicks, two mail programs; the notifier goes on"
  ;;

about_box)
  about='Tovikのﾊﾞｰｼﾞｮﾝ情報'
  # The system menu is a second visible window of the notifier's, beside the main window.
  menu_open() { [ "$(xdotool search --onlyvisible --pid "$tovikPid" | wc -l)" -ge 2 ]; }
  # open_about KEY CHOICE...: KEY to the focused main window opens the menu; the CHOICE keys
  # then go to the open menu.
  open_about() {
    xdotool windowfocus --sync "$main" key "$1" || fail "no focus for the main window"
    until_true 10 menu_open || fail "$1 opened no system menu"
    shift
    xdotool key --delay 50 "$@"
    until_true 10 has_window "$about" || fail "no About box after $*"
  }

  open_about shift+F10 a
  box=$(window "$about")
  log "About box is up (Shift+F10, A)"
  shot "$box" about.png
  # The icon (11 to 31 of the box's 235 units across) stands alone left of the texts (from 40
  # on): black pixels in that strip, on a light ground.
  width=$(identify -format %w "$tmp/about.png") || fail "no size of the screenshot"
  left=$(convert "$tmp/about.png" -crop "$((width * 35 / 235))x+0+0" +repage \
    -format %c histogram:info:-)
  black=$(printf '%s\n' "$left" | awk '/#000000 /{print $1+0}')
  ground=$(printf '%s\n' "$left" | sort -rn | head -n 1 |
    sed -n 's/.*(\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p')
  [ "${black:-0}" -ge 100 ] || fail "too few black pixels where the icon is: ${black:-0}"
  read -r r g b <<<"$ground"
  if [ "${r:-0}" -lt 200 ] || [ "${g:-0}" -lt 200 ] || [ "${b:-0}" -lt 200 ]; then
    fail "the ground of the box is not light: $ground"
  fi
  log "the box shows the icon ($black black pixels) on a light ground ($ground)"

  about_box_closes_and_opens_again "Menu Up Return"
  ;;

*) fail "unknown scenario $scenario" ;;
esac
