#!/usr/bin/env bash
# Wall time of loggerwatch-check on the simulated site, inside tests/sandbox:
# the demo's three loggers, then N loggers (default 20), each with its own
# sshd. The steps of different sections run at once, so the wall time should
# stay near that of the slowest logger. Prints the figures; changes nothing
# outside the sandbox.
#
#   bench/site_check.sh [BUILD_DIR] [N]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
export LW_BENCH_CHECK=$build/loggerwatch-check
export LW_BENCH_N=${2:-20}
export PYTHONPATH=$here/sim:$here/tests/e2e
[ -x "$LW_BENCH_CHECK" ] || { echo "build loggerwatch-check first (cmake --build $build)" >&2; exit 2; }

exec "$here/tests/sandbox" /usr/bin/python3 - <<'PY'
import os, subprocess, time
import simsite

CHECK, N = os.environ["LW_BENCH_CHECK"], int(os.environ["LW_BENCH_N"])
work = os.environ["LW_SANDBOX"]

def measure(label, plans):
    site = simsite.Site(os.path.join(work, label.replace(" ", "-")), plans)
    try:
        site.start()
        cfg = site.write_config()
        start = time.monotonic()
        p = subprocess.run([CHECK, cfg], env=site.daemon_env(), capture_output=True, text=True, timeout=300)
        wall = time.monotonic() - start
        lines = p.stdout.splitlines()
        print("%-22s %3d section(s)  exit %d  %3d steps  %6.2f s wall" % (label, len(plans), p.returncode,
                                                                        len(lines), wall))
    finally:
        site.stop()

measure("demo site", [simsite.LoggerPlan(p.name, delay=p.delay, period=p.period) for p in simsite.DEMO_LOGGERS])
measure("%d loggers" % N, [simsite.LoggerPlan("l%02d" % i) for i in range(N)])
PY
