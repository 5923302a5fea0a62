#!/bin/bash
# The notifier started where there is no display: one line on standard error that says so, in
# the locale's language (Japanese, else English), and points to tovik-check; exit status 1, no
# abort (and no core). --help and --version need no display: their text on standard output,
# exit status 0.
#
#   headless_test.sh TOVIK VERSION
set -u
tovik=$(realpath "$1")
version=$2
tmp=$(mktemp -d /tmp/tovik-headless.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "headless: FAIL: $*"; exit 1; }

# run VAR=VALUE... -- ARG...: the notifier in $tmp with only these variables; sets status.
run() {
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  (cd "$tmp" && exec timeout 20 env -i PATH=/usr/bin:/bin HOME="$tmp" "${vars[@]}" "$tovik" "$@" \
    >"$tmp/out" 2>"$tmp/err")
  status=$?
}

# A display number with no server behind it.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done

# case|variables|the word the line must hold
while IFS='|' read -r case vars word; do
  read -ra vars <<<"$vars"
  run "${vars[@]}" --
  [ "$status" -eq 1 ] || fail "$case: exit status $status, not 1: $(cat "$tmp/err")"
  [ ! -s "$tmp/out" ] || fail "$case: output on standard output: $(cat "$tmp/out")"
  [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "$case: not one line: $(cat "$tmp/err")"
  grep -qF "$word" "$tmp/err" || fail "$case: not '$word': $(cat "$tmp/err")"
  grep -q 'tovik-check' "$tmp/err" || fail "$case: no word of tovik-check"
  grep -q 'scripts/demo' "$tmp/err" && fail "$case: points to the source tree's demo"
  ls "$tmp" | grep -q '^core' && fail "$case: a core file"
  echo "headless: $case: exit 1 with: $(cat "$tmp/err")"
done <<EOF_CASES
no display, no locale||no display found
no display, English|LANG=en_GB.UTF-8|no display found
no display, Japanese|LANG=ja_JP.UTF-8|ディスプレイが見つかりません
LC_ALL over LANG|LANG=ja_JP.UTF-8 LC_ALL=C.UTF-8|no display found
LC_MESSAGES over LANG|LANG=C.UTF-8 LC_MESSAGES=ja_JP.UTF-8|ディスプレイが見つかりません
display :$n not there, Japanese|DISPLAY=:$n LANG=ja_JP.UTF-8|ディスプレイが見つかりません
display :$n not there, English|DISPLAY=:$n|no display found
EOF_CASES

# --help and --version: standard output only, status 0, also with no display.
run -- --help
[ "$status" -eq 0 ] && [ ! -s "$tmp/err" ] || fail "--help: status $status: $(cat "$tmp/err")"
head -n 1 "$tmp/out" | grep -q '^usage: tovik' || fail "--help: $(cat "$tmp/out")"
grep -q 'tovik-check' "$tmp/out" || fail "--help does not point to tovik-check"
run -- --version
[ "$status" -eq 0 ] && [ ! -s "$tmp/err" ] || fail "--version: status $status: $(cat "$tmp/err")"
[ "$(cat "$tmp/out")" = "Tovik version $version" ] || fail "--version: $(cat "$tmp/out")"
echo "headless: --help and --version: status 0"
exit 0
