#!/usr/bin/python3
"""Soak: the daemon for a long while against many simulated loggers, with
faults injected at random from a seed, then a verdict on leaks and alarms.

  scripts/soak.py [--binary build/loggerwatch] [--duration 600] [--loggers 50]
                  [--seed 1] [--report soak-report.txt] [--outages 0]
                  [--delays 4,5,6] [--sample-interval 2]

Runs inside tests/sandbox (re-executes itself through it when started
outside). Faults, one at a time per logger, on a schedule drawn from --seed:

  stale        the logger stops writing data, then writes again
  unreachable  the logger's sshd is killed with its sessions, then restarted
  outage       (only with --outages N) the reachability site goes down for a
               while; every watcher then reports by SMS, one at a time through
               the one modem, so nothing else is scheduled until the queue
               has drained

Each episode is classed from its measured start and end (see EPISODE RULES in
the report): "required" must raise exactly one alarm, "impossible" none,
"optional" (too close to the threshold to say) at most one. An alarm that no
episode of its logger and kind accounts for is a stray. Descriptors and
resident memory are sampled from /proc all along; the criteria are written
in the report. Exit status 0 when every check passed, 1 otherwise, 77 when
the sandbox cannot be made.
"""
import argparse
import json
import os
import random
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SANDBOX = os.path.join(ROOT, "tests", "sandbox")
PYTHON = "/usr/bin/python3"
sys.path.insert(0, os.path.join(ROOT, "sim"))

# Timings of the daemon that the episode rules rest on.
RETRY_PAUSE = 5          # between two connection attempts
# The attempt that raises the unreachable alarm: the failed check on the dead
# session is the first of the four failures in a row, so the third attempt.
ALARM_ATTEMPT = 3
PERIOD = 1.0             # a logger writes a data file this often
# Allowances, in seconds.
CHECK = 3.0              # one check plus its reachability probes, under load
WRITER_JITTER = 0.25     # a writer tick late or a write in flight at a switch
DELIVERY = 1.0           # the alarm's dispatch until the mailbox has it
GRACE = 10.0             # an alarm dispatched at an episode's end is counted that long after it
MARGIN = 5.0             # planned durations stay this far from every threshold
SMS_BUDGET = 25.0        # one SMS dialogue through the modem, with room to spare
NOTICE = " No connection to internet, but data acquisition is OK"
STALE_TEXTS = ("File is ", "No file matches the mask")
UNREACHABLE_TEXTS = (" Error connecting to host: ", " Authentication failed: ", " Check failed: ")
SUBJECT_RE = re.compile(r"^Error logger (\S+)\.test\*\.dat$")


# ---- episode rules -------------------------------------------------------
def stale_required(delay):
    """Writing stopped this long surely meets a check that sees the age above
    delay: the last file is at most WRITER_JITTER younger than the stop, a
    check comes every delay + CHECK, and whole-second clocks cost 1 s."""
    return 2 * delay + 1 + CHECK + WRITER_JITTER + DELIVERY


def stale_impossible(delay):
    """Up to this long no check can see an age above delay: the last file may
    be a period older than the stop, writing resumes within a period of the
    end, and the two whole-second readings add less than 1 s."""
    return delay - 2 * PERIOD - 2 * WRITER_JITTER


def unreachable_required(delay):
    """The check after the kill fails within delay + CHECK, the first
    attempt follows after delay, the third 10 s later and alarms."""
    return 2 * delay + CHECK + (ALARM_ATTEMPT - 1) * RETRY_PAUSE + DELIVERY


def unreachable_impossible(delay):
    """The third attempt cannot come sooner than delay + 10 s after the
    kill; if sshd listens again by then, that attempt connects."""
    return delay + (ALARM_ATTEMPT - 1) * RETRY_PAUSE - 1.0


def clear_time(kind, delay):
    """After an episode's end, the time by which the watcher is re-armed."""
    if kind == "stale":
        return PERIOD + WRITER_JITTER + delay + CHECK
    return RETRY_PAUSE + CHECK


def classify(kind, delay, duration):
    if kind == "stale":
        req, imp = stale_required(delay), stale_impossible(delay)
    elif kind == "unreachable":
        req, imp = unreachable_required(delay), unreachable_impossible(delay)
    else:
        raise ValueError(kind)
    if duration >= req:
        return "required"
    if duration <= imp:
        return "impossible"
    return "optional"


