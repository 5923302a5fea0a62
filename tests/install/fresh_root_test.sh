#!/bin/bash
# The Debian package on a system that has nothing but what it declares: mmdebstrap makes a
# minimal Debian root (essential packages and apt) from the machine's own configured mirror,
# and apt-get installs the package there, fetching every dependency from that mirror. In that
# root, with a CA of the test's own added as the README says (update-ca-certificates), the
# installed tovik-check completes a check over pop3s:// against a private Dovecot
# (scripts/pop3-peer), and the installed notifier draws its window on an X server of the
# test's own (Xvfb) and shows the mail it found. The root lives in a temporary directory; its
# mounts are made in a mount namespace of the test's own and vanish with it.
#
#   fresh_root_test.sh SOURCE_DIR [DEB]      (as root; without DEB, scripts/package makes one)
#
# Exit status 77 (skipped) without root, without mmdebstrap, or without access to a mirror.
set -u
src=$(realpath "$1")
peer=$src/scripts/pop3-peer

skip() {
  echo "SKIP: $*"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# alive PID: the process exists and is not a zombie.
alive() {
  local s
  s=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$s" ] && [ "$s" != Z ] && [ "$s" != X ]
}
# stop PID: TERM, then KILL after 5 s; reaped when it is our child.
stopPid() {
  local i
  [ -n "${1:-}" ] || return 0
  kill -TERM "$1" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    alive "$1" || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# A proxy that the machine's apt uses, for the fresh root's apt too: sets proxyOptions (for
# apt-get) and proxyConfig (for mmdebstrap).
proxies() {
  local httpProxy="" httpsProxy=""
  proxyOptions=() proxyConfig=()
  eval "$(apt-config shell httpProxy Acquire::http::Proxy httpsProxy Acquire::https::Proxy)"
  if [ -n "$httpProxy" ]; then
    proxyOptions+=(-o "Acquire::http::Proxy=$httpProxy")
    proxyConfig+=(--aptopt="Acquire::http::Proxy \"$httpProxy\"")
  fi
  if [ -n "$httpsProxy" ]; then
    proxyOptions+=(-o "Acquire::https::Proxy=$httpsProxy")
    proxyConfig+=(--aptopt="Acquire::https::Proxy \"$httpsProxy\"")
  fi
}
proxies

# ---- inside the mount namespace: everything that runs in the fresh root
if [ "${2:-}" = --in-namespace ]; then
  root=$work/root
  mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" || exit 1
  mkdir -p "$root/tmp/.X11-unix" && mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" || exit 1
  # The machine's name service for apt's downloads.
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
  cp "$deb" "$root/tmp/" || exit 1
  inRoot() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    HOME=/tmp/tvk-home XDG_DATA_HOME=/tmp/tvk-home/.local/share "$@"; }
  # In the server's network namespace: what talks to the private Dovecot.
  inRootNearServer() { "$peer" run chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
    LANG=C.UTF-8 HOME=/tmp/tvk-home XDG_DATA_HOME=/tmp/tvk-home/.local/share "$@"; }

  # Processes left with the fresh root as theirs are stopped, by PID, before it goes.
  stopLeftovers() {
    local p
    for p in /proc/[0-9]*; do
      p=${p#/proc/}
      [ "$(readlink "/proc/$p/root" 2>/dev/null)" = "$root" ] || continue
      echo "FAIL: PID $p still runs in the fresh root: $(tr '\0' ' ' <"/proc/$p/cmdline")"
      kill -KILL "$p" 2>/dev/null
      failures=$((failures + 1))
    done
  }
  gui=""
  trap 'stopPid "$gui"; stopLeftovers' EXIT

  start=$SECONDS
  # mmdebstrap leaves no package lists behind.
  inRoot timeout 300 apt-get -q "${proxyOptions[@]}" update >"$work/apt-update.log" 2>&1 ||
    { tail -n 20 "$work/apt-update.log"; fail "apt-get update failed in the fresh root"; exit 1; }
  inRoot timeout 900 env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 \
    "${proxyOptions[@]}" install "/tmp/$(basename "$deb")" >"$work/apt-install.log" 2>&1 ||
    { tail -n 30 "$work/apt-install.log"; fail "apt-get install ./$(basename "$deb") failed"; exit 1; }
  echo "apt-get installed $(grep -c '^Setting up ' "$work/apt-install.log") packages in" \
    "$((SECONDS - start)) s"
  for package in tovik ca-certificates libssl3 libasound2 libglib2.0-0; do
    inRoot dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qx 'install ok installed' ||
      fail "$package is not installed"
  done

  # The CA as the README says: a .crt in /usr/local/share/ca-certificates, then
  # update-ca-certificates; the check then trusts it through the system's store alone.
  cp "$work/pki/ca.pem" "$root/usr/local/share/ca-certificates/tovik-test-ca.crt" &&
    inRoot update-ca-certificates >"$work/update-ca.log" 2>&1 ||
    { cat "$work/update-ca.log"; fail "update-ca-certificates failed"; }

  mkdir -p "$root/tmp/tvk-home" && mkdir -m 0700 "$root/tmp/tvk-run"
  printf '%s\n' "$password" |
    inRoot sh -c "cd /tmp/tvk-home && exec tovik-write-settings pop3s://$address alice 5 0" ||
    fail "the installed tovik-write-settings failed"
  out=$(inRootNearServer timeout 60 sh -c 'cd /tmp/tvk-home && exec tovik-check -v' \
    2>"$work/check.err")
  status=$?
  [ "$status" = 0 ] && [ "$out" = $'verdict: mail\noutcome: completed' ] &&
    grep -qx 'TLS: secured' "$work/check.err" ||
    { cat "$work/check.err"; fail "tovik-check over pop3s:// gave status $status and '$out'"; }

  # The notifier on the test's display: its window, and in it the got-mail picture after the
  # first check (about a second after the window opens).
  # (exec: the PID is the notifier's own, every step on the way execs the next)
  (exec "$peer" run chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
    HOME=/tmp/tvk-home XDG_DATA_HOME=/tmp/tvk-home/.local/share XDG_RUNTIME_DIR=/tmp/tvk-run \
    DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb sh -c 'cd /tmp/tvk-home && exec tovik') \
    </dev/null >"$work/tovik.log" 2>&1 &
  gui=$!
  window=""
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name '^Tovik$' 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    alive "$gui" || break
    sleep 0.2
  done
  if [ -z "$window" ]; then
    cat "$work/tovik.log"
    fail "the installed notifier drew no window 'Tovik'"
  else
    shown=""
    for _ in $(seq 50); do
      if import -window "$window" "$work/shot.png" 2>/dev/null &&
        convert "$work/shot.png" -format %c histogram:info:- 2>/dev/null | grep -qi '#FC9551'; then
        shown=1
        break
      fi
      sleep 0.2
    done
    [ -n "$shown" ] || { cat "$work/tovik.log"; fail "the notifier's window shows no mail"; }
  fi
  alive "$gui" || fail "the installed notifier ended by itself"
  stopPid "$gui"
  gui=""
  stopLeftovers
  trap - EXIT
  exit $((failures > 0))
fi

# ---- outside: the mirror, the root, the package, a private Dovecot and a display
[ "$(id -u)" = 0 ] || skip "needs root for mmdebstrap, chroot and namespaces"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
for tool in Xvfb xdpyinfo xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "FAIL: missing tool $tool"; exit 1; }
done

export work
work=$(mktemp -d /tmp/tvk-fresh.XXXXXX) || exit 1
chmod 0755 "$work" # Dovecot's processes (not root) pass through it
export POP3_PEER_DIR=$work/peer POP3_PEER_FAST=1 POP3_PEER_NO_PENALTY=1 POP3_PEER_FAIL_DELAY=0
export password='fresh s3cret' address=127.0.0.3
xvfbPid=""
cleanup() {
  "$peer" stop >/dev/null 2>&1
  stopPid "$xvfbPid"
  # The root's mounts went with the namespace; the directory is removed only if none is left,
  # since one would lead rm into the machine's /dev.
  if [ -z "$(findmnt -rn -o TARGET | grep -F "$work")" ]; then
    rm -rf "$work"
  else
    echo "FAIL: mounts of the fresh root outlived its namespace; $work kept"
  fi
}
trap cleanup EXIT

# The machine's own apt sources for its release (one-line and deb822 forms), nothing else: a
# root of the same release, from the same mirror.
. /etc/os-release
release=${VERSION_CODENAME:-}
[ -n "$release" ] || skip "no release name in /etc/os-release"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk -v r="$release" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ "://") {
      if ($(i + 1) ~ "^" r "(-|$)") print; break } }' "$f"
