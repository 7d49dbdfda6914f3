"""Nothing at the site fails silently: a power outage reaches somebody by
e-mail when the modem refuses, or late when neither way worked; a power
watch that cannot read is an alarm; the alarm ways are proved between
alarms; the daemon tells the service manager and a heartbeat URL that it
lives, and stops when a thread is wedged; recoveries are said when asked for.
The whole daemon runs on the simulated site with a [loggerwatch] section."""
import ctypes
import os
import re
import socket
import subprocess
import time
import unittest

import lwtest
import simsite
import sitetest

FAST = [("powerInterval", "1"), ("pathCheckInterval", "0")]
OUTAGE = "Power supply went out!"


def mails_with(site, start):
    return [m for m in site.emails() if m["body"].startswith(start)]


def sms_with(site, start):
    return [s for s in site.sms() if s["text"].startswith(start)]


class Site(sitetest.SiteTest):
    def site(self, settings, plans=None):
        site = self.make_site(plans or [simsite.LoggerPlan("volt", delay=30, period=1)])
        site.write_config(site_settings=settings)
        return site

    def polls(self, site):
        try:
            return int(lwtest.read_text(site.i2c_state + ".calls").strip() or 0)
        except (FileNotFoundError, ValueError):
            return 0

    def wait_polls(self, site, more):
        """Waits until `more` further polls of the power chip have run."""
        target = self.polls(site) + more
        lwtest.wait_until(lambda: self.polls(site) >= target, 10 + 3 * more, what="%d more polls" % more)


class PowerAlarmAlwaysLeaves(Site):
    def test_modem_refusing_every_send_the_mail_goes(self):
        site = self.site(FAST)
        site.set_modem_mode("cms-error")
        site.start_daemon(lwtest.BINARY)
        self.wait_polls(site, 2)
        site.set_supply(False)
        lwtest.wait_until(lambda: mails_with(site, OUTAGE), 30, what="the outage by e-mail")
        self.wait_polls(site, 3)
        site.set_supply(True)
        self.wait_polls(site, 3)
        mails = mails_with(site, OUTAGE)
        self.assertEqual(1, len(mails), site.account())
        self.assertEqual("<ops-volt@site.test>", mails[0]["to"])
        self.assertEqual(OUTAGE, mails[0]["subject"])
        self.assertIn("the SMS to +491700000001 could not be sent", mails[0]["body"])
        self.assertEqual([], site.sms())
        # Recovery messages are off by default: the supply's return is not said.
        self.assertEqual([], mails_with(site, "Power supply is back"))
        self.assertEqual([], mails_with(site, "Power supply was out"), "the outage was heard")

    def test_both_ways_down_until_the_supply_returns_reported_late_once(self):
        site = self.site(FAST)
        site.set_modem_mode("cms-error")
        site.set_internet(False)
        site.start_daemon(lwtest.BINARY)
        self.wait_polls(site, 2)
        site.set_supply(False)
        self.wait_polls(site, 4)
        site.set_supply(True)
        self.wait_polls(site, 2)
        self.assertEqual([], site.sms())
        site.set_modem_mode("ok")
        lwtest.wait_until(lambda: sms_with(site, "Power supply was out from "), 40, what="the late report")
        self.wait_polls(site, 4)
        late = sms_with(site, "Power supply was out from ")
        self.assertEqual(1, len(late), site.account())
        self.assertRegex(late[0]["text"], r"^Power supply was out from \d{4}-\d\d-\d\d \d\d:\d\d to "
                         r"\d{4}-\d\d-\d\d \d\d:\d\d \(\d+ s\); no SMS or e-mail got through while it lasted$")
        self.assertEqual([], sms_with(site, OUTAGE), "the outage SMS is not sent after the outage")
        self.assertEqual([], site.emails())


class BlindPowerWatch(Site):
    def test_four_polls_without_reading_one_alarm_a_reading_ends_it(self):
        site = self.site(FAST + [("recoveryMessages", "yes")])
        with open(site.i2c_state, "w") as f:
            f.write("fail\n")
        site.start_daemon(lwtest.BINARY)
        lwtest.wait_until(lambda: mails_with(site, "Power watch cannot read"), 30, what="the blind-watch alarm")
        self.assertGreaterEqual(self.polls(site), 4)
        self.wait_polls(site, 3)
        blind = mails_with(site, "Power watch cannot read")
        self.assertEqual(1, len(blind), site.account())
        self.assertEqual("Power watch cannot read the supply: no output from i2cget", blind[0]["body"])
        self.assertEqual(["<ops-volt@site.test>"], [m["to"] for m in blind])

        site.set_supply(True)
        lwtest.wait_until(lambda: mails_with(site, "Power watch reads the supply again"), 20, what="the repair")
        self.wait_polls(site, 3)
        again = mails_with(site, "Power watch reads the supply again after ")
        self.assertEqual(1, len(again), site.account())
        self.assertEqual([], site.sms())


