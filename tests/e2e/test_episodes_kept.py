"""Alarms kept per section across restarts: two sections on one logger each
alarm their person once through kill -9, a fault that began while the
daemon was stopped is alarmed once, a section taken out of the
configuration loses its record, an undelivered alarm goes at the first
failure after a restart, and the state file of the previous version is read
without a repeated alarm."""
import os
import re
import signal
import time
import unittest

import lwtest
import simsite
import sitetest

HEADER = "loggerwatch-state 2"
OLD_HEADER = "loggerwatch-state 1"
# The connection retry pause is 5 to 7 s: the fourth failure after a start
# comes 15 s after the first at the earliest.
FIRST_FAILURE_BOUND = 10


def old_key(url, mask):
    """The record key of the previous version: FNV-1a 64 of url, line feed, mask."""
    h = 1469598103934665603
    for byte in (url + "\n" + mask).encode():
        h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "watch-%016x" % h


def records(path):
    """(header, [(first word, {field: value})]) of the state file; the
    first word counts as a field too when it has the form of one."""
    lines = lwtest.read_text(path).splitlines()
    out = []
    for line in lines[1:]:
        words = line.split()
        if words:
            out.append((words[0], dict(f.split("=", 1) for f in words if "=" in f)))
    return (lines[0] if lines else ""), out


