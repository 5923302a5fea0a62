#!/bin/bash
# `cmake --install` into a staging folder: exactly the expected files, each accepted by the
# desktop's own validators; the menu entry, its icon and the metadata name each other right;
# the manual pages render without a warning.
#
#   staging_tree_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$(realpath "$1") src=$(realpath "$2")
# cmake --install writes its manifest into the build directory.
[ -w "$build" ] || { echo "SKIP: $build is not writable here (install_manifest.txt goes there)"; exit 77; }
id=org.tovik.Tovik
work=$(mktemp -d /tmp/tvk-inst.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

DESTDIR=$work/stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install failed"; exit 1; }
root=$work/stage/usr

sizes=(16 22 24 32 48 64 128 256)
{
  printf '%s\n' bin/tovik bin/tovik-check bin/tovik-write-settings \
    share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
    share/man/man1/tovik.1 share/man/man1/tovik-check.1 share/man/man1/tovik-write-settings.1
  for size in "${sizes[@]}"; do echo "share/icons/hicolor/${size}x${size}/apps/$id.png"; done
} | sort >"$work/expected"
(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/found"
diff -u "$work/expected" "$work/found" >"$work/diff" || { cat "$work/diff"; fail "the installed tree differs"; }
[ -s "$work/found" ] || { echo "FAIL: nothing was installed"; exit 1; }
[ -z "$(find "$work/stage" -mindepth 1 -maxdepth 1 ! -name usr)" ] || fail "files outside the prefix"

for program in tovik tovik-check tovik-write-settings; do
  [ -x "$root/bin/$program" ] || fail "bin/$program is not executable"
done
# The staged tovik-check runs (bad usage needs no server).
"$root/bin/tovik-check" --bogus >/dev/null 2>&1
[ $? = 2 ] || fail "the installed tovik-check does not answer bad usage with status 2"

desktop=$root/share/applications/$id.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate has remarks: $out"
key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Exec)" = tovik ] || fail "Exec is '$(key Exec)'"
[ "$(key Icon)" = "$id" ] || fail "Icon is '$(key Icon)'"
[ "$(key Categories)" = "Network;Email;" ] || fail "Categories is '$(key Categories)'"
# The window's WM_CLASS is the program's name: the desktop ties the window to this entry by it.
[ "$(key StartupWMClass)" = tovik ] || fail "StartupWMClass is '$(key StartupWMClass)'"
for k in 'Name' 'Name\[ja\]' 'Comment' 'Comment\[ja\]'; do
  [ -n "$(key "$k")" ] || fail "no $k in the menu entry"
done
key 'Comment\[ja\]' | grep -q '[^ -~]' || fail "the Japanese comment holds no Japanese"
grep -q '^Path=' "$desktop" && fail "the menu entry sets Path; tovik.ini belongs in the home directory"

metainfo=$root/share/metainfo/$id.metainfo.xml
out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -q "<id>$id</id>" "$metainfo" || fail "the metadata's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch $id.desktop"
for tag in '<caption>' '<project_license>' '<release version="' '<description>'; do
  grep -q "$tag" "$metainfo" || fail "the metadata lacks $tag"
done
version=$(sed -n 's/^project(tovik VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
grep -q "<release version=\"$version\"" "$metainfo" || fail "no release $version in the metadata"

# Each icon is the size its folder says, with transparency around the drawing.
/usr/bin/python3 - "$root/share/icons/hicolor" "$id" "${sizes[@]}" <<'PY' || fail "icon sizes"
import sys
from PIL import Image
base, app, sizes = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]
bad = 0
for size in sizes:
    image = Image.open(f"{base}/{size}x{size}/apps/{app}.png")
    alpha = image.getchannel("A") if image.mode == "RGBA" else None
    if image.size != (size, size) or alpha is None or alpha.getextrema() != (0, 255):
        print(f"icon {size}: {image.size} {image.mode}", alpha and alpha.getextrema())
        bad = 1
sys.exit(bad)
PY

for page in tovik tovik-check tovik-write-settings; do
  file=$root/share/man/man1/$page.1
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$file" 2>&1 >"$work/$page.txt")
  [ -z "$out" ] || fail "man -l $page.1: $out"
  out=$(LC_ALL=C.UTF-8 groff -t -man -ww -Tutf8 -z "$file" 2>&1)
  [ -z "$out" ] || fail "groff -ww $page.1: $out"
  grep -q "^NAME" "$work/$page.txt" || fail "$page.1 renders no NAME section"
done
grep -q 'home directory' "$work/tovik.txt" || fail "tovik(1) does not say where a menu start keeps tovik.ini"
for word in pop3s:// pop3:// 'EXIT STATUS' tovik/key; do
  grep -q "$word" "$work/tovik-check.txt" || fail "tovik-check(1) does not mention $word"
done

[ "$failures" = 0 ] && echo "ok: $(wc -l <"$work/found") files installed and validated"
[ "$failures" = 0 ]
