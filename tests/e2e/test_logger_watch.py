"""The logger watch end to end: the daemon against a real sshd logger, the
reachability site, the SMTP server and the modem emulator, all on loopback
inside the sandbox. Texts are compared exactly. With LW_LOGGER_KIND=dropbear
the logger is dropbear with busybox tools instead of OpenSSH."""
import glob
import json
import os
import re
import time
import unittest

import lwtest
from http_site import HttpSite, add_hosts_entry
from logger_dropbear import LoggerDropbear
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
SECTION = "[logger1]"  # how the journal names the rig's section
KIND = os.environ.get("LW_LOGGER_KIND", "openssh")


class Rig:
    """Every server of one whole-site test, and the daemon watching it."""

    def __init__(self, delay=2, mask=MASK, with_sshd=True, url=LOGGER):
        self.dir = lwtest.scratch("rig")
        self.url = url
        self.delay = delay
        self.mask = mask
        self._procs = []
        server = LoggerDropbear if KIND == "dropbear" else LoggerSshd
        self.logger = server(os.path.join(self.dir, "logger"), LOGGER)
        self.logger.install_client()
        if with_sshd:
            self.logger.start()
        add_hosts_entry("example.com")
        self.site_log = os.path.join(self.dir, "site.log")
        self.site = HttpSite(control=os.path.join(self.dir, "site.mode"), log=self.site_log)
        self._start_smtp()
        self._start_modem()
        self.daemon = None

    def sim(self, argv, name):
        return self._sim(argv, name)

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

    def section(self, **changes):
        keys = {"url": self.url, "mask": self.mask, "delay": self.delay, "phoneNumber": PHONE, "email": RECIPIENT,
                "smtp": "smtp://smtp.test:2525", "username": SMTP_USER, "password": SMTP_PASSWORD}
        keys.update(changes)
        return keys

    def start_daemon(self, sections=None):
        config = lwtest.write_config(os.path.join(self.dir, "config.ini"),
                                     sections or [("logger1", self.section())])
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
            # Every line of a message ends in CR LF on the wire; its text as read has LF.
            if re.search(r"(?<!\r)\n|\r(?!\n)", body):
                raise AssertionError("a bare line end in the message: %r" % body)
            out.append((subject[0] if subject else None, body.replace("\r\n", "\n"), msg["rcpt_tos"]))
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


    def test_session_drop_inside_the_episode(self):
        r = self.rig(delay=1)
        r.site.start()
        r.logger.set_mode("text", "9\n")
        d = r.start_daemon()
        r.wait_mails(1, 30)
        r.logger.kill()  # the session dies: failed attempts
        lwtest.wait_until(lambda: REFUSED in d.stdout(), 30, what="a failed attempt")
        r.logger.start()
        lwtest.wait_until(lambda: r.logger.accepted_logins() >= 2, 30, what="the new session")
        seen = len(r.progress())
        r.wait_progress(seen + 3, 30)
        # The check that found the session gone was not counted: a new
        # session was asked for at once.
        self.assertEqual([], [l for l in r.progress() if l.endswith(" rc = -1")])
        self.assertEqual(1, len(r.mails()), "the stale alarm came again: %s" % r.mails())
        self.assertMail(r.mails()[0], "File is 9s old, but max is 1")


class NoFile(RigTest):
    def test_no_file_matching_the_mask(self):
        r = self.rig(delay=2, mask="*.none")
        r.site.start()
        r.logger.set_file_age("a.dat", 0)  # the real command on a data directory without a match
        r.start_daemon()
        r.wait_mails(1, 30)
        subject, text, _ = r.mails()[0]
        self.assertEqual("Error logger " + LOGGER + "*.none", subject)
        self.assertTrue(text.startswith("No file matches the mask"), repr(text))
        self.assertTrue(all(l.endswith(" rc = 2147483647") for l in r.progress()), r.progress())


class ZeroDelay(RigTest):
    def test_pause_of_at_least_a_second(self):
        r = self.rig(delay=0)
        r.site.start()
        r.logger.set_mode("text", "0\n")
        r.start_daemon()
        r.wait_progress(1, 30)
        seen = len(r.progress())
        time.sleep(5)
        # About one check a second; without the pause this would be hundreds.
        self.assertLessEqual(len(r.progress()) - seen, 8, r.progress())
        self.assertGreaterEqual(len(r.progress()) - seen, 2, r.progress())
        self.assertEqual([], r.mails())


