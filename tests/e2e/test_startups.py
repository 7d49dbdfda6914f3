"""Many sections on one logger whose server drops connections before their
login: OpenSSH with a low MaxStartups, dropbear dropping idle sessions after
a second so that every check builds its session anew. A dropped connection
is tried again soon: the daemon raises no alarm and gets every first result,
loggerwatch-check fails no section."""
import os
import re
import threading
import time
import unittest

import lwtest
import simsite
from test_check import CheckTest

# Far above what is measured (docs/performance.md): the test judges results,
# not speed on a loaded machine.
FIRST_RESULT_LIMIT_S = 30
DROPBEAR_DELAY = 3  # the pause between checks, well past dropbear's idle limit of 1 s


def dropped(sshd):
    """Connections the server dropped before their login, by its own log."""
    log = lwtest.read_text(sshd.log_path)
    return len(re.findall(r"past MaxStartups|Max(?:imum)? unauth|Idle timeout|[Tt]oo many", log))


class Fresh:
    """Keeps the sections' data files fresh (written once a second), for a
    delay shorter than the test; bounded in time, stopped at cleanup."""

    def __init__(self, sshd, names, lifetime=240):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, args=(sshd, names, lifetime), daemon=True)
        self._thread.start()

    def _loop(self, sshd, names, lifetime):
        deadline = time.monotonic() + lifetime
        while not self._stop.wait(1) and time.monotonic() < deadline:
            for n in names:
                sshd.set_file_age(n, 0)

    def stop(self):
        self._stop.set()
        self._thread.join(5)


class Startups(CheckTest):
    def many(self, kind, sections, max_startups=None, idle_timeout=None, delay=900):
        site = simsite.Site(lwtest.scratch("startups"), [simsite.LoggerPlan("many", period=3600, kind=kind)])
        self.addCleanup(site.stop)
        site.start()
        sshd = site.loggers["many"].sshd
        if max_startups:
            sshd.configure(max_startups=max_startups)
        if idle_timeout:
            sshd.configure(idle_timeout=idle_timeout)
        subjects = site.write_config_many(sections, delay=delay)
        if delay < 900:
            fresh = Fresh(sshd, ["s%04d-0.dat" % i for i in range(sections)])
            self.addCleanup(fresh.stop)
        return site, sshd, subjects

    def results(self, site):
        """(subject, rc) of every check the daemon made, in order."""
        return re.findall(r"^file: (.+) rc = (-?\d+)$", site.daemon_stdout(), re.M)

    def assert_daemon_quiet(self, site, sshd, subjects, results_each=1, failed_checks=False):
        """Every section has results_each results, the first within the
        limit; no connection error, no alarm; failed checks only when
        failed_checks (a session the server cut under a check)."""
        site.start_daemon(lwtest.BINARY)
        first = {}

        def every_section_checked():
            counts = {}
            for subject, rc in self.results(site):
                if int(rc) >= 0:
                    first.setdefault(subject, time.time() - site.t0)
                    counts[subject] = counts.get(subject, 0) + 1
            return len(counts) == len(subjects) and min(counts.values()) >= results_each
        lwtest.wait_until(every_section_checked, FIRST_RESULT_LIMIT_S + 10 * results_each, interval=0.2,
                          what="%d result(s) of each of %d sections" % (results_each, len(subjects)))
        out = site.daemon_stdout()
        figures = "last first result %.1f s, %d drops in the server's log" % (max(first.values()), dropped(sshd))
        self.assertEqual([], [s for s, t in first.items() if t > FIRST_RESULT_LIMIT_S], figures)
        self.assertEqual([], re.findall(r"^.*Error connecting to host.*$", out, re.M), figures)
        if not failed_checks:
            self.assertEqual([], [(s, rc) for s, rc in self.results(site) if int(rc) < 0], figures)
        self.assertNotIn("Authentication failed", site.daemon_stderr())
        self.assertEqual([], site.emails())
        self.assertEqual([], site.sms())
        return out

    def assert_check_passes(self, site, sshd, sections):
        p = self.run_check(site)
        steps = self.steps(p.stdout)
        figures = "%.1f s, %d drops in the server's log" % (self.elapsed, dropped(sshd))
        self.assertEqual([], [s for s in steps if s[0] == "FAIL"], figures)
        self.assertEqual(sections, len([s for s in steps if s[2] == "ssh.verdict" and s[0] == "PASS"]), figures)

    # OpenSSH: drops from the third unauthenticated connection at random.
    def test_daemon_12_sections_openssh_maxstartups_3(self):
        self.assert_daemon_quiet(*self.many("openssh", 12, max_startups="3:50:5"))

    def test_daemon_24_sections_openssh_maxstartups_3(self):
        self.assert_daemon_quiet(*self.many("openssh", 24, max_startups="3:50:5"))

    def test_check_12_sections_openssh_maxstartups_3(self):
        site, sshd, _ = self.many("openssh", 12, max_startups="3:50:5")
        self.assert_check_passes(site, sshd, 12)

    def test_check_24_sections_openssh_maxstartups_3(self):
        site, sshd, _ = self.many("openssh", 24, max_startups="3:50:5")
        self.assert_check_passes(site, sshd, 24)

    # dropbear dropping sessions idle for a second: every check logs in anew.
    def test_daemon_12_sections_dropbear_idle_1(self):
        site, sshd, subjects = self.many("dropbear", 12, idle_timeout=1, delay=DROPBEAR_DELAY)
        # A session cut under its first check is a failed check (never four
        # in a row). Drops come at random: eight rounds of logins show them.
        self.assert_daemon_quiet(site, sshd, subjects, results_each=8, failed_checks=True)
        self.assertGreaterEqual(sshd.accepted_logins(), 12 * 6, "dropbear did not drop the idle sessions")

    def test_check_12_sections_dropbear_idle_1(self):
        site, sshd, _ = self.many("dropbear", 12, idle_timeout=1, delay=DROPBEAR_DELAY)
        for _ in range(3):  # drops come at random: a few runs show them
            self.assert_check_passes(site, sshd, 12)


if __name__ == "__main__":
    unittest.main()