class AlarmWaysProveThemselves(Site):
    def once(self, site, found, what, interval=2):
        lwtest.wait_until(lambda: found(), 30, what=what)
        time.sleep(3 * interval)  # three more checks: still one
        self.assertEqual(1, len(found()), site.account())

    def test_sim_pin_lost_registration_and_refused_login(self):
        site = self.site([("pathCheckInterval", "2")])
        site.start_daemon(lwtest.BINARY)
        time.sleep(5)
        self.assertEqual([], site.emails(), "working ways are not reported")
        self.assertEqual([], site.sms())

        site.set_modem_mode("sim-pin")
        self.once(site, lambda: mails_with(site, "SMS way broken: SIM asks for its PIN"), "the SIM report")
        site.set_modem_mode("ok")
        self.once(site, lambda: mails_with(site, "SMS way works again"), "the SMS way's repair")
        site.set_modem_mode("no-network")
        self.once(site, lambda: mails_with(site, "SMS way broken: not registered"), "the registration report")
        site.set_modem_mode("ok")
        self.once(site, lambda: mails_with(site, "SMS way works again")[1:], "the second repair")

        site.set_smtp_mode("refuse-login")
        self.once(site, lambda: sms_with(site, "E-mail way broken: login refused for loggerwatch@site.test"),
                  "the e-mail report")
        site.set_smtp_mode("ok")
        self.once(site, lambda: sms_with(site, "E-mail way works again for loggerwatch@site.test"),
                  "the e-mail way's repair")
        self.assertEqual(["+491700000001"], sorted({s["number"] for s in site.sms()}))
        self.assertEqual(["<ops-volt@site.test>"], sorted({m["to"] for m in site.emails()}))


PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH, WALL = 0x4206, 0x4207, 17, 0x40000000


