"""loggerwatch-check on the simulated site: a healthy site passes every step;
each fault of the field fails the step it belongs to, with its reason; --send
delivers one test message per recipient and one test SMS per number; the check
waits for the daemon's SMS dialogue instead of breaking into it."""
import errno
import fcntl
import json
import os
import pty
import re
import select
import subprocess
import time

import lwtest
import simsite
from sitetest import SiteTest

CHECK = os.environ.get("LW_CHECK", "")
LINE = re.compile(r"^(PASS|WARN|FAIL) (?:\[([^\]]+)\] )?([a-z.]+): (.*)$")
RUN_LIMIT = 120  # far above any step's bound; the check itself must end sooner


class CheckTest(SiteTest):
    def setUp(self):
        if not CHECK:
            self.skipTest("LW_CHECK names no check binary")

    def run_check(self, site, *args):
        start = time.monotonic()
        p = subprocess.run([CHECK] + list(args) + [site.config_path], env=site.daemon_env(), cwd=site.dir,
                           capture_output=True, text=True, timeout=RUN_LIMIT)
        self.elapsed = time.monotonic() - start
        for secret in (simsite.SMTP_PASSWORD, "wrong-Pw-9"):
            self.assertNotIn(secret, p.stdout + p.stderr)
        return p

    def steps(self, stdout):
        """(verdict, section, step, reason) of every line; every line is one."""
        out = []
        for line in stdout.splitlines():
            m = LINE.match(line)
            self.assertIsNotNone(m, "not a step line: %r" % line)
            out.append(m.groups())
        return out

    def find(self, steps, section, step):
        found = [s for s in steps if s[1] == section and s[2] == step]
        self.assertEqual(1, len(found), "%s %s in %s" % (section, step, steps))
        return found[0]


class Healthy(CheckTest):
    def test_every_step_passes_and_nothing_is_sent(self):
        site = self.make_site([simsite.LoggerPlan("alpha"), simsite.LoggerPlan("beta")])
        p = self.run_check(site)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        steps = self.steps(p.stdout)
        self.assertEqual([], [s for s in steps if s[0] != "PASS"])
        for name in ("alpha", "beta"):
            for step in ("config", "ssh.connect", "ssh.hostkey", "ssh.auth", "ssh.age", "ssh.verdict"):
                self.find(steps, name, step)
        for step in ("internet", "mail.connect", "mail.tls", "mail.login", "modem.at", "modem.textmode",
                     "modem.signal", "modem.network", "power", "summary"):
            self.find(steps, None, step)
        self.assertIn("password=********", self.find(steps, "alpha", "config")[3])
        self.assertIn("external supply present", self.find(steps, None, "power")[3])
        self.assertLess(self.elapsed, 30)
        # The login really happened, over TLS, and no message went out.
        events = [json.loads(l) for l in lwtest.read_text(os.path.join(site.dir, "smtp-events.jsonl")).splitlines()
                  if l.strip()]
        self.assertIn(True, [e.get("ok") for e in events if e.get("event") == "auth" and e.get("tls")])
        self.assertEqual([], site.emails())
        self.assertEqual([], site.sms())

    def test_json_lines(self):
        site = self.make_site([simsite.LoggerPlan("alpha", phone="")])
        site.set_modem_mode("no-network")
        p = self.run_check(site, "--json")
        self.assertEqual(1, p.returncode, p.stdout)
        objs = [json.loads(l) for l in p.stdout.splitlines()]
        self.assertEqual({"verdict", "section", "step", "reason"}, set().union(*[o.keys() for o in objs]))
        by = {(o["section"], o["step"]): o for o in objs}
        self.assertEqual("FAIL", by[(None, "modem.network")]["verdict"])
        self.assertIn("not registered", by[(None, "modem.network")]["reason"])
        warn = [o for o in objs if o["verdict"] == "WARN" and o["section"] == "alpha"]
        self.assertEqual(1, len(warn), objs)
        self.assertIn("phoneNumber is empty", warn[0]["reason"])
        self.assertIn('"`ls *.dat', by[("alpha", "ssh.age")]["reason"])  # quotes survive the escaping