done >"$work/mirror.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -v '^#' "$f" | awk -v RS= -v ORS='\n\n' -v r="$release" \
    '/(^|\n)Types:[^\n]*deb([ \n]|$)/ && $0 ~ "(^|\\n)Suites:[^\\n]*[ ]" r "([ -]|\\n|$)" &&
     $0 !~ /(^|\n)Enabled: *no/'
done >"$work/mirror.sources"
mirrors=()
[ -s "$work/mirror.list" ] && mirrors+=("$work/mirror.list")
[ -s "$work/mirror.sources" ] && mirrors+=("$work/mirror.sources")
[ ${#mirrors[@]} -gt 0 ] || skip "no apt source for $release is configured on this machine"
# The first source's release file, fetched within a bound: without it there is no mirror here.
uri=$(cat "$work/mirror.list" "$work/mirror.sources" | awk '
  $1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ "://") { print $i "/dists/" $(i + 1); exit } }
  $1 == "URIs:" { u = $2 } $1 == "Suites:" && u != "" { print u "/dists/" $2; exit }')
timeout 30 /usr/lib/apt/apt-helper download-file "$uri/InRelease" "$work/InRelease" \
  >"$work/probe.log" 2>&1 || skip "no access to the mirror ($(tail -n 1 "$work/probe.log"))"

start=$SECONDS
timeout 600 mmdebstrap --variant=apt --quiet "${proxyConfig[@]}" "$release" \
  "$work/root" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -n 20 "$work/mmdebstrap.log"; echo "FAIL: mmdebstrap made no root"; exit 1; }
