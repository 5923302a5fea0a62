#!/bin/bash
# The Windows program under Wine on a virtual display, checking a private Dovecot in a network
# namespace. Runs under scripts/wine-env (its prefix is copied, so that a Wine server of the
# test's own starts inside the Dovecot's namespace, where the program's sockets are made).
#
#   e2e_wine_test.sh SCENARIO TOVIK_EXE POP3_PEER
#
#   got_mail        a maildrop with one message: the window "Tovik" opens and, after the first
#                   check about a second later, shows the got-mail picture
#   wrong_password  the box "error" comes up, then the settings dialog; the right password
#                   typed there and OK make the next check (a minute later) show the picture
#   japanese        a right-click opens the settings dialog: 299 x 148 pixels inside its frame
#                   at 96 dpi, its labels drawn on one line each in the Japanese font
#   bark_close      the bark on: the got-mail picture shows (the bark starts after it); Alt+F4
#                   closes the window while the bark plays, and the process ends (20 s at most)
#   about_box       Alt+Space opens the platform's system menu, its last entry the About box
#                   (the icon on it);
#                   Return closes it; Shift+F10 opens the menu again, Esc closes the box; the
#                   main window goes on
#   imap_push       the server watched over IMAP (imaps://, Schannel, the test CA as the system's
#                   root store), interval ten minutes: a delivered message shows within seconds,
#                   marking it seen turns the picture back
#   dpi144          the prefix at 144 dpi (LogPixels): the got-mail picture drawn at 84 x 84, the
#                   settings dialog scaled with its font (about 1.5 times 299 x 148), each label on
#                   one line and none cut off at its edge, the About box's icon at 48 pixels
#
# SHOTS_DIR (optional): a directory that gets copies of the screenshots taken.
set -u
scenario=$1
tovik=$(realpath "$2") peer=$(realpath "$3")
user=e2e
password='right pass:1'

. "$(dirname "$0")/../e2e/e2e_lib.sh"
e2e_setup
[ -n "${WINEPREFIX:-}" ] && [ -f "$WINEPREFIX/.tovik-ready" ] ||
  fail "run under scripts/wine-env (no prepared Wine prefix)"
command -v wine >/dev/null || fail "missing tool wine"

# The test's own prefix: links to the prepared one's files (beside it, so on its file system),
# its own registry (Wine rewrites it).
prefixDir=$(mktemp -d "$(dirname "$WINEPREFIX")/e2e-prefix.XXXXXX") || fail "no room for a prefix"
prefix=$prefixDir/prefix
mkdir -p "$tmp/winetmp"
wine_env=(WINEPREFIX="$prefix" TMPDIR="$tmp/winetmp" WINEARCH=win64 WINEDEBUG=-all
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=" LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8)
wine_cleanup() {
  # The program first, then the test's Wine server, gracefully (it takes Wine's own processes
  # with it), then the rest.
  stop "$tovikPid"
  tovikPid=""
  env "${wine_env[@]}" timeout 60 wineserver -k >/dev/null 2>&1
  env "${wine_env[@]}" timeout 60 wineserver -w >/dev/null 2>&1
  rm -rf "$prefixDir"
  e2e_cleanup
}
trap wine_cleanup EXIT
cp -al "$WINEPREFIX" "$prefix" || fail "cannot copy the Wine prefix"
for f in "$WINEPREFIX"/*.reg; do
  rm -f "$prefix/${f##*/}" && cp "$f" "$prefix/" || fail "cannot copy $f"
done

case $scenario in
  wrong_password) typed=wrong ;;
  got_mail | japanese | about_box | bark_close | dpi144 | imap_push) typed=$password ;;
  *) fail "unknown scenario $scenario" ;;