class Faults(CheckTest):
    """One site, one section per logger fault, extra mail servers for the
    mail faults; the modem and i2cget fail once for all."""

    def test_each_fault_fails_its_step(self):
        # The stale logger writes its first file only, which is then made old.
        plans = [simsite.LoggerPlan(n) for n in ("alpha", "hostkey", "rotated", "refused")]
        plans.append(simsite.LoggerPlan("stale", period=simsite.MAX_LIFETIME))
        site = self.make_site(plans)
        site.loggers["hostkey"].sshd.trust_host_key(False)
        site.rotate_host_key("rotated")
        site.loggers["refused"].sshd.authorize(False)
        site.loggers["stale"].sshd.set_file_age("data-000001.dat", 100)
        site.set_modem_mode("silent")
        with open(site.i2c_state, "w") as f:
            f.write("fail\n")

        # A server without TLS and one whose certificate no trusted CA signed.
        other_ca = simsite.testca.make_test_ca(os.path.join(site.dir, "other-ca"), host=simsite.SMTP_HOST,
                                               name="untrusted test CA")
        for port, tls in ((2525, "none"), (2526, "starttls")):
            child = simsite._Child([simsite.PYTHON, os.path.join(simsite.HERE, "smtp_server.py"), "--port", str(port),
                                    "--cert", other_ca["cert"], "--key", other_ca["key"], "--tls", tls,
                                    "--user", simsite.SMTP_USER, "--password", simsite.SMTP_PASSWORD,
                                    "--mailbox", site.mailbox],
                                   os.path.join(site.dir, "smtp-%d.out" % port), "SMTP server %d" % port)
            site.children.append(child)
            child.wait_ready()

        base = dict(site.section(plans[0]))
        sections = [(p.name, dict(site.section(p))) for p in plans]
        sections += [
            ("nomatch", dict(base, mask="*.none")),
            ("badpw", dict(base, password='"wrong-Pw-9"', email="ops-badpw@site.test")),
            ("notls", dict(base, smtp="smtp://%s:2525" % simsite.SMTP_HOST)),
            ("noca", dict(base, smtp="smtp://%s:2526" % simsite.SMTP_HOST)),
            ("typos", dict(base, delay="5s", smtp="smtp.test:587", phoneNumber="")),
        ]
        with open(site.config_path, "w") as f:
            for name, values in sections:
                f.write("[%s]\n" % name + "".join("%s = %s\n" % kv for kv in values.items()))

        p = self.run_check(site)
        self.assertEqual(1, p.returncode, p.stdout + p.stderr)
        steps = self.steps(p.stdout)
        self.assertLess(self.elapsed, 30)

        def account(url, user=simsite.SMTP_USER):
            return "%s at %s: " % (user, url)

        table = [
            # section, step that fails, words of the reason
            ("hostkey", "ssh.hostkey", "host key is not in the known hosts file (ssh-ed25519 SHA256:"),
            ("hostkey", "ssh.hostkey", "ssh-keyscan -t ssh-ed25519 hostkey.test >> %s"
             % site.loggers["hostkey"].sshd.known_hosts_path()),
            ("rotated", "ssh.hostkey", "host key differs from the one in the known hosts file (ssh-ed25519 SHA256:"),
            ("rotated", "ssh.hostkey", "ssh-keygen -R rotated.test && ssh-keyscan -t ssh-ed25519 rotated.test >> "),
            ("refused", "ssh.auth", "public-key authentication refused"),
            ("stale", "ssh.verdict", "stale: File is 10"),
            ("nomatch", "ssh.verdict", "no file matches the mask *.none"),
            (None, "modem.at", "no answer to AT on /dev/ttyO2"),
            (None, "power", "i2cget -f -y 0 0x24 0x0A: no reading: no output from i2cget"),
        ]
        for section, step, words in table:
            with self.subTest(section=section, step=step):
                verdict, _, _, reason = self.find(steps, section, step)
                self.assertEqual("FAIL", verdict)
                self.assertIn(words, reason)
        mail_fails = {s[3].split(": ", 1)[0] + ": ": s for s in steps if s[2].startswith("mail.") and s[0] == "FAIL"}
        mail_table = [
            (account("smtp://smtp.test:587"), "mail.login", "login refused"),
            (account("smtp://smtp.test:2525"), "mail.tls", "the server offers no TLS"),
            (account("smtp://smtp.test:2526"), "mail.tls", "certificate"),
        ]
        for who, step, words in mail_table:
            with self.subTest(account=who):
                self.assertIn(who, mail_fails, steps)
                self.assertEqual(step, mail_fails[who][2])
                self.assertIn(words, mail_fails[who][3])
        self.assertEqual(3, len(mail_fails), mail_fails)

        # The healthy section still passes; the mistyped one only warns.
        self.assertEqual("PASS", self.find(steps, "alpha", "ssh.verdict")[0])
        warnings = [s[3] for s in steps if s[1] == "typos" and s[0] == "WARN"]
        self.assertEqual(3, len(warnings), warnings)
        self.assertTrue(any("delay '5s' is not a positive number" in w for w in warnings))
        self.assertTrue(any("no smtp:// or smtps:// scheme" in w for w in warnings))
        self.assertTrue(any("phoneNumber is empty" in w for w in warnings))
        self.assertEqual([], site.emails())


