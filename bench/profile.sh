#!/usr/bin/env bash
# Where the daemon's CPU per check goes: the daemon on the simulated site
# (sim/simsite.py) with N loggers at delay 2 and the power poll at its default
# interval, inside tests/sandbox; one window under `perf record -g`, then one
# of the same length under `strace -c -f`. Prints the CPU per check of each
# window, the top symbols (self time) and the system calls per check.
#
#   bench/profile.sh [BUILD_DIR] [LOGGERS] [SECONDS]
#
# Where perf events are refused, the perf window is skipped with a word
# saying so (callgrind is then the way: the daemon started under
# valgrind --tool=callgrind, by hand); the strace window still runs.
# The perf data and the strace table stay in BUILD_DIR/profile-LOGGERS/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
export LW_PROFILE_BINARY=$build/loggerwatch
export LW_PROFILE_LOGGERS=${2:-1}
export LW_PROFILE_SECONDS=${3:-60}
export LW_PROFILE_OUT=$build/profile-$LW_PROFILE_LOGGERS
export LW_PROFILE_ROOT=$here
mkdir -p "$LW_PROFILE_OUT"
[ -x "$LW_PROFILE_BINARY" ] || { echo "no $LW_PROFILE_BINARY: build first" >&2; exit 2; }

exec "$here/tests/sandbox" /usr/bin/python3 - <<'PY'
import os, re, subprocess, sys, time
root = os.environ["LW_PROFILE_ROOT"]
sys.path[:0] = [os.path.join(root, "sim"), os.path.join(root, "tests", "e2e")]
import lwtest
import simsite

binary, n = os.environ["LW_PROFILE_BINARY"], int(os.environ["LW_PROFILE_LOGGERS"])
secs, out = int(os.environ["LW_PROFILE_SECONDS"]), os.environ["LW_PROFILE_OUT"]


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) * 1e3 / os.sysconf("SC_CLK_TCK")


site = simsite.Site(lwtest.scratch("profile"), [simsite.LoggerPlan("p%02d" % i, delay=2, period=1) for i in range(n)])
site.start()
try:
    site.write_config()  # the power poll at its default interval
    site.start_daemon(binary)
    pid = site.daemon.pid
    checks = lambda: site.daemon_stdout().count("file: ")  # noqa: E731
    lwtest.wait_until(lambda: checks() >= 2 * n, 120, what="first checks")

    def window(tool):
        c0, k0 = cpu_ms(pid), checks()
        rc = subprocess.run(tool, timeout=secs + 120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if rc not in (0, 124):  # 124: timeout ended the window, as meant
            raise RuntimeError("%s: exit %d" % (tool[0], rc))
        k = max(1, checks() - k0)
        return k, (cpu_ms(pid) - c0) / k

    data = os.path.join(out, "perf.data")
    perf_ok = subprocess.run(["perf", "stat", "-e", "task-clock", "true"], capture_output=True).returncode == 0
    if perf_ok:
        k, ms = window(["perf", "record", "-g", "-o", data, "-p", str(pid), "--", "sleep", str(secs)])
        report = ["perf", "report", "-i", data, "--stdio", "--no-children", "-g", "none"]
        rep = subprocess.run(report + ["--sort", "dso", "--percent-limit", "2"], capture_output=True,
                             text=True).stdout
        rep += subprocess.run(report + ["--sort", "dso,symbol", "--percent-limit", "1"], capture_output=True,
                              text=True).stdout
        tool = "perf record -g -p PID -- sleep %d" % secs
    else:
        print("perf events are refused on this machine: no perf window (run the daemon under "
              "valgrind --tool=callgrind instead)")
        tool, k, ms, rep = None, 0, 0.0, ""
    if tool:
        print("## %d logger(s), %d s under %s: %d checks, %.3f ms CPU per check (ticks, perf's own cost included)"
              % (n, secs, tool, k, ms))
    for line in rep.splitlines():
        if line.strip() and not line.startswith("#"):
            print("  " + re.sub(r"( -)+$", "", re.sub(r"\s+", " ", line.strip())))

    table = os.path.join(out, "strace.txt")
    k, ms = window(["timeout", "-s", "INT", str(secs), "strace", "-c", "-f", "-o", table, "-p", str(pid)])
    print("## %d logger(s), %d s under strace -c -f -p PID: %d checks, %.3f ms CPU per check (strace's cost included)"
          % (n, secs, k, ms))
    print("  %-22s %10s %12s" % ("syscall", "per check", "errors"))
    rows = []
    for line in lwtest.read_text(table).splitlines():
        f = line.split()
        if len(f) >= 5 and re.match(r"^[\d.]+$", f[0]) and f[-1] != "total":
            calls = int(f[3])
            errors = int(f[4]) if len(f) == 6 else 0
            rows.append((calls, f[-1], errors))
    for calls, name, errors in sorted(rows, reverse=True)[:15]:
        print("  %-22s %10.2f %12.2f" % (name, calls / k, errors / k))
finally:
    site.stop()
PY