esac
launch=()
if [ "$scenario" = imap_push ]; then
  # TLS on a certificate of a CA made here, which the program trusts as the system's root store
  # (Wine reads it from the host's bundle, bound over in a mount namespace of the program's own).
  pki=$tmp/pki
  mkdir -p "$pki" && chmod 0755 "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tovik e2e CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.3" \
      -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null &&
    printf 'subjectAltName=IP:127.0.0.3\nextendedKeyUsage=serverAuth\n' >"$pki/server.ext" &&
    openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
      -CAcreateserial -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null ||
    fail "openssl could not make the certificates"
  export POP3_PEER_IMAP=1 POP3_PEER_ADDRESS=127.0.0.3 POP3_PEER_TLS_CERT=$pki/server.pem
  export POP3_PEER_TLS_KEY=$pki/server.key POP3_PEER_FAST=1
  start_peer "$user" "$password" 0
  printf 'imaps://127.0.0.3\r\n%s\r\n%s\r\n10\r\n0\r\n' "$user" "$typed" >"$tmp/work/tovik.ini"
  launch=(unshare -m -- sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"'
    "$pki/ca.pem")
else
  start_peer "$user" "$password" 1
  bark=0
  [ "$scenario" = bark_close ] && bark=1
  printf '127.0.0.1\r\n%s\r\n%s\r\n1\r\n%s\r\n' "$user" "$typed" "$bark" >"$tmp/work/tovik.ini"
fi
start_display

# The program in $tmp/work, in the server's namespace; waits for its window "Tovik".
cd "$tmp/work" || fail "no work directory"
until_true 10 nsenter -t "$peerPid" -n -- xdotool getmouselocation >/dev/null 2>&1 ||
  fail "the display :${DISPLAY#:} cannot be reached from the server's namespace"
if [ "$scenario" = dpi144 ]; then
  nsenter -t "$peerPid" -n -- env "${wine_env[@]}" timeout 60 wine reg add \
    'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1 ||
    fail "cannot set the prefix's DPI"
fi
started=$(date +%s.%N)
nsenter -t "$peerPid" -n -- "${launch[@]}" env "${wine_env[@]}" wine "$tovik" </dev/null \
  >"$tmp/tovik.log" 2>&1 &
tovikPid=$!
until_true 60 has_window Tovik || fail "no window 'Tovik'"
log "window 'Tovik' is up after $(awk "BEGIN { print $(date +%s.%N) - $started }") s"
main=$(window Tovik)

shot() {
  import -window "$1" "$tmp/$2" 2>/dev/null || fail "no screenshot $2"
  [ -n "${SHOTS_DIR:-}" ] && cp "$tmp/$2" "$SHOTS_DIR/wine-$2"
  return 0
}

case $scenario in
imap_push)
  deliver() {
    printf 'From: a@example.invalid\nSubject: %s\n\nbody\n' "$1" >"$tmp/mail/tmp/$1.e2e"
    chown 65534:65534 "$tmp/mail/tmp/$1.e2e"
    mv "$tmp/mail/tmp/$1.e2e" "$tmp/mail/new/$1.e2e"
  }
  sleep 3
  shows_colour && fail "got mail with an empty INBOX"
  has_window error && fail "a box at start"
  t=$(date +%s.%N)
  deliver one
  until_true 15 shows_colour || fail "a delivered message did not show within 15 s"
  log "delivered -> got-mail picture in $(awk "BEGIN { print $(date +%s.%N) - $t }") s"
  t=$(date +%s.%N)
  for f in "$tmp/mail/new/"*; do mv "$f" "$tmp/mail/cur/$(basename "$f"):2,S"; done
  until_true 15 bash -c '! import -window "$0" "$1" 2>/dev/null ||
    ! convert "$1" -format %c histogram:info:- 2>/dev/null | grep -qi "$2"' \
    "$main" "$tmp/shot2.png" "$gotMailColour" || fail "marking it seen did not turn it back"
  log "marked seen -> no-mail picture in $(awk "BEGIN { print $(date +%s.%N) - $t }") s"
  has_window error && fail "a box"
  ;;

got_mail)
  expect_got_mail 30
  [ -n "${SHOTS_DIR:-}" ] && cp "$tmp/shot.png" "$SHOTS_DIR/wine-got-mail.png"
  ;;

wrong_password)
  wrong_then_right_password "$password"
  ;;

