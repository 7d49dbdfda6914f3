"""SIGHUP re-reads the configuration: a section kept as it was keeps its
session and its episodes, a removed one stops and is forgotten, a new one
starts, a changed one starts afresh; a file that cannot be loaded leaves the
running configuration in force. The service manager hears RELOADING=1 (with its time) and READY=1."""
import os
import signal
import socket
import unittest

import lwtest
from test_logger_watch import LOGGER, RigTest

# The logger runs the real command in its data directory: one file per section.
MASKS = {"alpha": "a*.dat", "beta": "b*.dat", "gamma": "g*.dat"}


def subject(name):
    return "Error logger " + LOGGER + MASKS[name]


class Reload(RigTest):
    def setUp(self):
        self.r = self.rig(delay=2)
        self.r.site.start()
        self.r.logger.set_mode("real")
        for name, mask in MASKS.items():
            self.r.logger.set_file_age(mask.replace("*", ""), 1000)  # stale: each section alarms once
        self.config = os.path.join(self.r.dir, "config.ini")
        self.status = os.path.join(self.r.dir, "status")
        self.state = os.path.join(self.r.dir, "state-dir", "state")
        os.makedirs(os.path.dirname(self.state))
        self.notify_path = os.path.join(self.r.dir, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.addCleanup(self.notify.close)
        self.said = []

    def write(self, names, power_interval="60", text=None, changes=None):
        site = {"recoveryMessages": "yes", "stateDirectory": os.path.dirname(self.state),
                "statusFile": self.status, "pathCheckInterval": "0", "powerInterval": power_interval}
        sections = [("loggerwatch", site)] + [(n, self.r.section(mask=MASKS[n], **(changes or {}).get(n, {})))
                                              for n in names]
        lwtest.write_config(self.config, sections)
        if text is not None:
            with open(self.config, "w") as f:
                f.write(text)

    def checks(self, name):
        return [l for l in self.r.progress() if l.startswith("file: " + subject(name) + " rc = ")]

    def subjects(self):
        return sorted(m[0] for m in self.r.mails())

    def notified(self, count):
        """The first count datagrams told to the service manager."""
        def more():
            self.notify.settimeout(0.2)
            try:
                self.said.append(self.notify.recv(4096).decode())
            except socket.timeout:
                pass
            return len(self.said) >= count
        lwtest.wait_until(more, 30, interval=0, what="%d notifications" % count)
        return self.said[:count]

    def hangup(self, reloads, line):
        """SIGHUP; waits for the reload's line and its READY=1."""
        d = self.r.daemon
        d.proc.send_signal(signal.SIGHUP)
        lwtest.wait_until(lambda: d.stderr().count(line) >= 1 and d.stderr().count("reload: reading ") >= reloads,
                          30, what=line)
        said = self.notified(1 + 2 * reloads)[-2:]
        self.assertRegex(said[0], r"^RELOADING=1\nMONOTONIC_USEC=[1-9][0-9]*$")
        self.assertEqual("READY=1", said[1])

    def test_kept_removed_added_and_broken(self):
        r = self.r
        self.write(["alpha", "beta"])
        r.daemon = lwtest.run_daemon(self.config, workdir=r.dir, env={"NOTIFY_SOCKET": self.notify_path})
        lwtest.wait_until(lambda: self.subjects() == [subject("alpha"), subject("beta")], 40, what="two alarms")
        self.assertEqual(["READY=1"], self.notified(1))
        self.assertEqual(2, r.logger.accepted_logins())

        # gamma before alpha: the order of the file is not a change.
        self.write(["gamma", "alpha"], power_interval="30")
        self.hangup(1, "reload: in force: 1 section(s) unchanged, 1 started, 1 stopped")
        err = r.daemon.stderr()
        self.assertIn("reload: [beta] removed: its watch stops\n", err)
        self.assertIn("reload: [gamma] added: its watch starts\n", err)
        self.assertIn("reload: [loggerwatch] changed: it takes effect at the next restart; "
                      "its running settings are kept\n", err)
        self.assertNotIn("[alpha] changed", err)
        # beta's line leaves the status file once its thread ended; from then on it is never checked.
        lwtest.wait_until(lambda: "[beta]" not in lwtest.read_text(self.status)
                          and "[gamma]" in lwtest.read_text(self.status), 30, what="beta's status line gone")
        beta = len(self.checks("beta"))
        # Fresh data would end beta's episode with a recovery if it were still watched.
        r.logger.set_file_age("b.dat", 0)
        alpha = len(self.checks("alpha"))
        lwtest.wait_until(lambda: len(self.checks("alpha")) >= alpha + 3 and subject("gamma") in self.subjects(),
                          30, what="alpha's checks and gamma's alarm")
        self.assertEqual(beta, len(self.checks("beta")))
        self.assertEqual(sorted([subject("alpha"), subject("beta"), subject("gamma")]), self.subjects(),
                         "alpha alarmed again or beta said its recovery")
        self.assertEqual(3, r.logger.accepted_logins(), "alpha's session was not kept")
        state = lwtest.read_text(self.state)
        self.assertNotIn("section=beta", state)
        self.assertIn("section=alpha", state)
        self.assertIn("section=gamma", state)

        broken = [("[alpha\nurl = x\n", "reload: cannot parse file: %s: the running configuration is kept"),
                  ("[loggerwatch]\npowerInterval = 60\n",
                   "reload: no sections to parse in: %s: the running configuration is kept")]
        for n, (text, line) in enumerate(broken, start=2):
            with self.subTest(text=text):
                self.write([], text=text)
                self.hangup(n, line % self.config)
                alpha, gamma = len(self.checks("alpha")), len(self.checks("gamma"))
                lwtest.wait_until(lambda: len(self.checks("alpha")) >= alpha + 2
                                  and len(self.checks("gamma")) >= gamma + 2, 30, what="the checks going on")
                self.assertEqual(3, r.logger.accepted_logins())
                self.assertEqual(3, len(r.mails()))
                self.assertNotIn("removed: its watch stops", r.daemon.stderr().split(line % self.config)[-1])

        # A changed key: a new session, and the section's episode taken over as after a restart (no new alarm).
        self.write(["gamma", "alpha"], power_interval="30", changes={"gamma": {"delay": 3}})
        self.hangup(4, "reload: in force: 1 section(s) unchanged, 1 started, 1 stopped")
        self.assertIn("reload: [gamma] changed: its watch starts afresh\n", r.daemon.stderr())
        lwtest.wait_until(lambda: r.logger.accepted_logins() == 4, 30, what="gamma's new session")
        gamma = len(self.checks("gamma"))
        lwtest.wait_until(lambda: len(self.checks("gamma")) >= gamma + 2, 30, what="gamma's checks")
        self.assertEqual(4, r.logger.accepted_logins())
        self.assertEqual(3, len(r.mails()))
        self.assertNotIn("Thread stalled", r.daemon.stderr())


if __name__ == "__main__":
    unittest.main()
