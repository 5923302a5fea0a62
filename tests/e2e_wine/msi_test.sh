#!/bin/bash
# The installer under Wine, in a fresh prefix of its own: msiexec /i ... /qn installs per user
# (no administrator) into %LOCALAPPDATA%\Programs\Tovik with the Start menu's "Tovik" and an
# entry in "Apps & features" with the version; the shortcut starts tovik.exe in %APPDATA%\Tovik,
# where the settings dialog's OK saves tovik.ini; msiexec /x removes the programs, the shortcut
# and the entry, and leaves tovik.ini where it was. On a virtual display of its own: other
# tests' windows carry the same captions.
#
#   msi_test.sh MAKE_MSI WIN32_BUILD_DIR VERSION
set -u
makeMsi=$(realpath "$1") build=$(realpath "$2") version=$3
scenario=msi
. "$(dirname "$0")/../e2e/e2e_lib.sh"
for t in wine wineboot wineserver wixl msibuild msiinfo xdotool Xvfb; do
  command -v "$t" >/dev/null || { echo "SKIP: missing $t"; exit 77; }
done
work=$(mktemp -d /tmp/tovik-msi-test.XXXXXX) || exit 1
tmp=$work # for e2e_lib's fail
export WINEPREFIX=$work/prefix TMPDIR=$work/tmp WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe="
mkdir -p "$TMPDIR"
tovikPid= # (e2e_lib's, which until_true watches; Wine's start ends before the program does)
startPid=
cleanup() {
  # The prefix's Wine server takes the notifier with it.
  timeout 60 wineserver -k >/dev/null 2>&1
  timeout 60 wineserver -w >/dev/null 2>&1
  stop "$xvfbPid"
  [ -n "$startPid" ] && kill "$startPid" 2>/dev/null && wait "$startPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

msi=$work/tovik.msi
"$makeMsi" "$build" "$msi" >"$work/make-msi.log" 2>&1 || { cat "$work/make-msi.log"; fail "no installer"; }
msiinfo export "$msi" MsiShortcutProperty | grep -q $'^AppUserModelId\tStartMenuTovik\t' ||
  fail "the shortcut has no AppUserModelID"
# No ALLUSERS and the "no elevation" bit of the word count: a per-user install.
msiinfo export "$msi" Property | grep -q '^ALLUSERS' && fail "the installer asks for all users"
msiinfo suminfo "$msi" | grep -q '^Source: 10 ' || fail "the installer is not marked per user"

# Made without a display (faster), with Wine drawing its own frames (no window manager here);
# that first server must end before a window can be shown.
DISPLAY= timeout 120 wineboot -i >"$work/wineboot.log" 2>&1 || fail "no fresh prefix"
DISPLAY= timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
  >>"$work/wineboot.log" 2>&1
timeout 60 wineserver -w
start_display
unixOf() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
localAppData=$(unixOf LOCALAPPDATA) appData=$(unixOf APPDATA)
[ -d "$localAppData" ] && [ -d "$appData" ] || fail "no user folders in the prefix"
programs=$localAppData/Programs/Tovik settings=$appData/Tovik
shortcut="$appData/Microsoft/Windows/Start Menu/Programs/Tovik.lnk"
uninstallKeys() {
  for root in HKCU HKLM; do
    wine reg query "$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null
  done | iconv -f CP932 -t UTF-8 2>/dev/null | tr -d '\r'
}

timeout 120 wine msiexec /i "$(winepath -w "$msi")" /qn >"$work/install.log" 2>&1 ||
  fail "msiexec /i failed: $(cat "$work/install.log")"
for f in "$programs/tovik.exe" "$programs/tovik-check.exe" "$programs/LICENSE.txt" "$shortcut"; do
  [ -e "$f" ] || fail "not installed: $f"
done
[ -d "$settings" ] || fail "no settings folder $settings"
entry=$(uninstallKeys)
grep -q 'DisplayName.*Tovik' <<<"$entry" || fail "no entry in Apps & features"
grep -q "DisplayVersion.*$version" <<<"$entry" || fail "the entry has no version $version"
log "installed: $programs, the shortcut, the entry (version $version)"

# The shortcut, as the Start menu opens it. With no tovik.ini the first check (to localhost,
# where nothing listens) fails: the box "error", then the settings dialog, whose OK saves.
timeout 120 wine start "$(winepath -w "$shortcut")" >"$work/tovik.log" 2>&1 &
startPid=$!
until_true 60 has_window Tovik || fail "the shortcut started no window 'Tovik'"
until_true 30 has_window error || fail "no box 'error'"
xdotool windowfocus --sync "$(window error)" key Return
until_true 20 has_window 'Tovikの設定' || fail "no settings dialog after the box"
xdotool windowfocus --sync "$(window 'Tovikの設定')" key Return
until_true 10 no_window 'Tovikの設定' || fail "OK did not close the settings dialog"
until_true 10 test -s "$settings/tovik.ini" || fail "no tovik.ini saved in $settings"
log "started from the shortcut in $settings; OK saved tovik.ini there"
xdotool windowfocus --sync "$(window Tovik)" key Escape
until_true 20 no_window Tovik || fail "the notifier did not end on Esc"
wait "$startPid" 2>/dev/null
startPid=

timeout 120 wine msiexec /x "$(winepath -w "$msi")" /qn >"$work/remove.log" 2>&1 ||
  fail "msiexec /x failed: $(cat "$work/remove.log")"
for f in "$programs/tovik.exe" "$programs/tovik-check.exe" "$programs/LICENSE.txt" "$shortcut"; do
  [ -e "$f" ] && fail "left after uninstall: $f"
done
[ -d "$programs" ] && fail "the program folder is left: $programs"
grep -q 'DisplayName.*Tovik' <<<"$(uninstallKeys)" && fail "the entry in Apps & features is left"
[ -s "$settings/tovik.ini" ] || fail "the uninstall took tovik.ini"
log "removed: programs, shortcut, entry; tovik.ini kept"
exit 0
