"""IMAP rows, run inside the server's namespace by bench/imap/run.

  push:  the notifier watching with IDLE and Mailnag watching the same Dovecot at the same time;
         each delivery timed to the notifier's picture (DAMAGE, then its pixels) and to Mailnag's
         Notify on a private session bus; then the server's CPU and wake-ups over an idle time,
         per client, from the Dovecot processes that serve each.
  poll:  the notifier against a Dovecot that offers no IDLE: it counts at its interval.
  verdict: the figures of imap-watch-latency (the watch alone, delivery to the verdict it hands
         the window thread, and marked seen to the verdict of no mail), with intervals.
  check: one tovik-check on imaps:// beside curl imaps:// (STATUS) and fetchmail --check, in
         paired shuffled rounds, with the instructions each executes (callgrind).
"""
import argparse
import os
import random
import select
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
from bench import start_bus, stop  # noqa: E402  (the bench's own helpers, one directory up)
from benchlib import (ServerCpu, bootstrap, paired_ratio, pct, ratio_text, spawn,  # noqa: E402
                      table)

GOT_MAIL = "FC9551"  # the got-mail picture's colour, absent from the no-mail one
NOBODY = 65534  # Dovecot serves the maildir as its owner
FLOOR = "floor (IDLE in Python, no more)"


class Lines:
    """Lines of a child's stdout, read with a deadline."""

    def __init__(self, proc):
        self.proc, self.fd, self.buf = proc, proc.stdout.fileno(), b""

    def next(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            data = os.read(self.fd, 4096)
            if not data:
                return None
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode(errors="replace")

    def drain(self):
        while self.next(0) is not None:
            pass


def deliver(maildir, name):
    tmp = os.path.join(maildir, "tmp", name)
    with open(tmp, "w") as f:
        f.write("From: a@example.org\nSubject: %s\n\nbody\n" % name)
    os.chown(tmp, NOBODY, NOBODY)
    start = time.monotonic_ns()
    os.rename(tmp, os.path.join(maildir, "new", name))
    return start


def mark_seen(maildir):
    """Every message seen, as a mail program marks it (Dovecot's flags in the name)."""
    for sub in ("new", "cur"):
        for name in os.listdir(os.path.join(maildir, sub)):
            if ":2," in name and "S" in name.split(":2,", 1)[1]:
                continue
            os.rename(os.path.join(maildir, sub, name),
                      os.path.join(maildir, "cur", name.split(":2,", 1)[0] + ":2,S"))


def until(what, bound, step=0.05):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        v = what()
        if v:
            return v
        time.sleep(step)
    return None


def window_of(display, bound=20):
    def find():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tovik$"],
                             env={"DISPLAY": display, "PATH": "/usr/bin:/bin"},
                             capture_output=True, text=True)
        return out.stdout.split()[0] if out.stdout.split() else None
    return until(find, bound, 0.1)


def new_children(cpu, known, bound=10, quiet=1.5):
    """The server's children that appeared after known, once none came or went for quiet s."""
    def now():
        return set(cpu.children()) - known
    until(now, bound)
    last, since = now(), time.monotonic()
    deadline = time.monotonic() + bound
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.1)
        cur = now()
        if cur != last:
            last, since = cur, time.monotonic()
    return last


