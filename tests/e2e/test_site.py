"""The whole daemon on the simulated site: real sshd loggers, the SMTP server
over TLS, the reachability site, the modem emulator and the power chip."""
import os
import re
import subprocess
import unittest

import lwtest
import simsite
from sitetest import SiteTest

NOTICE = " No connection to internet, but data acquisition is OK"


class Road(SiteTest):
    def test_stale_by_email_then_by_sms_without_internet(self):
        site = self.make_site([simsite.LoggerPlan("solo", delay=3, period=1)])
        site.start_daemon(lwtest.BINARY)
        subject = "Error logger solo.test*.dat"
        lwtest.wait_until(lambda: ("file: %s rc = " % subject) in site.daemon_stdout(), 30, what="a first check")

        site.set_writing("solo", False)
        mails = lwtest.wait_until(site.emails, 30, what="the stale-data e-mail")
        m = mails[0]
        self.assertEqual("Error logger solo.test*.dat", m["subject"])
        self.assertRegex(m["body"], r"^File is [4-9]s old, but max is 3$")
        self.assertEqual("<ops-solo@site.test>", m["to"])
        self.assertEqual("<ops-solo@site.test> (Zirezedo)", m["cc"])
        self.assertEqual(["ops-solo@site.test", "ops-solo@site.test"], m["rcpt_tos"])
        self.assertEqual(simsite.SMTP_USER, m["mail_from"])

        # Fresh again re-arms the alarm; without internet the next one goes by SMS.
        seen = len(site.daemon_stdout())
        site.set_writing("solo", True)
        lwtest.wait_until(lambda: re.search(r"rc = [0-3]\n", site.daemon_stdout()[seen:]), 20,
                          what="a fresh check")
        site.set_internet(False)
        site.set_writing("solo", False)
        lwtest.wait_until(lambda: any("File is" in s["text"] for s in site.sms()), 90, what="the stale-data SMS")
        stale = [s for s in site.sms() if "File is" in s["text"]]
        self.assertEqual(1, len(stale))
        self.assertEqual("+491700000001", stale[0]["number"])
        self.assertRegex(stale[0]["text"], r"^Error logger solo\.test\*\.datFile is \d+s old, but max is 3$")
        # A fresh check between the two outages may have sent the offline notice; nothing else went out.
        self.assertEqual(1, len(site.emails()))
        for s in site.sms():
            self.assertIn(s["text"], (stale[0]["text"], subject + NOTICE))
        self.assert_sent_once(site)
        self.assertNotIn(simsite.SMTP_PASSWORD, site.daemon_stderr() + site.daemon_stdout())


class Start(SiteTest):
    def test_watchers_start_in_file_order_and_power_watch_last(self):
        names = ["west", "north", "east", "south"]
        site = self.make_site([simsite.LoggerPlan(n, delay=30) for n in names])
        trace = os.path.join(site.dir, "strace.txt")
        site.start_daemon(lwtest.BINARY, prefix=("strace", "-f", "-qq", "-o", trace,
                                                 "-e", "trace=clone,clone3,connect,execve,openat"))
        lwtest.wait_until(lambda: site.daemon_stdout().count("file: ") >= len(names), 60, what="a check per logger")
        lwtest.wait_until(lambda: "i2cget" in lwtest.read_text(trace), 30, what="the first power poll")
        lines = lwtest.read_text(trace).splitlines()
        main_pid = int(lines[0].split()[0])
        # Start-up's threads come after the configuration is read.
        opened = next(i for i, l in enumerate(lines) if l.startswith("%d " % main_pid) and "openat(" in l
                      and site.config_path in l)
        created = self.clones(lines[opened:], main_pid)

        def first(pid, pattern):
            for l in lines:
                if l.startswith("%d " % pid):
                    m = re.search(pattern, l)
                    if m:
                        return m.group(1)
            return None

        def role(tid):
            addr = first(tid, r'connect\(.*sin_addr=inet_addr\("(127\.0\.0\.1\d)"\)')
            if addr:
                return "watch " + names[int(addr.rsplit(".", 1)[1]) - 11]
            # The poll's i2cget, spawned as it is or through the shell.
            poll = r'execve\("[^"]*", \[.*(i2cget -f -y 0 0x24 0x0A|"i2cget", "-f", "-y", "0", "0x24", "0x0A")'
            if any(first(c, poll) for c in self.clones(lines, tid)):
                return "power"
            return None  # a runtime's own thread (a sanitizer's, say)
        roles = [r for r in map(role, created) if r]
        self.assertEqual(["watch " + n for n in names] + ["power"], roles, "threads in creation order")

    @staticmethod
    def clones(lines, pid):
        """Children made by pid, in order; strace may split a call across lines."""
        return [int(m.group(1)) for l in lines if l.startswith("%d " % pid) and "clone" in l
                for m in [re.search(r"\)\s+= (\d+)$", l)] if m]

    def test_settings_dump_complete_before_any_watcher_prints(self):
        site = self.make_site([simsite.LoggerPlan(n, delay=2) for n in ("a", "b", "c")])
        site.start_daemon(lwtest.BINARY, merged=True)
        lwtest.wait_until(lambda: site.daemon_stdout().count("file: ") >= 3, 60, what="a check per logger")
        out = site.daemon_stdout()
        dump = ""
        for plan in site.plans:
            dump += "[%s]=UNDEF\n" % plan.name
            for k, v in site.section(plan):
                shown = "********" if k == "password" else v
                dump += "[%s:%s]=[%s]\n" % (plan.name, k.lower(), shown)
        self.assertTrue(out.startswith(dump), out[:1500])
        self.assertNotIn(simsite.SMTP_PASSWORD, out)


