"""loggerwatch-check on the simulated site: a healthy site passes every step;
each fault of the field fails the step it belongs to, with its reason; --send
delivers one test message per recipient and one test SMS per number; the check
waits for the daemon's SMS dialogue instead of breaking into it."""
import errno
import fcntl
import json
import os
import pty
import pwd
import re
import select
import shutil
import socket
import subprocess
import time
import unittest

import logger_sshd
import lwtest
import simsite
from sitetest import SiteTest

CHECK = os.environ.get("LW_CHECK", "")
LINE = re.compile(r"^(PASS|WARN|FAIL) (?:\[([^\]]+)\] )?([a-z.]+): (.*)$")
RUN_LIMIT = 120  # far above any step's bound; the check itself must end sooner
UNIT_DIR = "/run/systemd/system"  # private to the sandbox


def service_unit(user):
    """The service's unit as an installed package has it, with User=user, or
    none at all (user None). Units that would win over it are hidden."""
    etc = "/etc/systemd/system"
    if any(os.path.exists(os.path.join(etc, n)) for n in ("loggerwatch.service", "loggerwatch.service.d")) \
            and not os.path.ismount(etc):
        subprocess.run(["mount", "-t", "tmpfs", "lw-units", etc], check=True, timeout=10)
    os.makedirs(UNIT_DIR, exist_ok=True)
    path = os.path.join(UNIT_DIR, "loggerwatch.service")
    if user is None:
        if os.path.exists(path):
            os.remove(path)
        return
    with open(path, "w") as f:
        f.write("[Service]\nUser=%s\nExecStart=/usr/bin/loggerwatch /etc/loggerwatch/loggerwatch.ini\n" % user)


def terminal_output(argv, env=None, cwd=None, stderr_too=False):
    """Runs argv with standard output (and error, stderr_too) on a terminal;
    returns (status, what the terminal showed, standard error otherwise)."""
    master, slave = pty.openpty()
    try:
        p = subprocess.run(argv, stdout=slave, stderr=slave if stderr_too else subprocess.PIPE, timeout=RUN_LIMIT,
                           env=env, cwd=cwd)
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
    return p.returncode, text, p.stderr


def public_key(path):
    return " ".join(lwtest.read_text(path).split()[:2])


class CheckTest(SiteTest):
    def setUp(self):
        if not CHECK:
            self.skipTest("LW_CHECK names no check binary")
        # Run as the service's user, as the operator is told to.
        service_unit(pwd.getpwuid(os.geteuid()).pw_name)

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
            for step in ("config", "ssh.connect", "ssh.hostkey", "ssh.auth", "ssh.mask", "ssh.age", "ssh.verdict"):
                self.find(steps, name, step)
        for step in ("user", "ssh.key", "internet", "mail.connect", "mail.tls", "mail.login", "modem.at",
                     "modem.textmode", "modem.sim", "modem.signal", "modem.network", "power", "summary"):
            self.find(steps, None, step)
        self.assertEqual([], [s for s in steps if s[2] == "site"], "no [loggerwatch]: no site step")
        self.assertIn("password=********", self.find(steps, "alpha", "config")[3])
        # What the mask matched on the logger, as its own sh expanded it.
        self.assertRegex(self.find(steps, "alpha", "ssh.mask")[3],
                         r"^the mask \*\.dat matches \d+ file\(s\) on the logger, the newest data-\d{6}\.dat$")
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


