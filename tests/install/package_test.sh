#!/bin/bash
# The Debian package end to end: scripts/package builds it, lintian finds no error in it, and
# apt-get installs it into a throwaway root: an overlay over / in a mount namespace of this
# test's own, with its writes on a tmpfs that vanishes with the namespace, and no network at all
# for apt-get (every dependency must already be on the machine). There the installed
# tovik-write-settings and tovik-check run against a private Dovecot (scripts/pop3-peer), in
# plain POP3 and through pop3s:// with a CA made here (trusted by that check alone), the
# installed tovik does one check of its own on the offscreen platform, and apt-get removes the
# package again without a trace. The real root filesystem is checked to be as it was.
#
#   package_test.sh SOURCE_DIR        (as root)
set -u
src=$(realpath "$1")
peer=$src/scripts/pop3-peer

[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for mount and network namespaces"; exit 77; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- inside the mount namespace: everything that touches the throwaway root
if [ "${2:-}" = --in-namespace ]; then
  root=$work/ovl/root
  mount -t tmpfs -o size=512m tmpfs "$work/ovl" || exit 1
  mkdir "$work/ovl/upper" "$work/ovl/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/ovl/upper,workdir=$work/ovl/work" "$root" ||
    exit 1
  mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" || exit 1
  cp "$deb" "$root/tmp/" || exit 1
  inRoot() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    HOME=/tmp/tvk-home XDG_DATA_HOME=/tmp/tvk-home/.local/share "$@"; }
  apt() { unshare -n chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }

  # Processes left with the throwaway root as theirs are stopped, by PID, before it goes.
  stopLeftovers() {
    local p
    for p in $(ls /proc | grep -E '^[0-9]+$'); do
      [ "$(readlink "/proc/$p/root" 2>/dev/null)" = "$root" ] || continue
      echo "FAIL: PID $p still runs in the throwaway root: $(tr '\0' ' ' <"/proc/$p/cmdline")"
      kill -KILL "$p" 2>/dev/null
      failures=$((failures + 1))
    done
  }
  trap stopLeftovers EXIT

  apt install "/tmp/$(basename "$deb")" >"$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log"; fail "apt-get install ./$(basename "$deb") failed"; exit 1; }
  inRoot dpkg-query -W -f='${Status}\n' tovik | grep -qx 'install ok installed' ||
    fail "tovik is not installed after apt-get install"
  inRoot dpkg -L tovik >"$work/files" || fail "dpkg -L tovik"
  for f in /usr/bin/tovik /usr/bin/tovik-check /usr/share/applications/org.tovik.Tovik.desktop; do
    grep -qx "$f" "$work/files" || fail "the package holds no $f"
  done
  # Minimal images tell dpkg to leave out manual pages; elsewhere man must find ours.
  if ! grep -rqs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d; then
    inRoot man -w tovik-check >/dev/null 2>&1 || fail "man finds no installed tovik-check page"
  fi

  mkdir -p "$root/tmp/tvk-home"
  printf '%s\n' "$password" | inRoot sh -c "cd /tmp/tvk-home && tovik-write-settings $address alice 5 0" ||
    fail "the installed tovik-write-settings failed"
  grep -q tovik-sealed: "$root/tmp/tvk-home/tovik.ini" || fail "the password was not sealed"
  out=$("$peer" run chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/tvk-home \
    XDG_DATA_HOME=/tmp/tvk-home/.local/share sh -c 'cd /tmp/tvk-home && exec tovik-check')
  status=$?
  [ "$status" = 0 ] && [ "$out" = $'verdict: mail\noutcome: completed' ] ||
    fail "the installed tovik-check gave status $status and '$out'"

  # The same through TLS, with the installed program's own OpenSSL and the test's CA alone.
  cp "$work/pki/ca.pem" "$root/tmp/tvk-ca.pem" || fail "cannot copy the CA"
  printf '%s\n' "$password" |
    inRoot sh -c "cd /tmp/tvk-home && tovik-write-settings pop3s://$address alice 5 0" ||
    fail "the installed tovik-write-settings failed for pop3s://"
  out=$("$peer" run chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/tvk-home \
    XDG_DATA_HOME=/tmp/tvk-home/.local/share SSL_CERT_FILE=/tmp/tvk-ca.pem \
    sh -c 'cd /tmp/tvk-home && exec tovik-check -v' 2>"$work/tls.err")
  status=$?
  [ "$status" = 0 ] && [ "$out" = $'verdict: mail\noutcome: completed' ] &&
    grep -qx 'TLS: secured' "$work/tls.err" ||
    { cat "$work/tls.err"; fail "pop3s:// with the installed tovik-check gave status $status and '$out'"; }
  printf '%s\n' "$password" | inRoot sh -c "cd /tmp/tvk-home && tovik-write-settings $address alice 5 0" ||
    fail "the installed tovik-write-settings failed"

  # The installed notifier's own first check, about a second after its window opens.
  logins() { grep -c 'Login: user=<alice>' "$POP3_PEER_DIR/dovecot.log"; }
  before=$(logins)
  "$peer" run chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp/tvk-home \
    XDG_DATA_HOME=/tmp/tvk-home/.local/share XDG_RUNTIME_DIR=/tmp/tvk-home QT_QPA_PLATFORM=offscreen \
    sh -c 'cd /tmp/tvk-home && exec tovik' >"$work/tovik.log" 2>&1 &
  gui=$!
  for _ in $(seq 100); do
    [ "$(logins)" -gt "$before" ] && break
    kill -0 "$gui" 2>/dev/null || break
    sleep 0.1
  done
  [ "$(logins)" -gt "$before" ] || { cat "$work/tovik.log"; fail "the installed tovik made no check"; }
  kill -0 "$gui" 2>/dev/null || fail "the installed tovik ended by itself"
  kill -TERM "$gui" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$gui" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$gui" 2>/dev/null
  wait "$gui" 2>/dev/null

  apt remove --purge tovik >"$work/apt-remove.log" 2>&1 ||
    { cat "$work/apt-remove.log"; fail "apt-get remove --purge tovik failed"; }
  inRoot dpkg-query -W -f='${Status}\n' tovik 2>/dev/null | grep -q 'installed' &&
    fail "tovik is still installed after its removal"
  while IFS= read -r f; do
    [ -f "$root$f" ] && fail "$f is left after the removal"
  done <"$work/files"
  exit $((failures > 0))
