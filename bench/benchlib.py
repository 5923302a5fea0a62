"""Shared pieces of the benchmarks, for bench.py and for any part script in bench/parts/:
starting a client the same way every time, paired shuffled rounds, bootstrap intervals, the
server's CPU time from /proc, round trips seen on the loopback device, and the table format."""
import os
import random
import socket
import statistics
import struct
import time

BOOTSTRAP_RESAMPLES = 2000


def spawn(argv, env, out_path, cwd=None):
    """Runs argv to its end; wall seconds, CPU seconds (user+sys), exit status, output. Every
    client is started the same way (posix_spawn), output to a file."""
    with open(out_path, "wb") as out:
        old = os.getcwd()
        if cwd:
            os.chdir(cwd)
        try:
            start = time.perf_counter_ns()
            pid = os.posix_spawn(argv[0], argv, env,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                               (os.POSIX_SPAWN_DUP2, out.fileno(), 2)])
            _, status, usage = os.wait4(pid, 0)
            wall = (time.perf_counter_ns() - start) / 1e9
        finally:
            os.chdir(old)
    with open(out_path, "rb") as f:
        output = f.read().decode(errors="replace")
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status), output


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p * (len(values) - 1))))]


def bootstrap(values, statistic, seed=95):
    """statistic(values) and its bootstrap 95 % interval (percentiles of the resamples)."""
    rng = random.Random(seed)
    n = len(values)
    stats = sorted(statistic([values[rng.randrange(n)] for _ in range(n)])
                   for _ in range(BOOTSTRAP_RESAMPLES))
    return statistic(values), stats[int(0.025 * len(stats))], stats[int(0.975 * len(stats)) - 1]


def paired_ratio(a, b):
    """Median of the per-round ratios a[i] / b[i] with its bootstrap 95 % interval."""
    return bootstrap([x / y for x, y in zip(a, b)], statistics.median)


def ratio_text(r):
    return "%.3f [%.3f, %.3f]" % r


def verdict(name, r, bound):
    """A target line: held only when the interval's upper end is within bound."""
    return "target: %s ≤ %.2f ×: %s (%s)" % (
        name, bound, "held" if r[2] <= bound else "MISSED", ratio_text(r))


class ServerCpu:
    """CPU time of a server's processes: the master, its live children (their scheduler time,
    in nanoseconds) and the children it has reaped (the master's cutime + cstime)."""

    def __init__(self, master_pid):
        self.master = master_pid
        self.tick = os.sysconf("SC_CLK_TCK")

    def children(self):
        path = "/proc/%d/task/%d/children" % (self.master, self.master)
        try:
            with open(path) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    @staticmethod
    def _runtime(pid):
        try:
            with open("/proc/%d/schedstat" % pid) as f:
                return int(f.read().split()[0]) / 1e9
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return 0.0

    def total(self):
        with open("/proc/%d/stat" % self.master) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        reaped = (int(fields[13]) + int(fields[14])) / self.tick
        return reaped + self._runtime(self.master) + sum(self._runtime(p) for p in self.children())

    def settle(self, before_children, limit=0.5):
        """Waits (at most limit seconds) until the children that a check started have ended
        and been reaped, so that their time is in the count."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if set(self.children()) <= set(before_children):
                return
            time.sleep(0.002)


def count_round_trips(run, port=110):
    """Runs run() while watching the loopback device; the round trips the client waited for:
    one per connection attempt (SYN), one per burst of reply bytes from the server."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind(("lo", 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    try:
        run()
        s.setblocking(False)
        trips, last_from_server = 0, False
        while True:
            try:
                data, address = s.recvfrom(65536)
            except BlockingIOError:
                break
            if address[2] == socket.PACKET_OUTGOING:
                continue  # the loopback device shows each packet twice
            tcp = _tcp(data[14:])
            if tcp is None:
                continue
            sport, dport, flags, payload = tcp
            if dport == port and flags & 0x02 and not flags & 0x10:
                trips += 1  # a connection attempt
                last_from_server = False
            elif sport == port and payload > 0:
                if not last_from_server:
                    trips += 1
                last_from_server = True
            elif dport == port and payload > 0:
                last_from_server = False
        return trips
    finally:
        s.close()


def _tcp(ip):
    if len(ip) < 20:
        return None
    version = ip[0] >> 4
    if version == 4:
        header, proto, total = (ip[0] & 0xF) * 4, ip[9], struct.unpack("!H", ip[2:4])[0]
    elif version == 6:
        header, proto, total = 40, ip[6], 40 + struct.unpack("!H", ip[4:6])[0]
    else:
        return None
    if proto != 6 or len(ip) < header + 20:
        return None
    sport, dport = struct.unpack("!HH", ip[header:header + 4])
    offset = (ip[header + 12] >> 4) * 4
    return sport, dport, ip[header + 13], total - header - offset


def table(header, rows):
    out = ["| " + " | ".join(header) + " |",
           "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)
