#!/bin/bash
# The notifier started where there is no display: one line on standard error that says so and
# how to try the program without one, exit status 1, no abort (and no core).
#
#   headless_test.sh TOVIK
set -u
tovik=$(realpath "$1")
tmp=$(mktemp -d /tmp/tovik-headless.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "headless: FAIL: $*"; exit 1; }

# A display number with no server behind it.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done

for case in "no display" "display :$n not there"; do
  vars=()
  [ "$case" = "no display" ] || vars=("DISPLAY=:$n")
  (cd "$tmp" && exec timeout 20 env -i PATH=/usr/bin:/bin HOME="$tmp" "${vars[@]}" "$tovik" \
    >"$tmp/out" 2>"$tmp/err")
  status=$?
  [ "$status" -eq 1 ] || fail "$case: exit status $status, not 1: $(cat "$tmp/err")"
  [ ! -s "$tmp/out" ] || fail "$case: output on standard output: $(cat "$tmp/out")"
  [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "$case: not one line: $(cat "$tmp/err")"
  grep -q 'ディスプレイが見つかりません' "$tmp/err" || fail "$case: no word of the display"
  grep -q 'scripts/demo' "$tmp/err" || fail "$case: no word of the demo"
  ls "$tmp" | grep -q '^core' && fail "$case: a core file"
  echo "headless: $case: exit 1 with: $(cat "$tmp/err")"
done
exit 0
