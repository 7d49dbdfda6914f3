"""The simulated site: everything the board meets in the field, inside
tests/sandbox, built from the other simulators of this folder.

  - data loggers: a real sshd each (logger_sshd.py; or dropbear with busybox
    tools, logger_dropbear.py, for a plan of kind "dropbear") on 127.0.0.1x:22, with a
    writer that refreshes its data file on its own schedule; each can stop
    writing, become unreachable (sshd stopped) or present a changed host key;
  - the SMTP server with TLS and a mailbox (smtp_server.py, smtp://smtp.test:587,
    STARTTLS, a test CA trusted through the sandbox's CA bundle);
  - the reachability site (http_site.py on example.com:80); "internet down"
    stops it;
  - the GSM modem emulator at /dev/ttyO2 with its SMS log (modem.py);
  - the power chip: the fake i2cget first on PATH and its state file.

From Python (tests): Site(workdir, [LoggerPlan(...), ...]).start(), then
write_config(), start_daemon(), the switches and emails() / sms(); stop()
ends everything. From the command line:

  /usr/bin/python3 sim/simsite.py demo --binary build/loggerwatch [--limit 420]
      runs the daemon against the site with a scripted timeline and prints an
      account of every e-mail and SMS next to what the timeline did;
  /usr/bin/python3 sim/simsite.py run --binary build/loggerwatch [--limit 600]
      brings the site up, runs the daemon on it and ends after --limit
      seconds or on Ctrl-C, then prints the account;
  /usr/bin/python3 sim/simsite.py shell --binary build/loggerwatch [-c COMMAND]
      brings the site up and opens a shell in it (or runs COMMAND there), with
      loggerwatch, loggerwatch-check, the fake i2cget and `site` (the
      switches) on PATH and $LW_SITE_CONFIG the site's configuration; the
      site goes when the shell ends (or after --limit seconds).

Both must run inside tests/sandbox; everything they start ends with them.
"""
import argparse
import email
import email.policy
import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import http_site  # noqa: E402
import logger_dropbear  # noqa: E402
import logger_sshd  # noqa: E402
import testca  # noqa: E402

PYTHON = "/usr/bin/python3"
SMTP_HOST = "smtp.test"
SMTP_PORT = 587
SMTP_USER = "loggerwatch@site.test"
SMTP_PASSWORD = "site-secret-Pw1"
SUPPLY_PRESENT = "0x08"
SUPPLY_ABSENT = "0x00"
MAX_LIFETIME = 3600  # no piece of the site outlives this, whatever happens


class LoggerPlan:
    """One data logger of the site and its configuration section."""

    def __init__(self, name, delay=5, period=1.0, phone=None, mail=None, index=None, kind="openssh"):
        self.name = name
        self.kind = kind  # "openssh" (logger_sshd.py) or "dropbear" (logger_dropbear.py, busybox tools)
        self.delay = delay
        self.period = period  # seconds between two data files written
        self.phone = phone
        self.mail = mail or "ops-%s@site.test" % name
        self.index = index


def _wait_ready(proc, out_path, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if "READY" in _read(out_path):
            return
        if proc.poll() is not None:
            raise RuntimeError("%s ended at start: %s" % (what, _read(out_path)[-2000:]))
        time.sleep(0.05)
    raise RuntimeError("%s not ready within %s s" % (what, timeout))


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


class _Child:
    """A simulator process with its output in a file."""

    def __init__(self, argv, out_path, what, env=None):
        self.out_path = out_path
        self._out = open(out_path, "ab")
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=env)
        self.what = what

    def wait_ready(self, timeout=20):
        _wait_ready(self.proc, self.out_path, self.what, timeout)

    def running(self):
        return self.proc.poll() is None

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        self._out.close()


