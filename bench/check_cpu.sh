#!/usr/bin/env bash
# Client-side CPU (user + sys) and wall time per logger check, against a local
# sshd logger and the local reachability site, inside tests/sandbox:
#   daemon     the age probe on the daemon's open libssh session + the probe fetch
#   ssh-new    a shell loop: `ssh host 'age command'` (new connection) + curl
#   ssh-mux    the same loop over one OpenSSH ControlMaster connection (the
#              master's CPU is counted too)
# Prints the figures and the ratios; changes nothing outside the sandbox.
#
#   bench/check_cpu.sh [BUILD_DIR] [DAEMON_CHECKS] [SHELL_CHECKS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-logger}
export LW_BENCH_DRIVER=$build/tests/ssh_check_bench
export LW_BENCH_N=${2:-300}
export LW_BENCH_SHELL_N=${3:-40}
export PYTHONPATH=$here/sim
[ -x "$LW_BENCH_DRIVER" ] || { echo "build ssh_check_bench first (cmake --build $build)" >&2; exit 2; }

exec "$here/tests/sandbox" /usr/bin/python3 - <<'EOF'
import os, resource, subprocess, sys, time
from http_site import HttpSite, add_hosts_entry
from logger_sshd import LoggerSshd

HOST, MASK = "127.0.0.2", "*.dat"
N, SHELL_N = int(os.environ["LW_BENCH_N"]), int(os.environ["LW_BENCH_SHELL_N"])
CMD = "echo $(($(date +%s) - $(date +%s -r \"`ls " + MASK + " -tc | head -1`\")))"

work = os.environ["LW_SANDBOX"]
logger = LoggerSshd(os.path.join(work, "logger"), HOST)
logger.install_client()
logger.set_file_age("a.dat", 42)
logger.start()
add_hosts_entry("example.com")
site = HttpSite()
site.start()


def children_cpu_ms():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1e3


def proc_cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e3 / os.sysconf("SC_CLK_TCK")


def shell_loop(n, ssh_opts):
    cpu0, wall0 = children_cpu_ms(), time.monotonic()
    for _ in range(n):
        subprocess.run(["ssh", "-o", "BatchMode=yes"] + ssh_opts + [HOST, CMD], check=True,
                       stdout=subprocess.DEVNULL, timeout=30)
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "10", "http://example.com/"], check=True, timeout=30)
    return (children_cpu_ms() - cpu0) / n, (time.monotonic() - wall0) * 1e3 / n


out = subprocess.run([os.environ["LW_BENCH_DRIVER"], HOST, MASK, str(N)], check=True, capture_output=True,
                     text=True, timeout=600).stdout
fields = dict(kv.split("=") for kv in out.split())
daemon = (float(fields["cpu_ms_per_check"]), float(fields["wall_ms_per_check"]))
print("daemon check split: age command %s ms, probe %s ms (its answer shared for 3 s); one request on the kept "
      "connection %s ms" % (fields["age_cpu_ms"], fields["probe_cpu_ms"], fields["request_cpu_ms"]))

new = shell_loop(SHELL_N, [])

ctl = os.path.join(work, "cm")
mux_opts = ["-o", "ControlPath=" + ctl]
subprocess.run(["ssh", "-o", "BatchMode=yes", "-M", "-N", "-f", "-o", "ControlPersist=600"] + mux_opts + [HOST],
               check=True, timeout=30)
check = subprocess.run(["ssh", "-O", "check"] + mux_opts + [HOST], capture_output=True, text=True, timeout=10)
master = int(check.stderr.split("pid=")[1].split(")")[0])
m0 = proc_cpu_ms(master)
mux_cpu, mux_wall = shell_loop(SHELL_N, mux_opts)
mux = (mux_cpu + (proc_cpu_ms(master) - m0) / SHELL_N, mux_wall)
subprocess.run(["ssh", "-O", "exit"] + mux_opts + [HOST], capture_output=True, timeout=10)

site.stop()
logger.stop()
print("per check            cpu ms   wall ms")
for name, (c, w) in (("daemon (libssh)", daemon), ("shell, new ssh", new), ("shell, ControlMaster", mux)):
    print("%-20s %8.3f %9.3f" % (name, c, w))
print("cpu ratio new ssh / daemon:      %7.1f  (goal >= 50)" % (new[0] / daemon[0]))
print("cpu ratio ControlMaster / daemon: %6.1f  (goal >= 10)" % (mux[0] / daemon[0]))
print("checks: daemon %d, shell loops %d each" % (N, SHELL_N))
EOF
