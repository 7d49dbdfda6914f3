"""Many watchers in one daemon: hundreds of sections on a few sshd loggers
(each on its own 127.0.0.x), started with a board's small open-file limit."""
import os
import re
import resource
import time
import unittest

import lwtest
import simsite

QEMU = lwtest.qemu_prefix("armhf")
SOFT_FILES = 1024  # a board's default soft limit, below what 500 sockets need
# 30 sections on one logger, three handshakes at a time (docs/performance.md).
FIRST_RESULT_BOUND_S = 10


class ManyWatchers(unittest.TestCase):
    def run_site(self, binary, sshds, per_sshd, soft_files, qemu, timeout):
        site = simsite.Site(lwtest.scratch("scale"), [simsite.LoggerPlan("big%d" % i, period=3600)
                                                       for i in range(sshds)])
        self.addCleanup(site.stop)
        site.start()
        # Data files are written once; a delay above the run keeps every check fresh.
        subjects = site.write_config_many(per_sshd, delay=900)
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.assertGreater(hard, 2 * len(subjects), "the sandbox's hard limit is too small for this test")
        prefix = ("prlimit", "--nofile=%d:%d" % (soft_files, hard), "--") + (QEMU if qemu else ())
        site.start_daemon(binary, prefix=prefix)

        def unchecked():
            out = site.daemon_stdout()
            return [s for s in subjects if s not in out]
        try:
            lwtest.wait_until(lambda: not unchecked() or site.daemon.poll() is not None, timeout, interval=2,
                              what="a check of every section")
        finally:
            missing = unchecked()
        self.assertIsNone(site.daemon.poll(), "daemon ended: %s" % site.daemon_stderr()[-2000:])
        self.assertEqual([], missing[:10], "%d of %d sections never checked" % (len(missing), len(subjects)))

        pid = site.daemon.pid
        limits = lwtest.read_text("/proc/%d/limits" % pid)
        self.assertRegex(limits, r"Max open files\s+%d\s+%d\s" % (hard, hard))
        # Watchers, the power watch and the main thread (qemu adds a thread of its own).
        self.assertGreaterEqual(len(os.listdir("/proc/%d/task" % pid)), len(subjects) + 2)
        out = site.daemon_stdout()
        # Every line whole: watchers that check at the same instant never mix theirs.
        line = re.compile(r"^(file: (%s) rc = -?\d+|\d+)$" % "|".join(re.escape(s) for s in subjects))
        self.assertEqual([], [l for l in out.splitlines() if not line.match(l)][:10], "mixed lines")
        ages = [int(v) for v in re.findall(r" rc = (-?\d+)", out)]
        self.assertTrue(ages)
        self.assertEqual([], [a for a in ages if not 0 <= a < 900], "failed or stale checks")
        self.assertNotIn("start-up", site.daemon_stderr())
        self.assertNotIn("Authentication failed", site.daemon_stderr())
        self.assertEqual([], site.emails())
        self.assertEqual([], site.sms())

    def test_120_watchers_native_with_64_open_files(self):
        self.run_site(lwtest.BINARY, sshds=2, per_sshd=60, soft_files=64, qemu=False, timeout=90)

    def test_500_watchers_armhf_under_qemu(self):
        binary = os.environ.get("LW_ARMHF_BINARY", "")
        self.assertTrue(os.path.isfile(binary), "armhf binary missing: %r" % binary)
        self.run_site(binary, sshds=10, per_sshd=50, soft_files=SOFT_FILES, qemu=True, timeout=240)


class OneHost(unittest.TestCase):
    """Many sections on one logger, and a logger that drops idle sessions."""

    def site(self, plans):
        site = simsite.Site(lwtest.scratch("onehost"), plans)
        self.addCleanup(site.stop)
        site.start()
        return site

    def first_results(self, site, subjects, timeout):
        """Seconds from the start until each subject's first result."""
        found = {}
        def all_found():
            for line in site.daemon_stdout().splitlines():
                m = re.match(r"^file: (.+) rc = (-?\d+)$", line)
                if m and m.group(1) not in found:
                    found[m.group(1)] = (time.time() - site.t0, int(m.group(2)))
            return len(found) == len(subjects)
        lwtest.wait_until(all_found, timeout, interval=0.2, what="a first result of every section")
        return found

    def sections_on_one_host(self, kind):
        site = self.site([simsite.LoggerPlan("many", period=3600, kind=kind)])
        if kind == "openssh":
            site.loggers["many"].sshd.configure(max_startups=None)  # drops from the 10th unauthenticated one
        # dropbear by default cuts those past the fifth from one address.
        subjects = site.write_config_many(30, delay=900)
        site.start_daemon(lwtest.BINARY)
        found = self.first_results(site, subjects, 60)
        self.assertEqual([], [s for s, (_, rc) in found.items() if not 0 <= rc < 900])
        slowest = max(t for t, _ in found.values())
        self.assertLess(slowest, FIRST_RESULT_BOUND_S, "the last first result came after %.1f s" % slowest)
        time.sleep(2)
        self.assertNotIn("Error connecting to host", site.daemon_stdout())
        self.assertEqual([], site.emails())

    def test_30_sections_on_one_openssh_with_its_default_limit(self):
        self.sections_on_one_host("openssh")

    def test_30_sections_on_one_dropbear_with_its_default_limit(self):
        self.sections_on_one_host("dropbear")

    def idle_drops(self, kind):
        site = self.site([simsite.LoggerPlan("idle", delay=6, kind=kind)])
        sshd = site.loggers["idle"].sshd
        # Half the delay: every session is gone by the next check. Not less:
        # dropbear's idle clock runs from before the login and is read once a
        # second, so a limit of 1 s cut fresh sessions right after a slow
        # (sanitizer build's) login, a real failure.
        sshd.configure(**({"unused_timeout": 3} if kind == "openssh" else {"idle_timeout": 3}))
        site.write_config()
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: site.daemon_stdout().count(" rc = ") >= 5, 60, what="five checks")
        ages = [int(v) for v in re.findall(r" rc = (-?\d+)", site.daemon_stdout())]
        self.assertEqual([], [a for a in ages if a < 0], site.daemon_stdout())
        self.assertGreaterEqual(sshd.accepted_logins(), 4, "the server did not drop the idle sessions")
        self.assertEqual([], site.emails())

    def test_idle_sessions_dropped_every_check_a_result(self):
        self.idle_drops("openssh")

    def test_dropbear_idle_timeout_every_check_a_result(self):
        self.idle_drops("dropbear")


if __name__ == "__main__":
    unittest.main()