class _Logger:
    """A logger's sshd and the writer that keeps its data fresh."""

    def __init__(self, plan, workdir, address):
        self.plan = plan
        self.host = "%s.test" % plan.name
        server = logger_dropbear.LoggerDropbear if plan.kind == "dropbear" else logger_sshd.LoggerSshd
        self.sshd = server(workdir, address=address, names=[self.host])
        self.writing = threading.Event()
        self.writing.set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._write_loop, daemon=True)
        self.files_written = 0

    def start(self):
        self.sshd.install_client()
        self._write_one()
        self.sshd.start()
        self._thread.start()

    def _write_one(self):
        self.files_written += 1
        self.sshd.set_file_age("data-%06d.dat" % self.files_written, 0)

    def _write_loop(self):
        deadline = time.monotonic() + MAX_LIFETIME
        while not self._stop.wait(self.plan.period) and time.monotonic() < deadline:
            if self.writing.is_set():
                self._write_one()

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.sshd.kill()


class Site:
    def __init__(self, workdir, loggers, smtp_tls="starttls", smtp_args=()):
        self.dir = os.path.abspath(workdir)
        os.makedirs(self.dir, exist_ok=True)
        for i, plan in enumerate(loggers):
            plan.index = i
            if plan.phone is None:
                plan.phone = "+4917000000%02d" % (i + 1)
        self.plans = list(loggers)
        self.smtp_tls = smtp_tls
        self.smtp_args = list(smtp_args)  # more options of smtp_server.py (--greeting-delay, --reject-rcpt)
        self.mailbox = os.path.join(self.dir, "mailbox")
        self.sms_log = os.path.join(self.dir, "sms.jsonl")
        self.dial_log = os.path.join(self.dir, "dials.jsonl")
        self.modem_control = os.path.join(self.dir, "modem.mode")
        self.smtp_control = os.path.join(self.dir, "smtp.mode")
        self.i2c_state = os.path.join(self.dir, "i2c-state")
        self.timeline = []  # (unix time, text)
        self.loggers = {}
        self.children = []
        self.daemon = None
        self.t0 = time.time()
        self.http = None
        self.modem = None
        self.smtp = None

    # ---- bring up ----------------------------------------------------
    def start(self):
        if not os.environ.get("LW_SANDBOX"):
            raise RuntimeError("the site takes over port 22, /dev/ttyO2 and the CA bundle: run it in tests/sandbox")
        ca = testca.make_test_ca(os.path.join(self.dir, "ca"), host=SMTP_HOST)
        testca.trust(ca["ca_cert"], host=SMTP_HOST)
        http_site.add_hosts_entry("example.com")

        os.makedirs(self.mailbox, exist_ok=True)
        with open(self.smtp_control, "w") as f:
            f.write("ok\n")
        self.smtp = _Child([PYTHON, os.path.join(HERE, "smtp_server.py"), "--host", "127.0.0.1",
                            "--port", str(SMTP_PORT), "--cert", ca["cert"], "--key", ca["key"],
                            "--user", SMTP_USER, "--password", SMTP_PASSWORD, "--mailbox", self.mailbox,
                            "--tls", self.smtp_tls, "--control", self.smtp_control,
                            "--events", os.path.join(self.dir, "smtp-events.jsonl"), "--hostname", SMTP_HOST]
                           + self.smtp_args,
                           os.path.join(self.dir, "smtp.out"), "SMTP server")
        self.children.append(self.smtp)

        with open(self.modem_control, "w") as f:
            f.write("ok\n")
        open(self.sms_log, "a").close()
        self.modem = _Child([PYTHON, os.path.join(HERE, "modem.py"), "--link", "/dev/ttyO2", "--log", self.sms_log,
                             "--control", self.modem_control, "--dials", self.dial_log,
                             "--lifetime", str(MAX_LIFETIME)],
                            os.path.join(self.dir, "modem.out"), "modem emulator")
        self.children.append(self.modem)

        self.http = http_site.HttpSite(host="127.0.0.1", port=80, log=os.path.join(self.dir, "http.log"))
        self.http.start()
        self.set_supply(True, note=False)

        for plan in self.plans:
            address = "127.0.0.%d" % (11 + plan.index)
            http_site.add_hosts_entry("%s.test" % plan.name, address)
            lg = _Logger(plan, os.path.join(self.dir, "logger-" + plan.name), address)
            lg.start()
            self.loggers[plan.name] = lg

        self.smtp.wait_ready()
        self.modem.wait_ready()
        self.t0 = time.time()
        return self

    def section(self, plan):
        return [
            ("url", "%s.test" % plan.name),
            ("mask", "*.dat"),
            ("delay", str(plan.delay)),
            ("phoneNumber", plan.phone),
            ("email", plan.mail),
            ("smtp", "smtp://%s:%d" % (SMTP_HOST, SMTP_PORT) if self.smtp_tls == "starttls"
             else "smtps://%s:%d" % (SMTP_HOST, SMTP_PORT)),
            ("username", SMTP_USER),
            ("password", '"%s"' % SMTP_PASSWORD),
        ]

    def write_config(self, path=None, site_settings=None):
        """The configuration of every logger; site_settings (key, value
        pairs) go into a [loggerwatch] section first."""
        path = path or os.path.join(self.dir, "loggerwatch.ini")
        with open(path, "w") as f:
            f.write("; written by the simulated site\n")
            if site_settings:
                f.write("[loggerwatch]\n" + "".join("%s = %s\n" % kv for kv in site_settings) + "\n")
            for plan in self.plans:
                f.write("[%s]\n" % plan.name)
                for k, v in self.section(plan):
                    f.write("%s = %s\n" % (k, v))
                f.write("\n")
        self.config_path = path
        return path

    def write_config_many(self, per_logger, delay, path=None):
        """A configuration of per_logger sections on every logger, each with
        a data file and a mask of its own, so that many watchers share a few
        sshds; returns the subjects ("Error logger " + host + mask) in file
        order. Data files are written once: keep delay above the run's length."""
        path = path or os.path.join(self.dir, "loggerwatch.ini")
        subjects = []
        with open(path, "w") as f:
            f.write("; written by the simulated site\n")
            for plan in self.plans:
                for i in range(per_logger):
                    mask = "s%04d-*.dat" % i
                    self.loggers[plan.name].sshd.set_file_age("s%04d-0.dat" % i, 0)
                    f.write("[%s-s%04d]\n" % (plan.name, i))
                    for k, v in self.section(plan):
                        v = {"mask": mask, "delay": str(delay)}.get(k, v)
                        f.write("%s = %s\n" % (k, v))
                    subjects.append("Error logger %s.test%s" % (plan.name, mask))
        self.config_path = path
        return subjects

    def daemon_env(self):
        env = dict(os.environ)
        env["PATH"] = HERE + ":" + env.get("PATH", "/usr/bin:/bin")
        env["LW_I2C_STATE"] = self.i2c_state
        return env

    def start_daemon(self, binary, prefix=(), merged=False, env=None):
        """Runs the daemon on the written configuration. Its output goes to
        daemon.out and daemon.err (one file, daemon.out, when merged); env
        adds to its environment."""
        cfg = getattr(self, "config_path", None) or self.write_config()
        self.daemon_out = os.path.join(self.dir, "daemon.out")
        self.daemon_err = self.daemon_out if merged else os.path.join(self.dir, "daemon.err")
        out = open(self.daemon_out, "ab")
        err = out if merged else open(self.daemon_err, "ab")
        self.daemon = subprocess.Popen(list(prefix) + [binary, cfg], stdout=out, stderr=err,
                                       stdin=subprocess.DEVNULL, env=dict(self.daemon_env(), **(env or {})),
                                       cwd=self.dir)
        out.close()
        if not merged:
            err.close()
        self.t0 = time.time()
        self.note("daemon started with %d logger(s)" % len(self.plans))
        return self.daemon

    # ---- switches ----------------------------------------------------
    def note(self, text):
        self.timeline.append((time.time(), text))

    def set_internet(self, up):
        (self.http.start if up else self.http.stop)()
        self.note("internet %s" % ("comes back" if up else "goes down"))

    def set_supply(self, present, note=True):
        with open(self.i2c_state + ".tmp", "w") as f:
            f.write((SUPPLY_PRESENT if present else SUPPLY_ABSENT) + "\n")
        os.replace(self.i2c_state + ".tmp", self.i2c_state)
        if note:
            self.note("external supply %s" % ("comes back" if present else "goes out"))

    def set_writing(self, name, on):
        (self.loggers[name].writing.set if on else self.loggers[name].writing.clear)()
        self.note("%s %s writing data" % (name, "resumes" if on else "stops"))

    def set_reachable(self, name, on):
        lg = self.loggers[name]
        (lg.sshd.start if on else lg.sshd.kill)()
        self.note("%s %s" % (name, "is reachable again" if on else "becomes unreachable (its sshd is killed)"))

    def rotate_host_key(self, name):
        self.loggers[name].sshd.rotate_host_key()
        self.note("%s presents a changed host key" % name)

    def set_partition(self, name, cut):
        """Cuts the network between the board and one logger, or heals it:
        nftables drops every packet to and from the logger's address, so
        open sessions and new connections hang instead of being refused.
        The rules live in the sandbox's own network namespace."""
        lg = self.loggers[name]
        table = "lw_cut_%d" % lg.plan.index
        if cut:
            rules = ("table inet %s {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
                     "  ip daddr %s drop\n  ip saddr %s drop\n }\n}\n") % (table, lg.sshd.address, lg.sshd.address)
            subprocess.run(["nft", "-f", "-"], input=rules.encode(), check=True, timeout=10)
        else:
            subprocess.run(["nft", "delete", "table", "inet", table], check=True, timeout=10)
        self.note("%s %s" % (name, "cut off by a network partition" if cut else "reachable again (partition healed)"))

    def set_smtp_running(self, up, timeout=20):
        """Stops the SMTP server (connections refused) or starts it again
        with the same settings and mailbox."""
        if not up:
            self.smtp.stop()
        elif not self.smtp.running():
            self.smtp = _Child(self.smtp.proc.args, self.smtp.out_path, "SMTP server")
            self.children.append(self.smtp)
            # The output file already holds the first READY: wait for the port.
            deadline = time.monotonic() + timeout
            while True:
                try:
                    socket.create_connection(("127.0.0.1", SMTP_PORT), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() >= deadline or not self.smtp.running():
                        raise RuntimeError("SMTP server did not come back: %s" % _read(self.smtp.out_path)[-2000:])
                    time.sleep(0.05)
        self.note("SMTP server %s" % ("comes back" if up else "goes down"))

    def set_modem_mode(self, mode):
        with open(self.modem_control, "w") as f:
            f.write(mode + "\n")
        self.note("modem mode: %s" % mode)

    def set_smtp_mode(self, mode):
        with open(self.smtp_control, "w") as f:
            f.write(mode + "\n")
        self.note("SMTP server mode: %s" % mode)

    # ---- observations ------------------------------------------------
    def emails(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.mailbox, "*.json"))):
            with open(path) as f:
                rec = json.load(f)
            msg = email.message_from_string(rec["data"], policy=email.policy.compat32)
            body = msg.get_payload()
            rec.update(subject=msg["Subject"], to=msg["To"], cc=msg["Cc"],
                       body=body.split("\r\n\r\n\r\n\r\n")[0].rstrip("\r\n") if isinstance(body, str) else body)
            out.append(rec)
        return out

    def sms(self):
        out = []
        for line in _read(self.sms_log).splitlines():
            if line.strip():
                out.append(json.loads(line))
        return out

    def dials(self):
        """Every AT+CMGS command the modem received, as sent."""
        return [json.loads(line)["command"] for line in _read(self.dial_log).splitlines() if line.strip()]

    def daemon_stdout(self):
        return _read(self.daemon_out)

    def daemon_stderr(self):
        return _read(self.daemon_err)

    def account(self):
        rows = [(t, "timeline", text) for t, text in self.timeline]
        for m in self.emails():
            rows.append((m["time"], "E-MAIL", "to %s (rcpt %s)\n%18s subject: %s\n%18s body:    %s"
                         % (m["to"], ", ".join(m["rcpt_tos"]), "", m["subject"], "", m["body"])))
        for s in self.sms():
            rows.append((s["time"], "SMS", "to %s: %s" % (s["number"], s["text"].replace("\n", "\\n"))))
        rows.sort(key=lambda r: r[0])
        lines = ["What happened (seconds since the daemon started):"]
        for t, kind, text in rows:
            lines.append("  %7.1f  %-8s %s" % (t - self.t0, kind, text))
        lines.append("%d e-mail(s), %d SMS." % (len(self.emails()), len(self.sms())))
        return "\n".join(lines)

    # ---- tear down ---------------------------------------------------
    def stop(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait(10)
        for lg in self.loggers.values():
            lg.stop()
        if self.http is not None:
            self.http.stop()
        for c in self.children:
            c.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def wait_for(predicate, timeout, interval=0.5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


DEMO_LOGGERS = [LoggerPlan("alpha", delay=6, period=2), LoggerPlan("beta", delay=6, period=2),
                LoggerPlan("gamma", delay=6, period=2)]


def demo(binary, limit, workdir, prefix=()):
    """A short scripted timeline against the site."""
    site = Site(workdir, DEMO_LOGGERS)
    say = lambda text: print("  [%5.1f s] %s" % (time.time() - site.t0, text), flush=True)  # noqa: E731
    deadline = time.monotonic() + limit
    try:
        site.start()
        # The daemon's state and status in the site's own tree, as the unit's
        # StateDirectory= and RuntimeDirectory= give them on a board.
        state_dir, run_dir = os.path.join(site.dir, "state"), os.path.join(site.dir, "run")
        os.makedirs(state_dir, mode=0o700, exist_ok=True)
        os.makedirs(run_dir, mode=0o700, exist_ok=True)
        site.write_config(site_settings=[("stateDirectory", state_dir),
                                         ("statusFile", os.path.join(run_dir, "status"))])
        check = os.path.join(os.path.dirname(binary), "loggerwatch-check")
        if os.path.exists(check):
            print("loggerwatch-check, before the daemon starts:", flush=True)
            subprocess.run(list(prefix) + [check, site.config_path], env=site.daemon_env(), cwd=site.dir,
                           timeout=120)
            print(flush=True)
        # One stream, as the journal holds it on a board.
        site.start_daemon(binary, prefix, merged=True)
        say("daemon started: 3 loggers (alpha, beta, gamma; delay 6 s), internet up, supply present")

        def step(at, action, text):
            wait_for(lambda: time.time() - site.t0 >= at or time.monotonic() >= deadline, limit)
            action()
            say(text)

        step(8, lambda: site.set_writing("alpha", False), "alpha stops writing data: expect one e-mail")
        wait_for(lambda: len(site.emails()) >= 1, 40)
        step(25, lambda: site.set_internet(False),
             "internet goes down: beta and gamma each send one SMS notice")
        step(35, lambda: site.set_supply(False), "external supply goes out: SMS to every number at the next poll")
        step(70, lambda: site.set_reachable("gamma", False),
             "gamma becomes unreachable: alarm by SMS at its fourth failure in a row")
        step(100, lambda: site.set_supply(True), "external supply comes back")
        expected_sms = 2 + len(DEMO_LOGGERS) + 1
        say("waiting for the modem to deliver %d SMS ..." % expected_sms)
        wait_for(lambda: len(site.sms()) >= expected_sms or time.monotonic() >= deadline, limit)
        step(0, lambda: site.set_internet(True), "internet comes back")
        time.sleep(3)
    except KeyboardInterrupt:
        say("interrupted")
    finally:
        site.stop()
    print()
    print(site.account())
    print()
    if site.daemon is not None:
        kept, left_out = story_lines(site.daemon_stdout(), delay=DEMO_LOGGERS[0].delay)
        print("The daemon's own output, as the journal holds it on a board (%d routine lines left out: each "
              "check's age, the SMTP dialogue, repeated failures):" % left_out)
        for line in kept:
            print("  | " + line)
        print()
    # Files in the sandbox's scratch directory go with the sandbox: name them
    # only when they outlive it (a --dir outside).
    scratch = os.environ.get("LW_SANDBOX")
    inside = scratch and os.path.realpath(site.daemon_out).startswith(os.path.realpath(scratch) + os.sep)
    if site.daemon is not None and not inside:
        print("The daemon's whole output is in %s." % site.daemon_out)
    return site


def story_lines(output, delay):
    """The lines of the daemon's output that tell what happened: each
    logger's first check and every change of its verdict (fresh, stale,
    failed), the failure lines once per text, and every other line; the
    routine rest (the ages, the unchanged verdicts, the SMTP trace) is only
    counted. Returns (lines kept, count left out)."""
    kept, left_out = [], 0
    verdicts, failures = {}, set()
    for line in output.splitlines():
        check = re.match(r"^file: (.*) rc = (-?\d+)$", line)
        if check:
            rc = int(check.group(2))
            verdict = "failed" if rc < 0 else "stale" if rc > delay else "fresh"
            keep = verdicts.get(check.group(1)) != verdict
            verdicts[check.group(1)] = verdict
        elif re.match(r"^-?\d+$", line) or line[:2] in ("* ", "> ", "< "):
            keep = False
        elif re.match(r"^(?:\[[^\]]*\])? ?(?:Error connecting|Authentication failed|Check failed)", line):
            keep = line not in failures
            failures.add(line)
        else:
            keep = True
        if keep:
            kept.append(line)
        else:
            left_out += 1
    return kept, left_out


def run(binary, limit, workdir, prefix=()):
    site = Site(workdir, DEMO_LOGGERS)
    try:
        site.start()
        site.write_config()
        site.start_daemon(binary, prefix)
        print("site up, daemon running; stops after %d s or on Ctrl-C" % limit, flush=True)
        wait_for(lambda: site.daemon.poll() is not None, limit)
    except KeyboardInterrupt:
        pass
    finally:
        site.stop()
    print(site.account())
    return site


SHELL_HELP = """Simulated site in %(dir)s, configuration in $LW_SITE_CONFIG:
  loggerwatch-check "$LW_SITE_CONFIG"     check every alarm path (--send: test messages)
  loggerwatch "$LW_SITE_CONFIG"           the daemon, until Ctrl-C
  site internet down|up, site supply out|in, site writing alpha off|on,
  site reachable alpha off|on, site hostkey alpha, site modem MODE, site smtp MODE
  sent: $LW_SITE/sms.jsonl (SMS), $LW_SITE/mailbox/ (e-mail); the supply: i2cget -f -y 0 0x24 0x0A
  loggers alpha.test, beta.test, gamma.test; an own configuration: edit a copy of $LW_SITE_CONFIG
"""

# The switches a shell in the site may pull: words -> what it does.
SITE_SCRIPT = """#!/bin/sh
# site SWITCH...: pulls a switch of the simulated site and says what came of it.
ctl="$LW_SITE/control"; acks="$LW_SITE/control.done"
[ $# -gt 0 ] || { echo "usage: site internet down|up | supply out|in | writing|reachable NAME on|off |" \
  "hostkey NAME | modem MODE | smtp MODE" >&2; exit 2; }
printf '%s\\n' "$*" >> "$ctl"
n=$(wc -l < "$ctl")
i=0
while [ "$(cat "$acks" 2>/dev/null | wc -l)" -lt "$n" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ]; then echo "site: the simulated site does not answer" >&2; exit 1; fi
  sleep 0.1
done
line=$(sed -n "${n}p" "$acks")
echo "$line"
case "$line" in ok*) exit 0 ;; *) exit 1 ;; esac
"""


class _Switches:
    """Pulls the switches that a shell in the site writes to its control
    file, one line each, and answers each in control.done."""

    def __init__(self, site):
        self.site = site
        self.path = os.path.join(site.dir, "control")
        self.acks = os.path.join(site.dir, "control.done")
        open(self.path, "w").close()
        open(self.acks, "w").close()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def apply(self, words):
        site = self.site
        on = {"up": True, "in": True, "on": True, "down": False, "out": False, "off": False}
        if len(words) == 2 and words[0] == "internet" and words[1] in ("up", "down"):
            site.set_internet(on[words[1]])
        elif len(words) == 2 and words[0] == "supply" and words[1] in ("in", "out"):
            site.set_supply(on[words[1]])
        elif len(words) == 3 and words[0] in ("writing", "reachable") and words[1] in site.loggers \
                and words[2] in ("on", "off"):
            (site.set_writing if words[0] == "writing" else site.set_reachable)(words[1], on[words[2]])
        elif len(words) == 2 and words[0] == "hostkey" and words[1] in site.loggers:
            site.rotate_host_key(words[1])
        elif len(words) == 2 and words[0] == "modem":
            site.set_modem_mode(words[1])
        elif len(words) == 2 and words[0] == "smtp":
            site.set_smtp_mode(words[1])
        else:
            raise ValueError("no such switch")
        return site.timeline[-1][1]

    def _loop(self):
        done = 0
        deadline = time.monotonic() + MAX_LIFETIME
        while not self._stop.wait(0.05) and time.monotonic() < deadline:
            lines = _read(self.path).splitlines()
            for line in lines[done:]:
                try:
                    answer = "ok: " + self.apply(line.split())
                except Exception as e:  # the shell hears of every failure
                    answer = "error: %s: %s" % (line, e)
                with open(self.acks, "a") as f:
                    f.write(answer + "\n")
            done = max(done, len(lines))

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def shell(binary, limit, workdir, command=None):
    """The site up and a shell in it (or command run there); returns the
    shell's exit status."""
    site = Site(workdir, DEMO_LOGGERS)
    switches = None
    rc = 1
    try:
        site.start()
        site.write_config()
        switches = _Switches(site)
        bindir = os.path.join(site.dir, "bin")
        os.makedirs(bindir, exist_ok=True)
        with open(os.path.join(bindir, "site"), "w") as f:
            f.write(SITE_SCRIPT)
        os.chmod(os.path.join(bindir, "site"), 0o755)
        env = site.daemon_env()
        env.update(PATH=bindir + ":" + os.path.dirname(binary) + ":" + env["PATH"], LW_SITE=site.dir,
                   LW_SITE_CONFIG=site.config_path)
        if command is None:
            print(SHELL_HELP % {"dir": site.dir}, flush=True)
            env["PS1"] = "site$ "
        argv = ["/bin/bash", "--norc", "-i"] if command is None else ["/bin/bash", "-c", command]
        proc = subprocess.Popen(argv, env=env, cwd=site.dir)
        # Ctrl-C belongs to the shell and what it runs, not to the site.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            rc = proc.wait(limit)
        except subprocess.TimeoutExpired:
            print("the site's time is up (--limit %d s)" % limit, flush=True)
            proc.terminate()
            rc = proc.wait(10)
        finally:
            signal.signal(signal.SIGINT, previous)
    finally:
        if switches is not None:
            switches.stop()
        site.stop()
    return rc


def main(argv=None):
    ap = argparse.ArgumentParser(description="simulated site for loggerwatch (inside tests/sandbox)")
    ap.add_argument("what", choices=("demo", "run", "shell"))
    ap.add_argument("--binary", required=True)
    ap.add_argument("--limit", type=int, default=420, help="seconds at most")
    ap.add_argument("--dir", default=None, help="working directory (default: in $LW_SANDBOX)")
    ap.add_argument("--qemu", action="store_true", help="run an armhf binary under qemu-arm")
    ap.add_argument("-c", dest="command", default=None, help="shell: run this command instead of a shell")
    args = ap.parse_args(argv)
    workdir = args.dir or os.path.join(os.environ.get("LW_SANDBOX", "."), "site")
    prefix = ()
    if args.qemu:
        prefix = ("qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "-E", "LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib")
    signal.signal(signal.SIGTERM, lambda *a: (_ for _ in ()).throw(KeyboardInterrupt()))
    limit = min(args.limit, MAX_LIFETIME)
    if args.what == "shell":
        return shell(os.path.abspath(args.binary), limit, workdir, args.command)
    (demo if args.what == "demo" else run)(os.path.abspath(args.binary), limit, workdir, prefix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
