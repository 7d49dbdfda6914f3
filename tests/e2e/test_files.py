"""Kept files as the daemon's account could leave them: links planted where
the state, silences and status are written are never written through (by
the daemon, nor by --silence run as root), and a state, silences or status
file that is a FIFO, a link to /dev/zero, huge, or holds times out of range
is said, and the site is watched anyway in bounded memory."""
import os
import socket
import subprocess
import time
import unittest

import lwtest
import simsite
import sitetest

ROOT_FILE = "root's own file\n"
NOBODY = 65534
# What a daemon that never read the huge file reaches at its peak, with room.
PEAK_KIB = 64 * 1024


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class KeptFiles(sitetest.SiteTest):
    def site(self):
        site = self.make_site([simsite.LoggerPlan("volt", delay=3, period=1)])
        self.state_dir = os.path.join(site.dir, "state")
        os.mkdir(self.state_dir)
        self.status = os.path.join(self.state_dir, "status")
        site.write_config(site_settings=[("pathCheckInterval", "0"), ("stateDirectory", self.state_dir),
                                         ("statusFile", self.status)])
        return site

    def check(self, site, *args):
        return subprocess.run([os.environ["LW_CHECK"]] + list(args) + [site.config_path], env=site.daemon_env(),
                              cwd=site.dir, capture_output=True, text=True, timeout=120)

    def stale(self, site):
        return [m for m in site.emails() if m["body"].startswith("File is ")]

    def start_ready(self, site):
        """Starts the daemon and waits for its READY=1."""
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        path = os.path.join(site.dir, "notify")
        manager.bind(path)
        manager.settimeout(0.5)
        site.start_daemon(lwtest.BINARY, env={"NOTIFY_SOCKET": path})
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            try:
                if "READY=1" in manager.recv(256).decode():
                    return
            except socket.timeout:
                pass
        self.fail("the daemon never became ready:\n" + site.daemon_stderr())

    def watched_anyway(self, site):
        site.set_writing("volt", False)
        lwtest.wait_until(lambda: self.stale(site), 40, what="the stale alarm")
        self.assertLess(peak_kib(site.daemon.pid), PEAK_KIB)

    # ---- links planted by the daemon's account ---------------------------
    def test_planted_links_never_written_through(self):
        if os.geteuid() != 0:
            self.skipTest("--silence as root needs root")
        site = self.site()
        victim = os.path.join(site.dir, "ld.so.preload")
        with open(victim, "w") as f:
            f.write(ROOT_FILE)
        # The state directory is the daemon's account's; nobody stands in for it.
        os.chmod(site.dir, 0o711)
        os.chown(self.state_dir, NOBODY, NOBODY)
        for parent in (os.path.dirname(site.dir), lwtest.sandbox_dir()):
            if not os.stat(parent).st_mode & 0o001:
                self.skipTest("%s cannot be searched by another account" % parent)
        links = [os.path.join(self.state_dir, n) for n in ("state.tmp", "silences.tmp", "status.tmp")]
        for link in links:
            os.symlink(victim, link)
        p = self.check(site, "--silence", "volt", "1h")
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        self.assertIn("PASS [volt] silence: no alarm until ", p.stdout)
        silences = os.stat(os.path.join(self.state_dir, "silences"))
        self.assertEqual((NOBODY, NOBODY), (silences.st_uid, silences.st_gid))
        self.assertEqual(0, self.check(site, "--unsilence", "volt").returncode)
        # The daemon (root here as well) writes its state and status beside the links.
        self.start_ready(site)
        self.watched_anyway(site)
        lwtest.wait_until(lambda: "kind=stale" in lwtest.read_text(os.path.join(self.state_dir, "state")), 10,
                          what="the episode kept")
        lwtest.wait_until(lambda: "[volt]" in lwtest.read_text(self.status), 20, what="the status file")
        self.assertEqual(ROOT_FILE, lwtest.read_text(victim))
        self.assertEqual(0o644, os.stat(victim).st_mode & 0o7777)
        for link in links:
            self.assertEqual(victim, os.readlink(link))
        # No temporary left over, whatever its name.
        self.assertEqual({"state", "silences", "status", "state.tmp", "silences.tmp", "status.tmp"},
                         set(os.listdir(self.state_dir)))

    def test_silence_as_root_refused_with_the_command_to_use(self):
        if os.geteuid() != 0:
            self.skipTest("--silence as root needs root")
        site = self.site()
        # A state directory that is a link: its owner is not taken on through it.
        real = os.path.join(site.dir, "real-state")
        os.rename(self.state_dir, real)
        os.symlink(real, self.state_dir)
        p = self.check(site, "--silence", "volt", "1h")
        self.assertEqual(2, p.returncode, p.stdout + p.stderr)
        self.assertIn("\nFAIL [volt] silence: the state directory %s is a symbolic link: "
                      "run it as the daemon's user: sudo -u loggerwatch loggerwatch-check --silence volt 1h %s\n"
                      % (self.state_dir, site.config_path), p.stdout)
        self.assertEqual([], os.listdir(real))

    # ---- readers --------------------------------------------------------
    def test_fifos_never_block_a_reader(self):
        site = self.site()
        os.mkfifo(os.path.join(self.state_dir, "state"))
        os.mkfifo(os.path.join(self.state_dir, "silences"))
        os.mkfifo(self.status)
        silences_word = ("Silences file %s/silences is no regular file: ignored, no silence is held"
                         % self.state_dir)
        p = self.check(site, "--status")
        self.assertEqual(1, p.returncode, p.stdout)
        self.assertTrue(p.stdout.endswith("\nFAIL status: %s is no regular file: not shown\n" % self.status), p.stdout)
        p = self.check(site)
        self.assertIn("WARN silence: " + silences_word + "\n", p.stdout)
        self.start_ready(site)
        self.watched_anyway(site)
        said = site.daemon_stderr()
        self.assertIn("State file %s/state is no regular file: ignored, alarms already sent may be sent again"
                      % self.state_dir, said)
        self.assertEqual(1, said.count(silences_word), said)

    def test_huge_state_file_never_read(self):
        site = self.site()
        with open(os.path.join(self.state_dir, "state"), "w") as f:
            f.write("loggerwatch-state 2\n")
            f.truncate(200 * 1024 * 1024)
        # The status file a link to /dev/zero: replaced, and --status refuses such a link.
        os.symlink("/dev/zero", self.status)
        p = self.check(site, "--status")
        self.assertEqual(1, p.returncode, p.stdout)
        self.assertTrue(p.stdout.endswith("\nFAIL status: %s is a symbolic link: not shown\n" % self.status), p.stdout)
        self.start_ready(site)
        self.watched_anyway(site)
        self.assertIn("State file %s/state is larger than 1 MiB: ignored, alarms already sent may be sent again"
                      % self.state_dir, site.daemon_stderr())
        lwtest.wait_until(lambda: "[volt]" in lwtest.read_text(self.status), 20, what="the status file")
        self.assertFalse(os.path.islink(self.status))

    def test_state_link_to_dev_zero(self):
        site = self.site()
        os.symlink("/dev/zero", os.path.join(self.state_dir, "state"))
        self.start_ready(site)
        self.watched_anyway(site)
        self.assertIn("State file %s/state is a symbolic link: ignored, alarms already sent may be sent again"
                      % self.state_dir, site.daemon_stderr())

    def test_times_out_of_range(self):
        site = self.site()
        with open(os.path.join(self.state_dir, "state"), "w") as f:
            f.write("loggerwatch-state 2\n"
                    "stale-0000000000000001 kind=stale section=volt since=99999999999999999999\n"
                    "stale-0000000000000002 kind=stale section=volt since=1 over=1\n")
        with open(os.path.join(self.state_dir, "silences"), "w") as f:
            f.write('"volt" 9223372036854775807 7200\n')
        self.start_ready(site)
        self.watched_anyway(site)
        said = site.daemon_stderr()
        for key in ("stale-0000000000000001", "stale-0000000000000002"):
            self.assertIn("State file: episode %s has a kept time before 2000 or more than a day ahead: ignored, "
                          "its alarm may be sent again" % key, said)
        self.assertEqual(1, said.count("Silences file %s/silences: 1 silence(s) ending before 2000 or more than a "
                                       "week and a day ahead ignored" % self.state_dir), said)


if __name__ == "__main__":
    unittest.main()