# ---- schedule --------------------------------------------------------------
class Episode:
    def __init__(self, ident, logger, kind, start, length, delay):
        self.id = ident
        self.logger = logger
        self.kind = kind
        self.planned_start = start
        self.planned_length = length
        self.delay = delay
        self.planned_class = classify(kind, delay, length) if kind != "outage" else "required"
        # measured: switch began / switch done, for start and end (unix time)
        self.start_begin = self.start_done = self.end_begin = self.end_done = None
        self.alarms = []

    def measured(self):
        """The duration for the rules: from the fault in place until the
        logger is back. For a killed sshd the end counts when it listens."""
        return self.end_begin - self.start_done

    def klass(self):
        if self.kind == "outage":
            return "required"
        if self.kind == "unreachable":
            # Surely alarmed only if every attempt before the restart began
            # failed; surely not if it listened again before the alarming one.
            if classify("unreachable", self.delay, self.end_begin - self.start_done) == "required":
                return "required"
            if self.end_done - self.start_begin <= unreachable_impossible(self.delay):
                return "impossible"
            return "optional"
        return classify(self.kind, self.delay, self.measured())


def plan(names, delays, duration, fault_start, outages, rng):
    """Per logger, alternating gap and episode, none past duration - tail;
    outage windows (every logger quiet) are placed first. Returns the
    episodes and the end of the warm-up (relative times)."""
    max_delay = max(delays.values())
    tail = max(clear_time(k, max_delay) for k in ("stale", "unreachable")) + GRACE + MARGIN
    end_limit = duration - tail
    episodes = []
    # Warm-up round: every watcher delivers one alarm first, so that the
    # memory each thread keeps after its first TLS delivery is in place
    # before the figures are judged.
    n = 0
    resume = {}
    warm_end = fault_start
    for name in names:
        d = delays[name]
        start, length = fault_start + rng.uniform(0, 10), stale_required(d) + MARGIN + rng.uniform(0, 5)
        n += 1
        episodes.append(Episode("E%d" % n, name, "stale", start, length, d))
        warm_end = max(warm_end, start + length + clear_time("stale", d) + MARGIN)
        resume[name] = start + length + clear_time("stale", d) + MARGIN + rng.uniform(0, 20)
    quiet = []  # (start, end) during which no logger has a fault
    if outages:
        length = max_delay + CHECK + MARGIN + 5
        drain = len(names) * SMS_BUDGET + max_delay + CHECK + GRACE
        span = (end_limit - warm_end) / outages
        for k in range(outages):
            start = warm_end + span * k + max(0.0, (span - length - drain) / 2)
            ep = Episode("O%d" % (k + 1), "*", "outage", start, length, max_delay)
            episodes.append(ep)
            quiet.append((start - max(clear_time(kk, max_delay) for kk in ("stale", "unreachable")) - GRACE,
                          start + length + drain))
    for name in names:
        d = delays[name]
        t = resume[name]
        for _ in range(100000):
            r = rng.random()
            if r < 0.45:
                kind, length = "stale", stale_required(d) + MARGIN + rng.uniform(0, 15)
            elif r < 0.80:
                kind, length = "unreachable", unreachable_required(d) + MARGIN + rng.uniform(0, 15)
            elif r < 0.90:
                kind = "stale"
                length = rng.uniform(0.3, max(0.3, stale_impossible(d) - 0.5))
            else:
                kind = "unreachable"
                length = rng.uniform(1.0, unreachable_impossible(d) - MARGIN)
            clash = [q for q in quiet if t < q[1] and t + length > q[0]]
            if clash:
                t = clash[0][1] + rng.uniform(0, 5)
                continue
            if t + length > end_limit:
                break
            n += 1
            episodes.append(Episode("E%d" % n, name, kind, t, length, d))
            gap = max(clear_time(kind, d) + MARGIN, PERIOD + GRACE + 1)
            t += length + gap + rng.uniform(0, 20)
    return episodes, warm_end


# ---- samples of the daemon -----------------------------------------------
def tcp_inodes(pid):
    """inode -> (remote address, remote port) for the daemon's TCP sockets."""
    out = {}
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            parts = line.split()
            if len(parts) < 10:
                continue
            addr, port = parts[2].split(":")
            if len(addr) == 8:
                ip = ".".join(str(int(addr[i:i + 2], 16)) for i in (6, 4, 2, 0))
            else:
                ip = addr
            out[parts[9]] = (ip, int(port, 16))
    return out