echo "mmdebstrap: a $release root of $(du -sm "$work/root" | cut -f1) MB in $((SECONDS - start)) s"
[ -e "$work/root/etc/ssl/certs/ca-certificates.crt" ] &&
  echo "note: the fresh root already has a trust store"

export deb=${2:-}
if [ -z "$deb" ]; then
  TOVIK_PACKAGE_DIR=$work/pkg "$src/scripts/package" >"$work/package.out" 2>&1 ||
    { cat "$work/package.out"; echo "FAIL: scripts/package failed"; exit 1; }
  deb=$(ls "$work"/pkg/tovik_*.deb)
fi
deb=$(realpath "$deb")

mkdir -m 0755 "$work/pki"
(cd "$work/pki" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tovik fresh root test CA" -keyout ca.key -out ca.pem &&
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

# shellcheck source=../../scripts/xvfb.sh
. "$src/scripts/xvfb.sh"
start_xvfb "$work/xvfb.log" -screen 0 640x480x24 -nolisten tcp ||
  { cat "$work/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
xvfbPid=$xvfb_pid
export DISPLAY=$xvfb_display

unshare -m --propagation private "$0" "$src" --in-namespace || failures=$((failures + 1))

[ "$failures" = 0 ] && echo "ok: installed on a fresh root and checked in $((SECONDS - start)) s"
[ "$failures" = 0 ]
