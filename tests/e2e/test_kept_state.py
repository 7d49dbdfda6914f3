"""Alarms kept across restarts: a restart during a lasting fault sends
nothing new, an alarm not delivered before a kill is delivered after it,
and a corrupt state file is said and never stops the watch."""
import os
import re
import signal
import subprocess
import time
import unittest

import lwtest
import simsite
import sitetest


class KeptState(sitetest.SiteTest):
    def site(self):
        site = self.make_site([simsite.LoggerPlan("volt", delay=3, period=1)])
        self.state_dir = os.path.join(site.dir, "state")
        os.mkdir(self.state_dir)
        site.write_config(site_settings=[("pathCheckInterval", "0"), ("stateDirectory", self.state_dir)])
        return site

    def restart(self, site, sig=signal.SIGTERM):
        site.daemon.send_signal(sig)
        site.daemon.wait(10)
        checks = site.daemon_stdout().count(" rc = ")
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: site.daemon_stdout().count(" rc = ") >= checks + 3, 40,
                          what="three checks after the restart")

    def stale(self, site):
        return [m for m in site.emails() if m["body"].startswith("File is ")]

    def test_restart_during_a_stale_episode_sends_nothing_new(self):
        site = self.site()
        site.set_writing("volt", False)
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: self.stale(site), 40, what="the stale alarm")
        # Kept once the send has returned, a moment after the server stored the mail.
        lwtest.wait_until(lambda: "kind=stale" in lwtest.read_text(os.path.join(self.state_dir, "state")), 10,
                          what="the episode kept")
        self.restart(site)
        self.assertEqual(1, len(self.stale(site)), site.account())
        # The episode ends and the next one is alarmed: the kept state silences nothing else.
        site.set_writing("volt", True)
        lwtest.wait_until(lambda: "kind=stale" not in lwtest.read_text(os.path.join(self.state_dir, "state")), 30,
                          what="the episode's end kept")
        site.set_writing("volt", False)
        lwtest.wait_until(lambda: len(self.stale(site)) == 2, 40, what="the next episode's alarm")

    def test_undelivered_alarm_delivered_after_a_kill(self):
        site = self.site()
        site.set_internet(False)
        site.set_modem_mode("cms-error")
        site.set_writing("volt", False)
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: site.daemon_stdout().count("Error setting tex of message") >= 2, 60,
                          what="the stale alarm refused by the modem")
        site.set_modem_mode("ok")
        self.restart(site, signal.SIGKILL)
        stale = lambda: [s for s in site.sms() if "File is " in s["text"]]
        lwtest.wait_until(stale, 30, what="the alarm after the restart")
        time.sleep(8)
        self.assertEqual(1, len(stale()), site.account())

    def check(self, site, *args):
        return subprocess.run([os.environ["LW_CHECK"]] + list(args) + [site.config_path], env=site.daemon_env(),
                              cwd=site.dir, capture_output=True, text=True, timeout=120)

    def test_silence_until_it_expires_across_a_restart(self):
        site = self.site()
        p = self.check(site, "--silence", "Volt", "25s")
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"\nPASS \[volt\] silence: no alarm until \d{4}-\d\d-\d\d \d\d:\d\d\n$")
        silenced_at = time.monotonic()
        self.assertEqual(1, self.check(site, "--silence", "nosuch", "1h").returncode)
        # Longer than the cap, or past what a number holds: refused, the silence set stays as it was.
        silences = os.path.join(self.state_dir, "silences")
        kept = lwtest.read_text(silences)
        for too_long in ("8d", "99999999999999999999d"):
            p = self.check(site, "--silence", "volt", too_long)
            self.assertEqual((2, "loggerwatch-check: %s is too long: a silence lasts at most a week (7d, 604800 s)\n"
                              % too_long), (p.returncode, p.stderr))
        self.assertEqual(kept, lwtest.read_text(silences))
        site.set_writing("volt", False)
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: "Alarm silenced until " in site.daemon_stderr(), 40, what="the alarm held back")
        self.restart(site)
        listed = self.check(site).stdout
        self.assertIn("WARN [volt] silence: no alarm until ", listed)
        self.assertIn("(lift it: loggerwatch-check --unsilence volt)", listed)
        if time.monotonic() - silenced_at < 20:
            self.assertEqual([], self.stale(site), site.account())
        lwtest.wait_until(lambda: self.stale(site), 60, what="the alarm at the silence's end")
        self.assertGreaterEqual(time.monotonic() - silenced_at, 24)
        time.sleep(6)
        self.assertEqual(1, len(self.stale(site)), site.account())
        self.assertEqual(0, self.check(site, "--unsilence", "volt").returncode)

    def status_site(self, interval="2"):
        site = self.site()
        self.status = os.path.join(site.dir, "status")
        site.write_config(site_settings=[("stateDirectory", self.state_dir), ("statusFile", self.status),
                                         ("pathCheckInterval", interval), ("powerInterval", "1")])
        return site

    def read_status(self):
        return lwtest.read_text(self.status) if os.path.exists(self.status) else ""

    def test_status_file_at_a_glance(self):
        site = self.status_site()
        site.start_daemon(lwtest.BINARY)
        read = self.read_status
        lwtest.wait_until(lambda: all(w in read() for w in ("[volt]", "power watch: ", "SMS way: works", "e-mail way ")),
                          30, what="every line")
        p = self.check(site, "--status")
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        when = r"\d\d:\d\d:\d\d [A-Za-z+-]\w+"
        self.assertRegex(p.stdout, r"(?m)^loggerwatch running \(pid %d\); status written at %s, \d+ s ago\n"
                         % (site.daemon.pid, when))
        self.assertRegex(p.stdout, r"(?m)^\[volt\] volt\.test\*\.dat: fresh; last result age \d+ s at %s$" % when)
        self.assertRegex(p.stdout, r"(?m)^power watch: supply present; polled at %s$" % when)
        self.assertRegex(p.stdout, r"(?m)^SMS way: works; checked at %s$" % when)
        self.assertRegex(p.stdout, r"(?m)^e-mail way loggerwatch@site\.test: works; checked at ")
        site.set_writing("volt", False)
        lwtest.wait_until(lambda: "[volt] volt.test*.dat: stale since {t=" in read() and ", alarmed; last result age"
                          in read(), 30, what="the stale episode shown")
        p = self.check(site, "--status")
        self.assertEqual(0, p.returncode, p.stderr)
        self.assertRegex(p.stdout, r"(?m)^\[volt\] volt\.test\*\.dat: stale since %s, alarmed; " % when)

    def test_status_after_kill_9(self):
        # The ways are checked long after the start: their lines come from what was kept.
        site = self.status_site(interval="300")
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: "[volt] volt.test*.dat: fresh; last result" in self.read_status(), 30,
                          what="the section's line")
        self.assertIn("\nSMS way: no fault kept from before the start; next check by {t=", self.read_status())
        self.assertEqual(0, self.check(site, "--status").returncode)
        pid = site.daemon.pid
        site.daemon.kill()
        site.daemon.wait(10)
        p = self.check(site, "--status")
        self.assertEqual(3, p.returncode, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"(?m)^loggerwatch not running \(pid %d is gone\); status written at .*: "
                         r"the lines below are as it left them\n" % pid)
        self.assertIn("\n[volt] volt.test*.dat: fresh; last result age ", p.stdout)

    def test_status_shows_the_undelivered_alarm_and_its_start_across_a_kill(self):
        site = self.status_site(interval="300")
        site.set_internet(False)
        site.set_modem_mode("cms-error")
        site.set_writing("volt", False)
        site.start_daemon(lwtest.BINARY)
        line = re.compile(r"^\[volt\] volt\.test\*\.dat: stale since (\{t=\d+\}), alarm not delivered;", re.M)
        lwtest.wait_until(lambda: line.search(self.read_status()), 60, what="the undelivered alarm shown")
        since = line.search(self.read_status()).group(1)
        p = self.check(site, "--status")
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"(?m)^\[volt\] volt\.test\*\.dat: stale since \d\d:\d\d:\d\d \S+, "
                         r"alarm not delivered; last result age \d+ s at ")
        # The episode's start is the kept one, not the restarted watcher's first sight.
        self.restart(site, signal.SIGKILL)
        lwtest.wait_until(lambda: line.search(self.read_status()) and "pid=%d" % site.daemon.pid in self.read_status(),
                          60, what="the line after the restart")
        self.assertEqual(since, line.search(self.read_status()).group(1))

    def test_corrupt_state_file_said_and_watched_anyway(self):
        site = self.site()
        with open(os.path.join(self.state_dir, "state"), "w") as f:
            f.write("loggerwatch-state 1\nwatch-0123 stale=1\ngarbage line without fields\n")
        site.set_writing("volt", False)
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: self.stale(site), 40, what="the stale alarm")
        lwtest.wait_until(lambda: "kind=stale" in lwtest.read_text(os.path.join(self.state_dir, "state")), 10,
                          what="the state written anew")
        self.assertIn("State file %s/state is corrupt (line 3): ignored, alarms already sent may be sent again"
                      % self.state_dir, site.daemon_stderr())


if __name__ == "__main__":
    unittest.main()
