"""The webhook way on the simulated site: each logger's alarm posted to a
local receiver over TLS from a test CA, beside the e-mail; a receiver that
fails, redirects or cannot be verified leaves the alarm to the SMS; nothing
is posted twice across a restart; the way check proves the hook. The
hook's path is a secret no output shows."""
import json
import os
import re
import subprocess
import unittest

import lwtest
import simsite
import sitetest
import testca
import webhook_site

HOOK_HOST = "hooks.test"
ROGUE_HOST = "push.test"
PORT = 8443
ROGUE_PORT = 8444
SHOWN = "https://%s:%d/********" % (HOOK_HOST, PORT)
CHECK = os.environ.get("LW_CHECK", "")
STEP = re.compile(r"^(PASS|WARN|FAIL) (?:\[[^\]]+\] )?([a-z.]+): (.*)$")


def secret(name):
    return "T0/B0/s3cret-" + name


class Hooks(sitetest.SiteTest):
    def wait(self, site, predicate, timeout, what):
        try:
            lwtest.wait_until(predicate, timeout, what=what)
        except AssertionError as e:
            raise AssertionError("%s\n%s\n--- stdout\n%s\n--- stderr\n%s" % (
                e, site.account(), site.daemon_stdout()[-4000:], site.daemon_stderr()[-4000:])) from None

    def receivers(self, site):
        ca = testca.make_test_ca(os.path.join(site.dir, "hook-ca"), host=HOOK_HOST)
        testca.trust(ca["ca_cert"], host=HOOK_HOST)
        # A CA nobody trusts, for a receiver whose certificate must be refused.
        rogue = testca.make_test_ca(os.path.join(site.dir, "rogue-ca"), host=ROGUE_HOST, name="rogue CA")
        with open("/etc/hosts", "a") as f:
            f.write("127.0.0.1\t%s\n" % ROGUE_HOST)
        hooks = webhook_site.WebhookSite(PORT, os.path.join(site.dir, "hooks.jsonl"),
                                         cert=ca["cert"], key=ca["key"]).start()
        self.addCleanup(hooks.stop)
        rogues = webhook_site.WebhookSite(ROGUE_PORT, os.path.join(site.dir, "rogue.jsonl"),
                                          cert=rogue["cert"], key=rogue["key"]).start()
        self.addCleanup(rogues.stop)
        return hooks, rogues

    def write_config(self, site, hooks, settings=()):
        """Every section as the site writes it, with its webhook (name ->
        (url, format, keep the e-mail))."""
        path = os.path.join(site.dir, "loggerwatch.ini")
        with open(path, "w") as f:
            if settings:
                f.write("[loggerwatch]\n" + "".join("%s = %s\n" % kv for kv in settings) + "\n")
            for plan in site.plans:
                url, form, mail = hooks[plan.name]
                f.write("[%s]\n" % plan.name)
                for k, v in site.section(plan):
                    if k != "email" or mail:
                        f.write("%s = %s\n" % (k, v))
                f.write("webhook = %s\nwebhookFormat = %s\n\n" % (url, form))
        site.config_path = path

    def checks(self, site, name):
        return site.daemon_stdout().count("file: Error logger %s.test*.dat rc = " % name)

    def posts(self, receiver, name):
        return [r for r in receiver.requests() if r["method"] == "POST" and r["path"].endswith("s3cret-" + name)]

    def sms_for(self, site, name):
        return [s for s in site.sms() if s["text"].startswith("Error logger %s.test*.dat" % name)]