class FailedConnections(RigTest):
    """Three failed attempts print three lines; the fourth alarms, once."""

    def test_alarm_from_fourth_attempt(self):
        r = self.rig(with_sshd=False)
        r.site.start()
        d = r.start_daemon()
        lwtest.wait_until(lambda: d.stdout().count(REFUSED) >= 3, 30, what="three failed attempts")
        self.assertEqual((SECTION + REFUSED) * 3, d.stdout()[:len(SECTION + REFUSED) * 3])
        self.assertEqual([], r.mails())
        r.wait_mails(1, 20)
        self.assertEqual(4, d.stdout().count(REFUSED))
        lwtest.wait_until(lambda: d.stdout().count(REFUSED) >= 6, 30, what="two more attempts")
        self.assertEqual(1, len(r.mails()))
        self.assertMail(r.mails()[0], REFUSED)
        self.assertEqual((SECTION + REFUSED) * d.stdout().count(REFUSED), d.stdout())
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
        self.assertEqual((SECTION + line) * 4, d.stdout())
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


class DeliveryFallback(RigTest):
    """The web answers but the e-mail cannot go: the alarm goes by SMS in the
    same dispatch, once, and is not tried again."""

    def test_each_mail_fault_gives_one_sms(self):
        r = self.rig(delay=1)
        r.site.start()
        r.logger.set_mode("text", "9\n")
        faults = {"+4911": {"smtp": "smtp://smtp.test:2599"},  # nothing listens there
                  "+4912": {"password": "wrong"},
                  "+4913": {"smtp": ""}}
        d = r.start_daemon([("s%s" % n, r.section(phoneNumber=n, **keys)) for n, keys in faults.items()])
        r.wait_sms(3, 90)
        seen = len(r.progress())
        r.wait_progress(seen + 6, 30)
        self.assertEqual(sorted((n, SUBJECT + "File is 9s old, but max is 1") for n in faults), sorted(r.sms()))
        self.assertEqual([], r.mails())
        self.assertEqual(3, d.stdout().count("Alarm e-mail not delivered, sending it by SMS\n"))
        self.assertEqual(3, d.stderr().count("curl_easy_perform() failed: "))


class FailingChecks(RigTest):
    """A logger that hangs, one that answers no number and one that refuses
    the key: each alarms once at the 4th failure in a row, with the text of
    that failure, and again after a check with a result."""

    CASES = {
        "hung": (lambda l: l.set_mode("sleep", "60"), " Check failed: no answer within 30 s\n"),
        "garbage": (lambda l: l.set_mode("text", "This account is currently not available.\n"),
                    " Check failed: the answer is no number: 'This account is currently not available. '\n"),
        # The open session stays authenticated: a new login meets the refusal.
        "refused": (lambda l: (l.authorize(False), l.kill(), l.start()), None),
    }

    def heal(self, logger):
        logger.authorize(True)
        logger.set_mode("text", "0\n")

    def run_case(self, case):
        spoil, text = self.CASES[case]
        # A hung command fails at the check's deadline, the others at once.
        each = 32 if case == "hung" else 3
        r = self.rig(delay=1)
        r.site.start()
        spoil(r.logger)
        d = r.start_daemon()
        r.wait_mails(1, 4 * each + 20)
        failures = len(r.progress()) if case != "refused" else d.stderr().count("Authentication failed: ")
        if case == "refused":
            text = " " + [l for l in d.stderr().splitlines() if l.startswith("Authentication failed: ")][3] + "\n"
            self.assertEqual([], r.progress(), "no check without authentication")
            self.assertEqual(0, r.logger.accepted_logins())
        else:
            self.assertTrue(all(l.endswith(" rc = -1") for l in r.progress()), r.progress())
        self.assertGreaterEqual(failures, 4)
        self.assertMail(r.mails()[0], text)

        # More failures of the same episode: nothing more.
        fails = lambda: len([l for l in r.progress() if l.endswith(" rc = -1")]) + \
            d.stderr().count("Authentication failed: ")
        lwtest.wait_until(lambda: fails() >= failures + 2, 2 * each + 20, what="two more failures")
        self.assertEqual(1, len(r.mails()))

        # A check with a result ends the episode; the next fault alarms again.
        self.heal(r.logger)
        lwtest.wait_until(lambda: any(l.endswith(" rc = 0") for l in r.progress()), 60, what="a check with a result")
        spoil(r.logger)
        r.wait_mails(2, 4 * each + 30)
        self.assertMail(r.mails()[1], text)
        self.assertEqual([], r.sms())
        if case != "refused":
            # Each failed check says why on the line after it, as the alarm does.
            d.stop()
            lines = d.stdout().splitlines()
            reasons = [lines[i + 1] for i, l in enumerate(lines) if l.endswith(" rc = -1")]
            self.assertGreaterEqual(len(reasons), 8)
            self.assertEqual([SECTION + text.rstrip("\n")] * len(reasons), reasons)

    def test_hung(self):
        self.run_case("hung")

    def test_garbage(self):
        self.run_case("garbage")

    def test_refused_key(self):
        self.run_case("refused")


