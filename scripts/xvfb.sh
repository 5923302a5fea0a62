# Sourced by the scripts that need an X server of their own (scripts/wine-env, tests/e2e).
# shellcheck shell=bash
#
# start_xvfb LOG [XVFB ARGS...]: starts Xvfb on a display number nobody else holds and waits
# until it answers; sets xvfb_pid and xvfb_display (":N"). False if none started within the
# bounds (LOG then tells why). Always -noreset: the readiness probe is a client that leaves,
# and a server that resets then cannot take the caller's first client in that moment.
#
# Why not -displayfd: with it Xvfb takes no lock file, and picks the first number whose
# abstract socket is free in its own network namespace; then it unlinks /tmp/.X11-unix/XN and
# binds its own. Our tests run servers in several namespaces at once (scripts/wine-env's, the
# e2e tests' Dovecot namespaces), so two servers got the same number, and a client that reaches
# the display only through the socket file (the notifier inside a Dovecot namespace) talked to
# the other test's server. An explicit number takes /tmp/.XN-lock, which every namespace shares:
# a number held elsewhere makes Xvfb exit at once, and we try the next. Numbers start at 100,
# above those that -displayfd servers (which ignore the locks) pick.
start_xvfb() {
  local log=$1 n i state holder
  shift
  xvfb_pid="" xvfb_display=""
  for ((n = 100; n < 200; n++)); do
    # Held by a running server: next. (Xvfb itself removes a lock whose server is gone.)
    holder=$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")
    [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null && continue
    Xvfb ":$n" -noreset "$@" </dev/null >"$log" 2>&1 &
    xvfb_pid=$!
    for ((i = 0; i < 200; i++)); do  # 20 s for one start
      state=$(awk '{print $3}' "/proc/$xvfb_pid/stat" 2>/dev/null)
      if [ -z "$state" ] || [ "$state" = Z ]; then break; fi
      # Ours once the lock names it and the display answers.
      if [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")" = "$xvfb_pid" ] &&
        xdpyinfo -display ":$n" >/dev/null 2>&1; then
        xvfb_display=:$n
        return 0
      fi
      sleep 0.1
    done
    kill -KILL "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  done
  return 1
}
