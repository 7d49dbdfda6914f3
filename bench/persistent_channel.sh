#!/usr/bin/env bash
# A channel per check (the daemon's way) against one kept shell per session,
# measured with bench/persistent_channel.cpp inside tests/sandbox, against
# the OpenSSH logger (sim/logger_sshd.py) and the dropbear/busybox one
# (sim/logger_dropbear.py), the two modes alternating run by run; then the
# instructions per check under callgrind, and the hard cases: a hung age
# command, and the key's forced command loggerwatch-bounded.
#
#   bench/persistent_channel.sh [BUILD_DIR] [N] [RUNS] [STEPS]
#
# STEPS is a comma list of: cpu, strace, callgrind, hang, bounded (default all).
# BUILD_DIR holds the lw_core library (cmake --build BUILD_DIR --target lw_core).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
export LW_PC_N=${2:-300}
export LW_PC_RUNS=${3:-3}
export LW_PC_STEPS=${4:-cpu,strace,callgrind,hang,bounded}
[ -f "$build/liblw_core.a" ] || { echo "build lw_core first (cmake --build $build --target lw_core)" >&2; exit 2; }

export LW_PC_BIN=$build/persistent_channel
# shellcheck disable=SC2046
g++ -std=c++17 -O2 -g -Wall -Wextra -Werror -I"$here/src" -o "$LW_PC_BIN" "$here/bench/persistent_channel.cpp" \
    "$build/liblw_core.a" $(pkg-config --libs libssh libcurl openssl libsystemd) -liniparser -pthread
export PYTHONPATH=$here/sim

exec "$here/tests/sandbox" /usr/bin/python3 - <<'EOF'
import os, re, subprocess, sys, time
from logger_sshd import LoggerSshd
import logger_dropbear
from logger_dropbear import LoggerDropbear

HOST, MASK = "127.0.0.2", "*.dat"
N, RUNS, BIN = int(os.environ["LW_PC_N"]), int(os.environ["LW_PC_RUNS"]), os.environ["LW_PC_BIN"]
STEPS = os.environ["LW_PC_STEPS"].split(",")
work = os.environ["LW_SANDBOX"]


def run(argv, env=None, timeout=600):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=dict(os.environ, **(env or {})))
    return p.stdout.strip(), p.stderr.strip(), p.returncode


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split())


def remote_sleeps():
    """The hung command's sleeps still running on the logger (same PID namespace)."""
    out = subprocess.run(["ps", "-eo", "pid,args"], capture_output=True, text=True, timeout=10).stdout
    return [l.strip() for l in out.splitlines() if re.search(r"\bsleep (7|35)\b", l)]


def logger(kind, bounded=False):
    d = os.path.join(work, "%s%s" % (kind, "-bounded" if bounded else ""))
    lg = LoggerDropbear(d, HOST, bounded=bounded) if kind == "dropbear" else LoggerSshd(d, HOST)
    lg.install_client()
    lg.set_file_age("a.dat", 42)
    lg.start()
    return lg


