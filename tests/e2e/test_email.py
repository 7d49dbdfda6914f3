"""Delivery of alarm e-mails by Email::send against the aiosmtpd test server
over real TLS, with a test CA trusted through libcurl's default store."""
import base64
import glob
import json
import os
import re
import subprocess
import time
import unittest

import http_site
import lwtest
import simsite
import sitetest
import test_check
import testca

EMAIL_SEND = os.environ.get("EMAIL_SEND", os.path.join(lwtest.BUILD_DIR, "tests", "email_send"))
SERVER = os.path.join(lwtest.SIM_DIR, "smtp_server.py")
HOST = "smtp.test"
USER = "alarm@board.example.net"
PASSWORD = "Pa55-w0rd!x"
TO = "ops@example.org"
SUBJECT = "Error logger 10.0.0.7/data/*.csv"
BODY = "File is 700s old, but max is 600"

DATE_RE = (r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
           r"\d{4} \d\d:\d\d:\d\d [+-]\d{4}")


def b64(text):
    return base64.b64encode(text.encode()).decode()


# The password as it could leak: in clear, as LOGIN sends it, as PLAIN sends
# it, as an HTTP Basic header would carry it.
SECRETS = [PASSWORD, b64(PASSWORD), b64("\0%s\0%s" % (USER, PASSWORD)), b64("%s:%s" % (USER, PASSWORD))]
# A server name libcurl guesses no SMTP from (it would for "smtp.*"), as in
# "mail.example.net:587".
MAIL_HOST = "mail.test"


def message_re(body):
    return re.compile(
        "Date: " + DATE_RE + re.escape("\r\nTo: <%s>\r\nFrom: <%s> (Zirezedo)\r\nCc: <%s> (Zirezedo)\r\n"
                                       % (TO, USER, TO)) +
        r"Message-ID: <\d{14}\.[0-9A-Za-z]{22}" +
        re.escape("@board.example.net>\r\nSubject: %s\r\n\r\n%s\r\n\r\n\r\n\r\n" % (SUBJECT, body)) + r"\Z")


def large_body():
    # Well above libcurl's 64 KiB upload buffer; lines starting with a dot
    # check the transparency round trip too.
    lines = ["%05d %s" % (i, ("." if i % 7 == 0 else "x") * 70) for i in range(6000)]
    lines[1] = "." + lines[1]
    return "\r\n".join(lines)


class SmtpServer:
    def __init__(self, certs, port, tls="starttls", mode="ok", auth="any", control=None):
        self.dir = lwtest.scratch("smtp")
        self.mailbox = os.path.join(self.dir, "mailbox")
        self.events_path = os.path.join(self.dir, "events.jsonl")
        argv = [lwtest.PYTHON, SERVER, "--host", "127.0.0.1", "--port", str(port),
                "--cert", certs["cert"], "--key", certs["key"], "--user", USER, "--password", PASSWORD,
                "--mailbox", self.mailbox, "--tls", tls, "--mode", mode, "--auth", auth,
                "--events", self.events_path]
        if control:
            argv += ["--control", control]
        self.proc = lwtest.Process(argv, workdir=self.dir, name="smtp")
        try:
            self.proc.wait_output("READY", 20)
        except AssertionError:
            self.proc.stop()
            raise AssertionError("smtp server did not start: " + self.proc.stderr())

    def messages(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.mailbox, "*.json"))):
            with open(path) as f:
                out.append(json.load(f))
        return out

    def events(self, kind):
        return [e for e in map(json.loads, lwtest.read_text(self.events_path).splitlines()) if e["event"] == kind]

    def stop(self):
        self.proc.stop()


