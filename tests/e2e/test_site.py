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
            if any(first(c, r'execve\("[^"]*", \[.*(i2cget -f -y 0 0x24 0x0A)') for c in self.clones(lines, tid)):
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
