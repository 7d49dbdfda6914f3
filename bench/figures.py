#!/usr/bin/python3
"""The daemon's figures, measured on the simulated site (sim/simsite.py), each
part in a tests/sandbox of its own; prints median and range of each figure.

  /usr/bin/python3 bench/figures.py [--build build] [--armhf build-armhf/loggerwatch]
      [--runs 3] [--only stack,check,sms,rss,memory,idle,alarm,size]
      [--against OTHER_BUILD] [--power-interval S] [--window S] [--i2cget-c]

  stack  deepest stack of each kind of thread (watcher, power watch, libcurl's
         resolver) over every path: connect, auth, checks, e-mail over TLS,
         SMS, power poll, unreachable logger; tests/tools/stack_probe.c is
         preloaded (natively, and into the armhf binary under qemu-arm)
  check  client CPU per check (age command + reachability probe): the whole
         daemon against shell loops (new ssh per check; ControlMaster), at 1
         and at 50 loggers, side by side; the daemon's CPU is read from a
         cgroup of its own (nanoseconds) where the machine allows, else from
         /proc in 10 ms ticks; the power poll is set to once an hour, out of
         the windows (--power-interval 60 puts it back at its default, with
         --window 60 so each window holds one poll; --i2cget-c makes the poll
         run sim/i2cget_c.c, a C program like the real i2cget, instead of
         the Python stand-in); --against OTHER_BUILD
         measures that build's daemon too, the two alternating run by run
         (the shell loops once per logger count)
  memory memory per logger during a soak-like run: scripts/soak.py with 50
         loggers and random faults (alarms by e-mail), 300 s, seed 7
  sms    CPU of one SMS dialogue (bench/sms_cpu.sh, once per run)
  rss    resident memory of the daemon at 1, 10, 50 and 200 loggers
  idle   CPU share with 10 loggers at delay 60, in windows of 60 s
  alarm  seconds from a fault to the alarm in the mailbox and in the SMS log
  size   stripped size of the armhf binary

Needs root (the sandbox). Takes about 25 minutes with every part.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QEMU = ("qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "-E", "LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib")
PARTS = ("stack", "check", "sms", "rss", "memory", "idle", "alarm", "size")
CHECK_CMD = "echo $(($(date +%s) - $(date +%s -r \"`ls *.dat -tc | head -1`\")))"


def result(**kw):
    print("RESULT " + json.dumps(kw), flush=True)


def spread(values, fmt="%.3f"):
    if not values:
        return "-"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt % med
    return (fmt + " (" + fmt + " to " + fmt + ")") % (med, min(values), max(values))


# ---------------------------------------------------------------- inside ---
def cpu_ms(pid):
    """CPU of a process and of its waited-for children (the power poll's shell)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) * 1e3 / os.sysconf("SC_CLK_TCK")


class CpuMeter:
    """CPU of a process, its threads and its children, in ms: from a cpuacct
    cgroup (v1) or a cgroup v2 of its own when one can be made, to the
    nanosecond; else from /proc/PID/stat in clock ticks."""

    def __init__(self, pid):
        self.pid, self.path, self.kind = pid, None, "ticks of %.0f ms" % (1e3 / os.sysconf("SC_CLK_TCK"))
        for base, kind in (("/sys/fs/cgroup/cpuacct", "v1"), ("/sys/fs/cgroup", "v2")):
            path = os.path.join(base, "lw-bench-%d" % pid)
            try:
                if kind == "v2" and not os.path.exists(os.path.join(base, "cgroup.subtree_control")):
                    continue
                os.mkdir(path)
                with open(os.path.join(path, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
                self.path, self.kind = path, "cgroup " + kind
                self.read()
                return
            except OSError:
                if os.path.isdir(path):
                    try:
                        os.rmdir(path)
                    except OSError:
                        pass
                self.path = None

    def read(self):
        if self.path is None:
            return cpu_ms(self.pid)
        if self.kind == "cgroup v1":
            with open(os.path.join(self.path, "cpuacct.usage")) as f:
                return int(f.read()) / 1e6
        with open(os.path.join(self.path, "cpu.stat")) as f:
            return int(re.search(r"^usage_usec (\d+)", f.read(), re.M).group(1)) / 1e3

    def close(self):
        """Once the process has ended: the empty cgroup goes."""
        if self.path:
            try:
                os.rmdir(self.path)
            except OSError:
                pass


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def site_with(simsite, plans):
    import lwtest
    site = simsite.Site(lwtest.scratch("bench"), plans)
    site.start()
    return site


def checks(site):
    return site.daemon_stdout().count("file: ")


def inside_stack(args, simsite, lwtest):
    plans = [simsite.LoggerPlan(n, delay=3, period=1) for n in ("fresh", "stale", "gone")]
    site = site_with(simsite, plans)
    try:
        site.write_config()
        out = os.path.join(site.dir, "stack-probe.txt")
        if args.qemu:
            prefix = ("env", "LW_STACK_PROBE_OUT=" + out) + QEMU + ("-E", "LD_PRELOAD=" + args.shim)
        else:
            prefix = ("env", "LD_PRELOAD=" + args.shim, "LW_STACK_PROBE_OUT=" + out)
        site.start_daemon(args.binary, prefix=prefix)
        lwtest.wait_until(lambda: checks(site) >= 3, 90, what="first checks")
        site.set_writing("stale", False)
        site.set_reachable("gone", False)
        lwtest.wait_until(lambda: len(site.emails()) >= 2, 120, interval=0.5, what="two alarm e-mails")
        site.set_reachable("gone", True)
        site.set_internet(False)
        site.set_supply(False)
        lwtest.wait_until(lambda: any(s["text"] == "Power supply went out!" for s in site.sms()), 200, interval=1,
                          what="the power SMS")
        site.daemon.send_signal(signal.SIGUSR2)
        report = lwtest.wait_until(lambda: "unmeasured=" in lwtest.read_text(out) and lwtest.read_text(out), 20,
                                   what="the stack report")
        kinds = {}
        threads = [l.split() for l in report.splitlines() if "used=" in l]
        std = [t for t in threads if "libstdc++" in t[1]]
        for t in threads:
            used = int(t[3].split("=")[1])
            if "libstdc++" in t[1]:
                kind = "power watch" if t is std[-1] else "watcher"
            elif "libcurl" in t[1]:
                kind = "libcurl resolver"
            else:
                kind = t[1]
            kinds.setdefault(kind, []).append(used)
        result(part="stack", target="armhf" if args.qemu else "native", kinds=kinds,
               unmeasured=report.split("unmeasured=")[1].strip(), emails=len(site.emails()), sms=len(site.sms()),
               checks=checks(site))
    finally:
        site.stop()


def shell_loop(hosts, n, ssh_opts):
    import resource

    def children():
        r = resource.getrusage(resource.RUSAGE_CHILDREN)
        return (r.ru_utime + r.ru_stime) * 1e3
    c0 = children()
    for i in range(n):
        subprocess.run(["ssh", "-o", "BatchMode=yes"] + ssh_opts(hosts[i % len(hosts)]) + [hosts[i % len(hosts)],
                       CHECK_CMD], check=True, stdout=subprocess.DEVNULL, timeout=30)
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "10", "http://example.com/"], check=True, timeout=30)
    return children() - c0


def inside_check(args, simsite, lwtest):
    n = args.loggers
    site = site_with(simsite, [simsite.LoggerPlan("c%02d" % i, delay=2, period=1) for i in range(n)])
    try:
        hosts = ["c%02d.test" % i for i in range(n)]
        # The power poll runs the site's i2cget, a Python stand-in costing
        # some 20 ms a time (unless --i2cget-c puts a C one first on PATH): it
        # is moved out of the windows, which measure checks, unless asked for.
        site.write_config(site_settings=[("powerInterval", str(args.power_interval))])
        env = {"PATH": args.i2cget_dir + ":" + site.daemon_env()["PATH"]} if args.i2cget_dir else None
        site.start_daemon(args.binary, env=env)
        lwtest.wait_until(lambda: checks(site) >= 2 * n, 120, what="first checks")
        meter = CpuMeter(site.daemon.pid)
        daemon = []
        for _ in range(args.runs):
            c0, k0 = meter.read(), checks(site)
            time.sleep(args.window)
            daemon.append((meter.read() - c0) / max(1, checks(site) - k0))
        site.daemon.terminate()
        site.daemon.wait(10)
        meter.close()
        if args.no_shell:
            result(part="check", loggers=n, daemon=daemon, new=[], mux=[], meter=meter.kind)
            return

        per_run = max(n, 40)
        new = [shell_loop(hosts, per_run, lambda h: []) / per_run for _ in range(args.runs)]
        ctl = lambda h: ["-o", "ControlPath=%s/cm-%s" % (site.dir, h)]  # noqa: E731
        masters = []
        for h in hosts:
            subprocess.run(["ssh", "-o", "BatchMode=yes", "-M", "-N", "-f", "-o", "ControlPersist=900"] + ctl(h) + [h],
                           check=True, timeout=30)
            out = subprocess.run(["ssh", "-O", "check"] + ctl(h) + [h], capture_output=True, text=True, timeout=10)
            masters.append(int(out.stderr.split("pid=")[1].split(")")[0]))
        mux = []
        for _ in range(args.runs):
            m0 = sum(cpu_ms(m) for m in masters)
            c = shell_loop(hosts, per_run, ctl)
            mux.append((c + sum(cpu_ms(m) for m in masters) - m0) / per_run)
        for h in hosts:
            subprocess.run(["ssh", "-O", "exit"] + ctl(h) + [h], capture_output=True, timeout=10)
        result(part="check", loggers=n, daemon=daemon, new=new, mux=mux, meter=meter.kind)
    finally:
        site.stop()


def inside_rss(args, simsite, lwtest):
    n = args.loggers
    sshds = (n + 49) // 50
    site = site_with(simsite, [simsite.LoggerPlan("m%d" % i, period=3600) for i in range(sshds)])
    try:
        subjects = site.write_config_many(n // sshds, delay=900)
        site.start_daemon(args.binary, prefix=QEMU if args.qemu else ())
        # Lines of different threads may interleave; a subject is printed only by a check.
        lwtest.wait_until(lambda: all(s in site.daemon_stdout() for s in subjects), 400,
                          interval=1, what="a check of every section")
        time.sleep(5)
        result(part="rss", target="armhf" if args.qemu else "native", loggers=len(subjects),
               rss_kib=rss_kib(site.daemon.pid), threads=len(os.listdir("/proc/%d/task" % site.daemon.pid)))
    finally:
        site.stop()


def inside_idle(args, simsite, lwtest):
    site = site_with(simsite, [simsite.LoggerPlan("i%d" % i, delay=60, period=1) for i in range(10)])
    try:
        site.write_config()
        site.start_daemon(args.binary)
        lwtest.wait_until(lambda: checks(site) >= 10, 90, what="first checks")
        shares = []
        for _ in range(args.runs):
            c0, t0 = cpu_ms(site.daemon.pid), time.monotonic()
            time.sleep(60)
            shares.append((cpu_ms(site.daemon.pid) - c0) / ((time.monotonic() - t0) * 1e3) * 100)
        result(part="idle", shares=shares, checks=checks(site))
    finally:
        site.stop()


def inside_alarm(args, simsite, lwtest):
    delay = 5
    site = site_with(simsite, [simsite.LoggerPlan("late", delay=delay, period=1)])
    try:
        site.write_config()
        site.start_daemon(args.binary)
        lwtest.wait_until(lambda: checks(site) >= 1, 60, what="a first check")
        got = {}

        def fresh_check_after(seen):
            return re.search(r"rc = [0-%d]\n" % delay, site.daemon_stdout()[seen:])

        def trial(kind, channel):
            mail0, sms0 = len(site.emails()), len(site.sms())
            t0 = time.time()
            if kind == "stale":
                site.set_writing("late", False)
            else:
                site.set_reachable("late", False)
            if channel == "mail":
                new = lwtest.wait_until(lambda: site.emails()[mail0:], 120, interval=0.2, what="the alarm e-mail")
            else:
                new = lwtest.wait_until(lambda: site.sms()[sms0:], 150, interval=0.2, what="the alarm SMS")
            got.setdefault("%s -> %s" % (kind, channel), []).append(new[0]["time"] - t0)
            seen = len(site.daemon_stdout())
            if kind == "stale":
                site.set_writing("late", True)
            else:
                site.set_reachable("late", True)
            lwtest.wait_until(lambda: fresh_check_after(seen), 90, what="a fresh check again")

        for _ in range(args.runs):
            trial("stale", "mail")
            trial("unreachable", "mail")
        sms0 = len(site.sms())
        site.set_internet(False)
        lwtest.wait_until(lambda: site.sms()[sms0:], 90, what="the offline notice")
        for _ in range(args.runs):
            trial("stale", "sms")
            trial("unreachable", "sms")
        result(part="alarm", delay=delay, latency=got)
    finally:
        site.stop()


def inside(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("part")
    ap.add_argument("--binary", required=True)
    ap.add_argument("--qemu", action="store_true")
    ap.add_argument("--shim", default="")
    ap.add_argument("--loggers", type=int, default=1)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--power-interval", type=int, default=3600)
    ap.add_argument("--window", type=int, default=30)
    ap.add_argument("--no-shell", action="store_true")
    ap.add_argument("--i2cget-dir", default="")
    args = ap.parse_args(argv)
    sys.path[:0] = [os.path.join(ROOT, "sim"), os.path.join(ROOT, "tests", "e2e")]
    import lwtest
    import simsite
    {"stack": inside_stack, "check": inside_check, "rss": inside_rss, "idle": inside_idle,
     "alarm": inside_alarm}[args.part](args, simsite, lwtest)


# --------------------------------------------------------------- outside ---
def in_sandbox(part, *extra, timeout=1800):
    cmd = [os.path.join(ROOT, "tests", "sandbox"), "/usr/bin/python3", os.path.abspath(__file__), "--inside",
           part] + [str(x) for x in extra]
    print("$ " + " ".join(cmd[1:]), flush=True)
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    found = [json.loads(l[7:]) for l in p.stdout.splitlines() if l.startswith("RESULT ")]
    if p.returncode != 0 or not found:
        print(p.stdout[-3000:] + p.stderr[-3000:], file=sys.stderr)
        raise RuntimeError("%s failed (exit %d)" % (part, p.returncode))
    return found


def build_shims(out):
    os.makedirs(out, exist_ok=True)
    src = os.path.join(ROOT, "tests", "tools", "stack_probe.c")
    shims = {}
    for name, cc in (("native", "gcc"), ("armhf", "arm-linux-gnueabihf-gcc")):
        path = os.path.join(out, "stack_probe-%s.so" % name)
        subprocess.run([cc, "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-o", path, src, "-ldl"], check=True)
        shims[name] = path
    return shims


def outside_stack(a):
    shims = build_shims(os.path.join(a.build, "stack-probe"))
    print("\n## Thread stacks (deepest use, KiB; each kind's threads over the whole run)")
    runs = [("native", a.binary, ())]
    if a.armhf:
        runs.append(("armhf", a.armhf, ("--qemu",)))
    for target, binary, extra in runs:
        for r in in_sandbox("stack", "--binary", binary, "--shim", shims[target], *extra):
            print("%s (%d checks, %d e-mails, %d SMS, unmeasured threads %s):" % (
                target, r["checks"], r["emails"], r["sms"], r["unmeasured"]))
            for kind, used in sorted(r["kinds"].items()):
                print("  %-18s %4d thread(s)  deepest %6.1f KiB" % (kind, len(used), max(used) / 1024))


def outside_check(a):
    print("\n## Client CPU per check (ms; median, range over %d runs; power poll every %d s, windows of %d s)"
          % (a.runs, a.power_interval, a.window))
    rows = []
    common = ("--power-interval", a.power_interval, "--window", a.window)
    if a.i2cget_c:
        out = os.path.join(a.build, "bench-i2cget")
        os.makedirs(out, exist_ok=True)
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-o", os.path.join(out, "i2cget"),
                        os.path.join(ROOT, "sim", "i2cget_c.c")], check=True)
        common += ("--i2cget-dir", out)
        print("i2cget: the C stand-in (sim/i2cget_c.c)")
    for n in (int(x) for x in a.check_loggers.split(",")):
        if not a.against:
            rows.append(in_sandbox("check", "--binary", a.binary, "--loggers", n, "--runs", a.runs, *common)[0])
            continue
        # One window per sandbox, the two binaries taking turns, so a change in
        # the machine's load falls on both alike.
        this, other = None, None
        for i in range(a.runs):
            for binary in (a.against, a.binary):
                r = in_sandbox("check", "--binary", binary, "--loggers", n, "--runs", 1, *common,
                               *(() if binary == a.binary and i == 0 else ("--no-shell",)))[0]
                if binary == a.binary:
                    this = r if this is None else dict(this, daemon=this["daemon"] + r["daemon"])
                else:
                    other = r if other is None else dict(other, daemon=other["daemon"] + r["daemon"])
        other.update(new=this["new"], mux=this["mux"], label="before")
        this["label"] = "after"
        rows += [other, this]
    print("daemon's CPU read from: %s" % rows[0]["meter"])
    if a.against:
        print("before: %s; after: %s" % (a.against, a.binary))
    print("%-8s %-28s %-28s %-28s %9s %9s" % ("loggers", "daemon", "shell, new ssh", "shell, ControlMaster",
                                              "new/dmn", "mux/dmn"))
    for r in rows:
        d = statistics.median(r["daemon"])
        print("%-8s %-28s %-28s %-28s %9.1f %9.1f" % ("%d %s" % (r["loggers"], r.get("label", "")),
                                                      spread(r["daemon"]), spread(r["new"]),
                                                      spread(r["mux"]), statistics.median(r["new"]) / d,
                                                      statistics.median(r["mux"]) / d))
    print("goal: new ssh / daemon >= 250, ControlMaster / daemon >= 40, daemon <= 0.5 ms")


def outside_sms(a):
    print("\n## CPU per SMS (bench/sms_cpu.sh %s, %d runs)" % (a.build, a.runs))
    cpu, wall = [], []
    for _ in range(a.runs):
        out = subprocess.run([os.path.join(ROOT, "bench", "sms_cpu.sh"), a.build], capture_output=True, text=True,
                             check=True, timeout=300).stdout
        m = re.search(r"^ok +sent=1 wall=([\d.]+) s cpu=([\d.]+) ms", out, re.M)
        if not m:
            raise RuntimeError("sms_cpu.sh: no sent dialogue in\n" + out)
        wall.append(float(m.group(1)))
        cpu.append(float(m.group(2)))
    print("dialogue wall %s s, CPU %s ms (goal < 5 ms)" % (spread(wall, "%.2f"), spread(cpu, "%.2f")))


def outside_rss(a):
    print("\n## Resident memory (KiB; %d runs natively, one under qemu-arm)" % a.runs)
    targets = [("native", a.binary, (), a.runs)]
    if a.armhf:
        targets.append(("armhf", a.armhf, ("--qemu",), 1))
    for target, binary, extra, runs in targets:
        by_n = {}
        for n in (1, 10, 50, 200):
            for _ in range(runs):
                r = in_sandbox("rss", "--binary", binary, "--loggers", n, *extra)[0]
                by_n.setdefault(n, []).append(r["rss_kib"])
        base = statistics.median(by_n[1])
        print("%s:" % target)
        for n, v in by_n.items():
            per = "" if n == 1 else "  per additional logger %.1f KiB" % ((statistics.median(v) - base) / (n - 1))
            print("  %3d loggers: %s%s" % (n, spread(v, "%.0f"), per))
    print("goal: <= 64 KiB per additional logger")


def outside_memory(a):
    print("\n## Memory per logger during a soak-like run (scripts/soak.py, 50 loggers, 300 s, seed 7; %d run(s))"
          % a.runs)
    arenas = os.environ.get("MALLOC_ARENA_MAX", "unset (the daemon caps at 2)")
    for i in range(a.runs):
        report = os.path.join(a.build, "figures-soak-%d.txt" % i)
        p = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "soak.py"), "--binary", a.binary,
                            "--duration", "300", "--loggers", "50", "--seed", "7", "--report", report],
                           capture_output=True, text=True, timeout=1200)
        text = lwread(report)
        per = re.search(r"^memory per logger .*$", text, re.M)
        anon = re.search(r"^anonymous memory \(median\).*$", text, re.M)
        verdict = re.search(r"^RESULT: .*$", text, re.M)
        print("run %d (soak exit %d, MALLOC_ARENA_MAX %s):" % (i + 1, p.returncode, arenas))
        for m in (per, anon, verdict):
            print("  " + (m.group(0) if m else "(not in the report %s)" % report))