class Webhooks(Hooks):
    def test_bodies_failures_fallback_and_no_repeat_across_a_restart(self):
        names = ["jsonok", "textok", "err500", "gone", "moved", "untrusted"]
        site = self.make_site([simsite.LoggerPlan(n, delay=3, period=1) for n in names])
        hooks, rogues = self.receivers(site)
        base = "https://%s:%d/" % (HOOK_HOST, PORT)
        table = {
            "jsonok": (base + "ok/" + secret("jsonok"), "json", True),
            "textok": (base + "nocontent/" + secret("textok"), "text", False),
            "err500": (base + "500/" + secret("err500"), "json", False),
            "gone": (base + "404/" + secret("gone"), "json", False),
            "moved": (base + "302/" + secret("moved"), "text", False),
            "untrusted": ("https://%s:%d/ok/%s" % (ROGUE_HOST, ROGUE_PORT, secret("untrusted")), "json", False),
        }
        state = os.path.join(site.dir, "state")
        os.makedirs(state)
        self.write_config(site, table, [("pathCheckInterval", "0"), ("stateDirectory", state)])
        site.start_daemon(lwtest.BINARY)
        self.wait(site, lambda: all(self.checks(site, n) > 0 for n in names), 60, what="a first check of each")
        for n in names:
            site.set_writing(n, False)

        def arrived():
            return (self.posts(hooks, "jsonok") and self.posts(hooks, "textok")
                    and site.emails() and all(self.sms_for(site, n) for n in ("err500", "gone", "moved", "untrusted")))
        self.wait(site, arrived, 90, what="every alarm by its way")

        # json: one object with the message and the event's fields.
        post = self.posts(hooks, "jsonok")[0]
        self.assertEqual("application/json", post["headers"].get("content-type"))
        body = json.loads(post["body"])
        subject = "Error logger jsonok.test*.dat"
        self.assertEqual(subject, body["title"])
        self.assertTrue(body["message"].startswith("File is "), body)
        self.assertEqual(subject + "\n" + body["message"], body["text"])
        self.assertEqual(8, body["priority"])
        self.assertEqual(("jsonok", "stale", "jsonok.test", "*.dat", False),
                         (body["section"], body["kind"], body["url"], body["mask"], body["recovery"]))
        self.assertRegex(body["since"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        # Beside the e-mail, which says the same.
        mail = [m for m in site.emails() if m["subject"] == subject]
        self.assertEqual(1, len(mail), site.account())
        self.assertEqual(mail[0]["body"].strip(), body["message"])

        # text: the plain text, its title a header.
        post = self.posts(hooks, "textok")[0]
        self.assertEqual("Error logger textok.test*.dat", post["headers"].get("title"))
        self.assertTrue(post["headers"].get("content-type", "").startswith("text/plain"), post)
        self.assertTrue(post["body"].startswith("File is "), post)

        # A webhook that got through is the alarm delivered: no SMS.
        self.assertEqual([], self.sms_for(site, "jsonok") + self.sms_for(site, "textok"))
        out = site.daemon_stdout()
        for code in ("HTTP 500", "HTTP 404", "HTTP 302, a redirect is not followed"):
            self.assertIn("Webhook %s not delivered: %s" % (SHOWN, code), out)
        self.assertNotIn("/moved/", [r["path"] for r in hooks.requests()])
        # The rogue receiver's certificate is refused before any request.
        self.assertEqual([], rogues.requests())
        self.assertIn("Webhook https://%s:%d/******** not delivered: " % (ROGUE_HOST, ROGUE_PORT), out)
        self.assertIn("Alarm posted to webhook %s: [jsonok]" % SHOWN, site.daemon_stderr())

        # A restart while every logger is still stale, once each delivery is kept: nothing again.
        def kept():
            text = lwtest.read_text(os.path.join(state, "state"))
            return all(re.search(r"kind=stale section=%s .*reached=" % n, text) for n in names)
        self.wait(site, kept, 30, what="every delivery kept")
        site.daemon.terminate()
        site.daemon.wait(20)
        before = {n: self.checks(site, n) for n in names}
        site.start_daemon(lwtest.BINARY)
        self.wait(site, lambda: all(self.checks(site, n) >= before[n] + 3 for n in names), 60,
                          what="three checks of each after the restart")
        for n in ("jsonok", "textok", "err500", "gone", "moved"):
            self.assertEqual(1, len(self.posts(hooks, n)), "%s: %s\n%s" % (n, self.posts(hooks, n), site.account()))
        for n in ("err500", "gone", "moved", "untrusted"):
            self.assertEqual(1, len(self.sms_for(site, n)), site.account())
        self.assertEqual(1, len(site.emails()), site.account())

        # The hook's secret is in no output, the settings dump included.
        everything = site.daemon_stdout() + site.daemon_stderr()
        self.assertIn("webhook]=[%s]" % SHOWN, everything)
        self.assertNotIn("s3cret", everything)


class WayCheck(Hooks):
    def test_a_head_proves_the_hook_a_failing_one_is_reported_by_sms(self):
        site = self.make_site([simsite.LoggerPlan("probe", delay=30, period=1)])
        hooks, _ = self.receivers(site)
        url = "https://%s:%d/500/%s" % (HOOK_HOST, PORT, secret("probe"))
        self.write_config(site, {"probe": (url, "json", True)}, [("pathCheckInterval", "3"), ("powerInterval", "1")])
        site.start_daemon(lwtest.BINARY)
        report = "Webhook way broken: HTTP 500, for " + SHOWN
        self.wait(site, lambda: [s for s in site.sms() if s["text"] == report], 60, what="the way report")
        methods = {r["method"] for r in hooks.requests()}
        self.assertEqual({"HEAD"}, methods, "the way check posts nothing")
        self.assertNotIn("s3cret", site.daemon_stdout() + site.daemon_stderr())


class CheckSteps(Hooks):
    def test_each_hook_once_proven_and_sent_to_a_failing_one_reported(self):
        if not CHECK:
            self.skipTest("LW_CHECK names no check binary")
        site = self.make_site([simsite.LoggerPlan(n) for n in ("good", "same", "bad")])
        hooks, _ = self.receivers(site)
        good = "https://%s:%d/ok/%s" % (HOOK_HOST, PORT, secret("good"))
        bad = "https://%s:%d/500/%s" % (HOOK_HOST, PORT, secret("bad"))
        missing = os.path.join(site.dir, "no-such-dir")
        self.write_config(site, {"good": (good, "json", True), "same": (good, "text", True), "bad": (bad, "text", True)},
                          [("webhook", good), ("metricsFile", os.path.join(missing, "loggerwatch.prom"))])
        p = subprocess.run([CHECK, "--send", site.config_path], env=site.daemon_env(), cwd=site.dir,
                           capture_output=True, text=True, timeout=120)
        steps = [STEP.match(l).groups() for l in p.stdout.splitlines() if STEP.match(l)]
        self.assertEqual(1, p.returncode, p.stdout + p.stderr)
        self.assertEqual([
            ("PASS", "webhook", SHOWN + ": answers a HEAD request, nothing posted"),
            ("PASS", "webhook.send", SHOWN + ": test message taken (json)"),
            ("FAIL", "webhook", SHOWN + ": HTTP 500"),
        ], [s for s in steps if s[1].startswith("webhook")], p.stdout)
        # No unit on this machine: the package's user, who must be granted the directory.
        self.assertIn(("FAIL", "metrics", "the directory %s of metricsFile does not exist: no metrics are written "
                       "(install prometheus-node-exporter or create it, then: setfacl -m u:loggerwatch:rwx %s)"
                       % (missing, missing)), steps)
        posts = [r for r in hooks.requests() if r["method"] == "POST"]
        self.assertEqual(1, len(posts), "one test event, to the hook that answered")
        self.assertTrue(posts[0]["path"].endswith(secret("good")))
        body = json.loads(posts[0]["body"])
        self.assertEqual("loggerwatch-check: test message, no alarm", body["title"])
        self.assertEqual("loggerwatch", body["section"])
        self.assertEqual(2, len([r for r in hooks.requests() if r["method"] == "HEAD"]))
        self.assertNotIn("s3cret", p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