japanese)
  until_true 30 shows_colour || fail "the got-mail picture did not show"
  xdotool mousemove --window "$main" 28 40 click 3
  until_true 20 has_window 'Tovikの設定' || fail "no settings dialog after a right-click"
  dialog=$(window 'Tovikの設定')
  sleep 0.5
  shot "$dialog" settings.png
  # Wine draws the frame itself: 3 pixels of dialog frame on each side, a 19-pixel caption.
  read -r width height < <(identify -format '%w %h' "$tmp/settings.png")
  clientW=$((width - 6)) clientH=$((height - 6 - 19))
  [ "$clientW" -eq 299 ] && [ "$clientH" -eq 148 ] ||
    fail "the settings dialog is ${clientW} x ${clientH}, not 299 x 148"
  log "settings dialog is 299 x 148 inside its frame"
  # The label "メール着信したら吠える" (16 to 88 of 171 units across, 72 to 84 of 91 down, so
  # 126 x 20 pixels at 28,117 of the client area): drawn in a proportional Japanese font it
  # stays on one line; a monospaced one wraps it, a font without kana leaves it empty or boxed.
  convert "$tmp/settings.png" -crop "126x20+$((3 + 28))+$((3 + 19 + 117))" +repage \
    -colorspace Gray -threshold 50% -negate -trim -format '%w %h' info: >"$tmp/ink" 2>/dev/null ||
    fail "cannot measure the label"
  read -r inkW inkH <"$tmp/ink"
  log "label ink: ${inkW} x ${inkH} pixels"
  [ "$inkH" -le 14 ] || fail "the label wraps or is too tall: ${inkW} x ${inkH}"
  [ "$inkW" -ge 100 ] || fail "the label is too narrow for eleven glyphs: ${inkW} x ${inkH}"
  xdotool windowfocus --sync "$dialog" key Escape
  until_true 10 no_window 'Tovikの設定' || fail "Esc did not close the settings dialog"
  ;;

bark_close)
  until_true 30 shows_colour || fail "the got-mail picture did not show"
  log "got-mail picture shown, the bark started; closing the window"
  # The window as it is now (the one found at start may have been made again since).
  until_true 10 xdotool windowfocus --sync "$(window Tovik)" 2>/dev/null ||
    fail "no focus for the main window"
  xdotool key alt+F4 || fail "cannot type Alt+F4"
  closed=$(date +%s.%N)
  # Not until_true: the notifier is meant to end here.
  for ((i = 0; i < 100; i++)); do
    alive "$tovikPid" || break
    sleep 0.2
  done
  alive "$tovikPid" && fail "the process still runs 20 s after Alt+F4 (window shown: $(window Tovik))"
  log "the process ended $(awk "BEGIN { print $(date +%s.%N) - $closed }") s after Alt+F4"
  wait "$tovikPid" 2>/dev/null
  tovikPid=""
  ;;

about_box)
  about='Tovikのﾊﾞｰｼﾞｮﾝ情報'
  until_true 30 shows_colour || fail "the got-mail picture did not show"
  # open_about KEY...: the keys to the focused main window open the platform's system menu;
  # our entry is its last one (Up from the first), so access keys that Wine's own entry shares
  # do not matter.
  open_about() {
    xdotool windowfocus --sync "$main" key "$1" || fail "no focus for the main window"
    sleep 0.5
    shot root "menu-$1.png"
    xdotool key --delay 100 Up Return
    until_true 10 has_window "$about" || fail "no About box after $1, Up, Return"
  }
  open_about alt+space
  log "About box is up (Alt+Space, Up, Return)"
  shot "$(window "$about")" about.png
  # The icon (11 to 31 of the box's 235 units across) stands left of the texts (from 40 on):
  # black pixels in that strip of the client area (inside the 3-pixel frame and the caption).
  width=$(identify -format %w "$tmp/about.png") || fail "no size of the screenshot"
  left=$(convert "$tmp/about.png" -crop "$(((width - 6) * 35 / 235))x+3+22" +repage \
    -format %c histogram:info:-)
  black=$(printf '%s\n' "$left" | awk '/#000000 /{print $1+0}')
  [ "${black:-0}" -ge 100 ] || fail "too few black pixels where the icon is: ${black:-0}"
  log "the box shows the icon ($black black pixels)"
  about_box_closes_and_opens_again shift+F10
  ;;
