#!/usr/bin/python3
"""Side-by-side measurements for bench/run. Runs inside the network namespace of the private
Dovecot (bench/run puts it there). Two parts:

  clients:  whole-process checks; every round runs every client once in a shuffled order, and
            each ratio is the median of the per-round ratios with a bootstrap 95 % interval;
            beside each: its CPU, Dovecot's CPU per check, and the round trips it waits for
  notifier: start to first paint with and without a session bus, paired with the minimal Qt
            window round by round; peak RSS and PSS (with the largest mappings) after the first
            check; CPU and wake-ups while idle

Prints tables and one line per target: "held" only when the interval's upper end is within it."""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (ServerCpu, bootstrap, count_round_trips, paired_ratio, pct,  # noqa: E402
                      ratio_text, spawn, table, verdict)

FLOOR, FLOOR_NAME = "C floor client (libc only)", "C floor client, localhost"
OURS, OURS_NAME = "tovik-check", "tovik-check, localhost"
PEERS = ("fetchmail --check", "curl (LIST)", "python3 poplib")


def clients(args):
    env = {"PATH": "/usr/bin:/bin", "HOME": args.home, "LANG": "C.UTF-8",
           "XDG_DATA_HOME": os.path.join(args.home, "data")}
    rc = os.path.join(args.home, "fetchmailrc")
    with open(os.open(rc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write('set no syslog\npoll 127.0.0.1 protocol pop3 port 110 user "%s" password "%s" sslproto ""\n'
                % (args.user, args.password))
    # name, argv, working directory, what a good run prints
    clients_table = [
        (FLOOR, [args.floor, "127.0.0.1", args.user, args.password], args.workdir, "+OK"),
        (FLOOR_NAME, [args.floor, "localhost", args.user, args.password], args.workdir, "+OK"),
        ("C++ reference client", [args.reference, "127.0.0.1", args.user, args.password],
         args.workdir, "+OK"),
        (OURS, [args.tovik_check], args.workdir, "outcome: completed"),
        (OURS_NAME, [args.tovik_check], args.workdir_name, "outcome: completed"),
        ("fetchmail --check", ["/usr/bin/fetchmail", "--check", "--nosyslog", "-f", rc],
         args.workdir, "message"),
        ("curl (LIST)", ["/usr/bin/curl", "-s", "pop3://127.0.0.1/", "-u",
                         "%s:%s" % (args.user, args.password)], args.workdir, "1 "),
        ("python3 poplib", ["/usr/bin/python3", args.poplib, "127.0.0.1", args.user,
                            args.password], args.workdir, ""),
    ]
    clients_table = [c for c in clients_table if c[1][0] and os.path.exists(c[1][0])]
    names = [c[0] for c in clients_table]
    walls = {n: [] for n in names}
    cpus = {n: [] for n in names}
    server = {n: [] for n in names}
    dovecot = ServerCpu(args.dovecot_pid)
    rng = random.Random(110)
    out_path = os.path.join(args.home, "client.out")

    def run(name, argv, cwd, expect):
        wall, cpu, code, output = spawn(argv, env, out_path, cwd)
        if code != 0 or expect not in output:
            raise SystemExit("bench: %s failed (exit %d): %s" % (name, code, output.strip()[:300]))
        return wall, cpu

    for round_ in range(args.warmup + args.runs):
        order = list(clients_table)
        rng.shuffle(order)
        for name, argv, cwd, expect in order:
            children = dovecot.children()
            before = dovecot.total()
            wall, cpu = run(name, argv, cwd, expect)
            dovecot.settle(children)
            used = dovecot.total() - before
            if round_ >= args.warmup:
                walls[name].append(wall)
                cpus[name].append(cpu)
                server[name].append(used)
    trips = {}
    for name, argv, cwd, expect in clients_table:
        trips[name] = count_round_trips(lambda: run(name, argv, cwd, expect))

    if args.raw:
        with open(args.raw, "w") as f:
            json.dump({"walls": walls, "cpus": cpus, "server": server, "trips": trips}, f)

    ratios = {}
    for n in names:
        floor = FLOOR_NAME if n.endswith("localhost") and FLOOR_NAME in walls else FLOOR
        ratios[n] = paired_ratio(walls[n], walls[floor])
    mean = statistics.fmean
    rows = []
    for n in names:
        s = bootstrap(server[n], mean)
        rows.append((n, "%.2f" % (statistics.median(walls[n]) * 1e3),
                     "%.2f" % (pct(walls[n], 0.1) * 1e3), "%.2f" % (pct(walls[n], 0.9) * 1e3),
                     "%.2f" % (statistics.median(cpus[n]) * 1e3), ratio_text(ratios[n]),
                     "%.3f [%.3f, %.3f]" % tuple(v * 1e3 for v in s), trips[n]))
    print("\n%s: whole processes, %d paired rounds (every client once per round, shuffled; "
          "after %d warm-up rounds)" % (args.label, args.runs, args.warmup))
    print(table(["client", "median ms", "p10 ms", "p90 ms", "client CPU ms",
                 "× floor, median of paired ratios [95 % interval]",
                 "Dovecot CPU ms per check, mean [95 %]", "round trips"], rows))
    print("(the localhost rows are held against the C client doing the same lookup)")
    if OURS not in walls:
        print("target: tovik-check not built yet")
        return 0
    print(verdict("tovik-check × the C floor client", ratios[OURS], args.bound))
    if OURS_NAME in walls:
        print(verdict("tovik-check with a host name × the C client with it",
                      ratios[OURS_NAME], args.name_bound))
    behind = []
    for peer in PEERS:
        if peer in walls:
            r = paired_ratio(walls[OURS], walls[peer])
            print("  tovik-check × %s: %s" % (peer, ratio_text(r)))
            if r[2] >= 1:
                behind.append(peer)
    print("target: tovik-check ahead of every peer client: %s" %
          ("held" if not behind else "MISSED (not clearly ahead of %s)" % ", ".join(behind)))
    # Lowest: no other client measurably cheaper for the server (its difference's interval not
    # wholly below ours); clients sending the same commands tie with us at best.
    cheaper, below = [], []
    for other in names:
        if other in (OURS, OURS_NAME):
            continue
        d = bootstrap([a - b for a, b in zip(server[OURS], server[other])], mean)
        print("  Dovecot CPU per check, tovik-check − %s: %+.3f ms [%+.3f, %+.3f]" %
              ((other,) + tuple(v * 1e3 for v in d)))
        if d[1] > 0:
            cheaper.append(other)
        if d[2] < 0:
            below.append(other)
    print("target: Dovecot CPU per check lowest with tovik-check (no client measurably lower): "
          "%s; measurably below: %s" % ("held" if not cheaper else "MISSED (below ours: %s)" %
                                        ", ".join(cheaper), ", ".join(below) or "none"))
    return 0


def proc_totals(pid):
    """CPU seconds of the process, summed context switches of all its threads, thread count."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    switches = 0
    tasks = os.listdir("/proc/%d/task" % pid)
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches",
                                        "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return cpu, switches, len(tasks)


def memory(pid):
    """Peak RSS (VmHWM) and PSS in kB, and the PSS of each mapping (by file, or its kind)."""
    with open("/proc/%d/status" % pid) as f:
        hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    by_mapping, name, pss = {}, None, 0
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split(None, 1)[0]
            if first.endswith(":"):
                if first == "Pss:":
                    kb = int(line.split()[1])
                    by_mapping[name] = by_mapping.get(name, 0) + kb
                    pss += kb
            else:
                fields = line.split(None, 5)
                name = fields[5].strip() if len(fields) > 5 else "[anonymous]"
                name = os.path.basename(name) if name.startswith("/") else name
    return hwm, pss, by_mapping


def count_logins(log):
    try:
        with open(log, errors="replace") as f:
            return sum(1 for line in f if "Login: user=<" in line and "pop3-login" in line)
    except FileNotFoundError:
        return 0


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def start_bus(directory):
    """A session bus of our own; (process, address)."""
    path = os.path.join(directory, "session-bus")
    bus = subprocess.Popen(["/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:path=" + path], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if time.monotonic() > deadline or bus.poll() is not None:
            stop(bus)
            raise SystemExit("bench: the session bus did not start")
        time.sleep(0.01)
    return bus, "unix:path=" + path


def notifier(args):
    base = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=args.display, LANG="ja_JP.UTF-8",
                XDG_DATA_HOME=os.path.join(args.home, "data"), HOME=args.home)
    base.pop("DBUS_SESSION_BUS_ADDRESS", None)
    bus, address = start_bus(args.home)
    try:
        return notifier_with(args, {"with a session bus": dict(base, DBUS_SESSION_BUS_ADDRESS=address),
                                    "without a session bus": base})
    finally:
        stop(bus)


def notifier_with(args, envs):
    t, m = "tovik", "minimal Qt window"
    programs = [(t, [args.tovik], args.workdir), (m, [args.minimal_window], args.home),
                ("minimal Qt window + text", [args.minimal_window, "--text"], args.home)]
    modes = list(envs)
    paints = {(mode, n): [] for mode in modes for n, *_ in programs}
    rng = random.Random(56)
    for round_ in range(args.warmup + args.runs):
        runs = [(mode, p) for mode in modes for p in programs]
        rng.shuffle(runs)
        for mode, (name, argv, cwd) in runs:
            out = subprocess.run([args.first_paint, "--timeout", "20", "--"] + argv, cwd=cwd,
                                 env=envs[mode], capture_output=True, text=True, timeout=60)
            if out.returncode != 0:
                raise SystemExit("bench: first paint of %s failed: %s" % (name, out.stderr.strip()))
            if round_ >= args.warmup:
                paints[(mode, name)].append(float(out.stdout.split()[3]))

    # All three at once, a few times per mode: peak RSS and PSS after the first check; in the
    # first of them, CPU and wake-ups over the idle time between the first tick and the next.
    hwm = {k: [] for k in paints}
    pss = {k: [] for k in paints}
    top = {}
    idle = {}
    checks = {}
    for round_ in range(args.rss_runs):
        for mode in modes:
            logins_before = count_logins(args.dovecot_log)
            procs = {name: subprocess.Popen(argv, cwd=cwd, env=envs[mode],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                     for name, argv, cwd in programs}
            try:
                time.sleep(args.settle)
                checks[mode] = count_logins(args.dovecot_log) - logins_before
                for name, p in procs.items():
                    h, s, maps = memory(p.pid)
                    hwm[(mode, name)].append(h)
                    pss[(mode, name)].append(s)
                    top.setdefault((mode, name), maps)
                if round_ == 0:
                    before = {n: proc_totals(p.pid) for n, p in procs.items()}
                    time.sleep(args.idle)
                    idle[mode] = {n: (proc_totals(p.pid), before[n]) for n, p in procs.items()}
                ended = [n for n, p in procs.items() if p.poll() is not None]
            finally:
                for p in procs.values():
                    stop(p)
            if ended:
                raise SystemExit("bench: %s ended early" % ", ".join(ended))

    results = []
    for mode in modes:
        paint_r = paired_ratio(paints[(mode, t)], paints[(mode, m)])
        hwm_r = paired_ratio(hwm[(mode, t)], hwm[(mode, m)])
        pss_r = paired_ratio(pss[(mode, t)], pss[(mode, m)])
        rows = []
        for n, *_ in programs:
            k = (mode, n)
            after, before = idle[mode][n]
            rows.append((n, "%.1f" % statistics.median(paints[k]), "%.1f" % pct(paints[k], 0.9),
                         ratio_text(paired_ratio(paints[k], paints[(mode, m)])),
                         "%.1f" % (statistics.median(hwm[k]) / 1024),
                         ratio_text(paired_ratio(hwm[k], hwm[(mode, m)])),
                         "%.1f" % (statistics.median(pss[k]) / 1024),
                         ratio_text(paired_ratio(pss[k], pss[(mode, m)])),
                         "%.0f" % ((after[0] - before[0]) * 1e3), after[1] - before[1], after[2]))
        print("\nnotifier under Xvfb, %s: first paint in %d paired rounds; memory in %d "
              "side-by-side starts, %.0f s after start (first check at 1 s; Dovecot saw %d); "
              "idle %d s after it" % (mode, args.runs, args.rss_runs, args.settle,
                                      checks[mode], args.idle))
        print(table(["program", "first paint ms (median)", "p90 ms", "× minimal [95 %]",
                     "peak RSS MB", "× minimal [95 %]", "PSS MB", "× minimal [95 %]",
                     "CPU ms idle", "wake-ups idle", "threads"], rows))
        print("largest PSS contributors (kB, first start): " + "; ".join(
            "%s: %s" % (n, ", ".join("%s %d" % (name, kb) for name, kb in sorted(
                top[(mode, n)].items(), key=lambda i: -i[1])[:3])) for n, *_ in programs))
        ours, floor = top[(mode, t)], top[(mode, m)]
        more = sorted(((ours.get(k, 0) - floor.get(k, 0), k) for k in set(ours) | set(floor)),
                      reverse=True)[:3]
        print("largest PSS differences, tovik − minimal Qt window (kB, first start): " +
              ", ".join("%s %+d" % (k, d) for d, k in more))
        wakeups = idle[mode][t][0][1] - idle[mode][t][1][1]
        results += [verdict("start to first paint %s × the minimal Qt window" % mode,
                            paint_r, 1.10),
                    verdict("peak RSS %s × the minimal Qt window" % mode, hwm_r, 1.05),
                    "  (PSS %s: %s)" % (mode, ratio_text(pss_r)),
                    "target: zero wake-ups between ticks %s: %s (%d)" %
                    (mode, "held" if wakeups == 0 else "MISSED", wakeups)]
        if checks[mode] < 1:
            results.append("note: Dovecot saw no login from the notifier %s" % mode)
    print("\n".join(results))
    print("(the targets are held against the picture-only window; the one with a line of text "
          "in the dialogs' font shows what the font machinery alone costs)")
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="part", required=True)
    c = sub.add_parser("clients")
    c.add_argument("--label", required=True)
    c.add_argument("--runs", type=int, default=200)
    c.add_argument("--warmup", type=int, default=3)
    c.add_argument("--bound", type=float, required=True)
    c.add_argument("--name-bound", type=float, default=1.10,
                   help="bound of the row with a host name (localhost)")
    c.add_argument("--user", required=True)
    c.add_argument("--password", required=True)
    c.add_argument("--home", required=True)
    c.add_argument("--workdir", required=True)
    c.add_argument("--workdir-name", required=True)
    c.add_argument("--floor", required=True)
    c.add_argument("--reference", required=True)
    c.add_argument("--tovik-check", default="")
    c.add_argument("--poplib", required=True)
    c.add_argument("--dovecot-pid", type=int, required=True)
    c.add_argument("--raw", default="")
    n = sub.add_parser("notifier")
    n.add_argument("--runs", type=int, default=100)
    n.add_argument("--rss-runs", type=int, default=20)
    n.add_argument("--warmup", type=int, default=2)
    n.add_argument("--display", required=True)
    n.add_argument("--home", required=True)
    n.add_argument("--workdir", required=True)
    n.add_argument("--tovik", required=True)
    n.add_argument("--minimal-window", required=True)
    n.add_argument("--first-paint", required=True)
    n.add_argument("--dovecot-log", required=True)
    n.add_argument("--settle", type=float, default=3)
    n.add_argument("--idle", type=float, default=60)
    args = p.parse_args()
    return clients(args) if args.part == "clients" else notifier(args)


if __name__ == "__main__":
    sys.exit(main())