def usage(pids):
    """Scheduler CPU seconds and context switches of these processes; the ones still there."""
    cpu, switches, alive = 0.0, 0, set()
    for pid in pids:
        try:
            with open("/proc/%d/schedstat" % pid) as f:
                cpu += int(f.read().split()[0]) / 1e9
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            alive.add(pid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return cpu, switches, alive


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def names(pids):
    return ", ".join(sorted(filter(None, (comm(p) for p in pids)))) or "none"


def ms_interval(values, statistic):
    return "%.1f [%.1f, %.1f]" % tuple(v * 1e3 for v in bootstrap(values, statistic))


def p95(values):
    return pct(values, 0.95)


def base_env(a):
    return {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "SSL_CERT_FILE": a.cafile,
            "DISPLAY": a.display, "QT_QPA_PLATFORM": "xcb"}


def start_tovik(a, env):
    tovik = subprocess.Popen([a.tovik], cwd=os.path.join(a.work, "tovik"), env=dict(
        env, HOME=os.path.join(a.work, "tovik"), XDG_DATA_HOME=os.path.join(a.work, "tovik", "data")),
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(a.work, "tovik.log"), "wb"))
    window = window_of(a.display)
    if not window:
        stop(tovik)
        raise SystemExit("imap_bench: no window 'Tovik'")
    watch = subprocess.Popen([a.picture_watch, window, GOT_MAIL, "86400"], env=env,
                             stdout=subprocess.PIPE)
    picture = Lines(watch)
    first = picture.next(10)
    if first is None or first.split()[1] != "0":
        raise SystemExit("imap_bench: the picture at start: %s" % first)
    return tovik, watch, picture


def wait_picture(picture, state, bound):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        line = picture.next(deadline - time.monotonic())
        if line is None:
            break
        t, s = line.split()
        if s == state:
            return int(t)
    return None


