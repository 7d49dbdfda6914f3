"""The metrics file as a fleet's Prometheus reads it: Debian's
prometheus-node-exporter, started in the sandbox with only its textfile
collector on the metrics directory, is scraped over loopback while the
daemon runs on the simulated site; promtool checks the file and the example
alert rules with their test file."""
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
import urllib.request

import lwtest
import simsite
import sitetest

EXPORTER = "/usr/bin/prometheus-node-exporter"
PROMTOOL = "/usr/bin/promtool"
PORT = 9100  # the sandbox's own network namespace: no other test sees it
RULES = os.path.join(lwtest.SOURCE_DIR, "etc", "loggerwatch-alerts.yml")
RULES_TEST = os.path.join(lwtest.SOURCE_DIR, "tests", "e2e", "loggerwatch-alerts.test.yml")

SERIES = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def parse(text):
    """{(name, ((label, value), ...)): value} of every series in a scrape."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SERIES.match(line)
        if not m:
            raise AssertionError("no series line: %r" % line)
        labels = tuple(sorted((k, v.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\"))
                              for k, v in LABEL.findall(m.group(2) or "")))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def tools_or_skip(case):
    for tool in (EXPORTER, PROMTOOL):
        if not os.access(tool, os.X_OK):
            case.skipTest("%s is not installed (scripts/install-deps.sh)" % tool)


class Exporter:
    """node-exporter with its textfile collector alone, on 127.0.0.1:PORT."""

    def __init__(self, directory):
        self.proc = lwtest.Process([EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                                    "--collector.textfile.directory=" + directory,
                                    "--web.listen-address=127.0.0.1:%d" % PORT], name="node-exporter")
        lwtest.wait_until(self.answers, 20, what="node-exporter on port %d" % PORT)

    def answers(self):
        try:
            self.scrape_text()
            return True
        except OSError:
            if self.proc.proc.poll() is not None:
                raise AssertionError("node-exporter ended: " + self.proc.stderr()[-2000:])
            return False

    def scrape_text(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % PORT, timeout=5) as r:
            return r.read().decode()

    def scrape(self):
        return parse(self.scrape_text())

    def stop(self):
        self.proc.stop()


def value(series, name, **labels):
    """One series' value; node-exporter gives every series of a family the
    same labels (empty where the file has none)."""
    return series.get((name, tuple(sorted(labels.items()))))


class MetricsSite(sitetest.SiteTest):
    def setUp(self):
        tools_or_skip(self)
        self.site = self.make_site([simsite.LoggerPlan("volt", delay=3, period=1)])
        self.metrics_dir = os.path.join(self.site.dir, "node-exporter")
        os.mkdir(self.metrics_dir)
        self.metrics = os.path.join(self.metrics_dir, "loggerwatch.prom")
        self.state_dir = os.path.join(self.site.dir, "state")
        os.mkdir(self.state_dir)
        self.site.write_config(site_settings=[
            ("powerInterval", "1"), ("pathCheckInterval", "2"), ("stateDirectory", self.state_dir),
            ("statusFile", os.path.join(self.state_dir, "status")), ("metricsFile", self.metrics)])
        self.exporter = Exporter(self.metrics_dir)
        self.addCleanup(self.exporter.stop)

    def wait_scraped(self, what, predicate, timeout=40):
        """The first scrape where predicate(series) holds."""
        seen = {}

        def scraped():
            seen["last"] = self.exporter.scrape()
            return predicate(seen["last"])
        try:
            lwtest.wait_until(scraped, timeout, interval=0.25, what=what)
        except AssertionError:
            raise AssertionError("%s; last scrape:\n%s\ndaemon:\n%s" % (
                what, self.exporter.scrape_text(), self.site.daemon_stderr()[-3000:]))
        return seen["last"]

    def check(self, *args):
        return subprocess.run([os.environ["LW_CHECK"]] + list(args) + [self.site.config_path],
                              env=self.site.daemon_env(), cwd=self.site.dir, capture_output=True, text=True,
                              timeout=120)


class ScrapedMetrics(MetricsSite):
    def test_stale_alarm_silence_and_outage(self):
        site = self.site
        site.start_daemon(lwtest.BINARY)
        s = self.wait_scraped("a fresh logger, working ways and a present supply", lambda s: (
            value(s, "loggerwatch_section_reachable", section="volt") == 1
            and value(s, "loggerwatch_way_up", way="sms", account="") == 1
            and value(s, "loggerwatch_way_up", way="email", account=simsite.SMTP_USER) == 1
            and value(s, "loggerwatch_power_supply_present") == 1))
        self.assertEqual(1, value(s, "loggerwatch_up"))
        self.assertEqual(1, value(s, "loggerwatch_build_info", version="0.1.0"))
        self.assertEqual(0, node_errors(s))
        self.assertLessEqual(value(s, "loggerwatch_section_data_age_seconds", section="volt"), 3)
        self.assertEqual(0, value(s, "loggerwatch_episodes_open", section="volt", kind="stale"))
        self.assertEqual(0, value(s, "loggerwatch_section_consecutive_failures", section="volt"))
        self.assertEqual(0, value(s, "loggerwatch_silenced_until_timestamp_seconds", section="volt"))
        self.assertEqual(1, value(s, "loggerwatch_power_reading"))
        self.assertEqual(0, value(s, "loggerwatch_messages_total", way="email", result="delivered"))
        self.assertEqual(0, value(s, "loggerwatch_episodes_open", section="loggerwatch", kind="smsway"))
        checked = value(s, "loggerwatch_way_last_check_timestamp_seconds", way="sms", account="")
        self.assertLess(abs(time.time() - checked), 30)

        # A logger that stops writing: its stale episode, its alarm e-mailed.
        site.set_writing("volt", False)
        s = self.wait_scraped("the stale episode and its e-mail", lambda s: (
            value(s, "loggerwatch_episodes_open", section="volt", kind="stale") == 1
            and value(s, "loggerwatch_messages_total", way="email", result="delivered") == 1))
        self.assertEqual(1, len([m for m in site.emails() if m["body"].startswith("File is ")]))
        self.assertGreater(value(s, "loggerwatch_section_data_age_seconds", section="volt"), 3)
        self.assertEqual(1, value(s, "loggerwatch_section_reachable", section="volt"))
        last = value(s, "loggerwatch_section_last_result_timestamp_seconds", section="volt")
        self.assertLess(abs(time.time() - last), 15)
        self.assertEqual(0, value(s, "loggerwatch_messages_total", way="sms", result="delivered"))

        # A site visit: the section silenced for an hour.
        before = time.time()
        p = self.check("--silence", "volt", "1h")
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        s = self.wait_scraped("the silence's end", lambda s: (
            value(s, "loggerwatch_silenced_until_timestamp_seconds", section="volt") or 0) > 0)
        until = value(s, "loggerwatch_silenced_until_timestamp_seconds", section="volt")
        self.assertGreaterEqual(until, int(before) + 3600 - 1)
        self.assertLessEqual(until, time.time() + 3600 + 1)
        self.assertEqual(0, value(s, "loggerwatch_silenced_until_timestamp_seconds", section="loggerwatch"))

        # The external supply goes out: every number gets its SMS.
        site.set_supply(False)
        s = self.wait_scraped("the outage and its SMS", lambda s: (
            value(s, "loggerwatch_power_supply_present") == 0
            and value(s, "loggerwatch_episodes_open", section="loggerwatch", kind="outage") == 1
            and value(s, "loggerwatch_messages_total", way="sms", result="delivered") == 1))
        self.assertEqual(1, len([m for m in site.sms() if m["text"] == "Power supply went out!"]))
        self.assertEqual(1, value(s, "loggerwatch_power_reading"))

        # The file as written, linted by Prometheus's own tool.
        p = subprocess.run([PROMTOOL, "check", "metrics"], input=lwtest.read_text(self.metrics),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        self.assertEqual([], [n for n in os.listdir(self.metrics_dir) if n != "loggerwatch.prom"])
        self.assert_sent_once(site)

    def test_clean_stop_says_down(self):
        self.site.start_daemon(lwtest.BINARY)
        self.wait_scraped("the section's first result", lambda s: (
            value(s, "loggerwatch_section_reachable", section="volt") == 1
            and value(s, "loggerwatch_up") == 1))
        self.site.daemon.send_signal(signal.SIGTERM)
        self.assertEqual(-signal.SIGTERM, self.site.daemon.wait(20))
        s = self.exporter.scrape()
        self.assertEqual(0, value(s, "loggerwatch_up"))
        # The rest stays as it was last known.
        self.assertEqual(1, value(s, "loggerwatch_section_reachable", section="volt"))


def node_errors(series):
    return series.get(("node_textfile_scrape_error", ()), 0)


class AlertRules(unittest.TestCase):
    def test_example_rules_pass_their_tests(self):
        tools_or_skip(self)
        work = lwtest.scratch("rules")
        # promtool reads the rule files relative to the test file.
        shutil.copy(RULES, os.path.join(work, "loggerwatch-alerts.yml"))
        shutil.copy(RULES_TEST, os.path.join(work, "loggerwatch-alerts.test.yml"))
        p = subprocess.run([PROMTOOL, "check", "rules", "loggerwatch-alerts.yml"], cwd=work,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        p = subprocess.run([PROMTOOL, "test", "rules", "loggerwatch-alerts.test.yml"], cwd=work,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        self.assertIn("SUCCESS", p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
