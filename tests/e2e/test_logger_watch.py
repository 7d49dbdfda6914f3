"""The logger watch end to end: the daemon against a real sshd logger, the
reachability site, the SMTP server and the modem emulator, all on loopback
inside the sandbox. Texts are compared exactly."""
import glob
import json
import os
import time
import unittest

import lwtest
from http_site import HttpSite, add_hosts_entry
from logger_sshd import LoggerSshd

LOGGER = "127.0.0.2"
MASK = "/data/*.dat"
PHONE = "+4912345"
RECIPIENT = "ops@example.org"
SMTP_USER = "alarm@smtp.test"
SMTP_PASSWORD = "s3cret"
SUBJECT = "Error logger " + LOGGER + MASK
NOTICE = SUBJECT + " No connection to internet, but data acquisition is OK"
REFUSED = " Error connecting to host: Connection refused\n"


class Rig:
    """Every server of one whole-site test, and the daemon watching it."""

    def __init__(self, delay=2, mask=MASK, with_sshd=True):
        self.dir = lwtest.scratch("rig")
        self.delay = delay
        self.mask = mask
        self._procs = []
        self.logger = LoggerSshd(os.path.join(self.dir, "logger"), LOGGER)
        self.logger.install_client()
        if with_sshd:
            self.logger.start()
        add_hosts_entry("example.com")
        self.site_log = os.path.join(self.dir, "site.log")
        self.site = HttpSite(control=os.path.join(self.dir, "site.mode"), log=self.site_log)
        self._start_smtp()
        self._start_modem()
        self.daemon = None

    def _sim(self, argv, name):
        p = lwtest.Process([lwtest.PYTHON] + argv, workdir=self.dir, name=name)
        self._procs.append(p)
        lwtest.wait_until(lambda: "READY" in p.stdout() or p.proc.poll() is not None, 30, what=name + " READY")
        if "READY" not in p.stdout():
            raise RuntimeError("%s did not start: %s" % (name, p.stderr()))
        return p

    def _start_smtp(self):
        import testca
        ca = testca.make_test_ca(os.path.join(self.dir, "ca"))
        testca.trust(ca["ca_cert"])
        self.mailbox = os.path.join(self.dir, "mailbox")
        self.smtp_control = os.path.join(self.dir, "smtp.mode")
        self.smtp = self._sim([os.path.join(lwtest.SIM_DIR, "smtp_server.py"), "--host", "127.0.0.1", "--port", "2525",
                   "--cert", ca["cert"], "--key", ca["key"], "--user", SMTP_USER, "--password", SMTP_PASSWORD,
                   "--mailbox", self.mailbox, "--control", self.smtp_control], "smtp")

    def _start_modem(self):
        self.sms_log = os.path.join(self.dir, "sms.jsonl")
        self._sim([os.path.join(lwtest.SIM_DIR, "modem.py"), "--link", "/dev/ttyO2", "--log", self.sms_log,
                   "--lifetime", "600"], "modem")

    def start_daemon(self):
        config = lwtest.write_config(os.path.join(self.dir, "config.ini"), [("logger1", {
            "url": LOGGER, "mask": self.mask, "delay": self.delay, "phoneNumber": PHONE, "email": RECIPIENT,
            "smtp": "smtp://smtp.test:2525", "username": SMTP_USER, "password": SMTP_PASSWORD})])
        self.daemon = lwtest.run_daemon(config, workdir=self.dir)
        return self.daemon

    def close(self):
        if self.daemon:
            self.daemon.stop()
        for p in reversed(self._procs):
            p.stop()
        self.site.stop()
        self.logger.stop()

    # ---- what reached the outside world --------------------------------
    def mails(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.mailbox, "*.json"))):
            with open(path) as f:
                msg = json.load(f)
            head, _, body = msg["data"].partition("\r\n\r\n")
            subject = [l[len("Subject: "):] for l in head.split("\r\n") if l.startswith("Subject: ")]
            out.append((subject[0] if subject else None, body, msg["rcpt_tos"]))
        return out

    def sms(self):
        return [(m["number"], m["text"]) for m in map(json.loads, lwtest.read_text(self.sms_log).splitlines())]

    def progress(self):
        return [l for l in self.daemon.stdout().splitlines() if l.startswith("file: ")]

    def wait_progress(self, count, timeout):
        return lwtest.wait_until(lambda: len(self.progress()) >= count, timeout,
                                 what="%d progress lines" % count)

    def wait_mails(self, count, timeout):
        return lwtest.wait_until(lambda: len(self.mails()) >= count and self.mails(), timeout,
                                 what="%d mails" % count)

    def wait_sms(self, count, timeout):
        return lwtest.wait_until(lambda: len(self.sms()) >= count and self.sms(), timeout,
                                 what="%d SMS" % count)


