#!/bin/bash
# tovik.exe beside its floor, a minimal Win32 dialog showing a 56 x 56 picture
# (bench/win32/minimal_dialog.c), both under Wine on a virtual display with one Wine server kept
# alive: the files' sizes and start-to-first-paint (X Damage, bench/first_paint.cpp), in paired
# rounds of shuffled order, with medians and a 95 % interval of the per-round ratio; and the
# shipped files' sizes against their target (tovik.exe at most 600 kB).
#
#   bench/wine_bench.sh HOST_BUILD_DIR WIN32_BUILD_DIR [RUNS]
#
# HOST_BUILD_DIR holds bench/first-paint; WIN32_BUILD_DIR is a cross build (scripts/build-windows)
# with shell/tovik.exe and bench/win32/tovik-bench-minimal-dialog.exe. Runs itself under
# scripts/wine-env (prefix, display, Wine server). Prints a Markdown table.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
host=$(realpath "$1") win=$(realpath "$2") runs=${3:-20}
firstPaint=$host/bench/first-paint
tovik=$win/shell/tovik.exe
floor=$win/bench/win32/tovik-bench-minimal-dialog.exe
for f in "$firstPaint" "$tovik" "$floor"; do
  [ -e "$f" ] || { echo "wine_bench: missing $f" >&2; exit 1; }
done

if [ -z "${TOVIK_WINE_BENCH_INSIDE:-}" ]; then
  exec env TOVIK_WINE_BENCH_INSIDE=1 "$repo/scripts/wine-env" "$win" "$0" "$@"
fi

work=$(mktemp -d /tmp/twb.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A settings file, so the notifier starts as a user's does (its first check comes a second
# later, after the first paint).
printf '127.0.0.1\r\nbench\r\n\r\n5\r\n0\r\n' >"$work/tovik.ini"

python3 - "$firstPaint" "$tovik" "$floor" "$runs" "$work" <<'PY'
import os, random, statistics, subprocess, sys

first_paint, tovik, floor, runs, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
programs = {"tovik.exe": tovik, "minimal Win32 dialog": floor}

def paint_ms(exe):
    out = subprocess.run([first_paint, "--timeout", "30", "--", "wine", exe], cwd=work,
                         capture_output=True, text=True, timeout=60)
    fields = out.stdout.split()
    if out.returncode != 0 or "paint_ms" not in fields:
        raise SystemExit("first-paint failed for %s: %s %s" % (exe, out.stdout, out.stderr))
    return float(fields[fields.index("paint_ms") + 1])

# One round each first, to warm the page cache and the server: not counted.
for exe in programs.values():
    paint_ms(exe)
times = {name: [] for name in programs}
ratios = []
rng = random.Random(20261220)
for _ in range(runs):
    order = list(programs)
    rng.shuffle(order)
    got = {name: paint_ms(programs[name]) for name in order}
    for name in programs:
        times[name].append(got[name])
    ratios.append(got["tovik.exe"] / got["minimal Win32 dialog"])

def interval(values, draws=2000):
    # A percentile bootstrap of the median.
    medians = sorted(statistics.median(rng.choices(values, k=len(values))) for _ in range(draws))
    return medians[int(0.025 * draws)], medians[int(0.975 * draws) - 1]

print("\nThe Windows program under Wine (%d paired rounds, shuffled order, one Wine server kept alive)" % runs)
print()
print("| program | file size | start to first paint, median ms | 95 % interval ms |")
print("|---|---:|---:|---:|")
for name, exe in programs.items():
    low, high = interval(times[name])
    print("| %s | %d bytes | %.1f | %.1f – %.1f |" %
          (name, os.path.getsize(exe), statistics.median(times[name]), low, high))
low, high = interval(ratios)
print()
print("tovik.exe / minimal dialog, first paint: median ratio %.2f × (95 %% interval %.2f – %.2f)" %
      (statistics.median(ratios), low, high))
print("tovik.exe is one file with no DLL beside it: %d bytes, %.1f × the minimal dialog's %d bytes" %
      (os.path.getsize(tovik), os.path.getsize(tovik) / os.path.getsize(floor), os.path.getsize(floor)))
check = os.path.join(os.path.dirname(os.path.dirname(tovik)), "tools", "check", "tovik-check.exe")
if os.path.exists(check):
    print("tovik-check.exe: %d bytes" % os.path.getsize(check))
size_target = 600 * 1000
print("Target: tovik.exe ≤ 600 kB: %s (%d bytes)" %
      ("held" if os.path.getsize(tovik) <= size_target else "missed", os.path.getsize(tovik)))
PY