class Outage(SiteTest):
    def test_every_watcher_alarms_by_sms_one_after_another(self):
        names = ["one", "two", "three"]
        site = self.make_site([simsite.LoggerPlan(n, delay=3, period=1) for n in names])
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: site.daemon_stdout().count("file: ") >= 3, 60, what="first checks")
        site.set_internet(False)
        site.set_supply(False)  # the power watch sees it at its next poll, a minute after the first
        expected = {("+4917000000%02d" % (i + 1), "Error logger %s.test*.dat%s" % (n, NOTICE))
                    for i, n in enumerate(names)}
        expected |= {("+4917000000%02d" % (i + 1), "Power supply went out!") for i in range(len(names))}
        lwtest.wait_until(lambda: site.daemon_stdout().count("SMS sent succesfuly!\n") >= len(expected), 240,
                          interval=1, what="six SMS sent")
        got = site.sms()
        self.assertEqual(expected, {(s["number"], s["text"]) for s in got})
        self.assertEqual(len(expected), len(got))
        # One modem: a dialogue ends on its confirmation, which the emulator
        # gives a second after the text, so none overlaps the next.
        times = sorted(s["time"] for s in got)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(g >= 1.0 for g in gaps), "SMS accepted %s s apart" % gaps)
        self.assertEqual(len(expected), site.daemon_stdout().count("SMS sent succesfuly!\n"))
        self.assertEqual([], site.emails())
        self.assert_sent_once(site)


class Shell(unittest.TestCase):
    """A shell in the simulated site, as docs/testing.md has a newcomer open
    one: both programs by name on the site's configuration, the fake i2cget,
    and the switches."""

    SCRIPT = r"""
set -e
loggerwatch-check "$LW_SITE_CONFIG" > check-before.out
site supply out > switch.out
i2cget -f -y 0 0x24 0x0A > reading.out
loggerwatch-check "$LW_SITE_CONFIG" > check-after.out || true
site no such thing > bad-switch.out || echo "refused $?" >> bad-switch.out
site internet down >> switch.out
loggerwatch "$LW_SITE_CONFIG" > daemon.out 2> daemon.err &
pid=$!
i=0
while [ "$(grep -c 'No connection to internet' "$LW_SITE/sms.jsonl")" -lt 3 ] && [ $i -lt 600 ]; do
  sleep 0.1; i=$((i + 1))
done
kill $pid
wait $pid || true
cp "$LW_SITE/sms.jsonl" sms.out
"""

    def test_both_programs_and_the_switches(self):
        work = lwtest.scratch("shell")
        site_dir = os.path.join(work, "site")
        p = subprocess.run([simsite.PYTHON, os.path.join(lwtest.SIM_DIR, "simsite.py"), "shell", "--binary",
                            lwtest.BINARY, "--dir", site_dir, "--limit", "200", "-c", self.SCRIPT],
                           capture_output=True, text=True, timeout=260, stdin=subprocess.DEVNULL)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)

        def out(name):
            return lwtest.read_text(os.path.join(site_dir, name))
        self.assertIn("PASS summary: ", out("check-before.out"))
        self.assertEqual("0x00\n", out("reading.out"))
        self.assertIn("WARN power: reading 0x00: external supply absent", out("check-after.out"))
        self.assertEqual(["ok: external supply goes out", "ok: internet goes down"], out("switch.out").splitlines())
        self.assertEqual(["error: no such thing: no such switch", "refused 1"], out("bad-switch.out").splitlines())
        self.assertIn("file: Error logger alpha.test*.dat rc = ", out("daemon.out"))
        self.assertEqual(3, out("sms.out").count(NOTICE), out("sms.out"))


