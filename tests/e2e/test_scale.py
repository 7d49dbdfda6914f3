"""Many watchers in one daemon: hundreds of sections on a few sshd loggers
(each on its own 127.0.0.x), started with a board's small open-file limit."""
import os
import re
import resource
import unittest

import lwtest
import simsite

QEMU = ("qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "-E", "LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib")
SOFT_FILES = 1024  # a board's default soft limit, below what 500 sockets need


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


if __name__ == "__main__":
    unittest.main()
