"""pop3s:// checks side by side, inside the server's namespace: tovik-check, fetchmail --ssl
--check, curl pop3s:// and our C floor client, each started the same way (posix_spawn) once per
round in a shuffled order; the ratios are paired per round, with bootstrap 95 % intervals.

  tls_bench.py --work DIR --check TOVIK_CHECK --floor FLOOR --host NAME --user U --password P
               --cafile CA --runs N --label TEXT
"""
import argparse
import os
import random
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchlib  # noqa: E402  (the bench's own helpers, one directory up)


def bootstrap_median(values):
    return benchlib.bootstrap(values, statistics.median)


def main():
    p = argparse.ArgumentParser()
    for name in ("work", "check", "floor", "host", "user", "password", "cafile", "label"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--runs", type=int, default=20)
    a = p.parse_args()

    env = {"PATH": "/usr/bin:/bin", "HOME": a.work, "SSL_CERT_FILE": a.cafile,
           "XDG_DATA_HOME": os.path.join(a.work, "data"), "LANG": "C.UTF-8"}
    rc = os.path.join(a.work, "fetchmailrc")
    with open(rc, "w") as f:
        f.write('poll %s protocol pop3 service 995 user "%s" password "%s" ssl sslcertck '
                'sslcertfile "%s"\n' % (a.host, a.user, a.password, a.cafile))
    os.chmod(rc, 0o600)
    clients = [
        ("tovik-check", [a.check], 0),
        ("fetchmail --ssl --check", ["/usr/bin/fetchmail", "--check", "--ssl", "--nosyslog",
                                     "-f", rc], 0),
        # curl has no STAT of its own: its LIST is the nearest request.
        ("curl pop3s:// (LIST)", ["/usr/bin/curl", "-s", "--cacert", a.cafile, "-u",
                                  "%s:%s" % (a.user, a.password), "pop3s://%s/" % a.host], 0),
        ("C floor (OpenSSL)", [a.floor, a.host, "995", a.user, a.password], 0),
    ]
    times = {name: [] for name, _, _ in clients}
    out = os.path.join(a.work, "client.out")
    warmup = 2
    for round_ in range(warmup + a.runs):
        order = clients[:]
        random.shuffle(order)
        for name, argv, want in order:
            wall, _, status, output = benchlib.spawn(argv, env, out, cwd=a.work)
            # fetchmail --check says 1 when there is no mail and 0 when there is some.
            if status != want:
                sys.exit("tls_bench: %s exited %d: %s" % (name, status, output.strip()[:300]))
            if name == "tovik-check" and "outcome: completed" not in output:
                sys.exit("tls_bench: tovik-check: %s" % output.strip())
            if round_ >= warmup:
                times[name].append(wall)

    floor = times["C floor (OpenSSL)"]
    tovik = times["tovik-check"]
    print("\n### pop3s:// check, %s (%d paired rounds)\n" % (a.label, a.runs))
    print("| client | median ms | × C floor [95 %] | tovik-check × client [95 %] |")
    print("|---|---:|---:|---:|")
    results = {}
    for name, _, _ in clients:
        t = times[name]
        vs_floor = bootstrap_median([x / y for x, y in zip(t, floor)])
        vs_tovik = bootstrap_median([x / y for x, y in zip(tovik, t)])
        results[name] = vs_tovik
        print("| %s | %.2f | %.3f [%.3f, %.3f] | %.3f [%.3f, %.3f] |" % (
            (name, statistics.median(t) * 1000) + vs_floor + vs_tovik))
    to_floor = bootstrap_median([x / y for x, y in zip(tovik, floor)])
    print()
    for name in ("fetchmail --ssl --check", "curl pop3s:// (LIST)"):
        r = results[name]
        print("target: tovik-check ahead of %s: %s (%.3f [%.3f, %.3f])" % (
            (name, "held" if r[2] < 1 else "MISSED") + r))
    print("target: tovik-check ≤ 1.15 × C floor: %s (%.3f [%.3f, %.3f])" % (
        ("held" if to_floor[2] <= 1.15 else "MISSED",) + to_floor))


if __name__ == "__main__":
    main()
