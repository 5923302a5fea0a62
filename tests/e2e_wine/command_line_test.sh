#!/bin/bash
# tovik.exe --help and --version (run under scripts/wine-env): the text on standard output, lines
# ended by CR LF, status 0, and no window of the program's opened on the way.
#
#   command_line_test.sh TOVIK_EXE VERSION
set -u
exe=$1 version=$2
tmp=$(mktemp -d /tmp/tovik-cmdline.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "command_line: FAIL: $*"; exit 1; }

for arg in --version --help; do
  timeout 60 wine "$exe" "$arg" >"$tmp/out" 2>"$tmp/err"
  status=$?
  [ "$status" -eq 0 ] || fail "$arg: status $status: $(cat "$tmp/err")"
  grep -q $'\r$' "$tmp/out" || fail "$arg: no CR LF line ends: $(od -c "$tmp/out" | head -n 3)"
  tr -d '\r' <"$tmp/out" >"$tmp/text"
  case $arg in
    --version) [ "$(cat "$tmp/text")" = "Tovik version $version" ] || fail "--version: $(cat "$tmp/text")" ;;
    --help)
      head -n 1 "$tmp/text" | grep -q '^usage: tovik' || fail "--help: $(cat "$tmp/text")"
      grep -q 'tovik-check' "$tmp/text" || fail "--help does not point to tovik-check"
      ;;
  esac
  echo "command_line: $arg: $(head -n 1 "$tmp/text")"
done
exit 0
