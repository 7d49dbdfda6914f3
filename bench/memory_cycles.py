#!/usr/bin/python3
"""Anonymous memory of the daemon through cycles of faults, optionally under
heaptrack, to see where memory per logger goes.

  /usr/bin/python3 bench/memory_cycles.py --binary build/loggerwatch
      [--loggers 20] [--cycles 3] [--heaptrack OUT]

Each cycle makes half the loggers stale and a quarter unreachable for 35 s,
so that their alarms go out by e-mail over TLS at about the same time, then
puts them right for 20 s; the daemon's anonymous memory (smaps_rollup) is
printed after warm-up and after each cycle. With --heaptrack the daemon runs
under heaptrack, which writes OUT.zst (read it with heaptrack_print; the
memory figures printed are then heaptrack's own process). Runs inside
tests/sandbox (re-executes itself through it). MALLOC_ARENA_MAX in the
environment reaches the daemon.
"""
import argparse
import os
import signal
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def anon_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    return 0


def inside(args):
    sys.path[:0] = [os.path.join(ROOT, "sim"), os.path.join(ROOT, "tests", "e2e")]
    import lwtest
    import simsite
    names = ["h%02d" % i for i in range(args.loggers)]
    site = simsite.Site(lwtest.scratch("memory"), [simsite.LoggerPlan(n, delay=4, period=1) for n in names])
    site.start()
    try:
        site.write_config()
        prefix = ("heaptrack", "-o", os.path.abspath(args.heaptrack)) if args.heaptrack else ()
        site.start_daemon(args.binary, prefix=prefix, env=dict(os.environ))
        lwtest.wait_until(lambda: site.daemon_stdout().count("file: ") >= len(names), 120, what="first checks")
        pid = site.daemon.pid
        print("loggers %d, MALLOC_ARENA_MAX %s" % (len(names), os.environ.get("MALLOC_ARENA_MAX", "unset")))
        print("after warm-up: anonymous %d KiB" % anon_kib(pid), flush=True)
        for cycle in range(args.cycles):
            stale, gone = names[0::2], names[1::4]
            for n in stale:
                site.set_writing(n, False)
            for n in gone:
                site.set_reachable(n, False)
            time.sleep(35)
            for n in stale:
                site.set_writing(n, True)
            for n in gone:
                site.set_reachable(n, True)
            time.sleep(20)
            print("after cycle %d: anonymous %d KiB, %d e-mails so far" % (cycle + 1, anon_kib(pid),
                                                                         len(site.emails())), flush=True)
        site.daemon.send_signal(signal.SIGTERM)
        site.daemon.wait(30)
    finally:
        site.stop()
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "loggerwatch"))
    ap.add_argument("--loggers", type=int, default=20)
    ap.add_argument("--cycles", type=int, default=3)
    ap.add_argument("--heaptrack", default=None, help="run under heaptrack, writing this file (.zst added)")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if not 1 <= args.loggers <= 99 or not 1 <= args.cycles <= 20:
        ap.error("--loggers 1 to 99, --cycles 1 to 20")
    if not os.environ.get("LW_SANDBOX"):
        sandbox = os.path.join(ROOT, "tests", "sandbox")
        os.execv(sandbox, [sandbox, "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
    return inside(args)


if __name__ == "__main__":
    sys.exit(main())