class SiteSettings(CheckTest):
    def test_site_section_checked_and_the_sim_asking_for_its_pin(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        secret = "5a1e-check-uuid"
        site.write_config(site_settings=[("powerInterval", "1m"), ("heartbeatUrl", "https://hc.test/" + secret),
                                         ("url", "forgotten.test")])
        site.set_modem_mode("sim-pin")
        p = self.run_check(site)
        self.assertEqual(1, p.returncode, p.stdout)
        steps = self.steps(p.stdout)
        self.assertNotIn(secret, p.stdout + p.stderr)
        site_steps = [(v, r) for v, sec, st, r in steps if st == "site"]
        self.assertEqual([("FAIL", "[loggerwatch] powerInterval '1m' is no number of seconds of at least 1: "
                                   "60 is used"),
                          ("WARN", "no such key: 'url' is ignored (a logger needs a section of its own)")], site_steps)
        # The site's section is no logger: only alpha is checked over SSH.
        self.assertEqual(["alpha"], sorted({sec for v, sec, st, r in steps if st == "ssh.connect"}))
        self.assertEqual(("FAIL", "SIM asks for its PIN"), tuple(self.find(steps, None, "modem.sim")[i] for i in (0, 3)))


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

        known_hosts = site.loggers["hostkey"].sshd.known_hosts_path()
        table = [
            # section, step that fails, words of the reason
            ("hostkey", "ssh.hostkey", "host key is not in the known hosts file (ssh-ed25519 SHA256:"),
            # The line of the very key the check saw, to add once its fingerprint is confirmed.
            ("hostkey", "ssh.hostkey", "; when that fingerprint is the logger's, append this line to %s: hostkey.test %s"
             % (known_hosts, public_key(site.loggers["hostkey"].sshd.host_key + ".pub"))),
            ("rotated", "ssh.hostkey", "host key differs from the one in the known hosts file (ssh-ed25519 SHA256:"),
            ("rotated", "ssh.hostkey", "; when that fingerprint is the logger's, remove the old key with: ssh-keygen -f "
             "%s -R rotated.test, then append this line to %s: rotated.test %s"
             % (known_hosts, known_hosts, public_key(site.loggers["rotated"].sshd.host_key + ".pub"))),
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

    def test_a_terminal_shows_the_step_lines_alone(self):
        site = self.make_site([simsite.LoggerPlan("alpha", mail="a@site.test")])
        env = dict(site.daemon_env(), NO_COLOR="1")
        status, text, _ = terminal_output([CHECK, "--send", site.config_path], env=env, cwd=site.dir, stderr_too=True)
        self.assertEqual(0, status, text)
        lines = text.decode().replace("\r\n", "\n").splitlines()
        steps = self.steps("\n".join(lines))  # every line a step line: no trace, no modem dialogue
        self.assertEqual(["mail.send", "modem.send"], [s[2] for s in steps if s[2].endswith(".send")])
        self.assertEqual(1, len(site.emails()))
        # --verbose: the daemon's own lines, on standard error only.
        p = self.run_check(site, "--send", "--verbose")
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        self.steps(p.stdout)
        self.assertIn("SMS sent succesfuly!\n", p.stderr)
        self.assertIn("> RCPT TO:<a@site.test>\n", p.stderr)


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
        self.assertIn("usage: loggerwatch-check [--send] [--json] [--verbose] [CONFIG]", p.stderr)

    def test_repeated_header_warned(self):
        path = lwtest.write_config(os.path.join(lwtest.scratch("cfg"), "twice.ini"),
                                   [("Alpha", {"url": "127.0.0.1"}), ("alpha", {"mask": "*.csv"})])
        p = subprocess.run([CHECK, "--json", path], capture_output=True, text=True, timeout=RUN_LIMIT)
        warned = [json.loads(l) for l in p.stdout.splitlines() if "appears" in l]
        self.assertEqual([{"verdict": "WARN", "section": "alpha", "step": "config",
                           "reason": "the header [alpha] appears 2 times: one section, watched once, its keys merged "
                                     "(a repeated key keeps its last value)"}], warned)

    def test_colour_only_on_a_terminal(self):
        path = os.path.join(lwtest.scratch("cfg"), "missing.ini")
        for env, coloured in (({}, True), ({"NO_COLOR": "1"}, False)):
            status, text, _ = terminal_output([CHECK, path], env=dict(os.environ, **env))
            self.assertEqual(2, status)
            start = b"\033[31mFAIL\033[0m config: " if coloured else b"FAIL config: "
            self.assertTrue(text.startswith(start), (env, text))


class Mistakes(CheckTest):
    """A newcomer's configuration mistakes, each named with its fix: the
    status of the run and the words of the line that names it."""

    def test_each_mistake_named_with_its_fix(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        good = dict(site.section(site.plans[0]))

        def without(key, **extra):
            values = {k: v for k, v in good.items() if k != key}
            values.update(extra)
            return values

        account = {k: good[k] for k in ("smtp", "username", "password")}
        work = lwtest.scratch("mistakes")
        table = [
            # name, sections, exit status, (verdict, section, step, reason) lines expected
            ("typos", [("a1", without("delay", dealy="60")), ("a2", without("phoneNumber", phonenumbr="+491")),
                       ("a3", without("email", emial="a@site.test"))], 0,
             [("WARN", "a1", "config", "unknown key 'dealy' (did you mean 'delay'?): it is ignored, so delay keeps "
                                       "its default 10"),
              ("WARN", "a2", "config", "unknown key 'phonenumbr' (did you mean 'phoneNumber'?): it is ignored, so "
                                       "phoneNumber stays empty"),
              ("WARN", "a3", "config", "unknown key 'emial' (did you mean 'email'?): it is ignored, so email stays "
                                       "empty"),
              ("WARN", "a3", "config", "email is empty although smtp is set: no alarm e-mail is sent, alarms go by "
                                       "SMS")]),
            ("global", [("global", account), ("alpha", good)], 1,
             [("FAIL", "global", "config", "url is empty: every section is a logger, and this one names none to "
                                           "watch (the daemon tries it every 5 s and alarms it as unreachable); "
                                           "settings for the whole site go in [loggerwatch], and each logger's "
                                           "section holds its own smtp, username and password")]),
            ("colon", [("site:alpha", good)], 2,
             [("FAIL", None, "config", "no section in {path}: [site:alpha] is no section: the INI reader ignores a "
                                       "section name with ':' (no watcher, its keys never read); rename it, e.g. "
                                       "[site-alpha]")]),
            # Beside a section that is one, the header still leaves a logger unwatched.
            ("colon beside", [("alpha", good), ("site:beta", good)], 1,
             [("FAIL", None, "config", "[site:beta] is no section: the INI reader ignores a section name with ':' "
                                       "(no watcher, its keys never read); rename it, e.g. [site-beta]")]),
            ("site account", [("loggerwatch", account),
                              ("alpha", {k: v for k, v in good.items() if k not in account})], 1,
             [("FAIL", "alpha", "config", "email is set but smtp is not, and the SMTP keys are in [loggerwatch], "
                                          "which serve only the addresses named there: each logger's section holds "
                                          "its own account, so this section's alarm e-mails cannot be sent; put "
                                          "smtp, username and password in [alpha]")]),
            ("hash", [("alpha", dict(good, password="site-se#cret-Pw1"))], 1,
             [("WARN", "alpha", "config", "password is cut at '#' (line 9): the INI reader takes '#' for the start "
                                          "of a comment, so the daemon gets only what stands before it; write the "
                                          "password in quotes: password = \"...\"")]),
            ("nobody", [("alpha", without("email", phoneNumber=""))], 1,
             [("FAIL", "alpha", "config", "neither email nor a phoneNumber: no alarm of this section reaches anybody "
                                          "(the daemon only says so in its log); give it an address or a number")]),
        ]
        for name, sections, status, lines in table:
            with self.subTest(name=name):
                site.config_path = lwtest.write_config(os.path.join(work, name + ".ini"), sections)
                p = self.run_check(site)
                steps = self.steps(p.stdout)
                self.assertEqual(status, p.returncode, p.stdout)
                for verdict, section, step, reason in lines:
                    self.assertIn((verdict, section, step, reason.format(path=site.config_path)), steps)
                if name == "global":
                    self.assertEqual([], [s for s in steps if s[1] == "global" and s[2].startswith("ssh.")])
                    self.assertEqual("PASS", self.find(steps, "alpha", "ssh.verdict")[0])
                if name == "hash":
                    login = self.find(steps, None, "mail.login")
                    self.assertEqual("FAIL", login[0])
                    self.assertIn("login refused", login[3])
                    self.assertTrue(login[3].endswith("; the password was cut at a ';' or '#' in the file (see the "
                                                      "config warning): quote it"), login[3])


class Identity(CheckTest):
    """The check logs in as the daemon would: with this user's own key files,
    never an agent's, and it says when this user is not the service's."""

    def reason(self, steps, section, step, verdict):
        got = self.find(steps, section, step)
        self.assertEqual(verdict, got[0], got)
        return got[3]

    def test_an_agents_key_is_not_the_daemons(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        work = lwtest.scratch("agent")
        sock, key = os.path.join(work, "agent.sock"), os.path.join(work, "agent_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key], check=True, timeout=30)
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(agent.wait, 10)
        self.addCleanup(agent.terminate)
        lwtest.wait_until(lambda: os.path.exists(sock), 10, what="the agent's socket")
        env = dict(site.daemon_env(), SSH_AUTH_SOCK=sock)
        subprocess.run(["ssh-add", "-q", key], env=env, check=True, timeout=30)
        # Only the agent's key is let in, which the daemon does not have.
        site.loggers["alpha"].sshd.authorize_key(lwtest.read_text(key + ".pub"))
        known = site.loggers["alpha"].sshd.known_hosts_path()
        login = subprocess.run(["ssh", "-o", "BatchMode=yes", "-o", "IdentityFile=none", "-o",
                                "UserKnownHostsFile=" + known, "alpha.test", "true"],
                               env=env, capture_output=True, timeout=30)
        self.assertEqual(0, login.returncode, "the agent's key must open the logger: %r" % login.stderr)

        p = subprocess.run([CHECK, site.config_path], env=env, cwd=site.dir, capture_output=True, text=True,
                           timeout=RUN_LIMIT)
        self.assertEqual(1, p.returncode, p.stdout)
        steps = self.steps(p.stdout)
        self.assertIn("public-key authentication refused", self.reason(steps, "alpha", "ssh.auth", "FAIL"))
        self.assertEqual("PASS", self.find(steps, None, "ssh.key")[0])

    def test_a_broken_key_file_fails_with_its_name(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        key = logger_sshd.LoggerSshd.client_key()
        saved = lwtest.read_text(key)
        self.addCleanup(lambda: open(key, "w").write(saved))
        with open(key, "w") as f:  # the .pub beside it stays, so the server accepts the offer
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n")
        steps = self.steps(self.run_check(site).stdout)
        self.assertEqual("private key %s cannot be parsed: it is no private key libssh reads, or it needs a "
                         "passphrase, which the daemon cannot give" % key,
                         self.reason(steps, None, "ssh.key", "FAIL"))
        auth = self.reason(steps, "alpha", "ssh.auth", "FAIL")
        self.assertTrue(auth.endswith("(this user has no usable private key: see ssh.key)"), auth)

    def test_another_user_than_the_services_is_named(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        service_unit(None)  # no unit installed: the package's user
        home = pwd.getpwuid(os.geteuid())
        p = self.run_check(site)
        self.assertEqual(0, p.returncode, p.stdout)
        self.assertEqual(
            "runs as %s, not as loggerwatch, the service's user (no loggerwatch.service found: the package's user): "
            "the SSH steps use %s's keys (%s/.ssh/id_ed25519, id_ecdsa, id_rsa) and known hosts (%s/.ssh/known_hosts), "
            "not the service's; run it as: sudo -u loggerwatch loggerwatch-check"
            % (home.pw_name, home.pw_name, home.pw_dir, home.pw_dir),
            self.reason(self.steps(p.stdout), None, "user", "WARN"))


class HostKeys(CheckTest):
    def test_line_for_a_port_other_than_22_appended_then_passing(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        # A logger on port 2222, reached through the user's ssh_config as the daemon would.
        sshd = logger_sshd.LoggerSshd(lwtest.scratch("porty"), address="127.0.0.40", names=["porty.test"], port=2222)
        sshd.authorize(True)
        sshd.set_file_age("data.dat", 0)
        sshd.start()
        self.addCleanup(sshd.kill)
        simsite.http_site.add_hosts_entry("porty.test", "127.0.0.40")
        ssh_dir = os.path.dirname(sshd.client_key())
        with open(os.path.join(ssh_dir, "config"), "a") as f:
            f.write("Host porty.test\n  Port 2222\n")
        lwtest.write_config(site.config_path, [("porty", dict(site.section(site.plans[0]), url="porty.test"))])
        known = sshd.known_hosts_path()

        steps = self.steps(self.run_check(site).stdout)
        verdict, _, _, reason = self.find(steps, "porty", "ssh.hostkey")
        self.assertEqual("FAIL", verdict)
        lead = "append this line to %s: " % known
        self.assertIn(lead, reason)
        line = reason.split(lead, 1)[1]
        self.assertEqual("[porty.test]:2222 " + public_key(sshd.host_key + ".pub"), line)
        with open(known, "a") as f:
            f.write(line + "\n")

        p = self.run_check(site)
        steps = self.steps(p.stdout)
        self.assertEqual("PASS", self.find(steps, "porty", "ssh.hostkey")[0], p.stdout)
        self.assertEqual("PASS", self.find(steps, "porty", "ssh.verdict")[0], p.stdout)

    def test_connect_passes_only_after_the_handshake(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        # It answers with its version line, then a key exchange that cannot complete.
        hostile = simsite._Child([simsite.PYTHON, os.path.join(simsite.HERE, "hostile_ssh.py"), "--address",
                                  "127.0.0.41", "--broken-kexinit", "--lifetime", "200"],
                                 os.path.join(site.dir, "hostile.out"), "hostile SSH host")
        site.children.append(hostile)
        hostile.wait_ready()
        lwtest.write_config(site.config_path, [("hostile", dict(site.section(site.plans[0]), url="127.0.0.41"))])
        steps = self.steps(self.run_check(site).stdout)
        verdict, _, _, reason = self.find(steps, "hostile", "ssh.connect")
        self.assertEqual("FAIL", verdict)
        self.assertTrue(reason.startswith("cannot connect to 127.0.0.41: "), reason)
        self.assertEqual(["config", "ssh.connect"], [s[2] for s in steps if s[1] == "hostile"])


class ServerLimits(CheckTest):
    """Loggers the daemon watches without fault pass as it sees them: one
    that allows a single session at a time, and an account whose shell is
    rbash, which refuses every redirection."""

    def logger(self, name, address, **kw):
        work = lwtest.scratch(name)
        os.chmod(work, 0o755)  # the restricted account reads its home and data
        for parent in (os.path.dirname(work), lwtest.sandbox_dir()):
            if not os.stat(parent).st_mode & 0o001:
                self.skipTest("%s cannot be searched by another account" % parent)
        sshd = logger_sshd.LoggerSshd(work, address=address, names=[name + ".test"], **kw)
        sshd.install_client()
        sshd.authorize(True)
        sshd.set_file_age("data.dat", 0)
        sshd.start()
        self.addCleanup(sshd.kill)
        simsite.http_site.add_hosts_entry(name + ".test", address)
        return sshd

    def test_one_session_at_a_time_and_a_restricted_shell(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        tight = self.logger("tight", "127.0.0.44")
        tight.configure(max_sessions=1)
        restricted = self.logger("restricted", "127.0.0.45", forced=False, shell="/bin/rbash")
        base = dict(site.section(site.plans[0]))
        at = "%s@restricted.test" % restricted.user
        lwtest.write_config(site.config_path, [
            ("tight", dict(base, url="tight.test")),
            ("restricted", dict(base, url=at, mask="data/*.dat")),
            ("nothing", dict(base, url=at, mask="data/*.none")),
        ])
        p = self.run_check(site)
        steps = self.steps(p.stdout)
        for name, mask in (("tight", "*.dat"), ("restricted", "data/*.dat")):
            with self.subTest(logger=name):
                self.assertEqual(("PASS", "the mask %s matches 1 file(s) on the logger, the newest %s" %
                                  (mask, "data.dat" if name == "tight" else "data/data.dat")),
                                 self.find(steps, name, "ssh.mask")[::3], p.stdout)
                self.assertEqual("PASS", self.find(steps, name, "ssh.verdict")[0], p.stdout)
        # ls's own word under rbash still tells a mask that matches nothing.
        self.assertEqual(("WARN", "the mask data/*.none matches no file on the logger"),
                         self.find(steps, "nothing", "ssh.mask")[::3])
        self.assertEqual("FAIL", self.find(steps, "nothing", "ssh.verdict")[0])
        self.assertLess(self.elapsed, 60)


class FewThreads(CheckTest):
    """More parts than the system lets threads start: the check runs them in
    fewer, reports every one, ends with 0/1/2, and dumps no core."""

    def test_forty_sections_under_a_process_limit(self):
        site = self.make_site([simsite.LoggerPlan("alpha")])
        # One logger that accepts and never speaks keeps the check running
        # for its connection time-out, long enough to look at it.
        mute = socket.socket()
        mute.bind(("127.0.0.42", 22))
        mute.listen(8)
        self.addCleanup(mute.close)
        nobody = pwd.getpwnam("nobody")
        work = lwtest.scratch("nproc")
        os.chmod(work, 0o755)
        subjects = site.write_config_many(40, delay=3600, path=os.path.join(work, "many.ini"))
        with open(site.config_path, "a") as f:
            f.write("[mute]\nurl = 127.0.0.42\nmask = *.dat\n")
        os.chmod(site.config_path, 0o644)
        env = dict(site.daemon_env(), ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        out_path, err_path = os.path.join(work, "check.out"), os.path.join(work, "check.err")
        with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
            p = subprocess.Popen(["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                                  "--clear-groups", "prlimit", "--nproc=4", "--", CHECK, site.config_path],
                                 env=env, cwd=work, stdout=out_file, stderr=err_file)
        try:
            # Its first line: the check is under way, its start-up is done.
            lwtest.wait_until(lambda: "\n" in lwtest.read_text(out_path) or p.poll() is not None, 30,
                              interval=0.02, what="the check's first line")
            owner = os.stat("/proc/%d/status" % p.pid).st_uid
            p.wait(RUN_LIMIT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        out, err = lwtest.read_text(out_path), lwtest.read_text(err_path)
        self.assertTrue(out.startswith("PASS config: "), out)
        self.assertEqual(1, p.returncode, out + err)
        if not os.environ.get("LW_SANITIZE"):
            # A process that may not dump a core has the files below its /proc entry owned by root.
            self.assertEqual(0, owner, "the check can dump a core, which would hold the passwords")
        steps = self.steps(out)
        threads = [s for s in steps if s[2] == "threads"]
        self.assertEqual(1, len(threads), steps)
        self.assertEqual("WARN", threads[0][0])
        self.assertRegex(threads[0][3], r"^not every part could run at once, so the check took longer: "
                                        r"\d+ of 45 threads ran \(.+\)$")
        self.assertEqual(40, len(subjects))
        for i in range(40):
            section = "alpha-s%04d" % i
            self.assertEqual("PASS", self.find(steps, section, "ssh.connect")[0])
            self.assertEqual("FAIL", self.find(steps, section, "ssh.hostkey")[0])  # nobody knows no host
        self.assertEqual("FAIL", self.find(steps, "mute", "ssh.connect")[0])
        self.assertEqual("summary", steps[-1][2])


class ServiceMode(unittest.TestCase):
    """The unit's start condition (--configured) and the check inside the
    service's sandbox (--as-service), with a systemd-run on PATH that only
    records what it was asked to run."""

    def setUp(self):
        if not CHECK:
            self.skipTest("LW_CHECK names no check binary")
        self.work = lwtest.scratch("service")

    def test_configured_only_with_a_logger(self):
        advice = ("Write a section for each logger (the commented example in the file shows every key), check them "
                  "with: sudo loggerwatch-check --as-service; then start it with: sudo systemctl enable --now "
                  "loggerwatch\n")
        shipped = os.path.join(lwtest.SOURCE_DIR, "etc", "loggerwatch.ini")
        cases = [  # (file, its text or None to leave it missing, exit status, what is said)
            (shipped, None, 1, "loggerwatch: %s names no logger yet, so the service does not start. " + advice),
            ("missing.ini", None, 1, "loggerwatch: %s is missing, so the service does not start. " + advice),
            ("site-only.ini", "[loggerwatch]\nrecoveryMessages = yes\n", 1,
             "loggerwatch: %s names no logger yet, so the service does not start. " + advice),
            ("one.ini", "[loggerwatch]\n[alpha]\nurl = 127.0.0.1\n", 0, ""),
            # The daemon says what is wrong with it, and the unit fails.
            ("broken.ini", "[a]\nthis line is wrong\n", 0, ""),
        ]
        for name, text, status, said in cases:
            with self.subTest(name=os.path.basename(name)):
                path = os.path.join(self.work, name)
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                p = subprocess.run([CHECK, "--configured", path], capture_output=True, text=True, timeout=RUN_LIMIT)
                self.assertEqual((status, said % path if said else ""), (p.returncode, p.stdout), p.stderr)

    def fake_systemd(self, started=0, shown=None, written="", ended=3):
        """systemd-run and systemctl on PATH: systemd-run records its
        arguments, writes the service's output where it was told and exits
        with started; systemctl answers for loggerwatch.service with the
        lines of shown that it was asked for (None: no systemd, as on this
        build machine) and with written to cat, and says that any other
        service exited with ended (3: it failed, 0: it ended well, and is
        gone once stopped, so that reset-failed refuses it as systemd does)."""
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        self.record = os.path.join(self.work, "calls.jsonl")
        if os.path.exists(self.record):  # a fresh record for each run
            os.remove(self.record)
        canned = os.path.join(self.work, "canned.json")
        with open(canned, "w") as f:
            json.dump({"shown": shown, "written": written}, f)
        run = ("#!%s\nimport json, sys\nopen(%r, 'a').write(json.dumps(sys.argv) + '\\n')\n"
               "for a in sys.argv:\n"
               "    for name, text in (('StandardOutput', 'the report\\n'), ('StandardError', 'progress\\n')):\n"
               "        if a.startswith('--property=%%s=truncate:' %% name):\n"
               "            open(a.split(':', 1)[1], 'w').write(text)\n"
               "sys.exit(%d)\n" % (lwtest.PYTHON, self.record, started))
        ctl = ("#!%s\nimport json, sys\nopen(%r, 'a').write(json.dumps(sys.argv) + '\\n')\n"
               "canned = json.load(open(%r))\n"
               "if sys.argv[-1] == 'loggerwatch.service':\n"
               "    if canned['shown'] is None:\n"
               "        sys.stderr.write('System has not been booted with systemd as init system (PID 1). "
               "Can\\'t operate.\\n')\n"
               "        sys.exit(1)\n"
               "    if sys.argv[1] == 'cat':\n"
               "        sys.stdout.write(canned['written'])\n"
               "    else:\n"
               "        asked = [sys.argv[i + 1] for i, a in enumerate(sys.argv) if a == '-p']\n"
               "        for line in canned['shown'].splitlines():\n"
               "            if line.split('=', 1)[0] in asked:\n"
               "                print(line)\n"
               "elif sys.argv[1] == 'show':\n    print('ExecMainCode=1\\nExecMainStatus=%d\\nSubState=%s')\n"
               "elif sys.argv[1] == 'reset-failed' and %d == 0:\n"
               "    sys.stderr.write('Failed to reset failed state of unit %%s: Unit %%s not loaded.\\n' %% "
               "(sys.argv[-1], sys.argv[-1]))\n"
               "    sys.exit(1)\n"
               % (lwtest.PYTHON, self.record, canned, ended, "exited" if ended == 0 else "failed", ended))
        for name, text in (("systemd-run", run), ("systemctl", ctl)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        return dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])

    def calls(self):
        if not os.path.exists(self.record):
            return []
        return [json.loads(l) for l in lwtest.read_text(self.record).splitlines()]

    # What systemd 252 shows for the shipped unit once `systemctl set-property
    # loggerwatch.service DeviceAllow="/dev/ttyUSB0 rw"` wrote its drop-in in
    # /etc/systemd/system.control, and a transient drop-in narrowed the limit.
    SHOWN = ("Type=notify\nRestart=always\nLoadState=loaded\nUser=loggerwatch\nGroup=loggerwatch\nDynamicUser=no\n"
             "SupplementaryGroups=dialout i2c\nWorkingDirectory=/var/lib/loggerwatch\nUMask=0077\n"
             "NoNewPrivileges=yes\nCapabilityBoundingSet=\nAmbientCapabilities=\nProtectSystem=strict\n"
             "ProtectHome=yes\nStateDirectory=loggerwatch\nStateDirectoryMode=0755\nRuntimeDirectory=loggerwatch\n"
             "RuntimeDirectoryMode=0755\nReadWritePaths=\nReadOnlyPaths=-/var/lib/loggerwatch/.ssh\n"
             "InaccessiblePaths=\nPrivateTmp=yes\nPrivateDevices=no\nPrivateIPC=yes\nPrivateMounts=yes\n"
             "RemoveIPC=yes\nDevicePolicy=closed\nDeviceAllow=/dev/ttyO2 rw\nDeviceAllow=/dev/i2c-0 rw\n"
             "DeviceAllow=/dev/ttyUSB0 rw\nProtectProc=invisible\nProcSubset=pid\nProtectKernelTunables=yes\n"
             "LockPersonality=yes\nMemoryDenyWriteExecute=yes\nLimitCORE=0\nLimitCORESoft=0\n"
             "LimitNOFILE=524288\nLimitNOFILESoft=4096\nSystemCallFilter=_llseek accept accept4 access\n"
             "SystemCallErrorNumber=1\nRestrictNamespaces=yes\nEnvironment=PATH=/opt/site/bin: /usr/bin\n")

    def written(self):
        """systemctl cat for the same: the shipped unit and its drop-ins."""
        unit = lwtest.read_text(os.path.join(lwtest.SOURCE_DIR, "etc", "loggerwatch.service"))
        return ("# /lib/systemd/system/loggerwatch.service\n" + unit +
                "\n# /etc/systemd/system/loggerwatch.service.d/site.conf\n[Unit]\nDescription=ignored\n[Service]\n"
                "# a comment\nEnvironment=PATH=/opt/site/bin:\\\n/usr/bin\nRestart=no\n[Install]\nAlias=x.service\n"
                "\n# /etc/systemd/system.control/loggerwatch.service.d/50-DeviceAllow.conf\n"
                "# This is a drop-in unit file extension, created via \"systemctl set-property\"\n"
                "# or an equivalent operation. Do not edit.\n[Service]\nDeviceAllow=/dev/ttyUSB0 rw\n"
                "\n# /run/systemd/transient/loggerwatch.service.d/50-LimitNOFILE.conf\n[Service]\n"
                "LimitNOFILE=4096:524288\n")

    def test_as_service_runs_the_check_with_the_units_sandbox(self):
        env = self.fake_systemd(shown=self.SHOWN, written=self.written())
        p = subprocess.run([CHECK, "--json", "--as-service", "site.ini"], env=env, capture_output=True, text=True,
                           timeout=RUN_LIMIT)
        # The service's output and exit status are the check's.
        self.assertEqual((3, "the report\n", "progress\n"), (p.returncode, p.stdout, p.stderr))
        calls = self.calls()
        # The unit's settings asked of systemd, then the transient service started.
        self.assertEqual(["show", "cat"], [c[1] for c in calls[:2]])
        self.assertEqual(["cat", "loggerwatch.service"], calls[1][1:])
        asked = [calls[0][i + 1] for i, a in enumerate(calls[0]) if a == "-p"]
        self.assertEqual(["show"] + [x for n in asked for x in ("-p", n)] + ["loggerwatch.service"], calls[0][1:])
        self.assertEqual("systemd-run", os.path.basename(calls[2][0]))
        argv = calls[2][1:]
        unit = argv[1][len("--unit="):]
        self.assertRegex(unit, r"^loggerwatch-check-\d+\.service$")
        out, err = "/run/%s.out" % unit, "/run/%s.err" % unit
        self.assertEqual(["--quiet", "--unit=" + unit, "--service-type=exec",
                          "--description=loggerwatch-check in the sandbox of loggerwatch.service",
                          "--property=RemainAfterExit=yes", "--property=StandardOutput=truncate:" + out,
                          "--property=StandardError=truncate:" + err], argv[:7])
        end = argv.index("--")
        self.assertEqual([os.path.realpath(CHECK), "--json", "site.ini"], argv[end + 1:])
        self.assertTrue(all(a.startswith("--property=") for a in argv[7:end]), argv)
        props = [a[len("--property="):] for a in argv[7:end]]
        # Asked until it ended, then the unit and its output files removed.
        self.assertEqual(["show", "stop", "reset-failed"], [c[1] for c in calls[3:]])
        self.assertEqual([unit] * 3, [c[-1] for c in calls[3:]])
        self.assertFalse(os.path.exists(out) or os.path.exists(err))
        for wanted in ("User=loggerwatch", "Group=loggerwatch", "SupplementaryGroups=dialout i2c",
                       "WorkingDirectory=/var/lib/loggerwatch", "LimitCORE=0", "StateDirectory=loggerwatch",
                       "CapabilityBoundingSet=", "ProtectSystem=strict", "DevicePolicy=closed",
                       "ReadOnlyPaths=-/var/lib/loggerwatch/.ssh", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
                       "SystemCallFilter=@system-service", "SystemCallFilter=~@privileged @resources",
                       "SystemCallErrorNumber=EPERM", "UMask=0077"):
            self.assertIn(wanted, props)
        # The set-property drop-in in system.control counts; the transient one too.
        self.assertEqual(["DeviceAllow=/dev/ttyO2 rw", "DeviceAllow=/dev/i2c-0 rw", "DeviceAllow=/dev/ttyUSB0 rw"],
                         [x for x in props if x.startswith("DeviceAllow=")])
        self.assertEqual(["LimitNOFILE=4096:524288"], [x for x in props if x.startswith("LimitNOFILE=")])
        # A line continued by a backslash is one assignment, as systemd reads it.
        self.assertEqual(["Environment=PATH=/opt/site/bin: /usr/bin"],
                         [x for x in props if x.startswith("Environment=")])
        left_out = ("Type", "ExecCondition", "ExecStart", "Restart", "RestartSec", "WatchdogSec", "StandardOutput",
                    "StandardError", "RuntimeDirectory", "RuntimeDirectoryMode", "Description", "Alias",
                    "WantedBy", "After", "Wants", "Documentation")
        self.assertEqual([], [x for x in props if x.split("=", 1)[0] in left_out])
        # Each setting once: the resolved filter that show gives is not passed too.
        self.assertEqual(2, len([x for x in props if x.startswith("SystemCallFilter=")]))

    def test_as_service_passing_run_leaves_no_word(self):
        env = self.fake_systemd(shown=self.SHOWN, written=self.written(), ended=0)
        p = subprocess.run([CHECK, "--as-service", "site.ini"], env=env, capture_output=True, text=True,
                           timeout=RUN_LIMIT)
        self.assertEqual((0, "the report\n", "progress\n"), (p.returncode, p.stdout, p.stderr))
        # Stopped, and nothing asked of a unit that is gone.
        self.assertEqual(["show", "stop"], [c[1] for c in self.calls()[3:]])

    def test_as_service_refused(self):
        cases = [  # (what systemctl shows, --json, exit status, standard output)
            ("LoadState=masked\nUser=\nDevicePolicy=auto\n", False, 2,
             "FAIL service: loggerwatch.service is masked, so it never starts and gives no sandbox to check in: "
             "unmask it (sudo systemctl unmask loggerwatch.service), then run the check again\n"),
            ("LoadState=not-found\nUser=\n", False, 2,
             "FAIL service: loggerwatch.service is not installed (systemd has no such unit), so there is no sandbox "
             "to check in: install the loggerwatch package (or put the unit back and run sudo systemctl "
             "daemon-reload), then run the check again\n"),
            ("LoadState=masked\n", True, 2,
             '{"verdict":"FAIL","section":null,"step":"service","reason":"loggerwatch.service is masked, so it '
             'never starts and gives no sandbox to check in: unmask it (sudo systemctl unmask loggerwatch.service), '
             'then run the check again"}\n'),
        ]
        for shown, json_out, status, said in cases:
            with self.subTest(shown=shown, json=json_out):
                env = self.fake_systemd(shown=shown)
                p = subprocess.run([CHECK, "--as-service"] + (["--json"] if json_out else []), env=env,
                                   capture_output=True, text=True, timeout=RUN_LIMIT)
                self.assertEqual((status, said, ""), (p.returncode, p.stdout, p.stderr))
                # Never run, as root, without the sandbox: systemd was only asked.
                self.assertEqual(["show"], [c[1] for c in self.calls()])
        # No systemd to ask.
        env = self.fake_systemd(started=1)
        p = subprocess.run([CHECK, "--as-service"], env=env, capture_output=True, text=True, timeout=RUN_LIMIT)
        self.assertEqual((2, "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                             "loggerwatch-check: --as-service: systemctl show loggerwatch.service gave no answer "
                             "(exit status 1): is systemd running?\n"), (p.returncode, p.stderr))
        self.assertEqual(["show"], [c[1] for c in self.calls()])
        # A transient service that systemd does not start.
        env = self.fake_systemd(started=1, shown=self.SHOWN, written=self.written())
        p = subprocess.run([CHECK, "--as-service"], env=env, capture_output=True, text=True, timeout=RUN_LIMIT)
        self.assertEqual(2, p.returncode)
        self.assertRegex(p.stderr, r"^loggerwatch-check: --as-service: systemd-run could not start "
                                   r"loggerwatch-check-\d+\.service\n$")
        self.assertEqual(["systemctl", "systemctl", "systemd-run"], [os.path.basename(c[0]) for c in self.calls()])