def push(a):
    env = base_env(a)
    cpu = ServerCpu(a.dovecot_pid)
    bus, address = start_bus(a.work)
    procs = [bus]
    try:
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        notes = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "notifications.py")],
                                 env=env, stdout=subprocess.PIPE)
        procs.append(notes)
        notify = Lines(notes)
        if notify.next(10) != "ready":
            raise SystemExit("imap_bench: the notification service did not start")
        known = set(cpu.children())
        tovik, watch, picture = start_tovik(a, env)
        procs += [tovik, watch]
        served = {"tovik": new_children(cpu, known)}
        known |= served["tovik"]
        home = os.path.join(a.work, "mailnag")
        mailnag = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(here, "mailnag_run.py")],
            env=dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                     XDG_DATA_HOME=os.path.join(home, "data"),
                     XDG_CACHE_HOME=os.path.join(home, "cache")),
            stdout=open(os.path.join(a.work, "mailnag.log"), "wb"), stderr=subprocess.STDOUT)
        procs.append(mailnag)
        served["Mailnag"] = new_children(cpu, known, quiet=3)
        known |= served["Mailnag"]
        floor = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "idle_floor.py"),
                                  a.host, a.user, a.password, a.cafile], env=env,
                                 stdout=subprocess.PIPE)
        procs.append(floor)
        exists = Lines(floor)
        if exists.next(10) != "ready":
            raise SystemExit("imap_bench: the floor client did not start")
        served[FLOOR] = new_children(cpu, known)
        # Only what serves the connection: auth, stats and the like are shared, started by the
        # first login of any.
        served = {n: {p for p in pids if comm(p) in ("imap", "imap-login")}
                  for n, pids in served.items()}
        kinds = {n: names(pids) for n, pids in served.items()}
        for n, pids in served.items():
            if not pids:
                raise SystemExit("imap_bench: no server process for %s" % n)

        # Idle first, while each client's server processes are the ones it started with.
        # Sampled every 0.25 s: a sample whose CPU time grew is one wake of the server for that
        # client (a renewal, a server's "still here"), so the rate and the cost of each show.
        before = {n: usage(pids) for n, pids in served.items()}
        events = {n: [] for n in served}
        last = {n: before[n][0] for n in served}
        end = time.monotonic() + a.idle
        while time.monotonic() < end:
            time.sleep(min(0.25, max(0, end - time.monotonic())))
            for n, pids in served.items():
                c = usage(pids)[0]
                if c - last[n] > 20e-6:
                    events[n].append(c - last[n])
                last[n] = c
        after = {n: usage(pids) for n, pids in served.items()}

        rng = random.Random(17)
        seen = {n: [] for n in (FLOOR, "tovik", "Mailnag")}
        missed = {n: 0 for n in seen}
        for round_ in range(a.warmup + a.runs):
            time.sleep(rng.uniform(0.3, 1.0))  # deliveries at no fixed phase of any timer
            for r in (picture, notify, exists):
                r.drain()
            start = deliver(a.maildir, "%d.%d.bench" % (time.time(), round_))
            left = lambda: max(0.1, a.bound - (time.monotonic_ns() - start) / 1e9)  # noqa: E731
            got = {"tovik": wait_picture(picture, "1", a.bound)}
            for n, r in ((FLOOR, exists), ("Mailnag", notify)):
                got[n] = None
                # A line stamped before the delivery belongs to the change before (Mailnag
                # updates its notification when mail is taken away).
                while got[n] is None and (line := r.next(left())) is not None:
                    if int(line.split()[0]) >= start:
                        got[n] = int(line.split()[0])
            for n, t in got.items():
                missed[n] += t is None
            if round_ >= a.warmup and None not in got.values():
                for n, t in got.items():
                    seen[n].append((t - start) / 1e9)
            mark_seen(a.maildir)
            if wait_picture(picture, "0", a.bound) is None:
                raise SystemExit("imap_bench: the picture did not turn back after seen")
            time.sleep(0.5)  # Mailnag takes the seen mail away from its notification
        for name, p in (("tovik", tovik), ("Mailnag", mailnag)):
            if p.poll() is not None:
                raise SystemExit("imap_bench: %s ended" % name)
    finally:
        for p in reversed(procs):
            stop(p)

    tovik_ms, mailnag_ms, floor_ms = seen["tovik"], seen["Mailnag"], seen[FLOOR]
    print("\n### IMAP: delivery to the picture, imaps:// with IDLE (%d deliveries, the clients "
          "watching the same Dovecot at once, paired per delivery)\n" % len(tovik_ms))
    if len(tovik_ms) < 3:
        print("too few deliveries seen by all: %s" % missed)
        return
    rows = []
    for name, kind, where in ((FLOOR, FLOOR, "the EXISTS line read"),
                              ("tovik", "tovik (IDLE)", "its window's pixels (DAMAGE)"),
                              ("Mailnag", "Mailnag 2.2 (IDLE)", "Notify on the session bus")):
        t = seen[name]
        above = [x - y for x, y in zip(t, floor_ms)]
        rows.append((kind, where, ms_interval(t, statistics.median), ms_interval(t, p95),
                     "%.1f" % (max(t) * 1e3), ms_interval(above, statistics.median),
                     missed[name]))
    print(table(["client", "observed at", "median ms [95 %]", "p95 ms [95 %]", "max ms",
                 "above the floor, median ms [95 %]", "missed"], rows))
    r = paired_ratio(tovik_ms, mailnag_ms)
    med, p = bootstrap(tovik_ms, statistics.median), bootstrap(tovik_ms, p95)
    print("\ntovik ÷ Mailnag per delivery: %s" % ratio_text(r))
    print("target: delivery to picture median < 200 ms: %s (upper end %.1f ms; the floor's "
          "median %.1f ms)" % ("held" if med[2] < 0.2 else "MISSED", med[2] * 1e3,
                               statistics.median(floor_ms) * 1e3))
    print("target: delivery to picture p95 < 1 s: %s (upper end %.1f ms)" % (
        "held" if p[2] < 1 else "MISSED", p[2] * 1e3))
    print("target: ahead of Mailnag: %s (%s)" % ("held" if r[2] < 1 else "MISSED", ratio_text(r)))

    print("\n### IMAP: the server's CPU while the clients idle (%d s, both connected, scaled to "
          "an hour; Dovecot's processes that each client's connection started)\n" % a.idle)
    rows, rate = [], {}
    for name in (FLOOR, "tovik", "Mailnag"):
        (c0, s0, _), (c1, s1, alive) = before[name], after[name]
        rate[name] = (c1 - c0) * 3600 / a.idle
        e = events[name]
        rows.append((name, kinds[name], "%.2f" % ((c1 - c0) * 1e3),
                     "%.1f" % (rate[name] * 1e3), "%.0f" % ((s1 - s0) * 3600 / a.idle),
                     "%d (%.0f per hour)" % (len(e), len(e) * 3600 / a.idle),
                     "%.2f" % (statistics.median(e) * 1e3) if e else "-",
                     "%d of %d" % (len(alive), len(served[name]))))
    print(table(["client", "server processes", "CPU ms in the idle time", "CPU ms per hour",
                 "context switches per hour", "server wakes", "CPU ms per wake (median)",
                 "still there at the end"], rows))
    print("\ntarget: lowest server CPU per idle hour (tovik below Mailnag): %s (%.1f vs %.1f ms)"
          % ("held" if rate["tovik"] < rate["Mailnag"] else "MISSED", rate["tovik"] * 1e3,
             rate["Mailnag"] * 1e3))