def sample(pid, t):
    try:
        names = os.listdir("/proc/%d/fd" % pid)
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
    except OSError:
        return None
    sockets = []
    for n in names:
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, n))
        except OSError:
            continue
        if link.startswith("socket:["):
            sockets.append(link[8:-1])
    tcp = tcp_inodes(pid)
    per_logger = {}
    for inode in sockets:
        peer = tcp.get(inode)
        if peer and peer[1] == 22:
            per_logger[peer[0]] = per_logger.get(peer[0], 0) + 1
    field = lambda key: int(re.search(r"^%s:\s+(\d+)" % key, status, re.M).group(1))  # noqa: E731
    return {"t": t, "fds": len(names), "sessions": sum(per_logger.values()),
            "max_per_logger": max(per_logger.values()) if per_logger else 0,
            "rss_kb": field("VmRSS"), "anon_kb": field("RssAnon"), "threads": field("Threads")}


def windows(samples, start, end, width):
    """Samples from start to end cut into consecutive windows of width s."""
    out, t = [], start
    while t < end - 1e-9 and len(out) < 100000:
        w = [s for s in samples if t <= s["t"] < min(t + width, end)]
        if w:
            out.append(w)
        t += width
    return out


def judge_resources(samples, warmup, end, n_loggers):
    """Returns (lines, failures). Criteria:
    - every sample: at most one SSH socket per logger, at most one per watcher in all;
    - descriptors other than the SSH sessions: the lowest count in the last
      window is at most FD_SLACK above the lowest in the first window after
      warm-up (transient probe and mail sockets come and go; a leak lifts the floor);
    - resident memory: the median of the last window is at most
      max(RSS_SLACK_KB, RSS_SLACK_PCT of it) above the median of the window
      that starts half-way through the time after warm-up. Each thread's
      malloc arena keeps growing towards its high-water mark for a while
      (a slowing rise); a leak grows at a steady rate and shows in the
      second half as in the first."""
    lines, failures = [], []
    over = [s for s in samples if s["max_per_logger"] > 1 or s["sessions"] > n_loggers]
    if over:
        failures.append("more than one SSH socket per logger at %d sample(s), first at %.0f s"
                        % (len(over), over[0]["t"]))
    width = max(15.0, (end - warmup) / 6)
    ws = windows(samples, warmup, end, width)
    if len(ws) < 2:
        failures.append("too few samples after warm-up to judge flatness")
        return lines, failures
    first, last = ws[0], ws[-1]
    floor = lambda w: min(s["fds"] - s["sessions"] for s in w)  # noqa: E731
    med = lambda w: sorted(s["rss_kb"] for s in w)[len(w) // 2]  # noqa: E731
    lines.append("windows of %.0f s after warm-up (%.0f s):" % (width, warmup))
    for w in ws:
        lines.append("  %6.0f-%6.0f s  fds %3d-%3d  non-session floor %3d  sessions %3d-%3d  "
                     "rss median %7d kB  anon median %7d kB  threads %d-%d"
                     % (w[0]["t"], w[-1]["t"], min(s["fds"] for s in w), max(s["fds"] for s in w), floor(w),
                        min(s["sessions"] for s in w), max(s["sessions"] for s in w), med(w),
                        sorted(s["anon_kb"] for s in w)[len(w) // 2],
                        min(s["threads"] for s in w), max(s["threads"] for s in w)))
    f0, f1 = floor(first), floor(last)
    ok = f1 <= f0 + FD_SLACK
    lines.append("descriptors (non-session floor): %d -> %d, allowed +%d: %s" % (f0, f1, FD_SLACK, "flat" if ok else "GROWS"))
    if not ok:
        failures.append("descriptor floor grew from %d to %d" % (f0, f1))
    half = (warmup + end) / 2
    mid = next(w for w in ws if w[0]["t"] >= half - width / 2 or w is last)
    m0, mh, m1 = med(first), med(mid), med(last)
    anon = lambda w: sorted(s["anon_kb"] for s in w)[len(w) // 2]  # noqa: E731
    lines.append("memory per logger (%d loggers, %d cores, MALLOC_ARENA_MAX %s): after warm-up resident %.1f KiB, "
                 "anonymous %.1f KiB; at the end resident %.1f KiB, anonymous %.1f KiB"
                 % (n_loggers, os.cpu_count(), os.environ.get("MALLOC_ARENA_MAX", "unset (the daemon caps at 2)"),
                    m0 / n_loggers, anon(first) / n_loggers, m1 / n_loggers, anon(last) / n_loggers))
    lines.append("anonymous memory (median): %d kB after warm-up, %d kB from %.0f s, %d kB at the end"
                 % (anon(first), anon(mid), mid[0]["t"], anon(last)))
    allowed = max(RSS_SLACK_KB, mh * RSS_SLACK_PCT / 100.0)
    ok = m1 - mh <= allowed
    lines.append("resident memory (median): %d kB after warm-up, %d kB from %.0f s, %d kB at the end;"
                 % (m0, mh, mid[0]["t"], m1))
    lines.append("  second half %+d kB, allowed +%.0f kB: %s" % (m1 - mh, allowed, "flat" if ok else "GROWS"))
    if not ok:
        failures.append("resident memory grew from %d kB to %d kB in the second half" % (mh, m1))
    return lines, failures


FD_SLACK = 2
RSS_SLACK_KB = 1024
RSS_SLACK_PCT = 2


# ---- alarms ----------------------------------------------------------------
def collect_alarms(site, phones):
    """Every e-mail and SMS as (logger, kind, unix time, how, text)."""
    out = []
    for m in site.emails():
        mt = SUBJECT_RE.match(m["subject"] or "")
        body = m["body"] if isinstance(m["body"], str) else ""
        if body.startswith(STALE_TEXTS):
            kind = "stale"
        elif body.startswith(UNREACHABLE_TEXTS):
            kind = "unreachable"
        else:
            kind = "other"
        out.append((mt.group(1) if mt else "?", kind, m["time"], "e-mail", body.strip()))
    for s in site.sms():
        name = phones.get(s["number"], "?")
        subject = "Error logger %s.test*.dat" % name
        rest = s["text"][len(subject):] if s["text"].startswith(subject) else None
        if rest is None:
            kind = "other"
        elif rest.startswith(STALE_TEXTS):
            kind = "stale"
        elif rest.startswith(UNREACHABLE_TEXTS):
            kind = "unreachable"
        elif rest == NOTICE:
            kind = "notice"
        else:
            kind = "other"
        out.append((name, kind, s["time"], "SMS", s["text"].strip()))
    return sorted(out, key=lambda a: a[2])


def attribute(episodes, alarms):
    """Hangs each alarm on the episode of its logger and kind whose window
    [fault in place, back + GRACE] holds it; returns the strays."""
    strays = []
    for a in alarms:
        name, kind, t = a[0], a[1], a[2]
        home = None
        for ep in episodes:
            if ep.start_begin is None or ep.end_done is None:
                continue
            if ep.kind == "outage":
                if kind == "notice" and ep.start_begin <= t <= ep.end_done + ep.drain + GRACE:
                    home = ep
            elif ep.logger == name and ep.kind == kind and ep.start_begin <= t <= ep.end_done + GRACE:
                home = ep
        if home is None:
            strays.append(a)
        else:
            home.alarms.append(a)
    return strays


def verdict(ep, n_loggers):
    k, seen = ep.klass(), len(ep.alarms)
    if ep.kind == "outage":
        per = {}
        for a in ep.alarms:
            per[a[0]] = per.get(a[0], 0) + 1
        ok = len(per) == n_loggers and all(v == 1 for v in per.values())
        return "one notice SMS per logger (%d)" % n_loggers, "%d SMS from %d logger(s)" % (seen, len(per)), ok
    if k == "required":
        return "1", str(seen), seen == 1
    if k == "impossible":
        return "0", str(seen), seen == 0
    return "0 or 1", str(seen), seen <= 1


# ---- run -------------------------------------------------------------------
class Stop(Exception):
    pass


def run(args):
    import simsite

    rng = random.Random(args.seed)
    names = ["lg%02d" % (i + 1) for i in range(args.loggers)]
    choices = [int(x) for x in args.delays.split(",")]
    delays = {n: rng.choice(choices) for n in names}
    plans = [simsite.LoggerPlan(n, delay=delays[n], period=PERIOD) for n in names]
    workdir = args.dir or os.path.join(os.environ["LW_SANDBOX"], "soak")
    site = simsite.Site(workdir, plans)
    phones = {}
    lines = []
    failures = []
    samples = []
    episodes = []
    say = lambda text: print("[soak %6.1f s] %s" % (time.time() - t0, text), flush=True)  # noqa: E731
    t0 = time.time()
    alive = False
    warmup = args.duration
    try:
        site.start()
        phones = {s.phone: s.name for s in plans}
        site.write_config()
        site.start_daemon(args.binary)
        t0 = time.time()
        pid = site.daemon.pid
        say("daemon %d started with %d loggers (seed %d, %d s)" % (pid, len(names), args.seed, args.duration))
        first_checks = lambda: all(("file: Error logger %s.test*.dat rc = " % n) in site.daemon_stdout()  # noqa: E731
                                   for n in names)
        if not simsite.wait_for(lambda: first_checks() or site.daemon.poll() is not None, 120):
            raise RuntimeError("not every logger was checked within 120 s")
        ready = time.time() - t0
        episodes, warmup = plan(names, delays, args.duration, ready + 5, args.outages, rng)
        for ep in episodes:
            ep.drain = len(names) * SMS_BUDGET if ep.kind == "outage" else 0
        say("every logger checked; %d episodes planned" % len(episodes))

        events = []
        for ep in episodes:
            events.append((ep.planned_start, 0, ep))
            events.append((ep.planned_start + ep.planned_length, 1, ep))
        events.sort(key=lambda e: (e[0], e[1]))
        next_sample, i = 0.0, 0
        deadline = t0 + args.duration
        while time.time() < deadline:
            if site.daemon.poll() is not None:
                failures.append("the daemon ended during the run, exit status %s" % site.daemon.returncode)
                break
            now = time.time() - t0
            while i < len(events) and events[i][0] <= now:
                switch(site, events[i][2], events[i][1])
                i += 1
            if now >= next_sample:
                s = sample(pid, now)
                if s:
                    samples.append(s)
                next_sample += args.sample_interval
            wake = min(next_sample, events[i][0] if i < len(events) else args.duration, args.duration)
            time.sleep(max(0.01, min(0.5, wake - (time.time() - t0))))
        s = sample(pid, time.time() - t0)
        if s:
            samples.append(s)
        alive = site.daemon.poll() is None
        if not alive and not failures:
            failures.append("the daemon ended during the run, exit status %s" % site.daemon.returncode)
        say("run over; daemon %s" % ("still running" if alive else "GONE"))
    except Stop:
        failures.append("interrupted")
    finally:
        alarms = collect_alarms(site, phones) if site.daemon is not None else []
        stderr = site.daemon_stderr() if site.daemon is not None else ""
        site.stop()

    done = [ep for ep in episodes if ep.end_done is not None]
    strays = attribute(done, alarms)
    res_lines, res_fail = judge_resources(samples, warmup, args.duration, len(names)) if samples else \
        ([], ["no sample of the daemon"])
    failures += res_fail

    lines.append("soak: %d loggers, %d s, seed %d, outages %d, binary %s"
                 % (len(names), args.duration, args.seed, args.outages, args.binary))
    lines.append("daemon at the end: %s" % ("running" if alive else "NOT RUNNING"))
    lines.append("")
    lines.append("EPISODE RULES (D = the logger's delay; durations from the fault in place to its end):")
    lines.append("  stale:       required from 2D + %.2f s, impossible up to D - %.2f s"
                 % (stale_required(0), -stale_impossible(0)))
    lines.append("  unreachable: required from 2D + %.2f s (until the restart begins), impossible when sshd"
                 % (unreachable_required(0) - 0))
    lines.append("               listens again within D + %.2f s of the kill" % unreachable_impossible(0))
    lines.append("  otherwise optional (0 or 1 alarm); an alarm counts for an episode from its start to %.0f s"
                 " after its end" % GRACE)
    lines.append("")
    lines.append("%-4s %-5s %-11s %2s %8s %8s %7s %-10s %-8s %-6s %s"
                 % ("id", "log", "kind", "D", "start", "end", "length", "class", "expected", "seen", "verdict"))
    for ep in done:
        exp, seen, ok = verdict(ep, len(names))
        if not ok:
            failures.append("episode %s (%s %s): expected %s alarm(s), saw %s" % (ep.id, ep.logger, ep.kind, exp, seen))
        lines.append("%-4s %-5s %-11s %2d %8.1f %8.1f %7.1f %-10s %-8s %-6s %s%s"
                     % (ep.id, ep.logger, ep.kind, ep.delay, ep.start_done - t0, ep.end_done - t0,
                        ep.end_begin - ep.start_done, ep.klass(), exp, seen, "ok" if ok else "FAIL",
                        "".join("\n%40s%s at %.1f s by %s: %s" % ("", a[1], a[2] - t0, a[3], a[4][:70])
                                for a in ep.alarms)))
    lines.append("")
    lines.append("alarms: %d in all, %d without a fault" % (len(alarms), len(strays)))
    for a in strays:
        failures.append("alarm without a fault: %s %s at %.1f s by %s: %s" % (a[0], a[1], a[2] - t0, a[3], a[4]))
        lines.append("  STRAY %s %s at %.1f s by %s: %s" % (a[0], a[1], a[2] - t0, a[3], a[4]))
    lines.append("episodes: %d (%s)" % (len(done), ", ".join(
        "%d %s" % (sum(1 for e in done if e.klass() == k), k) for k in ("required", "optional", "impossible"))))
    lines.append("daemon standard error: %d line(s) \"Authentication failed\"" % stderr.count("Authentication failed"))
    lines.append("")
    lines += res_lines
    lines.append("samples: %d, every %.0f s" % (len(samples), args.sample_interval))
    lines.append("")
    lines.append("RESULT: %s" % ("PASS" if not failures else "FAIL"))
    lines += ["  " + f for f in failures]
    text = "\n".join(lines) + "\n"
    with open(args.report, "w") as f:
        f.write(text)
    with open(os.path.splitext(args.report)[0] + "-samples.jsonl", "w") as f:
        for s in samples:
            f.write(json.dumps(s) + "\n")
    print(text, end="")
    return 0 if not failures else 1


def switch(site, ep, end):
    """Puts an episode's fault in place (end=0) or takes it away (end=1)."""
    begin = time.time()
    on = bool(end)
    if ep.kind == "stale":
        site.set_writing(ep.logger, on)
    elif ep.kind == "unreachable":
        site.set_reachable(ep.logger, on)
    else:
        site.set_internet(on)
    if end:
        ep.end_begin, ep.end_done = begin, time.time()
    else:
        ep.start_begin, ep.start_done = begin, time.time()


def main(argv=None):
    ap = argparse.ArgumentParser(description="soak test of loggerwatch on the simulated site")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "loggerwatch"))
    ap.add_argument("--duration", type=int, default=600, help="seconds the daemon runs")
    ap.add_argument("--loggers", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--report", default="soak-report.txt")
    ap.add_argument("--outages", type=int, default=0, help="internet outages (each costs an SMS per logger)")
    ap.add_argument("--delays", default="4,5,6", help="delays drawn for the loggers")
    ap.add_argument("--sample-interval", type=float, default=2.0)
    ap.add_argument("--dir", default=None, help="working directory (default: in the sandbox's scratch area)")
    args = ap.parse_args(argv)
    if not 1 <= args.loggers <= 99:
        ap.error("--loggers: 1 to 99 (addresses 127.0.0.11 and up)")
    if args.duration < 90:
        ap.error("--duration: at least 90 s (warm-up round and tail)")
    if args.duration > 3000:
        ap.error("--duration: at most 3000 s (the site's pieces end after an hour)")
    args.binary = os.path.abspath(args.binary)
    args.report = os.path.abspath(args.report)
    if not os.environ.get("LW_SANDBOX"):
        os.execv(SANDBOX, [SANDBOX, PYTHON, os.path.abspath(__file__)] + [
            "--binary", args.binary, "--duration", str(args.duration), "--loggers", str(args.loggers),
            "--seed", str(args.seed), "--report", args.report, "--outages", str(args.outages),
            "--delays", args.delays, "--sample-interval", str(args.sample_interval)]
            + (["--dir", os.path.abspath(args.dir)] if args.dir else []))
    if not os.access(args.binary, os.X_OK):
        print("soak: no daemon binary at %s" % args.binary, file=sys.stderr)
        return 2

    def on_term(*_):
        raise Stop()
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
