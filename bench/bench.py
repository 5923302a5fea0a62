#!/usr/bin/python3
"""Side-by-side measurements for bench/run. Runs inside the network namespace of the private
Dovecot (bench/run puts it there). Two parts:

  clients:  whole-process checks, every client once per round in a shuffled order, medians
  notifier: start to first paint, peak RSS after the first check, CPU and wake-ups while idle,
            each beside the minimal Qt window

Prints a table and one line per target ("held"/"MISSED")."""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time


def spawn(argv, env, out_path):
    """Runs argv to its end; wall seconds, CPU seconds (user+sys), exit status, output. Every
    client is started the same way, from the same working directory."""
    with open(out_path, "wb") as out:
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                           (os.POSIX_SPAWN_DUP2, out.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
        wall = (time.perf_counter_ns() - start) / 1e9
    with open(out_path, "rb") as f:
        output = f.read().decode(errors="replace")
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status), output


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p * (len(values) - 1))))]


def clients(args):
    env = {"PATH": "/usr/bin:/bin", "HOME": args.home, "LANG": "C.UTF-8",
           "XDG_DATA_HOME": os.path.join(args.home, "data")}
    rc = os.path.join(args.home, "fetchmailrc")
    with open(os.open(rc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write('set no syslog\npoll 127.0.0.1 protocol pop3 port 110 user "%s" password "%s" sslproto ""\n'
                % (args.user, args.password))
    os.chmod(rc, 0o600)
    # name, argv, what a good run prints; all run in the directory of tovik-check's tovik.ini
    os.chdir(args.workdir)
    table = [
        ("reference client", [args.reference, "127.0.0.1", args.user, args.password], "+OK"),
        ("tovik-check", [args.tovik_check], "outcome: completed"),
        ("fetchmail --check", ["/usr/bin/fetchmail", "--check", "--nosyslog", "-f", rc],
         "message"),
        ("curl (LIST)", ["/usr/bin/curl", "-s", "pop3://127.0.0.1/", "-u",
                         "%s:%s" % (args.user, args.password)], "1 "),
        ("python3 poplib", ["/usr/bin/python3", args.poplib, "127.0.0.1", args.user,
                            args.password], ""),
    ]
    table = [c for c in table if c[1][0] and os.path.exists(c[1][0])]
    walls = {c[0]: [] for c in table}
    cpus = {c[0]: [] for c in table}
    rng = random.Random(110)
    out_path = os.path.join(args.home, "client.out")
    for round_ in range(args.warmup + args.runs):
        order = list(table)
        rng.shuffle(order)
        for name, argv, expect in order:
            wall, cpu, code, output = spawn(argv, env, out_path)
            good = code == 0 and expect in output
            if not good:
                print("bench: %s failed (exit %d): %s" % (name, code, output.strip()[:300]),
                      file=sys.stderr)
                return 1
            if round_ >= args.warmup:
                walls[name].append(wall)
                cpus[name].append(cpu)
    ref = statistics.median(walls["reference client"])
    ours = statistics.median(walls["tovik-check"]) if "tovik-check" in walls else None
    print("\n%s: whole processes, %d interleaved runs each (after %d warm-up)" %
          (args.label, args.runs, args.warmup))
    print("| client | median ms | p10 ms | p90 ms | CPU ms | × reference | × tovik-check |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, *_ in table:
        m = statistics.median(walls[name])
        print("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s |" % (
            name, m * 1e3, pct(walls[name], 0.1) * 1e3, pct(walls[name], 0.9) * 1e3,
            statistics.median(cpus[name]) * 1e3, m / ref,
            "%.2f" % (m / ours) if ours else "-"))
    if ours is None:
        print("target: tovik-check not built yet")
        return 0
    print("target: tovik-check within 1.10 × the reference client: %s (%.2f ×)" %
          ("held" if ours <= 1.10 * ref else "MISSED", ours / ref))
    peers = [n for n, *_ in table if n not in ("reference client", "tovik-check")]
    slower = [n for n in peers if statistics.median(walls[n]) <= ours]
    print("target: tovik-check ahead of every peer client: %s" %
          ("held" if not slower else "MISSED (behind %s)" % ", ".join(slower)))
    return 0


def proc_totals(pid):
    """CPU seconds of the process, summed context switches of all its threads, thread count."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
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


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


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


def notifier(args):
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=args.display, LANG="ja_JP.UTF-8",
               XDG_DATA_HOME=os.path.join(args.home, "data"), HOME=args.home)
    programs = [("tovik", [args.tovik], args.workdir),
                ("minimal Qt window", [args.minimal_window], args.home),
                ("minimal Qt window + text", [args.minimal_window, "--text"], args.home)]
    paints = {n: [] for n, *_ in programs}
    maps = {n: [] for n, *_ in programs}
    rng = random.Random(56)
    for round_ in range(args.warmup + args.runs):
        order = list(programs)
        rng.shuffle(order)
        for name, argv, cwd in order:
            out = subprocess.run([args.first_paint, "--timeout", "20", "--"] + argv, cwd=cwd,
                                 env=env, capture_output=True, text=True, timeout=60)
            if out.returncode != 0:
                print("bench: first paint of %s failed: %s" % (name, out.stderr.strip()),
                      file=sys.stderr)
                return 1
            fields = out.stdout.split()
            if round_ >= args.warmup:
                maps[name].append(float(fields[1]))
                paints[name].append(float(fields[3]))

    # Both at once for the long idle minute: peak RSS after the first check, then CPU and
    # wake-ups over the idle time between the first tick and the next one.
    logins_before = count_logins(args.dovecot_log)
    procs = {name: subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
             for name, argv, cwd in programs}
    try:
        time.sleep(args.settle)
        checks = count_logins(args.dovecot_log) - logins_before
        hwm = {n: vm_hwm_kb(p.pid) for n, p in procs.items()}
        before = {n: proc_totals(p.pid) for n, p in procs.items()}
        time.sleep(args.idle)
        after = {n: proc_totals(p.pid) for n, p in procs.items()}
        ended = [n for n, p in procs.items() if p.poll() is not None]
    finally:
        for p in procs.values():
            stop(p)
    if ended:
        print("bench: %s ended during the idle time" % ", ".join(ended), file=sys.stderr)
        return 1

    t, m = "tovik", "minimal Qt window"
    print("\nnotifier under Xvfb: start to first paint, %d interleaved runs each; then both "
          "side by side, idle %d s after the first check (interval 5 min; checks seen: %d)" %
          (args.runs, args.idle, checks))
    print("| program | map ms (median) | first paint ms (median) | p90 ms | peak RSS MB | "
          "CPU ms idle | wake-ups idle | threads |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for n, *_ in programs:
        print("| %s | %.1f | %.1f | %.1f | %.1f | %.0f | %d | %d |" % (
            n, statistics.median(maps[n]), statistics.median(paints[n]), pct(paints[n], 0.9),
            hwm[n] / 1024, (after[n][0] - before[n][0]) * 1e3, after[n][1] - before[n][1],
            after[n][2]))
    paint_ratio = statistics.median(paints[t]) / statistics.median(paints[m])
    rss_ratio = hwm[t] / hwm[m]
    wakeups = after[t][1] - before[t][1]
    print("target: start to first paint within 1.3 × the minimal Qt window: %s (%.2f ×)" %
          ("held" if paint_ratio <= 1.3 else "MISSED", paint_ratio))
    print("target: peak RSS within 1.2 × the minimal Qt window: %s (%.2f ×)" %
          ("held" if rss_ratio <= 1.2 else "MISSED", rss_ratio))
    print("target: zero wake-ups between ticks: %s (%d)" %
          ("held" if wakeups == 0 else "MISSED", wakeups))
    print("(the targets are held against the picture-only window; the one with a line of text "
          "in the dialogs' font shows what the font machinery alone costs)")
    if checks < 1:
        print("note: Dovecot saw no login from the notifier; its figures lack the check")
    return 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="part", required=True)
    c = sub.add_parser("clients")
    c.add_argument("--label", required=True)
    c.add_argument("--runs", type=int, default=20)
    c.add_argument("--warmup", type=int, default=2)
    c.add_argument("--user", required=True)
    c.add_argument("--password", required=True)
    c.add_argument("--home", required=True)
    c.add_argument("--workdir", required=True)
    c.add_argument("--reference", required=True)
    c.add_argument("--tovik-check", default="")
    c.add_argument("--poplib", required=True)
    n = sub.add_parser("notifier")
    n.add_argument("--runs", type=int, default=20)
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