class Demo(unittest.TestCase):
    """The README's demo: after its timeline and account it shows the
    daemon's own output, the lines that tell the story, none of the routine."""

    def test_the_daemons_lines_follow_the_account(self):
        work = lwtest.scratch("demo")
        p = subprocess.run([simsite.PYTHON, os.path.join(lwtest.SIM_DIR, "simsite.py"), "demo", "--binary",
                            lwtest.BINARY, "--dir", os.path.join(work, "site"), "--limit", "300"],
                           capture_output=True, text=True, timeout=380, stdin=subprocess.DEVNULL)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        self.assertNotIn(simsite.SMTP_PASSWORD, p.stdout)
        account, sep, own = p.stdout.partition("The daemon's own output, as the journal holds it on a board (")
        self.assertTrue(sep, p.stdout)
        self.assertIn("What happened (seconds since the daemon started):", account)
        self.assertRegex(own, r"^\d+ routine lines left out")
        lines = [l[4:] for l in own.splitlines() if l.startswith("  | ")]
        for expected in ("[alpha:password]=[********]",
                         "Alarm e-mailed to ops-alpha@site.test: [alpha] Error logger alpha.test*.dat: File is ",
                         "[beta] Internet unreachable, data acquisition OK",
                         "Power supply went out",
                         "SMS sent succesfuly!",
                         "Alarm sent by SMS to +491700000003: [gamma] Error logger gamma.test*.dat: Error connecting "
                         "to host: "):
            with self.subTest(line=expected):
                self.assertTrue(any(l.startswith(expected) for l in lines), lines)
        # Its state and status have a home in the sandbox: no complaint about either.
        self.assertEqual([], [l for l in lines if l.startswith(("State ", "Status file "))])
        status = lwtest.read_text(os.path.join(work, "site", "run", "status"))
        for who in ("[alpha] alpha.test*.dat: ", "[gamma] gamma.test*.dat: ", "power watch: "):
            self.assertIn("\n" + who, "\n" + status)
        # The story, not the routine: each verdict once per change, no trace, no bare ages.
        self.assertEqual([], [l for l in lines if l[:2] in ("* ", "> ", "< ") or re.match(r"^-?\d+$", l)])
        alpha = [l for l in lines if l.startswith("file: Error logger alpha.test*.dat rc = ")]
        self.assertEqual(2, len(alpha), alpha)  # fresh, then stale
        # In the daemon's order: the e-mail before the outage before gamma's SMS.
        order = [next(i for i, l in enumerate(lines) if l.startswith(w))
                 for w in ("Alarm e-mailed to", "Power supply went out", "Alarm sent by SMS to")]
        self.assertEqual(sorted(order), order)


class Target(SiteTest):
    """The board binary (LW_TARGET_ARCH) under qemu-user."""

    def test_stale_logger_mail_arrives_from_the_board_binary(self):
        binary = lwtest.TARGET_BINARY
        self.assertTrue(os.path.isfile(binary), "%s binary missing: %r" % (lwtest.TARGET_ARCH, binary))
        site = self.make_site([simsite.LoggerPlan("board", delay=3, period=1)])
        site.start_daemon(binary, prefix=lwtest.qemu_prefix())
        lwtest.wait_until(lambda: "file: Error logger board.test*.dat rc = " in site.daemon_stdout(), 60,
                          what="a first check under qemu")
        site.set_writing("board", False)
        mails = lwtest.wait_until(site.emails, 60, what="the stale-data e-mail")
        self.assertEqual("Error logger board.test*.dat", mails[0]["subject"])
        self.assertRegex(mails[0]["body"], r"^File is \d+s old, but max is 3$")
        out = subprocess.run(["file", "-b", binary], capture_output=True, text=True).stdout
        self.assertIn(lwtest.TARGETS[lwtest.TARGET_ARCH][2], out)


if __name__ == "__main__":
    unittest.main()