def poll(a):
    env = base_env(a)
    tovik, watch, picture = start_tovik(a, env)
    times = []
    try:
        rng = random.Random(29)
        for round_ in range(a.runs):
            # Each change at a random phase of the interval: the counts follow the first one.
            time.sleep(rng.uniform(0, 60))
            start = deliver(a.maildir, "%d.%d.bench" % (time.time(), round_))
            shown = wait_picture(picture, "1", a.bound)
            if shown is None:
                raise SystemExit("imap_bench: polling: no picture within %d s" % a.bound)
            times.append((shown - start) / 1e9)
            time.sleep(rng.uniform(0, 60))
            start = time.monotonic_ns()
            mark_seen(a.maildir)
            shown = wait_picture(picture, "0", a.bound)
            if shown is None:
                raise SystemExit("imap_bench: polling: the picture did not turn back")
            times.append((shown - start) / 1e9)
    finally:
        stop(watch)
        stop(tovik)
    print("\n### IMAP: a server without IDLE, tovik polling at its interval (1 min; %d changes, "
          "deliveries and marks seen)\n" % len(times))
    print(table(["client", "median s [95 %]", "max s"], [
        ("tovik (polling)", "%.1f [%.1f, %.1f]" % bootstrap(times, statistics.median),
         "%.1f" % max(times))]))
    print("(a change waits for the next count: at most the interval, half of it on average)")


def verdict(a):
    rows = []
    for key, what in (("latency_ms", "delivered"), ("seen_ms", "marked seen")):
        with open(a.figures) as f:
            t = [float(line.split()[1]) / 1e3 for line in f if line.startswith(key + " ")]
        if len(t) < 3:
            raise SystemExit("imap_bench: too few figures from imap-watch-latency")
        rows.append(("the watch alone (IDLE), %s" % what, len(t),
                     ms_interval(t, statistics.median), ms_interval(t, p95),
                     "%.1f" % (max(t) * 1e3)))
    print("\n### IMAP: delivery to the watch's verdict (imap-watch-latency: the notifier's watch, "
          "thread and connection; no window)\n")
    print(table(["change", "n", "median ms [95 %]", "p95 ms [95 %]", "max ms"], rows))


def instructions(argv, env, work):
    out = os.path.join(work, "callgrind.out")
    _, _, status, output = spawn(["/usr/bin/valgrind", "--tool=callgrind",
                                  "--callgrind-out-file=" + out] + argv, env,
                                 os.path.join(work, "cg.log"), cwd=work)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise SystemExit("imap_bench: no callgrind summary for %s: %s" % (argv[0], output[-300:]))