class RigTest(unittest.TestCase):
    def rig(self, **kw):
        r = Rig(**kw)
        self.addCleanup(r.close)
        return r

    def assertMail(self, mail, body):
        subject, text, rcpts = mail
        self.assertEqual(SUBJECT, subject)
        # The message ends with its own line ends after the alarm text.
        self.assertTrue(text.startswith(body), repr(text))
        self.assertEqual("", text[len(body):].strip("\r\n"), repr(text))
        self.assertEqual([RECIPIENT] * 2, rcpts)


class StaleData(RigTest):
    """Age equal to delay is fresh, one above is stale with one e-mail; fresh
    data re-arms the alarm."""

    def test_stale_and_rearm(self):
        r = self.rig(delay=2)
        r.site.start()
        r.logger.set_mode("text", "2\n")
        d = r.start_daemon()
        r.wait_progress(2, 30)
        self.assertEqual([], r.mails())
        self.assertIn("2\nfile: " + SUBJECT + " rc = 2\n", d.stdout())

        r.logger.set_mode("text", "3\n")
        r.wait_mails(1, 30)
        seen = len(r.progress())
        r.wait_progress(seen + 3, 30)  # still stale: nothing more
        self.assertEqual(1, len(r.mails()))
        self.assertMail(r.mails()[0], "File is 3s old, but max is 2")

        r.logger.set_mode("text", "0\n")
        lwtest.wait_until(lambda: "rc = 0" in d.stdout(), 30, what="a fresh check")
        r.logger.set_mode("text", "7\n")
        r.wait_mails(2, 30)
        self.assertMail(r.mails()[1], "File is 7s old, but max is 2")
        self.assertEqual([], r.sms())
        self.assertEqual(1, r.logger.accepted_logins(), "one session serves every check")


class FailedConnections(RigTest):
    """Three failed attempts print three lines; the fourth alarms, once."""

    def test_alarm_from_fourth_attempt(self):
        r = self.rig(with_sshd=False)
        r.site.start()
        d = r.start_daemon()
        lwtest.wait_until(lambda: d.stdout().count(REFUSED) >= 3, 30, what="three failed attempts")
        self.assertEqual(REFUSED * 3, d.stdout()[:len(REFUSED) * 3])
        self.assertEqual([], r.mails())
        r.wait_mails(1, 20)
        self.assertEqual(4, d.stdout().count(REFUSED))
        lwtest.wait_until(lambda: d.stdout().count(REFUSED) >= 6, 30, what="two more attempts")
        self.assertEqual(1, len(r.mails()))
        self.assertMail(r.mails()[0], REFUSED)
        self.assertEqual(REFUSED * d.stdout().count(REFUSED), d.stdout())
        self.assertEqual([], r.sms())


class HostKeys(RigTest):
    """A host key missing from known_hosts or different from it: never
    authenticated to, alarmed from the fourth attempt."""

    def check(self, spoil, text):
        r = self.rig()
        r.site.start()
        spoil(r.logger)
        d = r.start_daemon()
        r.wait_mails(1, 40)
        line = " Error connecting to host: " + text + "\n"
        self.assertEqual(line * 4, d.stdout())
        self.assertMail(r.mails()[0], line)
        self.assertEqual(0, r.logger.auth_attempts())
        self.assertNotIn("Authentication failed", d.stderr())

    def test_missing(self):
        self.check(lambda l: l.trust_host_key(False), "host key is not in the known hosts file")

    def test_different(self):
        self.check(lambda l: l.rotate_host_key(), "host key differs from the one in the known hosts file")