def send(url, body=BODY, timeout=60, to=TO):
    work = lwtest.scratch("send")
    body_path = os.path.join(work, "body.txt")
    with open(body_path, "w", newline="") as f:
        f.write(body)
    start = time.monotonic()
    r = subprocess.run([EMAIL_SEND, url, USER, PASSWORD, to, USER, "Zirezedo", SUBJECT, body_path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout)
    elapsed = time.monotonic() - start
    m = re.fullmatch(r"rc=(-?\d+)\n", r.stdout.decode())
    if not m:
        raise AssertionError("driver printed %r, stderr %r" % (r.stdout, r.stderr[-2000:]))
    return int(m.group(1)), r.stderr.decode("utf-8", "replace"), elapsed


def delivery_bound():
    out = subprocess.run([EMAIL_SEND, "--bound"], stdout=subprocess.PIPE, check=True, timeout=10).stdout
    return int(out)


_CERTS = {}


def certs():
    """A trusted CA with a certificate for HOST, and a rogue CA's certificate
    for the same name that nothing trusts."""
    if not _CERTS:
        _CERTS["trusted"] = testca.make_test_ca(lwtest.scratch("ca"), HOST)
        _CERTS["rogue"] = testca.make_test_ca(lwtest.scratch("rogue"), HOST, name="unknown CA")
        testca.trust(_CERTS["trusted"]["ca_cert"], HOST)
        _CERTS["mail"] = testca.make_test_ca(lwtest.scratch("mail-ca"), MAIL_HOST, name="mail test CA")
        testca.trust(_CERTS["mail"]["ca_cert"], MAIL_HOST)
    return _CERTS


class EmailCase(unittest.TestCase):
    def check_no_secret(self, stderr):
        for secret in SECRETS:
            self.assertNotIn(secret, stderr)

    def check_trace(self, stderr, host=HOST):
        # The trace itself must still be there, or the secret check proves nothing.
        self.assertRegex(stderr, r"(?m)^\* .*Connected to %s" % re.escape(host))


class DeliveryTest(EmailCase):
    # name, server tls, mode, auth, URL scheme, certificate, body, rc, error text, mechanism used
    CASES = [
        ("STARTTLS, LOGIN", "starttls", "ok", "LOGIN", "smtp", "trusted", BODY, 0, None, "LOGIN"),
        ("STARTTLS, PLAIN", "starttls", "ok", "PLAIN", "smtp", "trusted", BODY, 0, None, "PLAIN"),
        ("implicit TLS", "implicit", "ok", "any", "smtps", "trusted", BODY, 0, None, "PLAIN"),
        ("larger than the upload buffer", "starttls", "ok", "any", "smtp", "trusted", large_body(), 0, None,
         "PLAIN"),
        ("no TLS offered", "none", "ok", "any", "smtp", "trusted", BODY, 64, "Requested SSL level failed", None),
        ("login refused, LOGIN", "starttls", "refuse-login", "LOGIN", "smtp", "trusted", BODY, 67, "Login denied",
         "LOGIN"),
        ("login refused, PLAIN", "implicit", "refuse-login", "PLAIN", "smtps", "trusted", BODY, 67,
         "Login denied", "PLAIN"),
        ("certificate from an unknown CA", "starttls", "ok", "any", "smtp", "rogue", BODY, 60,
         "SSL peer certificate or SSH remote key was not OK", None),
        ("unknown CA, implicit TLS", "implicit", "ok", "any", "smtps", "rogue", BODY, 60,
         "SSL peer certificate or SSH remote key was not OK", None),
    ]

    def test_cases(self):
        for i, (name, tls, mode, auth, scheme, cert, body, want_rc, error, mech) in enumerate(self.CASES):
            with self.subTest(name):
                port = 2525 + i
                server = SmtpServer(certs()[cert], port, tls=tls, mode=mode, auth=auth)
                try:
                    rc, stderr, _ = send("%s://%s:%d" % (scheme, HOST, port), body)
                finally:
                    server.stop()
                self.assertEqual(rc, want_rc, stderr[-3000:])
                self.check_trace(stderr)
                self.check_no_secret(stderr)
                self.assertNotRegex(stderr, r"(?mi)^> AUTH")
                failures = re.findall(r"(?m)^curl_easy_perform\(\) failed: .*$", stderr)
                self.assertEqual(failures, ["curl_easy_perform() failed: " + error] if error else [])
                # libcurl's own words follow when it has any, one clean line: the
                # reason the generic text hides (it has none for a refused login).
                details = re.findall(r"(?m)^curl error detail: (.*)$", stderr)
                self.assertLessEqual(len(details), 1 if error else 0, stderr[-2000:])
                if cert == "rogue":
                    self.assertEqual(1, len(details), stderr[-2000:])
                    self.assertIn("certificate", details[0])
                    self.assertNotEqual(details[0], error)
                auths = server.events("auth")
                self.assertEqual([(a["mechanism"], a["ok"], a["tls"]) for a in auths],
                                 [(mech, want_rc == 0, True)] if mech else [])
                messages = server.messages()
                if want_rc != 0:
                    self.assertEqual(messages, [])
                    self.assertEqual(server.events("mail") + server.events("rcpt"), [])
                    self.assertEqual(len(server.events("connect")), 1)  # it did reach the server
                    continue
                self.assertEqual(len(messages), 1)
                msg = messages[0]
                self.assertEqual(msg["mail_from"], USER)
                self.assertEqual(msg["rcpt_tos"], [TO, TO])
                self.assertRegex(msg["data"], message_re(body))
                self.assertIn("> MAIL FROM:<%s>" % USER, stderr)
                self.assertEqual(stderr.count("> RCPT TO:<%s>" % TO), 2)

    def test_no_recipient_nothing_sent_and_not_delivered(self):
        # A server that would take the empty path "<>" never hears of it.
        server = SmtpServer(certs()["trusted"], 2610)
        try:
            rc, stderr, _ = send("smtp://%s:2610" % HOST, to="")
        finally:
            server.stop()
        self.assertEqual(43, rc)  # CURLE_BAD_FUNCTION_ARGUMENT: not delivered
        self.assertEqual("E-mail not sent: no recipient address\n", stderr)
        self.assertEqual([], server.events("connect"))
        self.assertEqual([], server.messages())

    def test_mode_switched_through_control_file(self):
        control = os.path.join(lwtest.scratch("control"), "mode")
        with open(control, "w") as f:
            f.write("refuse-login\n")
        server = SmtpServer(certs()["trusted"], 2600, mode="ok", control=control)
        try:
            refused, err1, _ = send("smtp://%s:2600" % HOST)
            with open(control, "w") as f:
                f.write("ok\n")
            delivered, err2, _ = send("smtp://%s:2600" % HOST)
        finally:
            server.stop()
        self.assertEqual((refused, delivered), (67, 0), err1[-2000:] + err2[-2000:])
        self.assertEqual(len(server.messages()), 1)


class SharedTrustTest(EmailCase):
    """The CA bundle is read once for many transfers, and again when it changes."""

    def test_bundle_read_once_and_on_change(self):
        server = SmtpServer(certs()["trusted"], 2700)
        body_path = os.path.join(lwtest.scratch("body"), "body.txt")
        with open(body_path, "w") as f:
            f.write(BODY)
        bundle = os.environ["LW_CA_BUNDLE"]
        with open(bundle) as f:
            trusted = f.read()
        p = subprocess.Popen([EMAIL_SEND, "--each-line", "smtp://%s:2700" % HOST, USER, PASSWORD, TO, USER,
                              "Zirezedo", SUBJECT, body_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        try:
            def send_one():
                p.stdin.write("send\n")
                p.stdin.flush()
                return p.stdout.readline().strip()
            self.assertEqual([send_one() for _ in range(3)], ["rc=0 loads=1"] * 3)
            # The test CA taken out of the bundle: no longer trusted, at once.
            with open(bundle, "w") as f:
                f.write(trusted.replace(lwtest.read_text(certs()["trusted"]["ca_cert"]), ""))
            self.assertEqual(send_one(), "rc=60 loads=2")
            with open(bundle, "w") as f:
                f.write(trusted)
            self.assertEqual(send_one(), "rc=0 loads=3")
        finally:
            p.stdin.close()
            p.wait(60)
            server.stop()
            with open(bundle, "w") as f:
                f.write(trusted)
        self.assertEqual(len(server.messages()), 4)


class ProtocolTest(EmailCase):
    """Only SMTP is spoken: a URL without a scheme is smtp://, any other
    scheme is refused before anything goes out."""
    # name, URL (host, port and file filled in), server tls, rc, error text
    CASES = [
        ("no scheme", "%(host)s:%(port)d", "starttls", 0, None),
        ("smtp://", "smtp://%(host)s:%(port)d", "starttls", 0, None),
        ("smtps://", "smtps://%(host)s:%(port)d", "implicit", 0, None),
        ("http://", "http://%(host)s:%(port)d/", "starttls", 1, "Unsupported protocol"),
        ("file://", "file://%(file)s", "starttls", 1, "Unsupported protocol"),
    ]

    def test_url_table(self):
        secret_file = os.path.join(lwtest.scratch("file"), "secret.txt")
        with open(secret_file, "w") as f:
            f.write("file-content-never-read\n")
        for i, (name, url, tls, want_rc, error) in enumerate(self.CASES):
            with self.subTest(name):
                port = 2800 + i
                server = SmtpServer(certs()["mail"], port, tls=tls)
                try:
                    rc, stderr, _ = send(url % {"host": MAIL_HOST, "port": port, "file": secret_file})
                finally:
                    server.stop()
                self.assertEqual(rc, want_rc, stderr[-3000:])
                self.check_no_secret(stderr)
                self.assertNotRegex(stderr, r"(?i)authorization")
                failures = re.findall(r"(?m)^curl_easy_perform\(\) failed: .*$", stderr)
                self.assertEqual(failures, ["curl_easy_perform() failed: " + error] if error else [])
                if error:
                    # Refused before any transfer: no trace, no connection, nothing read.
                    self.assertEqual(stderr, "curl_easy_perform() failed: %s\n" % error)
                    self.assertEqual(server.events("connect"), [])
                    self.assertEqual(server.messages(), [])
                    continue
                self.check_trace(stderr, MAIL_HOST)
                auths = server.events("auth")
                self.assertEqual([(a["ok"], a["tls"]) for a in auths], [(True, True)])
                self.assertEqual([m["rcpt_tos"] for m in server.messages()], [[TO, TO]])


class SilentServerTest(EmailCase):
    def test_accept_then_silence_ends_within_the_bound(self):
        bound = delivery_bound()
        self.assertLessEqual(bound, 120)
        server = SmtpServer(certs()["trusted"], 2700, mode="silent")
        try:
            rc, stderr, elapsed = send("smtp://%s:2700" % HOST, timeout=bound + 60)
        finally:
            server.stop()
        self.assertEqual(rc, 28, stderr[-2000:])
        self.assertIn("curl_easy_perform() failed: Timeout was reached\n", stderr)
        self.check_trace(stderr)
        self.check_no_secret(stderr)
        self.assertEqual(len(server.events("connect")), 1)
        # Ended by the bound, not by anything sooner or much later.
        self.assertGreaterEqual(elapsed, bound - 1)
        self.assertLess(elapsed, bound + 15)
        self.assertEqual(server.messages(), [])


# The site's server, greeting later than the old limits of the way check
# (30 s) and the check (20 s) but within a delivery's.
SLOW_GREETING = ["--greeting-delay", "40"]


def greeting_waits(site):
    """Seconds between each connection and its login, from the server's events."""
    events = [json.loads(l) for l in lwtest.read_text(os.path.join(site.dir, "smtp-events.jsonl")).splitlines()
              if l.strip()]
    connects = [e["time"] for e in events if e["event"] == "connect"]
    logins = [e["time"] for e in events if e["event"] == "auth" and e["ok"]]
    return [b - a for a, b in zip(connects, logins)]


class SlowGreetingWayCheck(sitetest.SiteTest):
    def test_the_way_check_waits_as_long_as_a_delivery(self):
        site = self.make_site([simsite.LoggerPlan("volt", delay=600)], smtp_args=SLOW_GREETING)
        status = os.path.join(site.dir, "status")
        site.write_config(site_settings=[("pathCheckInterval", "2"), ("statusFile", status)])
        site.start_daemon(lwtest.BINARY)
        # Until the first check ends the line says what was kept from before the start.
        line = re.compile(r"(?m)^e-mail way loggerwatch@site\.test: ((?:works|broken).*)$")
        found = lwtest.wait_until(lambda: line.search(lwtest.read_text(status)), 150, interval=0.5,
                                  what="the way check's result in the status file")
        self.assertTrue(found.group(1).startswith("works; checked at "), found.group(0))
        self.assertGreaterEqual(min(greeting_waits(site)), 39, "the server did greet late")
        self.assertNotIn("E-mail way broken", site.daemon_stdout() + site.daemon_stderr())
        self.assertEqual([], [s for s in site.sms() if s["text"].startswith("E-mail way broken")], site.account())


class SlowGreetingCheck(test_check.CheckTest):
    def test_the_check_waits_as_long_as_a_delivery(self):
        site = self.make_site([simsite.LoggerPlan("alpha")], smtp_args=SLOW_GREETING)
        p = self.run_check(site)
        steps = self.steps(p.stdout)
        for name in ("mail.connect", "mail.tls", "mail.login"):
            self.assertEqual("PASS", self.find(steps, None, name)[0], p.stdout)
        self.assertGreaterEqual(min(greeting_waits(site)), 39, "the server did greet late")
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)


REFUSED = "nobody@site.test"
REFUSAL = "recipient refused: 550 5.1.1 <nobody@site.test>: Recipient address rejected: User unknown"


class RefusedRecipient(test_check.CheckTest):
    def site(self):
        site = self.make_site([simsite.LoggerPlan("volt", delay=3, mail=REFUSED)],
                              smtp_args=["--reject-rcpt", REFUSED])
        site.write_config(site_settings=[("pathCheckInterval", "0")])
        return site

    def test_the_journal_names_the_refusal(self):
        site = self.site()
        site.start_daemon(lwtest.BINARY)
        site.set_writing("volt", False)
        lwtest.wait_until(lambda: REFUSAL in site.daemon_stderr(), 90, what="the refusal in the journal")
        lines = site.daemon_stderr().splitlines()
        at = lines.index(REFUSAL)
        # libcurl's own lines stay, just before it.
        self.assertEqual("curl_easy_perform() failed: Failed sending data to the peer", lines[at - 2])
        self.assertTrue(lines[at - 1].startswith("curl error detail: RCPT failed: 550"), lines[at - 1])
        self.assertEqual([], site.emails())

    def test_send_shows_the_refusal(self):
        site = self.site()
        p = self.run_check(site, "--send")
        self.assertEqual(1, p.returncode, p.stdout + p.stderr)
        step = self.find(self.steps(p.stdout), None, "mail.send")
        self.assertEqual(("FAIL", "loggerwatch@site.test at smtp://smtp.test:587: test message to nobody@site.test "
                                  "not delivered: " + REFUSAL), (step[0], step[3]))


class HeartbeatAnswers(sitetest.SiteTest):
    def test_redirect_and_server_error_said_once_each_with_their_code(self):
        site = self.make_site([simsite.LoggerPlan("volt", delay=600)])
        http_site.add_hosts_entry("hb.test", "127.0.0.6")
        log = os.path.join(site.dir, "hb.log")
        # A redirect back to the same site: a followed one would show in its log.
        hb = http_site.HttpSite(host="127.0.0.6", port=80, mode="302", log=log,
                                location="http://ping:s3cret@hb.test/moved/here?k=1")
        hb.start()
        self.addCleanup(hb.stop)
        site.write_config(site_settings=[("pathCheckInterval", "0"), ("heartbeatUrl", "http://hb.test/hb-secret"),
                                         ("heartbeatInterval", "1")])
        site.start_daemon(lwtest.BINARY)
        shown = "Heartbeat to http://hb.test/******** "
        said = lambda text: site.daemon_stderr().splitlines().count(shown + text)
        pings = lambda: lwtest.read_text(log).count("GET /hb-secret ")

        def episode(mode, failure):
            hb.set_mode(mode)
            lwtest.wait_until(lambda: said(failure), 30, what="the %s said" % mode)
            seen = pings()
            lwtest.wait_until(lambda: pings() >= seen + 3, 30, what="three more pings")
            self.assertEqual(1, said(failure), site.daemon_stderr()[-2000:])

        episode("302", "failed: redirect not followed (HTTP 302 to http://********@hb.test/moved/here?k=1)")
        hb.set_mode("ok")
        lwtest.wait_until(lambda: said("answered again"), 30, what="the heartbeat's return")
        episode("500", "failed: HTTP response code said error (HTTP 500)")
        self.assertEqual(1, said("answered again"))
        self.assertNotIn("GET /moved/", lwtest.read_text(log))
        self.assertNotIn("s3cret", site.daemon_stderr() + site.daemon_stdout())


if __name__ == "__main__":
    unittest.main()
