"""One sender for every message: watchers never wait on a slow modem (the
watchdog keeps being told all is well), alarms go before way reports, a
silence of the site holds back the way reports and the power watch and sends
what is still open when it ends, and recoveries are one per number and go by
SMS while the internet is down. The whole daemon runs on the simulated site."""
import json
import os
import re
import socket
import subprocess
import time
import unittest

import lwtest
import simsite
import sitetest

SHARED = "+491700000077"
OUTAGE = "Power supply went out!"


def sms_with(site, part):
    return [s for s in site.sms() if part in s["text"]]


def mails_with(site, start):
    return [m for m in site.emails() if m["body"].startswith(start)]


class Site(sitetest.SiteTest):
    def site(self, plans, settings, accounts=None):
        """A site whose configuration has a state directory; accounts maps a
        plan's name to the username of its e-mail account."""
        site = self.make_site(plans)
        self.state_dir = os.path.join(site.dir, "state")
        os.mkdir(self.state_dir)
        sections = [("loggerwatch", dict(settings, stateDirectory=self.state_dir))]
        for plan in plans:
            keys = dict(site.section(plan))
            if accounts and plan.name in accounts:
                keys["username"] = accounts[plan.name]
            sections.append((plan.name, keys))
        site.config_path = lwtest.write_config(os.path.join(site.dir, "outbox.ini"), sections)
        return site

    def wait(self, site, predicate, timeout, what):
        """wait_until, telling what the site sent when it times out."""
        try:
            return lwtest.wait_until(predicate, timeout, what=what)
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, site.account())) from None

    def silence(self, site, name, duration):
        p = subprocess.run([os.environ["LW_CHECK"], "--silence", name, duration, site.config_path],
                           env=site.daemon_env(), cwd=site.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        return time.monotonic()

    def checks(self, site, name):
        return site.daemon_stdout().count("file: Error logger %s.test*.dat rc = " % name)

    def polls(self, site):
        try:
            return int(lwtest.read_text(site.i2c_state + ".calls").strip() or 0)
        except ValueError:
            return 0

    def wait_polls(self, site, more):
        target = self.polls(site) + more
        lwtest.wait_until(lambda: self.polls(site) >= target, 10 + 3 * more, what="%d more polls" % more)

    def smtp_logins(self, site, login):
        events = [json.loads(line) for line in lwtest.read_text(os.path.join(site.dir, "smtp-events.jsonl")).splitlines()
                  if line.strip()]
        return [e for e in events if e.get("event") == "auth" and e.get("login") == login]


class SlowModemWatchdog(Site):
    """Confirmations of 100 s and an internet that comes and goes: the
    watchers' notices queue behind the modem, the watchdog hears on."""

    WATCHDOG_S = 60
    RUN_S = 170

    def test_no_ping_gap_over_the_bound(self):
        plans = [simsite.LoggerPlan(n, delay=5, period=1, phone=SHARED) for n in ("north", "south", "west")]
        site = self.site(plans, {"offlineNotice": "perNumber", "pathCheckInterval": "0", "powerInterval": "1"})
        site.set_modem_mode("ok confirm=100")
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        path = os.path.join(site.dir, "notify")
        manager.bind(path)
        manager.settimeout(0.2)
        site.start_daemon(lwtest.BINARY, env={"NOTIFY_SOCKET": path,
                                              "WATCHDOG_USEC": str(self.WATCHDOG_S * 1000000)})
        started = time.monotonic()
        said = []  # (monotonic time, state)
        # Down and up by turns, 12 s and 17 s: each outage a new notice due.
        flips = [started + 10]
        while flips[-1] < started + self.RUN_S - 20:
            flips.append(flips[-1] + (12 if len(flips) % 2 else 17))
        up = True
        while time.monotonic() < started + self.RUN_S:
            if flips and time.monotonic() >= flips[0]:
                flips.pop(0)
                up = not up
                site.set_internet(up)
            try:
                said.append((time.monotonic(), manager.recv(256).decode()))
            except socket.timeout:
                pass
        ended = time.monotonic()
        self.assertEqual("READY=1", said[0][1] if said else None)
        pings = [t for t, s in said if s == "WATCHDOG=1"]
        self.assertTrue(pings, "no watchdog ping at all")
        gaps = [b - a for a, b in zip([started] + pings, pings + [ended])]
        self.assertLess(max(gaps), self.WATCHDOG_S, "a watchdog gap of %.1f s" % max(gaps))
        self.assertNotIn("Thread stalled", site.daemon_stderr())
        # The slow path was taken: a notice was under way at the modem.
        self.assertTrue(site.dials(), site.account())
        self.assertIsNone(site.daemon.poll(), "the daemon ended")


class AlarmBeforeReports(Site):
    """Three accounts whose logins are refused give three way reports by
    SMS, 20 s each at the modem; a stale alarm that cannot be e-mailed
    either, queued while the first report is at the modem, goes next."""

    def test_stale_alarm_overtakes_the_queued_reports(self):
        names = ("north", "south", "west")
        plans = [simsite.LoggerPlan(n, delay=3, period=1, phone=SHARED) for n in names]
        site = self.site(plans, {"pathCheckInterval": "5", "powerInterval": "1"},
                         accounts={n: "%s@site.test" % n for n in names})
        site.set_smtp_mode("refuse-login")
        site.set_modem_mode("ok confirm=20")
        site.start_daemon(lwtest.BINARY)
        self.wait(site, site.dials, 60, what="the first way report at the modem")
        site.set_writing("west", False)
        reports = lambda: sms_with(site, "E-mail way broken: login refused for ")
        alarm = lambda: sms_with(site, "Error logger west.test*.datFile is ")
        self.wait(site, lambda: len(reports()) >= 3 and alarm(), 150, what="three reports and the alarm")
        time.sleep(5)
        texts = [s["text"] for s in site.sms()]
        self.assertEqual([SHARED], sorted({s["number"] for s in site.sms()}))
        self.assertEqual(["E-mail way broken: login refused for %s@site.test" % n for n in names],
                         sorted(t for t in texts if t.startswith("E-mail way broken")), site.account())
        self.assertEqual(1, len(alarm()), site.account())
        # Queued a few seconds after the first report met the modem, long
        # before its 20 s were over: at most that report goes first.
        before = texts.index(alarm()[0]["text"])
        self.assertLessEqual(before, 1, "the alarm waited behind %d reports:\n%s" % (before, site.account()))


class SiteSilence(Site):
    """`--silence loggerwatch`: the way reports and the power watch hold
    back; what is still open at the end is said once, what ended inside
    says nothing."""

    def test_broken_ways_nothing_then_one_report_each(self):
        plans = [simsite.LoggerPlan("volt", delay=30, period=1), simsite.LoggerPlan("bolt", delay=30, period=1)]
        # bolt's account is refused at login; volt's carries the SMS way's report.
        site = self.site(plans, {"pathCheckInterval": "3"}, accounts={"bolt": "bolt@site.test"})
        site.set_modem_mode("sim-pin")
        silenced_at = self.silence(site, "loggerwatch", "40s")
        site.start_daemon(lwtest.BINARY)
        # Several checks of the ways inside the silence, each finding both broken.
        lwtest.wait_until(lambda: len(self.smtp_logins(site, "bolt@site.test")) >= 3, 35,
                          what="three checks of the refused account")
        lwtest.wait_until(lambda: time.monotonic() - silenced_at >= 37, 40, what="the silence's last seconds")
        self.assertEqual([], site.emails(), site.account())
        self.assertEqual([], site.dials(), "an SMS was tried during the silence")

        sms_report = lambda: mails_with(site, "SMS way broken: SIM asks for its PIN")
        self.wait(site, sms_report, 40, what="the SMS way's report after the silence")
        self.assertGreaterEqual(time.monotonic() - silenced_at, 39)
        # The SIM gets its PIN: the e-mail way's report, still open, can go by SMS.
        site.set_modem_mode("ok")
        mail_report = lambda: sms_with(site, "E-mail way broken: login refused for bolt@site.test")
        self.wait(site, lambda: len(mail_report()) >= 2, 60, what="the e-mail way's report to both numbers")
        time.sleep(12)  # four more checks of the ways
        # bolt's address is behind the refused account; volt's is not.
        self.assertIn("<ops-volt@site.test>", [m["to"] for m in sms_report()], site.account())
        self.assertEqual(["+491700000001", "+491700000002"], sorted(s["number"] for s in mail_report()),
                         site.account())
        self.assertEqual([], sms_with(site, "E-mail way broken: login refused for loggerwatch@"), site.account())
        self.assert_sent_once(site)

    def test_outage_inside_the_silence_nothing_afterwards(self):
        site = self.site([simsite.LoggerPlan("volt", delay=30, period=1)],
                         {"pathCheckInterval": "0", "powerInterval": "1"})
        silenced_at = self.silence(site, "loggerwatch", "30s")
        site.start_daemon(lwtest.BINARY)
        self.wait_polls(site, 2)
        site.set_supply(False)
        self.wait_polls(site, 6)
        site.set_supply(True)
        self.wait_polls(site, 2)
        self.assertLess(time.monotonic() - silenced_at, 28, "the outage did not end inside the silence")
        lwtest.wait_until(lambda: time.monotonic() - silenced_at >= 31, 40, what="the silence's end")
        self.wait_polls(site, 8)
        self.assertEqual([], site.emails(), site.account())
        self.assertEqual([], site.sms(), site.account())
        self.assertEqual([], site.dials(), site.account())


class Recoveries(Site):
    def test_one_internet_recovery_per_number(self):
        names = ("north", "south", "west")
        plans = [simsite.LoggerPlan(n, delay=3, period=1, phone=SHARED) for n in names]
        site = self.site(plans, {"offlineNotice": "perNumber", "recoveryMessages": "yes",
                                 "pathCheckInterval": "0", "powerInterval": "1"})
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: all(self.checks(site, n) >= 2 for n in names), 30, what="every logger checked")
        site.set_internet(False)
        loggers = "Loggers north.test*.dat, south.test*.dat, west.test*.dat:"
        self.wait(site, lambda: sms_with(site, "No connection to internet"), 30, what="the offline notice")
        site.set_internet(True)
        back = lambda: sms_with(site, "Internet reachable again after ")
        self.wait(site, back, 30, what="the internet's recovery")
        seen = {n: self.checks(site, n) for n in names}
        lwtest.wait_until(lambda: all(self.checks(site, n) >= seen[n] + 3 for n in names), 30,
                          what="three more checks of every logger")
        time.sleep(3)
        texts = [(s["number"], s["text"]) for s in site.sms()]
        self.assertEqual(2, len(texts), site.account())
        self.assertEqual((SHARED, loggers + " No connection to internet, but data acquisition is OK"), texts[0])
        self.assertEqual(SHARED, texts[1][0])
        self.assertRegex(texts[1][1], "^" + re.escape(loggers) + r" Internet reachable again after \d+ s\s*$")

    def test_fresh_again_by_sms_while_the_internet_is_down(self):
        site = self.site([simsite.LoggerPlan("volt", delay=3, period=1)],
                         {"recoveryMessages": "yes", "pathCheckInterval": "0", "powerInterval": "1"})
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: self.checks(site, "volt") >= 2, 30, what="a first check")
        site.set_writing("volt", False)
        self.wait(site, lambda: mails_with(site, "File is "), 30, what="the stale alarm by e-mail")
        site.set_internet(False)
        seen = self.checks(site, "volt")
        lwtest.wait_until(lambda: self.checks(site, "volt") >= seen + 2, 30, what="two checks without the internet")
        site.set_writing("volt", True)
        fresh = lambda: sms_with(site, " Data is fresh again after ")
        self.wait(site, fresh, 30, what="the recovery by SMS")
        seen = self.checks(site, "volt")
        lwtest.wait_until(lambda: self.checks(site, "volt") >= seen + 3, 30, what="three more checks")
        self.assertEqual(1, len(fresh()), site.account())
        self.assertEqual("+491700000001", fresh()[0]["number"])
        self.assertRegex(fresh()[0]["text"], r"^Recovered logger volt\.test\*\.dat Data is fresh again after \d+ s\s*$")
        self.assertEqual([], mails_with(site, " Data is fresh again"), "the internet was down: not by e-mail")
        self.assertEqual(1, len(mails_with(site, "File is ")), site.account())


if __name__ == "__main__":
    unittest.main()
