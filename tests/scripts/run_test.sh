#!/bin/bash
# scripts/run started with sudo by a user from a directory of theirs: what the program started
# there writes (./tovik.ini, the key in the home directory) is the user's, no file is root's.
# The program is tovik-write-settings, which saves as the settings dialog's OK does, so no
# display and no build are needed.
#
#   run_test.sh RUN WRITER
set -u
run=$(realpath "$1")
writer=$(realpath "$2")
fail() {
  echo "run: FAIL: $*"
  exit 1
}
skip() {
  echo "run: SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (a throwaway user and a sudo rule for it)"
command -v sudo >/dev/null && command -v visudo >/dev/null ||
  skip "sudo is not installed (scripts/setup installs it)"
command -v useradd >/dev/null || skip "no useradd"

user=tovik-run-$$
rule=/etc/sudoers.d/tovik-run-test-$$
tmp=$(mktemp -d /tmp/tovik-run.XXXXXX) || exit 1
chmod 0755 "$tmp"
home=$tmp/home
cleanup() {
  rm -f "$rule"
  userdel "$user" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
useradd --home-dir "$home" --create-home --user-group --shell /bin/sh "$user" ||
  fail "cannot make the user $user"
# The user may run scripts/run as root, and hand it TOVIK_RUN_BINARY; nothing else.
printf '%s ALL=(root) NOPASSWD:SETENV: %s\n' "$user" "$run" >"$tmp/rule"
visudo -cqf "$tmp/rule" || fail "visudo refuses the rule: $(cat "$tmp/rule")"
install -m 0440 "$tmp/rule" "$rule"
mkdir "$home/mail" && chown "$user:" "$home/mail"

(cd "$home/mail" && printf 'secret\n' |
  exec timeout 60 setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i PATH=/usr/bin:/bin:/usr/sbin HOME="$home" USER="$user" \
    sudo -n TOVIK_RUN_BINARY="$writer" "$run" pop.example.invalid alice 5 0) \
  >"$tmp/out" 2>&1 || fail "sudo scripts/run failed: $(cat "$tmp/out")"

[ -f "$home/mail/tovik.ini" ] || fail "no tovik.ini: $(cat "$tmp/out")"
[ "$(stat -c %U "$home/mail/tovik.ini")" = "$user" ] ||
  fail "tovik.ini belongs to $(stat -c %U "$home/mail/tovik.ini")"
[ -f "$home/.local/share/tovik/key" ] || fail "no key in the user's home"
rootOwned=$(find "$home" -user root)
[ -z "$rootOwned" ] || fail "files of root's in the user's home: $rootOwned"
echo "run: under sudo, tovik.ini and the key are $user's"
exit 0