def file_id(path):
    """What changes whenever the file is written anew (it is replaced by a rename)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_mtime_ns, st.st_size)


def stale_mails(site, to=None):
    return [m for m in site.emails() if m["body"].startswith("File is ") and (to is None or to in m["rcpt_tos"])]


class EpisodesKept(sitetest.SiteTest):
    def site(self, plans):
        site = self.make_site(plans)
        self.state_dir = os.path.join(site.dir, "state")
        os.mkdir(self.state_dir)
        self.state = os.path.join(self.state_dir, "state")
        self.settings = [("pathCheckInterval", "0"), ("stateDirectory", self.state_dir)]
        site.write_config(site_settings=self.settings)
        return site

    def write_sections(self, site, sections):
        """A configuration of the given sections: (name, plan, {key: value to
        change}); a section whose name starts with ';' is written commented out."""
        with open(site.config_path, "w") as f:
            f.write("[loggerwatch]\n" + "".join("%s = %s\n" % kv for kv in self.settings) + "\n")
            for name, plan, changes in sections:
                lead = "; " if name.startswith(";") else ""
                f.write("%s[%s]\n" % (lead, name.lstrip(";")))
                for k, v in site.section(plan):
                    f.write("%s%s = %s\n" % (lead, k, changes.get(k, v)))
                f.write("\n")

    def restart(self, site, sig):
        site.daemon.send_signal(sig)
        site.daemon.wait(10)
        site.start_daemon(lwtest.BINARY)
        return time.time()

    def wait(self, site, predicate, timeout, what):
        """wait_until, and on a timeout what people got meanwhile."""
        try:
            return lwtest.wait_until(predicate, timeout, what=what)
        except AssertionError as e:
            raise AssertionError("%s\n%s\nstate file:\n%s" % (e, site.account(), lwtest.read_text(self.state)))

    def wait_written(self, timeout=40):
        """Waits until the state file has stood unchanged for 3 s: what the
        last send brought is kept by then (the record follows the send)."""
        seen = {"id": None, "since": 0.0}

        def quiet():
            now, current = time.monotonic(), file_id(self.state)
            if current != seen["id"]:
                seen.update(id=current, since=now)
            return current is not None and now - seen["since"] >= 3

        lwtest.wait_until(quiet, timeout, what="the state file to stand still")

    def record_of(self, section, url=None):
        """The records of a section: by its section= field, or (the previous
        version's) by the key of its url and mask."""
        _, recs = records(self.state)
        return [r for k, r in recs
                if r.get("section") == section or (url is not None and k == old_key(url, "*.dat"))]


class TwoSectionsOneLogger(EpisodesKept):
    """Two people on one logger, a quick threshold and a slow one."""

    QUICK, SLOW = 3, 20

    def two_sections(self):
        site = self.site([simsite.LoggerPlan("volt", delay=self.QUICK, period=1)])
        self.plan = site.plans[0]
        self.alice = "alice@site.test"
        self.bob = "bob@site.test"
        self.write_sections(site, [
            ("Alice", self.plan, {"email": self.alice, "phoneNumber": "+491700000011"}),
            # A name the state file writes folded and escaped.
            ("Bob+Night", self.plan, {"email": self.bob, "phoneNumber": "+491700000022", "delay": str(self.SLOW)}),
        ])
        site.start_daemon(lwtest.BINARY)
        self.wait(site, lambda: site.daemon_stdout().count(" rc = ") >= 2, 30, what="the first fresh checks")
        site.set_writing("volt", False)
        self.stopped = time.monotonic()
        return site

    def assert_one_record_each(self):
        header, recs = records(self.state)
        names = [r.get("section") for _, r in recs if "section" in r]
        self.assertEqual(1, names.count("alice"), recs)
        self.assertEqual(1, len([n for n in names if re.fullmatch(r"bob%2[bB]night", n)]), recs)
        self.assertEqual(HEADER, header)

    def test_kill_after_both_alarmed(self):
        site = self.two_sections()
        self.wait(site, lambda: stale_mails(site, self.alice) and stale_mails(site, self.bob), 3 * self.SLOW,
                          what="both stale alarms")
        self.wait_written()
        # An unchanged fault leaves the file alone.
        before = file_id(self.state)
        time.sleep(10)
        after = file_id(self.state)
        self.restart(site, signal.SIGKILL)
        # Long enough for two checks of the slow section and many of the quick one.
        time.sleep(self.SLOW + 8)
        self.assertEqual(1, len(stale_mails(site, self.alice)), site.account())
        self.assertEqual(1, len(stale_mails(site, self.bob)), site.account())
        self.assertEqual(2, len(site.emails()), site.account())
        self.assert_one_record_each()
        self.assertEqual(before, after, "the state file was written again for an unchanged fault")

    def test_kill_between_the_two_alarms(self):
        site = self.two_sections()
        self.wait(site, lambda: stale_mails(site, self.alice), 30, what="the quick section's alarm")
        self.wait_written()
        self.assertEqual([], stale_mails(site, self.bob), "the slow section alarmed too early for this test")
        site.daemon.send_signal(signal.SIGKILL)
        site.daemon.wait(10)
        # Back when the data is stale for the slow section too: its first check is its alarm.
        time.sleep(max(0.0, self.stopped + self.SLOW + 3 - time.monotonic()))
        site.start_daemon(lwtest.BINARY)
        self.wait(site, lambda: stale_mails(site, self.bob), 15, what="the slow section's alarm")
        time.sleep(8)
        self.assertEqual(1, len(stale_mails(site, self.bob)), site.account())
        self.assertEqual(1, len(stale_mails(site, self.alice)), site.account())
        self.wait_written()
        self.assert_one_record_each()


class Restarts(EpisodesKept):
    def test_fault_begun_while_stopped_alarmed_once(self):
        site = self.site([simsite.LoggerPlan("volt", delay=3, period=1)])
        site.set_writing("volt", False)
        site.start_daemon(lwtest.BINARY)
        self.wait(site, lambda: stale_mails(site), 30, what="the first stale alarm")
        self.wait_written()
        site.daemon.send_signal(signal.SIGTERM)
        site.daemon.wait(10)
        # Data again for a while, then a new fault, all while the daemon is stopped.
        logger = site.loggers["volt"]
        written = logger.files_written
        site.set_writing("volt", True)
        self.wait(site, lambda: logger.files_written >= written + 10, 20, what="ten new data files")
        site.set_writing("volt", False)
        time.sleep(5)  # the new data goes stale before the start
        site.start_daemon(lwtest.BINARY)
        self.wait(site, lambda: len(stale_mails(site)) >= 2, 30, what="the new fault's alarm")
        time.sleep(8)
        mails = stale_mails(site)
        self.assertEqual(2, len(mails), site.account())
        # Of the new data's age, not of the old fault's.
        age = int(re.match(r"File is (\d+)s old", mails[1]["body"]).group(1))
        self.assertLess(age, 20, site.account())

    def test_section_taken_out_loses_its_record(self):
        site = self.site([simsite.LoggerPlan("volt", delay=3, period=1), simsite.LoggerPlan("amp", delay=3, period=1)])
        volt, amp = site.plans
        site.set_writing("volt", False)
        site.set_writing("amp", False)
        site.start_daemon(lwtest.BINARY)
        self.wait(site, lambda: len(stale_mails(site)) == 2, 30, what="both stale alarms")
        self.wait_written()
        self.assertTrue(self.record_of("amp", "amp.test"), lwtest.read_text(self.state))
        self.write_sections(site, [("volt", volt, {}), (";amp", amp, {})])
        self.restart(site, signal.SIGTERM)
        self.wait(site, lambda: not self.record_of("amp", "amp.test"), 20,
                          what="the record of the section taken out dropped")
        kept = self.record_of("volt", "volt.test")
        self.assertEqual(1, len(kept), lwtest.read_text(self.state))
        self.assertEqual("volt", kept[0].get("section"), lwtest.read_text(self.state))
        self.assertEqual(HEADER, records(self.state)[0])
        # The record still holds the alarm: no second one.
        self.assertEqual(1, len(stale_mails(site, volt.mail)), site.account())

    def test_undelivered_unreachable_alarm_at_the_first_failure(self):
        site = self.site([simsite.LoggerPlan("volt", delay=3, period=1)])
        site.set_internet(False)
        site.set_modem_mode("cms-error")
        site.set_reachable("volt", False)
        site.start_daemon(lwtest.BINARY)
        self.wait(site, site.dials, 60, what="the unreachable alarm tried")
        time.sleep(3)  # the modem's refusal comes a second after the text
        self.assertEqual([], site.sms(), site.account())
        site.set_modem_mode("ok")
        started = self.restart(site, signal.SIGKILL)
        alarms = lambda: [s for s in site.sms() if "Error connecting to host" in s["text"]]  # noqa: E731
        self.wait(site, alarms, 40, what="the alarm after the restart")
        late = alarms()[0]["time"] - started
        self.assertLess(late, FIRST_FAILURE_BOUND, "the alarm came %.1f s after the restart:\n%s"
                        % (late, site.account()))
        time.sleep(8)
        self.assertEqual(1, len(alarms()), site.account())
        self.assertEqual([], site.emails(), site.account())

    def test_previous_version_read_without_a_repeated_alarm(self):
        site = self.site([simsite.LoggerPlan("volt", delay=3, period=1)])
        site.set_writing("volt", False)
        time.sleep(5)  # stale already when the daemon starts
        with open(self.state, "w") as f:
            f.write("%s\n%s stale=1 staleWay=1 staleSince=%d\n"
                    % (OLD_HEADER, old_key("volt.test", "*.dat"), int(time.time())))
        written = file_id(self.state)
        site.start_daemon(lwtest.BINARY)
        self.wait(site, lambda: site.daemon_stdout().count(" rc = ") >= 6, 40, what="six checks")
        self.assertEqual([], site.emails(), site.account())
        self.assertEqual([], site.sms(), site.account())
        # Written anew in this version once read (its records taken over).
        self.wait(site, lambda: file_id(self.state) != written, 20, what="the state file written again")
        self.assertEqual(HEADER, records(self.state)[0], lwtest.read_text(self.state))
        # Fresh data ends the episode.
        site.set_writing("volt", True)
        self.wait(site, lambda: not [r for _, r in records(self.state)[1] if r.get("kind") == "stale"], 20,
                  what="the kept episode over")
        # The kept episode is over: the next fault is alarmed.
        site.set_writing("volt", False)
        self.wait(site, lambda: stale_mails(site), 30, what="the next fault's alarm")
        self.assertEqual(1, len(site.emails()), site.account())


if __name__ == "__main__":
    unittest.main()