class Send(CheckTest):
    def test_one_message_per_recipient_and_one_sms_per_number(self):
        plans = [simsite.LoggerPlan("alpha", phone="+4917000000001", mail="a@site.test"),
                 simsite.LoggerPlan("beta", phone="+4917000000001", mail="b@site.test"),
                 simsite.LoggerPlan("gamma", phone="+4917000000002", mail="a@site.test")]
        site = self.make_site(plans)
        p = self.run_check(site, "--send")
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        mails = site.emails()
        self.assertEqual(["<a@site.test>", "<b@site.test>"], sorted(m["to"] for m in mails))
        for m in mails:
            self.assertIn("test", m["subject"])
        self.assertEqual(["+4917000000001", "+4917000000002"], sorted(s["number"] for s in site.sms()))
        sends = [s for s in self.steps(p.stdout) if s[2] in ("mail.send", "modem.send")]
        self.assertEqual(4, len(sends), sends)


class ModemShared(CheckTest):
    def test_check_waits_for_the_daemons_dialogue(self):
        site = self.make_site([simsite.LoggerPlan("alpha", delay=2)])
        # Without internet the daemon sends its offline notice by SMS; a slow
        # confirmation keeps its dialogue open for a while.
        with open(site.modem_control, "w") as f:
            f.write("ok confirm=6\n")
        site.set_internet(False)
        site.start_daemon(lwtest.BINARY)
        fd = os.open("/dev/ttyO2", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            def held():
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError as e:
                    if e.errno == errno.EWOULDBLOCK:
                        return True
                    raise
                fcntl.flock(fd, fcntl.LOCK_UN)
                return False
            lwtest.wait_until(held, 30, interval=0.02, what="the daemon's SMS dialogue holding the port")
        finally:
            os.close(fd)
        p = self.run_check(site)
        steps = self.steps(p.stdout)
        # The confirmation alone keeps the port 6 s: the check waited for it.
        self.assertGreater(self.elapsed, 2)
        self.assertEqual("PASS", self.find(steps, None, "modem.at")[0], p.stdout)
        self.assertEqual("PASS", self.find(steps, None, "modem.network")[0])
        # The daemon's message went through whole, after which the check had the modem.
        sms = lwtest.wait_until(site.sms, 20, what="the daemon's SMS")
        self.assertEqual(1, len(sms), sms)
        self.assertEqual("Error logger alpha.test*.dat No connection to internet, but data acquisition is OK",
                         sms[0]["text"])
        self.assertIn("SMS sent succesfuly!", site.daemon_stdout())
        self.assertEqual("WARN", self.find(steps, None, "internet")[0])


class ModemBusy(CheckTest):
    def test_port_held_past_the_wait_is_reported(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        fd = os.open("/dev/ttyO2", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            p = self.run_check(site)
        finally:
            os.close(fd)
        self.assertEqual(1, p.returncode, p.stdout)
        steps = self.steps(p.stdout)
        verdict, _, _, reason = self.find(steps, None, "modem.port")
        self.assertEqual("FAIL", verdict)
        self.assertIn("modem busy", reason)
        self.assertGreaterEqual(self.elapsed, 30)
        self.assertEqual([], [s for s in steps if s[2].startswith("modem.") and s[2] != "modem.port"])
        self.assertEqual("PASS", self.find(steps, "alpha", "ssh.verdict")[0])


class ConfigErrors(CheckTest):
    def test_unusable_configuration_exits_2(self):
        work = lwtest.scratch("cfg")
        cases = [
            ("missing.ini", None, "cannot read %s: No such file or directory"),
            ("empty.ini", "; nothing\n", "no section in %s"),
            ("broken.ini", "[a]\nthis line is wrong\n", "cannot parse %s"),
        ]
        for name, text, reason in cases:
            with self.subTest(name=name):
                path = os.path.join(work, name)
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                p = subprocess.run([CHECK, "--json", path], capture_output=True, text=True, timeout=RUN_LIMIT)
                self.assertEqual(2, p.returncode, p.stdout + p.stderr)
                self.assertEqual([{"verdict": "FAIL", "section": None, "step": "config", "reason": reason % path}],
                                 [json.loads(l) for l in p.stdout.splitlines()])
        p = subprocess.run([CHECK, "--no-such-option"], capture_output=True, text=True, timeout=RUN_LIMIT)
        self.assertEqual(2, p.returncode)
        self.assertIn("usage: loggerwatch-check [--send] [--json] [CONFIG]", p.stderr)

    def test_colour_only_on_a_terminal(self):
        path = os.path.join(lwtest.scratch("cfg"), "missing.ini")
        for env, coloured in (({}, True), ({"NO_COLOR": "1"}, False)):
            master, slave = pty.openpty()
            try:
                p = subprocess.run([CHECK, path], stdout=slave, stderr=subprocess.PIPE, timeout=RUN_LIMIT,
                                   env=dict(os.environ, **env))
                os.close(slave)
                slave = -1
                text = b""
                while select.select([master], [], [], 1)[0]:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: the last writer is gone
                        break
                    if not chunk:
                        break
                    text += chunk
            finally:
                os.close(master)
                if slave >= 0:
                    os.close(slave)
            self.assertEqual(2, p.returncode)
            start = b"\033[31mFAIL\033[0m config: " if coloured else b"FAIL config: "
            self.assertTrue(text.startswith(start), (env, text))