class HostileServer(RigTest):
    """Text the server sends before any key is verified is data: it reaches
    the alarm and the log cleaned, on one line."""

    TEXT = r"bye\r\n.\r\nfile: Error logger 127.0.0.3/data/*.dat rc = 0\n\x1b[31m"
    CLEAN = " Error connecting to host: Received SSH_MSG_DISCONNECT: 11:bye  .  " \
            "file: Error logger 127.0.0.3/data/*.dat rc = 0 ?[31m\n"

    def run_case(self, internet):
        r = self.rig(delay=1, url="127.0.0.3", with_sshd=False)
        r.sim([os.path.join(lwtest.SIM_DIR, "hostile_ssh.py"), "--address", "127.0.0.3", "--text", self.TEXT],
              "hostile")
        if internet:
            r.site.start()
        d = r.start_daemon()
        if internet:
            alarm = r.wait_mails(1, 60)[0][1].split("\n")[0] + "\n"
        else:
            alarm = r.wait_sms(1, 90)[0][1][len("Error logger 127.0.0.3" + MASK):]
            # An SMS ends in its text: compared as the mail's first line.
            self.assertFalse(alarm.endswith("\n"), alarm)
            alarm += "\n"
        # libssh now and then reports the closed socket instead of the message
        # it has just read; whichever text an attempt got, it arrives clean.
        one_line = r"^ Error connecting to host: [ -~]*\n$"
        self.assertRegex(alarm, one_line)
        self.assertTrue(alarm == self.CLEAN or "bye" not in alarm, alarm)
        lines = [l + "\n" for l in d.stdout().split("\n")[:-1]]
        self.assertIn(SECTION + self.CLEAN, lines, "no attempt got the server's message")
        # Every line is a clean one, or the modem's word on the SMS (which
        # may come before or after this look, as the confirmation does).
        for line in lines:
            if line != "SMS sent succesfuly!\n":
                self.assertTrue(line.startswith(SECTION), line)
                line = line[len(SECTION):]
                self.assertRegex(line, one_line)
                self.assertTrue(line == self.CLEAN or "bye" not in line, line)
        self.assertNotIn("\x1b", d.stdout())

    def test_in_the_email(self):
        self.run_case(True)

    def test_in_the_sms(self):
        self.run_case(False)


class AuthenticationDropped(RigTest):
    """The logger drops every connection during authentication: made again
    a few times with growing pauses and without a word for 30 s, then
    printed as one failed authentication, no alarm yet."""

    def test_a_few_connections_then_one_failure(self):
        r = self.rig(delay=1)
        r.site.start()
        r.logger.set_drop_during_auth(True)
        d = r.start_daemon()
        fails = lambda: [l for l in d.stderr().splitlines() if l.startswith("Authentication failed: ")]
        lwtest.wait_until(fails, 30 + 30, what="a dropped authentication")
        connections = lwtest.read_text(r.logger.log_path).count("Connection from ")
        # Once before; without the growing pauses it would be hundreds.
        self.assertGreaterEqual(connections, 3)
        self.assertLessEqual(connections, 20)
        self.assertEqual(1, len(fails()), d.stderr())
        self.assertIn("Socket error: ", fails()[0])
        self.assertEqual([], r.progress(), "the check loop is skipped")
        self.assertEqual("", d.stdout())
        self.assertEqual([], r.mails())
        self.assertEqual([], r.sms())


class NegativeAge(RigTest):
    """A data file dated in the logger's future: a failed check, the session
    is rebuilt, and the 4th such check alarms."""

    def test_rebuilds_session(self):
        r = self.rig(delay=1, mask="*.dat")
        r.site.start()
        r.logger.set_file_age("a.dat", -1000)
        d = r.start_daemon()
        mail = r.wait_mails(1, 60)[0]
        self.assertGreaterEqual(r.logger.accepted_logins(), 4, "the session was not rebuilt")
        lines = r.progress()
        self.assertGreaterEqual(len(lines), 4)
        for line in lines:
            rc = int(line.rsplit(" ", 1)[1])
            self.assertTrue(-1001 <= rc <= -900, line)  # the file ages as the test runs
        self.assertRegex(mail[1], r"^ Check failed: the newest file is dated 9\d\d s in the logger's future\n")
        self.assertEqual([], r.sms())
        self.assertNotIn("Authentication failed", d.stderr())


if __name__ == "__main__":
    unittest.main()