def lwread(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def outside_idle(a):
    r = in_sandbox("idle", "--binary", a.binary, "--runs", a.runs)[0]
    print("\n## Idle CPU, 10 loggers at delay 60 (%% of one core, %d windows of 60 s)" % a.runs)
    print("%s %% (goal < 0.1 %%)" % spread(r["shares"], "%.4f"))


def outside_alarm(a):
    r = in_sandbox("alarm", "--binary", a.binary, "--runs", a.runs)[0]
    print("\n## Fault to alarm (s; delay %d, %d trials each)" % (r["delay"], a.runs))
    for k, v in r["latency"].items():
        print("  %-24s %s" % (k, spread(v, "%.1f")))


def outside_size(a):
    if not a.armhf:
        print("\n## armhf binary: not given (--armhf)")
        return
    out = os.path.join(a.build, "loggerwatch-armhf.stripped")
    subprocess.run(["arm-linux-gnueabihf-strip", "-o", out, a.armhf], check=True)
    print("\n## armhf binary %s: %d bytes, stripped %d bytes" % (a.armhf, os.path.getsize(a.armhf),
                                                               os.path.getsize(out)))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        return inside(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--armhf", default=None)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default=",".join(PARTS))
    ap.add_argument("--against", default=None, help="another build whose daemon the check part measures too")
    ap.add_argument("--power-interval", type=int, default=3600)
    ap.add_argument("--window", type=int, default=30)
    ap.add_argument("--check-loggers", default="1,50", help="logger counts of the check part")
    ap.add_argument("--i2cget-c", action="store_true",
                    help="the check part's power poll runs a C stand-in of i2cget, as small as the real one")
    a = ap.parse_args()
    a.against = os.path.join(os.path.abspath(a.against), "loggerwatch") if a.against else None
    a.build = os.path.abspath(a.build)
    a.binary = os.path.join(a.build, "loggerwatch")
    a.armhf = os.path.abspath(a.armhf) if a.armhf else None
    print("figures of %s on %s, %d cores, %s" % (a.binary, os.uname().machine, os.cpu_count(),
                                                 time.strftime("%Y-%m-%d %H:%M")))
    for part in a.only.split(","):
        globals()["outside_" + part](a)
    return 0


if __name__ == "__main__":
    sys.exit(main())