dpi144)
  until_true 30 shows_colour || fail "the got-mail picture did not show"
  # The picture's ground colour fills it but for the glyph: its box is the picture's.
  read -r picW picH < <(convert "$tmp/shot.png" -fill black +opaque '#99BBFF' -fill white \
    -opaque '#99BBFF' -trim -format '%w %h' info:)
  [ "$picW" = 84 ] && [ "$picH" = 84 ] || fail "the picture is ${picW} x ${picH}, not 84 x 84"
  log "picture drawn at 84 x 84"
  xdotool mousemove --window "$main" 40 60 click 3
  until_true 20 has_window 'Tovikの設定' || fail "no settings dialog after a right-click"
  dialog=$(window 'Tovikの設定')
  sleep 0.5
  shot "$dialog" settings-144.png
  # A 3-pixel frame, and the caption drawn at the DPI too: 28 pixels at 144 dpi.
  read -r width height < <(identify -format '%w %h' "$tmp/settings-144.png")
  clientW=$((width - 6)) clientH=$((height - 6 - 28))
  log "settings dialog: ${clientW} x ${clientH} inside its frame"
  [ "$clientW" -ge 440 ] && [ "$clientW" -le 480 ] && [ "$clientH" -ge 215 ] &&
    [ "$clientH" -le 240 ] || fail "the settings dialog is ${clientW} x ${clientH}, not scaled 1.5 times"
  # Each label's box (dialog units, from the template) in pixels of this dialog; its ink must
  # stay on one line (at most 21 pixels high at 18-pixel text) and end before the box's right
  # edge, where the control would cut it off.
  while read -r name x y w h; do
    px=$((3 + x * clientW / 171)) py=$((3 + 28 + y * clientH / 91))
    pw=$((w * clientW / 171)) ph=$((h * clientH / 91))
    convert "$tmp/settings-144.png" -crop "${pw}x${ph}+${px}+${py}" +repage -colorspace Gray \
      -threshold 50% -negate -format '%@' info: >"$tmp/ink" 2>/dev/null || fail "cannot measure $name"
    IFS='x+' read -r inkW inkH inkX inkY <"$tmp/ink"
    log "label $name: ink ${inkW} x ${inkH} at ${inkX},${inkY} of ${pw} x ${ph}"
    [ "$inkH" -le 21 ] || fail "the label $name wraps or is too tall: ${inkW} x ${inkH}"
    [ $((inkX + inkW)) -lt "$pw" ] || fail "the label $name is cut off at its right edge"
    [ "$inkW" -ge $((w * clientW / 171 / 3)) ] || fail "the label $name is nearly empty: ${inkW} wide"
  done <<'LABELS'
server 4 8 40 12
user 4 24 40 12
password 4 40 40 12
interval 4 56 40 12
bark 16 72 72 12
LABELS
  xdotool windowfocus --sync "$dialog" key Escape
  until_true 10 no_window 'Tovikの設定' || fail "Esc did not close the settings dialog"
  about='Tovikのﾊﾞｰｼﾞｮﾝ情報'
  xdotool windowfocus --sync "$main" key alt+space || fail "no focus for the main window"
  sleep 0.5
  xdotool key --delay 100 Up Return
  until_true 10 has_window "$about" || fail "no About box"
  sleep 0.5
  shot "$(window "$about")" about-144.png
  # The icon control (11 to 31 of 235 units across, 17 to 37 of 55 down): the emblem's black
  # ink is 28 of the icon's 32 pixels wide at 96 dpi, so about 42 of 48 at 144.
  width=$(identify -format %w "$tmp/about-144.png")
  convert "$tmp/about-144.png" -crop "$(((width - 6) * 35 / 235))x$((width / 4))+3+31" +repage \
    -fill white +opaque '#000000' -trim -format '%w %h' info: >"$tmp/ink"
  read -r iconW iconH <"$tmp/ink"
  log "About box icon ink: ${iconW} x ${iconH}"
  [ "$iconW" -ge 38 ] && [ "$iconW" -le 48 ] || fail "the About box's icon is ${iconW} wide, not 48-pixel"
  xdotool windowfocus --sync "$(window "$about")" key Escape
  until_true 10 no_window "$about" || fail "Esc did not close the About box"
  ;;
esac
exit 0