fi

# ---- outside: build, lint, a private Dovecot, then the namespace
export work
work=$(mktemp -d /tmp/tvk-pkg.XXXXXX) || exit 1
chmod 0755 "$work" # Dovecot's processes (not root) pass through it
mkdir "$work/ovl"
export POP3_PEER_DIR=$work/peer POP3_PEER_FAST=1 POP3_PEER_NO_PENALTY=1 POP3_PEER_FAIL_DELAY=0
export password='pkg s3cret'
# Dovecot on an address other than the client's, so that it does not take the client for a
# local, secure one; TLS on 995 with a certificate for that address, plain logins allowed on 110.
export address=127.0.0.3
cleanup() {
  "$peer" stop >/dev/null 2>&1
  umount -R "$work/ovl" 2>/dev/null # only if a namespace leaked its mounts, which it should not
  rm -rf "$work"
}
trap cleanup EXIT

# What of the machine's package state belongs to tovik: its paragraph of dpkg's status file and
# its files under dpkg's info directory. Other packages may come and go meanwhile (an apt run
# elsewhere on the machine); they are not this test's business.
hostState() {
  awk -v RS= '/^Package: tovik\n/' /var/lib/dpkg/status
  ls -l /var/lib/dpkg/info/tovik.* 2>&1
  dpkg-query -W -f='${Status}\n' tovik 2>&1
  ls -l /usr/bin/tovik /usr/bin/tovik-check /usr/share/applications/org.tovik.Tovik.desktop 2>&1
}
hostState >"$work/host.before"

start=$SECONDS
TOVIK_PACKAGE_DIR=$work/pkg "$src/scripts/package" >"$work/package.out" 2>&1 ||
  { cat "$work/package.out"; echo "FAIL: scripts/package failed"; exit 1; }
export deb
deb=$(ls "$work"/pkg/tovik_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes, built in $((SECONDS - start)) s"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# What the programs load at first use (dlopen), which no shlibs look finds, and the trust store.
for package in ca-certificates libssl3 libasound2 libglib2.0-0; do
  printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx "$package" ||
    fail "the package does not depend on $package"
done

lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1
lintianStatus=$?
grep -v '^running with root privileges' "$work/lintian.out"
[ "$lintianStatus" = 0 ] || fail "lintian reports errors"

mkdir -m 0755 "$work/pki"
(cd "$work/pki" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tovik package test CA" -keyout ca.key -out ca.pem &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$address" \
    -keyout server.key -out server.csr &&
  printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$address" >server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem) >/dev/null 2>&1 ||
  { echo "FAIL: openssl could not make the certificates"; exit 1; }
POP3_PEER_ADDRESS=$address POP3_PEER_TLS_CERT=$work/pki/server.pem \
  POP3_PEER_TLS_KEY=$work/pki/server.key POP3_PEER_TLS_MODE=yes \
  "$peer" start "$work/mail" alice "$password" >/dev/null || { echo "FAIL: Dovecot did not start"; exit 1; }
printf 'From: a@example.org\r\nSubject: hello\r\n\r\nbody\r\n' >"$work/mail/new/1.M1P1.test"
chown 65534:65534 "$work/mail/new/1.M1P1.test"

unshare -m --propagation private "$0" "$src" --in-namespace || failures=$((failures + 1))

hostState >"$work/host.after"
diff "$work/host.before" "$work/host.after" || fail "the real root filesystem changed"
[ -z "$(findmnt -rn -o TARGET | grep -F "$work")" ] || fail "a mount of the throwaway root outlived its namespace"

[ "$failures" = 0 ] && echo "ok: built, linted, installed, checked and removed in $((SECONDS - start)) s"
[ "$failures" = 0 ]