def check(a):
    env = {"PATH": "/usr/bin:/bin", "HOME": a.work, "SSL_CERT_FILE": a.cafile, "LANG": "C.UTF-8",
           "XDG_DATA_HOME": os.path.join(a.work, "data")}
    rc = os.path.join(a.work, "fetchmailrc")
    with open(rc, "w") as f:
        f.write('poll %s protocol imap service 993 user "%s" password "%s" ssl sslcertck '
                'sslcertfile "%s"\n' % (a.host, a.user, a.password, a.cafile))
    os.chmod(rc, 0o600)
    clients = [
        ("tovik-check", [a.check], 0),
        ("fetchmail --check", ["/usr/bin/fetchmail", "--check", "--nosyslog", "-f", rc], 0),
        ("curl imaps:// (STATUS)", ["/usr/bin/curl", "-s", "--cacert", a.cafile, "-u",
                                    "%s:%s" % (a.user, a.password), "--url",
                                    "imaps://%s/INBOX" % a.host, "-X", "STATUS INBOX (UNSEEN)"],
         0),
    ]
    cpu = ServerCpu(a.dovecot_pid)
    times = {n: [] for n, _, _ in clients}
    server = {n: [] for n, _, _ in clients}
    out = os.path.join(a.work, "client.out")
    rng = random.Random(41)
    for round_ in range(a.warmup + a.runs):
        order = clients[:]
        rng.shuffle(order)
        for name, argv, want in order:
            kids = cpu.children()
            s0 = cpu.total()
            wall, _, status, output = spawn(argv, env, out, cwd=a.work)
            cpu.settle(kids)
            s1 = cpu.total()
            # fetchmail --check says 0 when there is mail, 1 when there is none.
            if status != want:
                raise SystemExit("imap_bench: %s exited %d: %s" % (name, status, output[:300]))
            if name == "tovik-check" and "outcome: completed" not in output:
                raise SystemExit("imap_bench: tovik-check: %s" % output.strip())
            if name.startswith("curl") and "UNSEEN 2" not in output:
                raise SystemExit("imap_bench: curl: %s" % output.strip())
            if round_ >= a.warmup:
                times[name].append(wall)
                server[name].append(s1 - s0)
    counts = {n: instructions(argv, env, a.work) for n, argv, _ in clients}
    ours = times["tovik-check"]
    print("\n### IMAP: one check on imaps://, %s (%d paired shuffled rounds; instructions: "
          "callgrind, one run each)\n" % (a.label, a.runs))
    rows, verdicts = [], []
    for name, _, _ in clients:
        t = times[name]
        r = paired_ratio(ours, t)
        rows.append((name, ms_interval(t, statistics.median), ratio_text(r),
                     "%.2f" % (statistics.median(server[name]) * 1e3),
                     "%.1f" % (counts[name] / 1e6),
                     "%.3f" % (counts["tovik-check"] / counts[name])))
        if name != "tovik-check":
            verdicts.append("target: tovik-check ahead of %s: %s (%s; instructions %.3f ×)" % (
                name, "held" if r[2] < 1 else "MISSED", ratio_text(r),
                counts["tovik-check"] / counts[name]))
    print(table(["client", "median ms [95 %]", "tovik-check ÷ client [95 %]",
                 "Dovecot CPU ms (median)", "instructions M", "tovik-check ÷ client"], rows))
    print()
    print("\n".join(verdicts))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=("push", "poll", "check", "verdict"))
    p.add_argument("--work", required=True)
    p.add_argument("--cafile", required=True)
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--warmup", type=int, default=2)
    for name in ("maildir", "tovik", "picture-watch", "display", "check", "host", "user",
                 "password", "label", "figures"):
        p.add_argument("--" + name)
    p.add_argument("--dovecot-pid", type=int)
    p.add_argument("--idle", type=int, default=150)
    p.add_argument("--bound", type=int, default=10, help="seconds a change may take")
    a = p.parse_args()
    {"push": push, "poll": poll, "check": check, "verdict": verdict}[a.mode](a)


if __name__ == "__main__":
    main()
