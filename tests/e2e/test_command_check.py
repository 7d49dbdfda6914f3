"""A section's own check command beside the age check: the daemon against a
real sshd logger whose age command always finds fresh data, so that only
the command decides; loggerwatch-check runs the command too. Texts are
compared exactly."""
import json
import os
import subprocess
import unittest

import lwtest
from test_logger_watch import LOGGER, MASK, RigTest, SUBJECT

RECOVERED = "Recovered logger " + LOGGER + MASK
CHECK = os.environ.get("LW_CHECK", "")


class CommandRig(RigTest):
    def start(self, command):
        r = self.rig(delay=1)
        r.site.start()
        r.logger.set_mode("age", "0\n")
        return r, r.start_daemon([("logger1", r.section(checkCommand=command))])

    def script(self, r, text):
        """The command the section runs is this shell script: the test changes it under the daemon."""
        path = os.path.join(r.dir, "check.sh")
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)
        return path

    @staticmethod
    def count(d, text):
        return d.stdout().count(text)

    def wait_count(self, d, text, n, timeout):
        lwtest.wait_until(lambda: self.count(d, text) >= n, timeout, what="%d x %r" % (n, text))

    def assertAlarm(self, mail, subject, body):
        self.assertEqual(subject, mail[0])
        self.assertEqual(body, mail[1][:len(body)], mail)
        self.assertEqual("", mail[1][len(body):].strip("\n"), mail)

    def assertAgeUntouched(self, r):
        # The age check had its result at every round: no failure of its own.
        self.assertTrue(r.progress())
        self.assertEqual([], [l for l in r.progress() if not l.endswith(" rc = 0")])


class ExitStatus(CommandRig):
    """Exit 0 says nothing; exit 3 alarms once with its first line, cleaned;
    a pass again says the recovery."""

    def test_zero_then_three_then_zero(self):
        rig = self.rig(delay=1)
        rig.site.start()
        rig.logger.set_mode("age", "0\n")
        path = self.script(rig, "echo all well\nexit 0\n")
        d = rig.start_daemon([("logger1", rig.section(checkCommand="sh " + path)),
                              ("loggerwatch", {"recoveryMessages": "yes"})])
        self.wait_count(d, "[logger1] check command passed\n", 3, 30)
        self.assertEqual([], rig.mails())

        self.script(rig, "printf 'disk \\033[31mfull\\n'\necho second line\nexit 3\n")
        failed = "[logger1] Check command failed (exit 3): disk ?[31mfull\n"
        rig.wait_mails(1, 30)
        self.wait_count(d, failed, 4, 30)  # more failing rounds: no second alarm
        self.assertEqual(1, len(rig.mails()), rig.mails())
        self.assertAlarm(rig.mails()[0], SUBJECT, " Check command failed (exit 3): disk ?[31mfull\n")

        self.script(rig, "exit 0\n")
        rig.wait_mails(2, 30)
        self.assertEqual(RECOVERED, rig.mails()[1][0])
        self.assertRegex(rig.mails()[1][1], r"^ Check command passes again after \d+ s\n")
        passed = self.count(d, "[logger1] check command passed\n")
        self.wait_count(d, "[logger1] check command passed\n", passed + 2, 30)
        self.assertEqual(2, len(rig.mails()), rig.mails())
        self.assertEqual([], rig.sms())
        self.assertAgeUntouched(rig)
        self.assertEqual(1, rig.logger.accepted_logins(), "both checks share the one session")


class Ended(CommandRig):
    """A command killed by a signal, and one that never ends: each alarmed
    once with its reason, the age check going on beside it."""

    def run_case(self, command, reason, each):
        r, d = self.start(command)
        mail = r.wait_mails(1, 2 * each + 30)[0]
        self.assertAlarm(mail, SUBJECT, " Check command failed (" + reason + "\n")
        line = "[logger1] Check command failed (" + reason + "\n"
        self.wait_count(d, line, 3, 3 * each + 30)
        self.assertEqual(1, len(r.mails()), r.mails())
        self.assertAgeUntouched(r)
        self.assertNotIn("rc = -1", d.stdout())

    def test_killed(self):
        self.run_case('"echo going; kill -9 $$"', "signal KILL): going", 3)

    def test_hanging(self):
        self.run_case("sleep 1000", "no end within 30 s)", 32)


class CheckProgram(RigTest):
    """loggerwatch-check runs each section's command once, as the watcher
    does, and tells a forced command's answer."""

    def run_check(self, r):
        p = subprocess.run([CHECK, "--json", r.config], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, cwd=r.dir, timeout=180, text=True,
                           env=dict(os.environ, PATH=lwtest.SIM_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                                    LW_I2C_STATE=r.i2c))
        steps = [json.loads(l) for l in p.stdout.splitlines() if l.strip()]
        return {o["section"]: (o["verdict"], o["reason"]) for o in steps if o["step"] == "ssh.command"}

    def test_passing_failing_and_forced(self):
        if not CHECK:
            self.skipTest("LW_CHECK names no check binary")
        r = self.rig(delay=5)
        r.site.start()
        r.logger.set_mode("age", "0\n")
        r.i2c = os.path.join(r.dir, "i2c-state")
        with open(r.i2c, "w") as f:
            f.write("0x08\n")
        r.config = lwtest.write_config(os.path.join(r.dir, "config.ini"), [
            ("good", r.section(checkCommand="echo all well")),
            ("bad", r.section(checkCommand='"echo disk full; exit 3"')),  # quoted: the INI reader cuts at ;
            ("none", r.section()),
        ])
        self.assertEqual({"good": ("PASS", "echo all well exited 0, first line 'all well'"),
                          "bad": ("FAIL", "echo disk full; exit 3 failed (exit 3), first line 'disk full': "
                                          "the watcher would alarm")}, self.run_check(r))
        # A forced command answers the command as it answers the age command.
        r.logger.set_mode("text", "0\n")
        got = self.run_check(r)
        self.assertEqual(("WARN", "echo all well exited 0, first line '0', the age command's answer: the logger may "
                                  "run a forced command instead of it (checkCommand needs an account without one)"),
                         got["good"])


if __name__ == "__main__":
    unittest.main()
