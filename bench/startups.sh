#!/usr/bin/env bash
# Sections on one logger whose server drops connections before their login:
# OpenSSH with a low MaxStartups, dropbear dropping sessions idle for 1 s
# (every check logs in anew). For the daemon: seconds until the last first
# result, connection errors it logged, failed checks, alarms sent; for
# loggerwatch-check: its FAILs of SSH steps and its run time; for both the
# drops in the server's log. Runs inside tests/sandbox; changes nothing outside it.
#
#   bench/startups.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(readlink -f "${1:-$here/build}")
export LW_BENCH_BINARY=$build/loggerwatch LW_BENCH_CHECK=$build/loggerwatch-check
export LW_BENCH_RUNS=${2:-3}
export PYTHONPATH=$here/sim
[ -x "$LW_BENCH_BINARY" ] || { echo "build the daemon first: $LW_BENCH_BINARY" >&2; exit 2; }

exec "$here/tests/sandbox" /usr/bin/python3 - <<'PY'
import os, re, subprocess, threading, time
import simsite

binary, check, runs = os.environ["LW_BENCH_BINARY"], os.environ["LW_BENCH_CHECK"], int(os.environ["LW_BENCH_RUNS"])
DROPS = r"past MaxStartups|Idle timeout|Exit before auth"
count = [0]


def site_of(kind, sections, limit, delay):
    count[0] += 1
    name = "h%d" % count[0]
    site = simsite.Site(os.path.join(os.environ["LW_SANDBOX"], "startups-%d" % count[0]),
                        [simsite.LoggerPlan(name, period=3600, kind=kind)])
    site.start()
    sshd = site.loggers[name].sshd
    sshd.configure(**({"max_startups": limit} if kind == "openssh" else {"idle_timeout": limit}))
    files = ["s%04d-0.dat" % i for i in range(sections)]
    site.write_config_many(sections, delay=delay)
    stop = threading.Event()

    def fresh():  # data kept fresh for a delay shorter than the run
        deadline = time.monotonic() + 300
        while not stop.wait(1) and time.monotonic() < deadline:
            for f in files:
                sshd.set_file_age(f, 0)
    threading.Thread(target=fresh, daemon=True).start()
    return site, sshd, stop


def drops(sshd):
    with open(sshd.log_path, errors="replace") as f:
        return len(re.findall(DROPS, f.read()))


def daemon(kind, sections, limit, delay, watch):
    site, sshd, stop = site_of(kind, sections, limit, delay)
    try:
        site.start_daemon(binary)
        start, first = time.monotonic(), {}
        while time.monotonic() - start < watch:
            for s, rc in re.findall(r"^file: (.+) rc = (-?\d+)$", site.daemon_stdout(), re.M):
                first.setdefault(s, time.monotonic() - start)
            if len(first) == sections and delay >= 900:
                break
            time.sleep(0.05)
        out = site.daemon_stdout()
        last = max(first.values()) if len(first) == sections else float("inf")
        return "first %5.2f s  conn.errors %2d  failed checks %2d  alarms %d  drops %2d" % (
            last, out.count("Error connecting to host"), len(re.findall(r" rc = -\d+$", out, re.M)),
            len(site.emails()) + len(site.sms()), drops(sshd))
    finally:
        stop.set()
        site.stop()


def checked(kind, sections, limit, delay):
    site, sshd, stop = site_of(kind, sections, limit, delay)
    try:
        t = time.monotonic()
        p = subprocess.run([check, site.config_path], env=site.daemon_env(), cwd=site.dir, capture_output=True,
                           text=True, timeout=300)
        fails = [l for l in p.stdout.splitlines() if re.match(r"FAIL \[[^]]+\] ssh\.", l)]
        return "FAIL %2d  %5.1f s  drops %2d%s" % (len(fails), time.monotonic() - t, drops(sshd),
                                                 ("  e.g. " + fails[0][:110]) if fails else "")
    finally:
        stop.set()
        site.stop()


for limit in ("3:50:5", "2:50:5"):
    for sections in (12, 24):
        for run in range(runs):
            print("openssh MaxStartups %s, %2d sections, daemon: %s" % (limit, sections,
                  daemon("openssh", sections, limit, 900, 120)), flush=True)
            print("openssh MaxStartups %s, %2d sections, check:  %s" % (limit, sections,
                  checked("openssh", sections, limit, 900)), flush=True)
for run in range(runs):
    print("dropbear -I 1, 12 sections, delay 3, daemon 40 s: %s" % daemon("dropbear", 12, 1, 3, 40), flush=True)
    print("dropbear -I 1, 12 sections, check: %s" % checked("dropbear", 12, 1, 3), flush=True)
PY
