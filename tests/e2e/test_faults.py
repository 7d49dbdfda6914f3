"""The whole daemon on the simulated site under faults of the field: loggers
killed, frozen or cut off, the mail server down or silent, the modem silent or
hung up, i2cget broken, loggers answering nonsense. Every test checks the
daemon's output, the mailbox and the SMS log, and that each alarm went out
exactly once."""
import glob
import os
import re
import signal
import sys
import time
import unittest

import lwtest
import simsite
from sitetest import SiteTest

# Lines of different watchers may interleave, so a progress line need not end its line.
PROGRESS = re.compile(r"file: Error logger (\w+)\.test\*\.dat rc = (-?\d+)")
CONNECT_ERROR = re.compile(r" Error connecting to host: (.*)\n")
MAIL_ERROR = "curl_easy_perform() failed: "
SMS_OK = "SMS sent succesfuly!\n"
SSH_TIMEOUT = 10
CHECK_DEADLINE = 30  # a whole check, however the logger trickles or freezes
SLACK = 3  # scheduling and polling slack on top of a time-out
RETRY_PAUSE, RETRY_JITTER = 5, 2  # a retry pause is 5 s plus up to 2 s at random


def subject(name):
    return "Error logger %s.test*.dat" % name


class Clock:
    """Remembers when each line of the daemon's standard output appeared."""

    def __init__(self, site):
        self.site = site
        self.seen = 0
        self.lines = []  # (monotonic time, line with its line feed)
        self._partial = ""

    def poll(self):
        text = self.site.daemon_stdout()
        new, self.seen = text[self.seen:], len(text)
        now = time.monotonic()
        for piece in re.split(r"(?<=\n)", self._partial + new):
            if piece.endswith("\n"):
                self.lines.append((now, piece))
                self._partial = ""
            else:
                self._partial = piece
        return self.lines

    def mark(self):
        """Now, with every line so far stamped before it: lines are stamped when first read."""
        self.poll()
        return time.monotonic()

    def progress(self, name, since=0.0):
        return [(t, int(m.group(2))) for t, l in self.lines if t >= since
                for m in PROGRESS.finditer(l) if m.group(1) == name]

    def errors(self, since=0.0):
        return [(t, m.group(1)) for t, l in self.lines if t >= since for m in [CONNECT_ERROR.search(l)] if m]

    def wait(self, predicate, timeout, what):
        return lwtest.wait_until(lambda: self.poll() is not None and predicate(), timeout, interval=0.2, what=what)

    def hold(self, seconds):
        """Keeps recording for that long."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.poll()
            time.sleep(0.2)


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def rss_kib(pid, field="VmRSS"):
    """Resident memory now (VmRSS) or at its peak so far (VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def open_ttys(pid):
    """The terminals the process has open (the modem port is a pty)."""
    out = []
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("/dev/pts/") or target.startswith("/dev/tty"):
            out.append(target)
    return out


def make_stale(site, name, age=100):
    """Stops the writer and ages the newest file at once."""
    lg = site.loggers[name]
    site.set_writing(name, False)
    lg.sshd.set_file_age("data-%06d.dat" % lg.files_written, age)


class FaultTest(SiteTest):
    def start(self, site):
        site.start_daemon(lwtest.BINARY)
        clock = Clock(site)
        for plan in site.plans:
            clock.wait(lambda: clock.progress(plan.name), 60, "a first check of %s" % plan.name)
        return clock

    def assert_alive(self, site):
        self.assertIsNone(site.daemon.poll(), "the daemon ended:\n" + site.daemon_stderr()[-2000:])

    def assert_unreachable_alarm(self, site, clock, name, since):
        """The one e-mail of an unreachable logger: the text of its fourth
        failure in a row, a failed check or a failed connection attempt."""
        failures = sorted([(t, None) for t, rc in clock.progress(name, since) if rc < 0] +
                          [(t, " Error connecting to host: " + e) for t, e in clock.errors(since)])
        mails = site.emails()
        self.assertEqual(1, len(mails), site.account())
        self.assertEqual(subject(name), mails[0]["subject"])
        fourth = failures[3][1]
        if fourth is None:
            self.assertRegex(mails[0]["body"], r"^ Check failed: ")
        else:
            self.assertEqual(fourth, mails[0]["body"])


class SshdKilled(FaultTest):
    """The logger's sshd and its sessions die in the middle of a session and come back
    after some failed attempts: an alarm only from the fourth."""

    def run_case(self, back_after, alarms):
        site = self.make_site([simsite.LoggerPlan("kiln", delay=3, period=1)])
        clock = self.start(site)
        sshd = site.loggers["kiln"].sshd
        logins = sshd.accepted_logins()
        checks = len(clock.progress("kiln"))
        clock.wait(lambda: len(clock.progress("kiln")) > checks, 20, "the next check")
        killed = clock.mark()
        site.set_reachable("kiln", False)  # the session is open, the watcher in its pause
        clock.wait(lambda: len(clock.errors(killed)) >= back_after, 20 + 6 * back_after,
                   "%d failed attempts" % back_after)
        site.set_reachable("kiln", True)
        back = clock.mark()
        clock.wait(lambda: len([rc for _, rc in clock.progress("kiln", back) if 0 <= rc <= 3]) >= 2, 40,
                   "two fresh checks after the restart")

        errors = clock.errors(killed)
        self.assertEqual(back_after, len(errors), "attempts after the restart failed: %s" % errors)
        # The check that finds the session gone is not counted: a new session
        # is asked for at once, and its refusal is the first failure.
        self.assertEqual([], [rc for _, rc in clock.progress("kiln", killed) if rc < 0])
        self.assertLessEqual(errors[0][0] - killed, 3 + SLACK, "no new attempt at once after the lost session")
        self.assertGreater(sshd.accepted_logins(), logins, "no new login after the restart")
        if alarms:
            self.assert_unreachable_alarm(site, clock, "kiln", killed)
        else:
            self.assertEqual([], site.emails())
        self.assertEqual([], site.sms())
        self.assert_sent_once(site)
        self.assert_alive(site)

    # The first failed attempt is the first failure of the episode.
    def test_back_before_fourth_failure(self):
        self.run_case(back_after=2, alarms=0)

    def test_back_after_fourth_failure(self):
        self.run_case(back_after=6, alarms=1)


class FrozenSshd(FaultTest):
    """A logger's sshd stopped (SIGSTOP) while it streams a check's answer."""

    FROZEN_S = 35

    def test_no_watcher_blocks_beyond_the_time_out(self):
        delay = 2
        site = self.make_site([simsite.LoggerPlan(n, delay=delay, period=1) for n in ("ice", "fir", "oak")])
        sshd = site.loggers["ice"].sshd
        sshd.set_mode("trickle", 5)  # each check takes about 5 s
        clock = self.start(site)

        def in_check():
            for pid in sshd.session_pids():
                try:
                    if lwtest.read_text("/proc/%d/comm" % pid).strip() == "sleep":
                        return True
                except OSError:
                    pass
            return False
        lwtest.wait_until(in_check, 30, interval=0.05, what="a check of ice in progress")
        frozen = clock.mark()
        sshd.signal_all(signal.SIGSTOP)
        self.addCleanup(sshd.signal_all, signal.SIGCONT)
        clock.hold(self.FROZEN_S)
        sshd.set_mode("real")
        sshd.signal_all(signal.SIGCONT)
        resumed = clock.mark()
        clock.wait(lambda: any(0 <= rc <= delay for _, rc in clock.progress("ice", resumed)), 40,
                   "a fresh check of ice after the resume")

        # The others go on at their own pace all the while.
        for name in ("fir", "oak"):
            times = [frozen] + [t for t, _ in clock.progress(name, frozen) if t <= resumed] + [resumed]
            self.assertLessEqual(max(gaps(times)), delay + SLACK + 2, "%s stalled: %s" % (name, gaps(times)))
        # The frozen watcher's own lines: its blocked check ends by the check's
        # deadline, each connection attempt by the time-out.
        during = sorted([t for t, _ in clock.progress("ice", frozen) if t <= resumed]
                        + [t for t, _ in clock.errors(frozen) if t <= resumed])
        self.assertTrue(during, "ice printed nothing while frozen")
        self.assertLessEqual(during[0] - frozen, CHECK_DEADLINE + SLACK, "the blocked check outlived its deadline")
        story = "".join("%6.1f %s" % (t - frozen, l) for t, l in clock.lines if t >= frozen - 10)
        # Output cut off by the time-out is no answer: taking its last chunk as the age
        # would report a frozen logger as fresh.
        self.assertLess(clock.progress("ice", frozen)[0][1], 0, "the frozen check did not fail:\n" + story)
        pause = max(delay, 5)
        self.assertLessEqual(max(gaps(during) or [0]), pause + SSH_TIMEOUT + SLACK, gaps(during))

        failed = len(clock.errors(frozen)) + len([rc for _, rc in clock.progress("ice", frozen) if rc < 0])
        if failed >= 4:
            self.assert_unreachable_alarm(site, clock, "ice", frozen)
        else:
            self.assertEqual([], site.emails())
        self.assertEqual([], site.sms())
        self.assert_sent_once(site)
        self.assert_alive(site)


class Partition(FaultTest):
    """Every packet to and from one logger dropped, then the partition heals."""

    def test_attempts_time_out_one_alarm_recovers(self):
        delay = 3
        site = self.make_site([simsite.LoggerPlan(n, delay=delay, period=1) for n in ("cut", "near")])
        clock = self.start(site)
        cut = clock.mark()
        site.set_partition("cut", True)
        self.addCleanup(lambda: site.set_partition("cut", False) if not healed else None)
        healed = False
        clock.wait(lambda: len(clock.errors(cut)) >= 5, 150, "five failed attempts")
        site.set_partition("cut", False)
        healed = True
        heal = clock.mark()
        clock.wait(lambda: len([rc for _, rc in clock.progress("cut", heal) if 0 <= rc <= delay]) >= 2, 60,
                   "two fresh checks after the partition healed")

        errors = [e for e in clock.errors(cut) if e[0] <= heal]
        # The check across the partition finds no channel within the time-out;
        # that may be a session dropped while idle, so a new one is tried at
        # once, and its attempt, bounded by the time-out too, is the first failure.
        self.assertEqual([], [rc for t, rc in clock.progress("cut", cut) if t <= heal and rc < 0])
        self.assertLessEqual(errors[0][0] - cut, delay + 2 * SSH_TIMEOUT + SLACK)
        # Line to line: one attempt bounded by the time-out, then the pause.
        for g in gaps([t for t, _ in errors]):
            self.assertGreaterEqual(g, RETRY_PAUSE + SSH_TIMEOUT - SLACK, "an attempt ended before its time-out")
            self.assertLessEqual(g, RETRY_PAUSE + RETRY_JITTER + SSH_TIMEOUT + SLACK,
                                 "an attempt outlived its time-out")
        times = [cut] + [t for t, _ in clock.progress("near", cut)]
        self.assertLessEqual(max(gaps(times)), delay + SLACK + 2, "the other watcher stalled")
        self.assert_unreachable_alarm(site, clock, "cut", cut)
        self.assertEqual([], site.sms())
        self.assert_sent_once(site)
        self.assert_alive(site)


class SmtpFaults(FaultTest):
    """The web answers, the mail server does not: the alarm goes by SMS in
    the same dispatch, once, and no e-mail follows when the server is back."""

    def test_down_falls_back_to_sms_once(self):
        site = self.make_site([simsite.LoggerPlan("post", delay=3, period=1)])
        clock = self.start(site)
        site.set_smtp_running(False)
        make_stale(site, "post")
        sms = lwtest.wait_until(site.sms, 60, what="the alarm by SMS")
        site.set_smtp_running(True)
        after = clock.mark()
        clock.wait(lambda: len(clock.progress("post", after)) >= 3, 30, "three more stale checks")

        self.assertEqual(1, len(site.sms()), site.account())
        self.assertRegex(sms[0]["text"], r"^Error logger post\.test\*\.datFile is 1\d\ds old, but max is 3$")
        self.assertEqual(1, site.daemon_stderr().count(MAIL_ERROR), "the e-mail was tried again")
        self.assertEqual(1, site.daemon_stdout().count("Alarm e-mail not delivered, sending it by SMS\n"))
        self.assertTrue(all(rc > 3 for _, rc in clock.progress("post", after)))
        self.assertEqual([], site.emails())
        self.assert_sent_once(site)
        self.assert_alive(site)

    def test_silent_server_is_bounded_then_sms(self):
        site = self.make_site([simsite.LoggerPlan("mute", delay=3, period=1)])
        self.start(site)
        events = os.path.join(site.dir, "smtp-events.jsonl")

        def connects():
            return [e for e in map(__import__("json").loads, lwtest.read_text(events).splitlines())
                    if e.get("event") == "connect"]
        site.set_smtp_mode("silent")
        make_stale(site, "mute")
        lwtest.wait_until(lambda: [e for e in connects() if e["mode"] == "silent"], 30,
                          what="a delivery to the silent server")
        sms = lwtest.wait_until(site.sms, 60 + 30, interval=0.5, what="the alarm by SMS")

        silent = [e for e in connects() if e["mode"] == "silent"]
        self.assertEqual(1, len(silent))
        self.assertEqual(1, site.daemon_stderr().count(MAIL_ERROR + "Timeout was reached"),
                         site.daemon_stderr()[-1500:])
        waited = sms[0]["time"] - silent[0]["time"]
        self.assertGreaterEqual(waited, 55, "the silent server was given up too soon")
        self.assertLessEqual(waited, 60 + 3 + 15, "the silent server held the watcher past the bound")
        time.sleep(7)  # two more stale checks
        self.assertEqual(1, len(site.sms()), site.account())
        self.assertRegex(site.sms()[0]["text"], r"File is \d+s old, but max is 3$")
        self.assertEqual([], site.emails())
        self.assert_sent_once(site)
        self.assert_alive(site)


class ModemFaults(FaultTest):
    """Without internet the stale alarm goes by SMS through a broken modem, then a good one."""

    CASES = {
        # mode: (the failure line and its quoted reply, failed dialogues before the modem is mended)
        # After an unanswered command each dialogue first waits for the modem's owed answers;
        # a modem that said nothing gets no quote.
        "silent": (r"(?:Error setting text message|Error: the modem still owes answers)\n(?!')", 2),
        # How much of the echo gets through before the line goes depends on timing.
        "hangup": (r"Error setting phone number\n(?:'[^']+'\n)?", 1),
    }

    def run_case(self, mode):
        failure, failures = self.CASES[mode]
        site = self.make_site([simsite.LoggerPlan("mast", delay=3, period=1)])
        clock = self.start(site)
        site.set_modem_mode(mode)
        site.set_internet(False)
        make_stale(site, "mast")
        def failed():
            return len(re.findall(failure, site.daemon_stdout()))
        try:
            lwtest.wait_until(lambda: failed() >= 1, 60, what="a failed dialogue")
        except AssertionError:
            raise AssertionError("no failed dialogue in: %r" % site.daemon_stdout()[-3000:])
        time.sleep(1)  # the watcher's 3 s pause: the port must be closed by now
        self.assertEqual([], open_ttys(site.daemon.pid), "the modem port stayed open")
        lwtest.wait_until(lambda: failed() >= failures, 60,
                          what="%d failed dialogues" % failures)
        site.set_modem_mode("ok")
        sms = lwtest.wait_until(site.sms, 60, what="the alarm's SMS")
        after = clock.mark()
        clock.wait(lambda: len(clock.progress("mast", after)) >= 2, 30, "two more stale checks")

        out = site.daemon_stdout()
        self.assertEqual(failures, failed(), out[-2000:])
        self.assertNotIn("\n''\n", out)
        self.assertEqual(1, out.count(SMS_OK))
        self.assertEqual(1, len(site.sms()), site.account())
        self.assertEqual("+491700000001", sms[0]["number"])
        self.assertRegex(sms[0]["text"], r"^Error logger mast\.test\*\.datFile is 1\d\ds old, but max is 3$")
        if mode == "hangup":
            self.assertIn("HANGUP", lwtest.read_text(os.path.join(site.dir, "modem.out")))
        self.assertEqual([], site.emails())
        self.assert_sent_once(site)
        self.assert_alive(site)

    def test_silent(self):
        self.run_case("silent")

    def test_pty_closed_mid_dialogue(self):
        self.run_case("hangup")


class ToolSite(simsite.Site):
    """The site with i2cget reached through a directory of its own, so a test can take it away."""

    def daemon_env(self):
        env = super().daemon_env()
        self.tools = os.path.join(self.dir, "tools")
        os.makedirs(self.tools, exist_ok=True)
        env["PATH"] = self.tools + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        env["LW_I2C_TRACE"] = "1"
        return env

    def set_i2cget(self, present):
        link = os.path.join(self.tools, "i2cget")
        if present:
            os.symlink(os.path.join(simsite.HERE, "i2cget"), link)
        else:
            os.unlink(link)


class PowerFaults(FaultTest):
    def test_missing_garbage_hanging_then_outage_reported_once(self):
        site = self.make_site([simsite.LoggerPlan("volt", delay=30, period=1)], site_class=ToolSite)
        # One word per call of the tool; the missing poll does not reach it.
        with open(site.i2c_state, "w") as f:
            f.write("0x08\ngarbage\nhang:3\n0x00\n")
        site.daemon_env()
        site.set_i2cget(True)
        calls = site.i2c_state + ".calls"
        site.start_daemon(lwtest.BINARY)
        err = site.daemon_stderr
        lwtest.wait_until(lambda: lwtest.read_text(calls).strip() == "1", 30, what="the first poll")
        site.set_i2cget(False)
        lwtest.wait_until(lambda: "Power check: no reading, no output from i2cget" in err(), 80,
                          what="the poll without i2cget")
        site.set_i2cget(True)
        lwtest.wait_until(lambda: "i2cget: poll 3: 0x00" in err(), 200, interval=1, what="the outage poll")
        lwtest.wait_until(lambda: SMS_OK in site.daemon_stdout(), 40, what="the outage SMS sent")

        marks = ["i2cget: poll 0: 0x08",
                 "not found", "Power check: no reading, no output from i2cget",
                 "i2cget: poll 1: garbage", "Power check: no reading, no hexadecimal number in 'garbage'",
                 "i2cget: poll 2: hang:3", "Error: Read failed", "Power check: no reading, no output from i2cget",
                 "i2cget: poll 3: 0x00"]
        text, at = err(), 0
        for mark in marks:
            found = text.find(mark, at)
            self.assertGreaterEqual(found, 0, "%r missing after offset %d:\n%s" % (mark, at, text[-3000:]))
            at = found + len(mark)
        self.assertEqual([("+491700000001", "Power supply went out!")],
                         [(s["number"], s["text"]) for s in site.sms()])
        self.assertEqual(1, site.daemon_stdout().count(SMS_OK))
        self.assertEqual([], site.emails())
        self.assert_alive(site)


class BadOutput(FaultTest):
    """A logger answering something else than an age, check after check: one
    alarm at the fourth failed check, and the daemon's memory stays flat; a
    flood on standard error is no fault at all."""

    MEGABYTE = "999999\n" + ("x" * 1023 + "\n") * 1024
    CASES = {
        # case: (how the logger answers, accepted rc values, a failed check, start of the alarm)
        "garbage": (lambda sshd, lg: sshd.set_mode("text", "ls: cannot access '*.dat': garbage\n"), {-1}, True,
                    " Check failed: the answer is no number: 'ls: cannot access '*.dat': garbage '\n"),
        "megabyte": (lambda sshd, lg: sshd.set_mode("text", BadOutput.MEGABYTE), {-1}, True,
                     " Check failed: more than 4096 bytes of answer\n"),
        "future": (lambda sshd, lg: sshd.set_file_age("data-%06d.dat" % lg.files_written, -3600),
                   set(range(-3601, -3000)), True, " Check failed: the newest file is dated 3"),
        "stderr_flood": (lambda sshd, lg: sshd.set_mode("flood", BadOutput.FLOOD), {0}, False, None),
    }
    # Per check. Kept unread it stays in libssh's buffer until the check ends,
    # so the daemon's peak would grow by that much.
    FLOOD = 16 * 1024 * 1024
    FLOOD_MARGIN_KIB = 6 * 1024
    WARM_UP = 5
    MEASURED = 25
    RSS_MARGIN_KIB = 256

    def run_case(self, case):
        answer, accepted, failing, alarm = self.CASES[case]
        site = self.make_site([simsite.LoggerPlan("odd", delay=1, period=1)])
        clock = self.start(site)
        lg = site.loggers["odd"]
        site.set_writing("odd", False)
        answer(lg.sshd, lg)
        begin = clock.mark()
        # The check that ran across the switch may still show the old answer.
        clock.wait(lambda: len(clock.progress("odd", begin)) >= 2, 30, "the new answer")
        begin = clock.progress("odd", begin)[1][0]
        clock.wait(lambda: len(clock.progress("odd", begin)) >= self.WARM_UP, 60, "warm-up checks")
        logins = lg.sshd.accepted_logins()
        rss_start = rss_kib(site.daemon.pid)
        start = clock.mark()
        clock.wait(lambda: len(clock.progress("odd", start)) >= self.MEASURED, 150, "measured checks")
        rss_end = rss_kib(site.daemon.pid)
        peak = rss_kib(site.daemon.pid, "VmHWM")
        sys.stderr.write("%s: VmRSS %d KiB after warm-up, %d KiB after %d more checks, peak %d KiB\n"
                         % (case, rss_start, rss_end, self.MEASURED, peak))

        rcs = [rc for _, rc in clock.progress("odd", begin)]
        self.assertTrue(set(rcs) <= accepted, "results %s, expected %s" % (sorted(set(rcs)), accepted))
        new_logins = lg.sshd.accepted_logins() - logins
        if failing:
            self.assertGreaterEqual(new_logins, self.MEASURED - 1, "the session was not rebuilt after each check")
            mails = site.emails()
            self.assertEqual(1, len(mails), site.account())
            self.assertTrue(mails[0]["body"].startswith(alarm.rstrip("\n")), mails[0]["body"])
        else:
            self.assertEqual(0, new_logins, "the session was rebuilt")
            self.assertEqual([], site.emails(), site.account())
        # What the logger printed reaches the log as one short line per check.
        self.assertNotIn("x" * 200, site.daemon_stdout())
        # AddressSanitizer holds freed memory in quarantine by design, so its
        # resident size grows with every allocation; the check is for real builds.
        if "address" not in os.environ.get("LW_SANITIZE", ""):
            # Drained, the flood still passes through libssh's buffer a few
            # windows at a time, and where its pieces land in the heap varies.
            margin = self.FLOOD_MARGIN_KIB if case == "stderr_flood" else self.RSS_MARGIN_KIB
            self.assertLessEqual(peak - rss_start, margin,
                                 "resident memory grew from %d to %d KiB (peak %d)" % (rss_start, rss_end, peak))
        self.assertEqual([], site.sms())
        self.assert_sent_once(site)
        self.assert_alive(site)

    def test_garbage(self):
        self.run_case("garbage")

    def test_megabyte(self):
        self.run_case("megabyte")

    def test_future_clock(self):
        self.run_case("future")

    def test_stderr_flood(self):
        self.run_case("stderr_flood")


if __name__ == "__main__":
    unittest.main()