class InternetDown(RigTest):
    def test_stale_goes_by_sms(self):
        r = self.rig(delay=2)
        r.logger.set_mode("text", "5\n")
        r.start_daemon()
        r.wait_sms(1, 60)
        self.assertEqual([(PHONE, SUBJECT + "File is 5s old, but max is 2")], r.sms())
        seen = len(r.progress())
        r.wait_progress(seen + 2, 30)
        self.assertEqual(1, len(r.sms()))
        self.assertEqual([], r.mails())

    def test_fresh_sends_one_notice_until_back(self):
        r = self.rig(delay=1)
        r.logger.set_mode("text", "1\n")
        r.start_daemon()
        r.wait_sms(1, 60)
        seen = len(r.progress())
        r.wait_progress(seen + 3, 30)
        self.assertEqual([(PHONE, NOTICE)], r.sms())
        r.site.start()  # internet back: the next check re-arms the notice
        lwtest.wait_until(lambda: lwtest.read_text(r.site_log), 30, what="a probe that reaches the site")
        r.site.stop()
        r.wait_sms(2, 60)
        self.assertEqual([(PHONE, NOTICE)] * 2, r.sms())
        self.assertEqual([], r.mails())


class DeliveryRetried(RigTest):
    """A failed e-mail leaves the alarm pending: the next stale check
    dispatches it again, by the way the probe chooses then."""

    def test_retry(self):
        r = self.rig(delay=1)
        r.smtp.stop()  # the mail server is out of reach
        r.site.start()
        r.logger.set_mode("text", "9\n")
        d = r.start_daemon()
        lwtest.wait_until(lambda: d.stderr().count("curl_easy_perform() failed: ") >= 2, 40,
                          what="two failed deliveries")
        self.assertEqual([], r.sms())
        r.site.stop()
        r.wait_sms(1, 60)
        self.assertEqual([(PHONE, SUBJECT + "File is 9s old, but max is 1")], r.sms())
        failures = d.stderr().count("curl_easy_perform() failed: ")
        seen = len(r.progress())
        r.wait_progress(seen + 2, 30)
        self.assertEqual(failures, d.stderr().count("curl_easy_perform() failed: "))
        self.assertEqual(1, len(r.sms()))


class RefusedAuthentication(RigTest):
    def test_prints_and_sends_nothing(self):
        r = self.rig(delay=1)
        r.site.start()
        r.logger.authorize(False)
        d = r.start_daemon()
        lwtest.wait_until(lambda: d.stderr().count("Authentication failed: ") >= 3, 40, what="three refusals")
        lines = [l for l in d.stderr().splitlines() if l.startswith("Authentication failed: ")]
        self.assertGreater(len(lines[0]), len("Authentication failed: "), "with the error description")
        self.assertNotIn("Error connecting", d.stdout())
        self.assertTrue(r.progress())
        for line in r.progress():
            self.assertRegex(line, r"^file: %s rc = -\d+$" % SUBJECT.replace("*", r"\*").replace(".", r"\."))
        self.assertGreaterEqual(r.logger.auth_attempts(), 3)
        self.assertEqual(0, r.logger.accepted_logins())
        self.assertEqual([], r.mails())
        self.assertEqual([], r.sms())


class AuthenticationDropped(RigTest):
    """The logger drops the connection during authentication: printed, no
    alarm, and the next connection only after a pause of 5 s."""

    def test_pauses_before_reconnecting(self):
        r = self.rig(delay=1)
        r.site.start()
        r.logger.set_drop_during_auth(True)
        d = r.start_daemon()
        fails = lambda: [l for l in d.stderr().splitlines() if l.startswith("Authentication failed: ")]
        lwtest.wait_until(fails, 20, what="a dropped authentication")
        time.sleep(11)
        # Without the pause it would reconnect hundreds of times in this window.
        self.assertIn(len(fails()), (2, 3, 4))
        self.assertEqual([], r.progress(), "the check loop is skipped")
        self.assertEqual("", d.stdout())
        self.assertEqual([], r.mails())
        self.assertEqual([], r.sms())


class NegativeAge(RigTest):
    """A data file dated in the logger's future: a failed probe, and the
    session is rebuilt."""

    def test_rebuilds_session(self):
        r = self.rig(delay=1, mask="*.dat")
        r.site.start()
        r.logger.set_file_age("a.dat", -1000)
        d = r.start_daemon()
        lwtest.wait_until(lambda: r.logger.accepted_logins() >= 3, 40, what="three sessions")
        lines = r.progress()
        self.assertTrue(lines)
        for line in lines:
            rc = int(line.rsplit(" ", 1)[1])
            self.assertTrue(-1001 <= rc <= -900, line)  # the file ages as the test runs
        self.assertEqual([], r.mails())
        self.assertEqual([], r.sms())
        self.assertNotIn("Authentication failed", d.stderr())


if __name__ == "__main__":
    unittest.main()
