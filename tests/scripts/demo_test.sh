#!/bin/bash
# scripts/demo keeps its files in a directory made for the run, never in a fixed one that
# another user may have made first: start, status, add, a second start, stop.
#
#   demo_test.sh DEMO TOVIK WRITER
set -u
demo=$1
export TOVIK_DEMO_BINARY=$2 TOVIK_DEMO_WRITER=$3
pointer=/run/tovik-demo.dir
planted=/tmp/tovik-demo
fail() {
  echo "demo: FAIL: $*"
  exit 1
}
skip() {
  echo "demo: SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (the demo's server runs in a network namespace)"
[ ! -e "$pointer" ] || skip "a demo runs on this machine ($pointer)"
[ ! -e "$planted" ] || skip "$planted is there already"
id nobody >/dev/null 2>&1 || skip "no user nobody to play the other user"

tmp=$(mktemp -d /tmp/tovik-demo-test.XXXXXX) || exit 1
cleanup() {
  timeout 60 "$demo" stop >/dev/null 2>&1
  rm -rf "$planted" "$tmp"
}
trap cleanup EXIT

# Another user got there first, with a directory anyone may write.
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  sh -c "mkdir -m 0777 $planted && echo theirs >$planted/marker" || fail "cannot plant $planted"

(unset DISPLAY WAYLAND_DISPLAY XAUTHORITY SUDO_USER && exec timeout 90 "$demo" start) \
  >"$tmp/start" 2>&1 || fail "start failed: $(cat "$tmp/start")"
[ -f "$pointer" ] || fail "no $pointer after the start: $(cat "$tmp/start")"
dir=$(cat "$pointer")
[[ $dir == /tmp/tovik-demo.?????? ]] || fail "the demo's directory is $dir"
[ -d "$dir" ] && [ ! -L "$dir" ] || fail "$dir is not a directory"
[ "$(stat -c %U "$dir")" = root ] || fail "$dir belongs to $(stat -c %U "$dir")"
[ "$(stat -c %U "$planted")" = nobody ] && [ "$(ls -A "$planted")" = marker ] ||
  fail "the other user's $planted was used: $(ls -lA "$planted")"
grep -qF "files: $dir" "$tmp/start" || fail "the start does not name $dir: $(cat "$tmp/start")"

status=$(timeout 30 "$demo" status)
grep -q "notifier: PID [0-9]" <<<"$status" || fail "status: $status"
notifier=$(cat "$dir/tovik.pid")
timeout 30 "$demo" add >/dev/null || fail "add failed"
grep -q "messages: 1" <<<"$(timeout 30 "$demo" status)" || fail "add: no message in $dir/mail"
timeout 30 "$demo" start >"$tmp/again" 2>&1 && fail "a second start ran"
grep -q "already running" "$tmp/again" || fail "second start: $(cat "$tmp/again")"
[ "$(cat "$pointer")" = "$dir" ] || fail "the second start moved the demo"

timeout 60 "$demo" stop >/dev/null || fail "stop failed"
[ ! -e "$dir" ] || fail "$dir is left after the stop"
[ ! -e "$pointer" ] || fail "$pointer is left after the stop"
# Gone, or a zombie its new parent has yet to reap.
state=$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$notifier/status" 2>/dev/null)
[ -z "$state" ] || [ "$state" = Z ] || fail "the notifier (PID $notifier) runs on"
[ "$(ls -A "$planted")" = marker ] || fail "the stop touched $planted"
echo "demo: files in $dir, $planted left alone"
exit 0