def stop_thread(tid):
    """Stops one thread of another process (ptrace), as a wedged thread stands still."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    for request in (PTRACE_SEIZE, PTRACE_INTERRUPT):
        if libc.ptrace(request, tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), "ptrace %#x of thread %d" % (request, tid))
    os.waitpid(tid, WALL)
    return lambda: libc.ptrace(PTRACE_DETACH, tid, None, None)


class WatchedDaemon(Site):
    def test_ready_watchdog_and_heartbeat_stop_when_a_watcher_stalls(self):
        secret = "hb/0b1c-5e-secret"
        settings = [("pathCheckInterval", "0"), ("heartbeatUrl", "http://example.com/" + secret),
                    ("heartbeatInterval", "1")]
        site = self.site(settings, plans=[simsite.LoggerPlan("volt", delay=1, period=0.5)])
        site.write_config(site_settings=settings + [("statusFile", os.path.join(site.dir, "status"))])
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        path = os.path.join(site.dir, "notify")
        manager.bind(path)
        manager.settimeout(0.2)
        site.start_daemon(lwtest.BINARY, env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "1000000"})

        said = []

        def drain(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    said.append(manager.recv(256).decode())
                except socket.timeout:
                    pass

        hits = lambda: lwtest.read_text(site.http.log).count("GET /%s " % secret) if os.path.exists(site.http.log) else 0
        drain(4)
        self.assertEqual("READY=1", said[0] if said else None)
        self.assertGreaterEqual(said.count("WATCHDOG=1"), 5, said)
        lwtest.wait_until(lambda: hits() >= 2, 10, what="heartbeat requests")
        self.assertIn("[loggerwatch:heartbeaturl]=[http://example.com/********]", site.daemon_stderr())
        self.assertNotIn(secret, site.daemon_stderr() + site.daemon_stdout())

        pid = site.daemon.pid
        watcher = [int(t) for t in os.listdir("/proc/%d/task" % pid)
                   if lwtest.read_text("/proc/%d/task/%s/comm" % (pid, t)).strip() == "watcher"][0]
        self.addCleanup(stop_thread(watcher))
        # Its pause of 1 s plus the slack, then the supervisor's next look; the
        # manager's side keeps reading meanwhile, as systemd does.
        end = time.monotonic() + 60
        while "Thread stalled: watcher of volt.test*.dat" not in site.daemon_stderr():
            self.assertLess(time.monotonic(), end, "the stall was not said:\n" + site.daemon_stderr()[-1000:])
            drain(0.5)
        drain(1.5)  # a ping or a request under way when it was seen
        del said[:]
        before = hits()
        drain(4)
        self.assertEqual([], said, "no ping while a thread is wedged")
        self.assertEqual(before, hits(), "no heartbeat while a thread is wedged")
        # The status file, still rewritten, marks the wedged watcher's line.
        p = subprocess.run([os.environ["LW_CHECK"], "--status", site.config_path], env=site.daemon_env(),
                           cwd=site.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual(4, p.returncode, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"(?m)^loggerwatch running \(pid %d\); " % pid)
        self.assertRegex(p.stdout, r"(?m)^STALLED \(its thread \d+ s past its bound\) \[volt\] volt\.test\*\.dat: ")
        self.assertRegex(p.stdout, r"(?m)^power watch: ")  # within its bound: not marked


class JournalPriorities(Site):
    def test_prefixes_only_when_the_stream_is_the_journal(self):
        site = self.site(FAST)
        out = os.path.join(site.dir, "daemon.out")
        open(out, "ab").close()
        st = os.stat(out)
        site.start_daemon(lwtest.BINARY, merged=True, env={"JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino)})
        site.set_modem_mode("cms-error")
        self.wait_polls(site, 2)
        site.set_supply(False)
        # Said once the send has returned, a moment after the server stored the mail.
        lwtest.wait_until(lambda: "<5>Notice e-mailed to " in site.daemon_stdout(), 30, what="the outage by e-mail")
        lines = site.daemon_stdout().splitlines()
        dump = [l for l in lines if l.startswith("[")]
        self.assertTrue(dump, "the settings dump is plain data")
        # A check's result is routine; a failed one says why at info, on the next line.
        self.assertTrue([l for l in lines if re.match(r"<7>file: Error logger volt\.test\*\.dat rc = \d+$", l)], lines)
        self.assertEqual([], [l for l in lines if re.match(r"<[0-6]>file: .* rc = \d+$", l)])
        self.assertIn("<4>Power supply went out", lines)
        self.assertIn("<4>Error setting tex of message", lines)
        self.assertIn("<5>Notice e-mailed to ops-volt@site.test: Power supply went out!", lines)
        self.assertTrue([l for l in lines if l.startswith("<7>< 250")], "the SMTP trace at debug")
        self.assertEqual([], [l for l in lines if not l.startswith(("<", "["))], lines[-20:])

        site.loggers["volt"].sshd.set_mode("text", "garbage\n")
        failed = "<4>file: Error logger volt.test*.dat rc = -1\n<6>[volt] Check failed: the answer is no number: 'garbage '\n"
        lwtest.wait_until(lambda: failed in site.daemon_stdout(), 30, what="a failed check and its reason")

    def test_no_prefix_elsewhere(self):
        site = self.site(FAST)
        site.start_daemon(lwtest.BINARY, env={"JOURNAL_STREAM": "1:1"})
        lwtest.wait_until(lambda: " rc = " in site.daemon_stdout(), 30, what="a check")
        self.assertRegex(site.daemon_stdout(), r"(?m)^file: Error logger volt\.test\*\.dat rc = \d+$")
        self.assertNotRegex(site.daemon_stdout() + site.daemon_stderr(), r"(?m)^<\d>")


def journal_entry(datagram):
    """One datagram of the journal's native protocol as a dict: KEY=value
    lines, or KEY, a line feed, the value's 64-bit little-endian length and
    its bytes."""
    fields, at = {}, 0
    while at < len(datagram):
        eol = datagram.find(b"\n", at)
        line = datagram[at:eol if eol >= 0 else len(datagram)]
        if b"=" in line:
            key, value = line.split(b"=", 1)
            at = eol + 1 if eol >= 0 else len(datagram)
        else:
            size = int.from_bytes(datagram[eol + 1:eol + 9], "little")
            key, value = line, datagram[eol + 9:eol + 9 + size]
            at = eol + 9 + size + 1
        fields[key.decode()] = value.decode("utf-8", "replace")
    return fields


class JournalFields(Site):
    """In the journal, the daemon's events are entries with fields of their own."""

    def test_stale_alarm_entry_has_its_id_section_and_plain_text(self):
        site = self.site(FAST, plans=[simsite.LoggerPlan("volt", delay=3, period=1)])
        # The sandbox's /run is the test's: its journal socket is this one.
        os.makedirs("/run/systemd/journal", exist_ok=True)
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        journal.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        journal.bind("/run/systemd/journal/socket")
        self.addCleanup(os.unlink, "/run/systemd/journal/socket")
        self.addCleanup(journal.close)
        journal.settimeout(0.2)
        out = os.path.join(site.dir, "daemon.out")
        open(out, "ab").close()
        st = os.stat(out)
        site.start_daemon(lwtest.BINARY, merged=True, env={"JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino)})
        lwtest.wait_until(lambda: " rc = " in site.daemon_stdout(), 30, what="a first check")
        site.set_writing("volt", False)
        entries = []

        def alarms():
            try:
                entries.append(journal_entry(journal.recv(1 << 20)))
            except socket.timeout:
                pass
            return [e for e in entries if e.get("LOGGERWATCH_EVENT") == "alarm-email"]

        alarm = lwtest.wait_until(alarms, 40, what="the stale alarm's entry")[0]
        self.assertRegex(alarm["MESSAGE"], r"^Alarm e-mailed to ops-volt@site\.test: \[volt\] Error logger "
                                           r"volt\.test\*\.dat: File is \d+s old, but max is 3s?$")
        self.assertEqual(("4", "1289a6ab1930462690674fe882665ab6", "volt"),
                         (alarm["PRIORITY"], alarm["MESSAGE_ID"], alarm["LOGGERWATCH_SECTION"]), alarm)
        self.assertTrue(mails_with(site, "File is "), "the mail itself")
        # The entry took the line's place; routine lines stay on the stream, with their priority.
        self.assertNotIn("Alarm e-mailed", site.daemon_stdout())
        self.assertRegex(site.daemon_stdout(), r"(?m)^<7>file: Error logger volt\.test\*\.dat rc = \d+$")


class OfflineNoticePerNumber(Site):
    def test_one_notice_per_number_naming_its_loggers(self):
        phone = "+491700000099"
        plans = [simsite.LoggerPlan(n, delay=3, period=1, phone=phone) for n in ("north", "south", "west")]
        site = self.site(FAST + [("offlineNotice", "perNumber")], plans=plans)
        site.set_internet(False)
        site.start_daemon(lwtest.BINARY)
        notice = lambda: [s for s in site.sms() if "No connection to internet" in s["text"]]
        lwtest.wait_until(notice, 30, what="the offline notice")
        lwtest.wait_until(lambda: site.daemon_stderr().count("Internet unreachable, data acquisition OK") >= 3, 30,
                          what="every logger's look")
        time.sleep(8)
        self.assertEqual([(phone, "Loggers north.test*.dat, south.test*.dat, west.test*.dat: No connection to "
                                  "internet, but data acquisition is OK")],
                         [(s["number"], s["text"]) for s in notice()], site.account())
        # A new outage, a new notice.
        site.set_internet(True)
        lwtest.wait_until(lambda: site.daemon_stderr().count("Internet reachable again after") >= 3, 30,
                          what="the internet back for every logger")
        site.set_internet(False)
        lwtest.wait_until(lambda: len(notice()) == 2, 30, what="the next outage's notice")


class RecoveryMessages(Site):
    def test_each_kind_once_the_way_its_alarm_went(self):
        site = self.site([("powerInterval", "1"), ("pathCheckInterval", "0"), ("recoveryMessages", "yes")],
                         plans=[simsite.LoggerPlan("volt", delay=3, period=1)])
        site.start_daemon(lwtest.BINARY)
        subject = "Error logger volt.test*.dat"
        lwtest.wait_until(lambda: " rc = " in site.daemon_stdout(), 30, what="a first check")

        site.set_writing("volt", False)
        lwtest.wait_until(lambda: mails_with(site, "File is "), 30, what="the stale alarm")
        site.set_writing("volt", True)
        lwtest.wait_until(lambda: mails_with(site, " Data is fresh again after "), 30, what="fresh again")

        site.set_reachable("volt", False)
        lwtest.wait_until(lambda: mails_with(site, " Error connecting"), 60, what="the unreachable alarm")
        site.set_reachable("volt", True)
        lwtest.wait_until(lambda: mails_with(site, " Logger reachable again after "), 40, what="reachable again")

        site.set_internet(False)
        lwtest.wait_until(lambda: sms_with(site, subject + " No connection"), 30, what="the offline notice")
        site.set_internet(True)
        recovered = "Recovered logger volt.test*.dat"
        lwtest.wait_until(lambda: sms_with(site, recovered + " Internet reachable again after "), 30,
                          what="the internet back")

        site.set_supply(False)
        lwtest.wait_until(lambda: sms_with(site, OUTAGE), 20, what="the outage SMS")
        site.set_supply(True)
        lwtest.wait_until(lambda: sms_with(site, "Power supply is back after "), 20, what="the supply back")
        time.sleep(8)
        for found in (mails_with(site, " Data is fresh again after "), mails_with(site, " Logger reachable again"),
                      sms_with(site, recovered + " Internet reachable again"), sms_with(site, "Power supply is back")):
            self.assertEqual(1, len(found), site.account())
        # A recovery has a subject of its own.
        self.assertEqual(recovered, mails_with(site, " Data is fresh again")[0]["subject"])
        self.assertEqual([], sms_with(site, subject + " Data is fresh"), "the stale alarm went by e-mail")


class NoAlarmToNobody(Site):
    """An alarm goes to an address or a number that is there: a section without
    email alarms by SMS, one without either says so in one line, a [global]
    section of shared SMTP keys alarms nobody, and no empty number is dialled
    (stale alarm, power outage, offline notice)."""

    NUMBER = "+491700000001"

    def progress(self, site, name):
        return site.daemon_stdout().count("file: Error logger %s.test*.dat rc = " % name)

    def test_sms_way_without_an_address_and_one_line_without_anybody(self):
        plans = [simsite.LoggerPlan("nomail", delay=2, period=1, phone=self.NUMBER),
                 simsite.LoggerPlan("nobody", delay=2, period=1, phone="")]
        site = self.make_site(plans)
        sections = [("loggerwatch", dict(FAST))]
        for plan in plans:
            sections.append((plan.name, dict(site.section(plan), email="")))
        shared = dict(site.section(plans[0]))
        sections.append(("global", {k: shared[k] for k in ("smtp", "username", "password")}))
        site.config_path = lwtest.write_config(os.path.join(site.dir, "nobody.ini"), sections)
        site.start_daemon(lwtest.BINARY)

        site.set_writing("nomail", False)
        site.set_writing("nobody", False)
        stale = "Error logger nomail.test*.datFile is "
        lwtest.wait_until(lambda: sms_with(site, stale), 30, what="the stale alarm by SMS")
        nobody = "Alarm had nobody to reach (no email, no usable phoneNumber): "
        lwtest.wait_until(lambda: nobody + "[nobody] Error logger nobody.test*.dat: File is " in site.daemon_stderr(),
                          30, what="the line of the alarm without anybody")
        # The section of shared SMTP keys is a logger without url: it fails, and alarms nobody.
        lwtest.wait_until(lambda: nobody + "[global] Error logger: Error connecting to host: " in site.daemon_stderr(),
                          60, what="the [global] section's alarm to nobody")
        self.assertIn("Alarm sent by SMS to %s: [nomail] Error logger nomail.test*.dat: File is " % self.NUMBER,
                      site.daemon_stderr())
        # Said once for the episode, not at every check that finds the data stale.
        self.assertEqual(1, site.daemon_stderr().count(nobody + "[nobody] "), site.daemon_stderr())

        site.set_supply(False)
        lwtest.wait_until(lambda: sms_with(site, OUTAGE), 30, what="the outage SMS")
        self.wait_polls(site, 3)

        site.set_writing("nomail", True)
        site.set_writing("nobody", True)
        site.set_internet(False)
        lwtest.wait_until(lambda: sms_with(site, "Error logger nomail.test*.dat No connection"), 30,
                          what="the offline notice")
        # Two checks of nobody's after it saw the internet gone: its notice was due and is past.
        lwtest.wait_until(lambda: "[nobody] Internet unreachable" in site.daemon_stderr(), 30,
                          what="nobody's watcher seeing the internet gone")
        seen = self.progress(site, "nobody")
        lwtest.wait_until(lambda: self.progress(site, "nobody") >= seen + 2, 30, what="two more checks of nobody")

        self.assertEqual([], site.emails(), "no e-mail has a recipient")
        self.assertNotIn("E-mail not sent", site.daemon_stderr(), "no e-mail was even tried")
        texts = sorted(s["text"] for s in site.sms())
        self.assertEqual(3, len(texts), site.account())
        self.assertEqual([self.NUMBER] * 3, [s["number"] for s in site.sms()])
        # Every dial was one of these three messages: none to an empty number.
        self.assertEqual(['AT+CMGS="%s"' % self.NUMBER] * 3, site.dials())
        self.assertEqual(1, len(sms_with(site, OUTAGE)))


if __name__ == "__main__":
    unittest.main()