print("load average before: %s" % open("/proc/loadavg").read().split()[:3])
for kind in ("sshd", "dropbear"):
    lg = logger(kind)
    if "cpu" in STEPS:
        got = {"exec": [], "shell": []}
        for r in range(RUNS):
            for mode in ("exec", "shell") if r % 2 == 0 else ("shell", "exec"):
                out, err, rc = run([BIN, mode, HOST, MASK, str(N)])
                f = fields(out)
                got[mode].append((float(f["cpu_ms_per_check"]), float(f["wall_ms_per_check"]), f["failures"],
                                  f["channels"], f["last_age"]))
        for mode in ("exec", "shell"):
            print("%-8s %-5s cpu ms/check %s  wall ms/check %s  failures %s  channels %s  age %s" % (
                kind, mode, ", ".join("%.4f" % g[0] for g in got[mode]), ", ".join("%.3f" % g[1] for g in got[mode]),
                ",".join(g[2] for g in got[mode]), ",".join(g[3] for g in got[mode]), got[mode][0][4]))
        print("load average: %s" % open("/proc/loadavg").read().split()[:3])
    if "strace" in STEPS:
        for mode in ("exec", "shell"):
            summary = os.path.join(work, "strace-%s-%s" % (kind, mode))
            run(["strace", "-c", "-f", "-o", summary, BIN, mode, HOST, MASK, str(N)])
            calls = {}
            for line in open(summary):
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)$", line)
                if m and m.group(3) != "total":
                    calls[m.group(3)] = int(m.group(1))
            top = sorted(((v, k) for k, v in calls.items()), reverse=True)[:8]
            print("%-8s %-5s syscalls per check (N=%d, login included): total %.1f; %s" % (
                kind, mode, N, sum(calls.values()) / N, ", ".join("%s %.1f" % (k, v / N) for v, k in top)))
    if "callgrind" in STEPS:
        for mode in ("exec", "shell"):
            ir = {}
            for n in (100, 200):
                cg = os.path.join(work, "cg-%s-%s-%d" % (kind, mode, n))
                _, err, _ = run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg, BIN, mode, HOST, MASK,
                                 str(n)], timeout=1200)
                ir[n] = int(re.search(r"Collected : (\d+)", err).group(1))
            print("%-8s %-5s instructions per check (callgrind, 200 minus 100 checks over 100): %d" % (
                kind, mode, (ir[200] - ir[100]) // 100))
    if "hang" in STEPS:
        # Check 3 of 6 hangs for 35 s, past the 30 s deadline.
        for mode in ("exec", "shell"):
            t0 = time.monotonic()
            out, err, rc = run([BIN, mode, HOST, MASK, "6", "3", "35"], timeout=300)
            left = remote_sleeps()
            print("%-8s %-5s hang at check 3 of 6: %s; %.0f s; %s; sleeps left on the logger: %d %s" % (
                kind, mode, out, time.monotonic() - t0, err.replace("\n", " | "), len(left), left))
            # Nothing of one run may be counted in the next.
            deadline = time.monotonic() + 40
            while remote_sleeps() and time.monotonic() < deadline:
                time.sleep(0.5)
    lg.stop()

if "bounded" in STEPS:
    # The key's forced command as docs/operator.md sets it up, on dropbear.
    lg = logger("dropbear", bounded=True)
    for mode, env in (("exec", {}), ("shell", {}), ("shell", {"LW_SHELL_REQUEST": "1"})):
        t0 = time.monotonic()
        out, err, rc = run([BIN, mode, HOST, MASK, "5"], env=env, timeout=300)
        print("bounded  %-5s%s: %s; %.1f s; %s" % (mode, " (shell request)" if env else "", out,
                                                  time.monotonic() - t0, err.replace("\n", " | ")[:300]))
    lg.stop()
    # The same script changed to hand its standard input on to the command:
    # the kept shell then lives, until the script's limit ends it.
    handed = os.path.join(work, "bounded-input-handed-on")
    with open(logger_dropbear.BOUNDED) as f, open(handed, "w") as g:
        g.write(f.read().replace('setsid sh -c "$SSH_ORIGINAL_COMMAND" &',
                                 'exec 3<&0; setsid sh -c "$SSH_ORIGINAL_COMMAND" <&3 3<&- &'))
    logger_dropbear.BOUNDED = handed
    lg = LoggerDropbear(os.path.join(work, "dropbear-handed"), HOST, bounded=True)
    lg.install_client()
    lg.set_file_age("a.dat", 42)
    lg.start()
    t0 = time.monotonic()
    out, err, rc = run([BIN, "shell", HOST, MASK, "12000"], timeout=300)
    print("bounded, input handed on, shell: %s; %.1f s; %s" % (out, time.monotonic() - t0,
                                                              err.replace("\n", " | ")[:300]))
    lg.stop()
print("load average after: %s" % open("/proc/loadavg").read().split()[:3])
EOF
