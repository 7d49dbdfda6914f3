#!/usr/bin/env bash
# Seconds from the daemon's start until every section of a one-host site has
# its first result, with the server's own limits on unauthenticated
# connections: OpenSSH (MaxStartups 10:30:100) and dropbear with busybox
# (five per address). Runs inside tests/sandbox; changes nothing outside it.
#
#   bench/first_results.sh [BUILD_DIR] [SECTIONS] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export LW_BENCH_BINARY=$(readlink -f "${1:-$here/build}")/loggerwatch
export LW_BENCH_SECTIONS=${2:-50}
export LW_BENCH_RUNS=${3:-3}
export PYTHONPATH=$here/sim
[ -x "$LW_BENCH_BINARY" ] || { echo "build the daemon first: $LW_BENCH_BINARY" >&2; exit 2; }

exec "$here/tests/sandbox" /usr/bin/python3 - <<'PY'
import os, re, time
import simsite

binary, sections, runs = os.environ["LW_BENCH_BINARY"], int(os.environ["LW_BENCH_SECTIONS"]), \
    int(os.environ["LW_BENCH_RUNS"])
print("%d sections on one logger, %d runs each; seconds until the last first result" % (sections, runs))
for kind in ("openssh", "dropbear"):
    times, errors = [], 0
    for run in range(runs):
        site = simsite.Site(os.path.join(os.environ["LW_SANDBOX"], "%s-%d" % (kind, run)),
                            [simsite.LoggerPlan("host%d" % run, period=3600, kind=kind)])
        try:
            site.start()
            if kind == "openssh":
                site.loggers["host%d" % run].sshd.configure(max_startups=None)
            subjects = set(site.write_config_many(sections, delay=900))
            site.start_daemon(binary)
            start, last, seen = time.monotonic(), None, set()
            while time.monotonic() - start < 120 and seen != subjects:
                seen = set(re.findall(r"^file: (.+) rc = \d+$", site.daemon_stdout(), re.M)) & subjects
                last = time.monotonic() - start
                time.sleep(0.05)
            errors += site.daemon_stdout().count("Error connecting to host")
            times.append(last if seen == subjects else float("inf"))
        finally:
            site.stop()
    print("  %-9s %s   connection errors: %d" % (kind, "  ".join("%.2f" % t for t in times), errors))
PY
