"""The package on a booted armhf board: Debian 12 under qemu-system-arm -M virt
(scripts/vm-image.sh builds and caches the image), installed with apt and run
by systemd as its user with the unit's hardening, against the simulated site
on the host side of a tap device in the sandbox's own network namespace.

The board reaches only 192.0.2.0/24 on that tap: the host is 192.0.2.1 (SMTP
with STARTTLS on 587, the reachability site on 80), the loggers' sshds are
192.0.2.11 and .12, the board is 192.0.2.2 and is driven over ssh as root.
The modem emulator's pty is the host end of a virtio console, which a udev
rule names /dev/ttyO2 on the board; a drop-in puts a stand-in i2cget first on
the unit's PATH, answering from a file the test writes over ssh.

One test with named steps, in order; a step that fails ends the test and
shows the board's console and journal.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

import lwtest

sys.path.insert(0, lwtest.SIM_DIR)
import http_site  # noqa: E402
import logger_sshd  # noqa: E402
import testca  # noqa: E402
import webhook_site  # noqa: E402

SOURCE_DIR = lwtest.SOURCE_DIR
PACKAGE_DIR = os.environ.get("LW_PACKAGE_DIR", "")
TAP = "lwtap0"
HOST_IP = "192.0.2.1"
BOARD_IP = "192.0.2.2"
SMTP_HOST, SMTP_PORT = "smtp.test", 587
SMTP_USER, SMTP_PASSWORD = "loggerwatch@site.test", "board-secret-Pw7"
LOGGERS = {  # name: (address, phone)
    "alpha": ("192.0.2.11", "+491700000001"),
    "beta": ("192.0.2.12", "+491700000002"),
}
DELAY = 6
UPGRADE_VERSION_SUFFIX = "+board1"
TEST_BIN = "/usr/local/lib/board-test"
I2C_STATE = "/run/board-test/i2c-state"
POLL_TAG = "i2cget (board test): answered"
MAX_LIFETIME = 1800  # nothing the test starts outlives this
ALARM_EMAILED_ID = "1289a6ab1930462690674fe882665ab6"  # the journal's MESSAGE_ID of an e-mailed alarm
# The fleet's side: node-exporter's textfile directory, alpha's webhook (its
# path a secret) on the host with the SMTP server's certificate, and a check
# command that fails on alpha.
METRICS_DIR = "/var/lib/prometheus/node-exporter"
METRICS_FILE = METRICS_DIR + "/loggerwatch.prom"
HOOK_PORT = 8443
HOOK_SECRET = "board-hook-secret-Qx4"
HOOK_URL = "https://%s:%d/ok/%s" % (SMTP_HOST, HOOK_PORT, HOOK_SECRET)
ALPHA_COMMAND = "test -e no-such-file.dat"

I2CGET = r"""#!/bin/sh
# Board test stand-in for i2c-tools' i2cget: the power chip's status register,
# from a file the test writes.
if [ "$*" != "-f -y 0 0x24 0x0A" ]; then
  echo "i2cget (board test): unexpected arguments: $*" >&2; exit 2
fi
if ! value=$(cat %(state)s 2>/dev/null) || [ -z "$value" ]; then
  echo "Error: Read failed" >&2; exit 2
fi
echo "%(tag)s $value" >&2
echo "$value"
""" % {"state": I2C_STATE, "tag": POLL_TAG}

DROP_IN = """[Service]
# The board test's i2cget comes first.
Environment=PATH=%s:/usr/sbin:/usr/bin:/sbin:/bin
# A stalled thread is found after its step's bound; the restart then comes soon.
WatchdogSec=10
""" % TEST_BIN
STALL_SOURCE = os.path.join(lwtest.SOURCE_DIR, "tests", "tools", "stall_thread.c")

UDEV_RULE = 'KERNEL=="hvc0", SYMLINK+="ttyO2", GROUP="dialout", MODE="0660"\n'


def run(argv, timeout=120, check=True, **kw):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout, text=True, **kw)
    if check and p.returncode != 0:
        raise AssertionError("%s failed (%d): %s%s" % (" ".join(argv), p.returncode, p.stdout[-2000:],
                                                      p.stderr[-2000:]))
    return p


def wait_for(what, predicate, timeout, interval=1.0):
    """Polls predicate until it gives a true value (returned) or timeout runs out."""
    return lwtest.wait_until(predicate, timeout, interval=interval, what=what)


def image_dir():
    p = run(["bash", os.path.join(SOURCE_DIR, "scripts", "vm-image.sh"), "--dir"], timeout=120)
    return p.stdout.strip()


class Board:
    """The VM: qemu-system-arm with the cached image as a throw-away snapshot."""

    def __init__(self, image, work, modem_pty):
        self.image = image
        self.key = os.path.join(work, "board_key")
        shutil.copy(os.path.join(image, "id_ed25519"), self.key)
        os.chmod(self.key, 0o600)
        self.console = os.path.join(work, "console.log")
        cpus = min(4, os.cpu_count() or 1)
        argv = ["timeout", str(MAX_LIFETIME), "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15",
                "-m", "1024", "-smp", str(cpus), "-display", "none", "-monitor", "none",
                "-serial", "file:" + self.console, "-no-reboot", "-snapshot",
                "-kernel", os.path.join(image, "vmlinuz"), "-initrd", os.path.join(image, "initrd.gz"),
                "-append", "console=ttyAMA0 root=/dev/vda rw panic=-1",
                "-drive", "if=none,file=%s,format=raw,id=hd" % os.path.join(image, "root.img"),
                "-device", "virtio-blk-device,drive=hd",
                "-netdev", "tap,id=net,ifname=%s,script=no,downscript=no" % TAP,
                "-device", "virtio-net-device,netdev=net",
                "-device", "virtio-serial-device",
                "-chardev", "serial,id=modem,path=%s" % modem_pty,
                "-device", "virtconsole,chardev=modem"]
        self.log = open(os.path.join(work, "qemu.log"), "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def ssh(self, command, timeout=120, check=True):
        if self.proc.poll() is not None:
            raise AssertionError("the board is gone (qemu status %s)" % self.proc.returncode)
        return run(["ssh", "-i", self.key, "-F", "/dev/null", "-o", "BatchMode=yes",
                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                    "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=10",
                    "root@" + BOARD_IP, command], timeout=timeout, check=check)

    def put(self, local, remote, timeout=120):
        run(["scp", "-q", "-i", self.key, "-F", "/dev/null", "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
             "-o", "ConnectTimeout=10", local, "root@%s:%s" % (BOARD_IP, remote)], timeout=timeout)

    def write(self, remote, text, mode="0644", owner="root:root"):
        tmp = os.path.join(os.path.dirname(self.key), "upload")
        with open(tmp, "w") as f:
            f.write(text)
        self.ssh("mkdir -p %s" % os.path.dirname(remote))
        self.put(tmp, remote + ".new")
        self.ssh("chown %s %s.new && chmod %s %s.new && mv %s.new %s" % (owner, remote, mode, remote, remote, remote))

    def wait_up(self, timeout):
        def up():
            if self.proc.poll() is not None:
                raise AssertionError("qemu ended at boot (status %s)" % self.proc.returncode)
            return self.ssh("true", timeout=30, check=False).returncode == 0
        wait_for("ssh to the board", up, timeout, interval=2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(20)
        self.log.close()


class Writer:
    """Keeps a logger's newest data file fresh, once a second, until stopped."""

    def __init__(self, sshd):
        self.sshd = sshd
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        deadline = time.monotonic() + MAX_LIFETIME
        while not self._stop.wait(1.0) and time.monotonic() < deadline:
            self.sshd.set_file_age("data.dat", 0)

    def stop(self):
        self._stop.set()
        self._thread.join(5)


class BoardTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("LW_SANDBOX"):
            self.skipTest("runs inside tests/sandbox only")
        for tool in ("qemu-system-arm", "ssh", "sshd", "dpkg-deb"):
            if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
                self.skipTest("%s is not installed (scripts/install-deps.sh)" % tool)
        self.image = image_dir()
        if not os.path.exists(os.path.join(self.image, "done")):
            # Building takes longer than the test command may (see docs/testing.md);
            # CTest reports the test skipped on this text.
            self.skipTest("no board image in %s: run scripts/vm-image.sh first" % self.image)
        debs = sorted(glob.glob(os.path.join(PACKAGE_DIR, "loggerwatch_*_armhf.deb")))
        self.assertTrue(debs, "no armhf package in %r" % PACKAGE_DIR)
        self.deb = debs[-1]
        self.work = lwtest.scratch("board")
        self.cleanups = []

    def tearDown(self):
        for fn in reversed(getattr(self, "cleanups", [])):
            try:
                fn()
            except Exception as e:  # noqa: BLE001 - every piece is stopped, whatever one of them says
                print("cleanup: %s" % e, file=sys.stderr)

    # ---- the site ----------------------------------------------------
    def network(self):
        if not os.path.exists("/dev/net/tun"):
            os.makedirs("/dev/net", exist_ok=True)
            run(["mknod", "-m", "0666", "/dev/net/tun", "c", "10", "200"])
        run(["ip", "tuntap", "add", "dev", TAP, "mode", "tap"])
        self.cleanups.append(lambda: run(["ip", "link", "del", TAP], check=False))
        for address in [HOST_IP] + [a for a, _ in LOGGERS.values()]:
            run(["ip", "addr", "add", address + "/24", "dev", TAP])
        run(["ip", "link", "set", TAP, "up"])

    def site(self):
        ca = testca.make_test_ca(os.path.join(self.work, "ca"), host=SMTP_HOST)
        self.ca_cert = ca["ca_cert"]
        self.mailbox = os.path.join(self.work, "mailbox")
        self.smtp_events = os.path.join(self.work, "smtp-events.jsonl")
        smtp = lwtest.Process([lwtest.PYTHON, os.path.join(lwtest.SIM_DIR, "smtp_server.py"),
                               "--host", HOST_IP, "--port", str(SMTP_PORT), "--cert", ca["cert"],
                               "--key", ca["key"], "--user", SMTP_USER, "--password", SMTP_PASSWORD,
                               "--mailbox", self.mailbox, "--tls", "starttls", "--events", self.smtp_events,
                               "--hostname", SMTP_HOST], workdir=self.work, name="smtp")
        self.cleanups.append(smtp.stop)
        smtp.wait_output("READY", 20)

        self.sms_log = os.path.join(self.work, "sms.jsonl")
        self.modem_pty = os.path.join(self.work, "modem-pty")
        modem = lwtest.Process([lwtest.PYTHON, os.path.join(lwtest.SIM_DIR, "modem.py"), "--link", self.modem_pty,
                                "--log", self.sms_log, "--lifetime", str(MAX_LIFETIME)],
                               workdir=self.work, name="modem")
        self.cleanups.append(modem.stop)
        modem.wait_output("READY", 20)

        self.http = http_site.HttpSite(host=HOST_IP, port=80, log=os.path.join(self.work, "http.log"))
        self.http.start()
        self.cleanups.append(self.http.stop)

        self.hook_log = os.path.join(self.work, "webhook.jsonl")
        hook = webhook_site.WebhookSite(HOOK_PORT, self.hook_log, host=HOST_IP, cert=ca["cert"], key=ca["key"])
        hook.start()
        self.cleanups.append(hook.stop)

        self.loggers = {}
        for name, (address, _) in LOGGERS.items():
            sshd = logger_sshd.LoggerSshd(os.path.join(self.work, "logger-" + name), address=address,
                                          names=["%s.test" % name])
            sshd.install_client()
            sshd.set_file_age("data.dat", 1000 if name == "alpha" else 0)
            sshd.start()
            self.cleanups.append(sshd.kill)
            self.loggers[name] = sshd
        # alpha's data is old from the start; beta's stays fresh until it is cut off.
        self.beta_writer = Writer(self.loggers["beta"])
        self.cleanups.append(self.beta_writer.stop)

    def config(self):
        # The simulated loggers take logins for the account that runs them.
        lines = ["; the board test's site"]
        for name, (_, phone) in LOGGERS.items():
            lines += ["[%s]" % name, "url = root@%s.test" % name, "mask = *.dat", "delay = %d" % DELAY,
                      "phoneNumber = %s" % phone, "email = ops-%s@site.test" % name,
                      "smtp = smtp://%s:%d" % (SMTP_HOST, SMTP_PORT), "username = %s" % SMTP_USER,
                      'password = "%s"' % SMTP_PASSWORD]
            if name == "alpha":
                lines += ["webhook = %s" % HOOK_URL, "checkCommand = %s" % ALPHA_COMMAND]
            lines += [""]
        lines += ["[loggerwatch]", "metricsFile = %s" % METRICS_FILE, ""]
        return "\n".join(lines)

    def emails(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.mailbox, "*.json"))):
            with open(path) as f:
                out.append(json.load(f))
        return out

    def sms(self):
        text = lwtest.read_text(self.sms_log) if os.path.exists(self.sms_log) else ""
        return [json.loads(line) for line in text.splitlines() if line.strip()]

    def smtp_auths(self):
        text = lwtest.read_text(self.smtp_events) if os.path.exists(self.smtp_events) else ""
        return [e for e in map(json.loads, text.splitlines()) if e["event"] == "auth"]

    # ---- the board ---------------------------------------------------
    def service(self, *props):
        out = self.board.ssh("systemctl show loggerwatch.service -p " + " -p ".join(props)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal_since(self, since):
        return self.board.ssh("journalctl -u loggerwatch.service -o cat --no-pager --since @%d" % since).stdout

    def main_pid(self):
        """The service's main process while it is active, else 0."""
        s = self.service("ActiveState", "MainPID")
        return int(s.get("MainPID", "0")) if s.get("ActiveState") == "active" else 0

    def running_pid(self, timeout=60):
        return wait_for("loggerwatch active", self.main_pid, timeout)

    def upgrade_deb(self):
        root = os.path.join(self.work, "upgrade")
        run(["dpkg-deb", "-R", self.deb, root])
        control = os.path.join(root, "DEBIAN", "control")
        text = lwtest.read_text(control)
        self.version = re.search(r"(?m)^Version: (\S+)$", text).group(1)
        self.new_version = self.version + UPGRADE_VERSION_SUFFIX
        with open(control, "w") as f:
            f.write(re.sub(r"(?m)^Version: .*$", "Version: " + self.new_version, text))
        out = os.path.join(self.work, "loggerwatch_%s_armhf.deb" % self.new_version)
        run(["dpkg-deb", "--root-owner-group", "-b", root, out])
        return out

    # ---- the steps ---------------------------------------------------
    def step_boot(self):
        self.network()
        self.site()
        self.board = Board(self.image, self.work, self.modem_pty)
        self.cleanups.append(self.board.stop)
        self.board.wait_up(300)
        self.board.ssh("mkdir -p /root/pkgs %s /run/board-test" % TEST_BIN)
        self.board.put(self.deb, "/root/pkgs/")
        self.board.put(self.upgrade_deb(), "/root/pkgs/")

    def step_install(self):
        b = self.board
        # The site as the board sees it: names, the test CA, the modem's name.
        b.ssh("printf '%s\\t%s example.com\\n' >> /etc/hosts" % (HOST_IP, SMTP_HOST))
        for name, (address, _) in LOGGERS.items():
            b.ssh("printf '%s\\t%s.test\\n' >> /etc/hosts" % (address, name))
        b.put(self.ca_cert, "/root/pkgs/test-ca.crt")
        b.ssh("cat /root/pkgs/test-ca.crt >> /etc/ssl/certs/ca-certificates.crt")
        b.write("/etc/udev/rules.d/60-board-test-modem.rules", UDEV_RULE)
        b.ssh("udevadm control --reload && udevadm trigger --action=add --sysname-match=hvc0 && udevadm settle -t 30"
              " && test -c /dev/ttyO2 && stat -L -c %G /dev/ttyO2 | grep -qx dialout")
        b.write(I2C_STATE, "0x08\n")
        b.write(TEST_BIN + "/i2cget", I2CGET, mode="0755")
        b.write("/etc/systemd/system/loggerwatch.service.d/board-test.conf", DROP_IN)

        p = b.ssh("cd /root/pkgs && apt install -y ./loggerwatch_%s_armhf.deb" % self.version,
                  timeout=600)
        self.assertIn("Setting up loggerwatch (%s)" % self.version, p.stdout)
        self.assertEqual("enabled", b.ssh("systemctl is-enabled loggerwatch", check=False).stdout.strip())
        self.assertEqual("root:loggerwatch 640", b.ssh("stat -c '%U:%G %a' /etc/loggerwatch/loggerwatch.ini")
                         .stdout.strip())
        groups = b.ssh("id -nG loggerwatch").stdout.split()
        for g in ("loggerwatch", "dialout", "i2c"):
            self.assertIn(g, groups)
        self.unconfigured_stays_stopped()

        # node-exporter's textfile directory (its package is not on the board), the daemon's to write.
        b.ssh("install -d -o loggerwatch -g loggerwatch -m 0755 %s" % METRICS_DIR)
        # The site's configuration and the daemon's SSH identity, then the start the operator is told to make.
        b.write("/etc/loggerwatch/loggerwatch.ini", self.config(), mode="0640", owner="root:loggerwatch")
        b.put(logger_sshd.LoggerSshd.client_key(), "/var/lib/loggerwatch/.ssh/id_ed25519")
        b.put(self.loggers["alpha"].known_hosts_path(), "/var/lib/loggerwatch/.ssh/known_hosts")
        b.ssh("chown loggerwatch:loggerwatch /var/lib/loggerwatch/.ssh/* && chmod 0600 /var/lib/loggerwatch/.ssh/*")
        self.started = int(b.ssh("date +%s").stdout)
        b.ssh("systemctl enable --now loggerwatch")
        self.running_pid()

    def unconfigured_stays_stopped(self):
        """The shipped configuration names no logger: the install's start, and
        any later one, is skipped (not failed, so no restart is pending) and
        status and journal say what to do."""
        b = self.board
        for attempt in ("install", "systemctl start"):
            if attempt != "install":
                b.ssh("systemctl start loggerwatch")
            s = self.service("ActiveState", "SubState", "Result", "NRestarts", "ExecMainPID")
            self.assertEqual(("inactive", "dead", "exec-condition", "0", "0"),
                             (s["ActiveState"], s["SubState"], s["Result"], s["NRestarts"], s["ExecMainPID"]),
                             attempt)
        status = b.ssh("systemctl status --no-pager -l loggerwatch", check=False)
        self.assertEqual(3, status.returncode, status.stdout)  # not running
        for text in ("/etc/loggerwatch/loggerwatch.ini names no logger yet, so the service does not start",
                     "loggerwatch-check --as-service", "systemctl enable --now loggerwatch"):
            self.assertIn(text, status.stdout)
        self.assertEqual(2, self.board.ssh("journalctl -u loggerwatch.service -o cat --no-pager", check=False)
                         .stdout.count("names no logger yet"))
        self.assertEqual("", b.ssh("pgrep -x loggerwatch", check=False).stdout.strip())

    def check_json(self, *args):
        p = self.board.ssh("loggerwatch-check --json %s" % " ".join(args), timeout=300, check=False)
        steps = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertTrue(steps and steps[-1]["step"] == "summary", p.stdout + p.stderr)
        return p.returncode, {(s["section"], s["step"]): s for s in steps}

    def step_check_as_service(self):
        # The check as the service: its user, devices, system calls and
        # address families. alpha's data is stale, every way works.
        rc, steps = self.check_json("--as-service")
        self.assertEqual(1, rc)
        failed = [k for k, s in steps.items() if s["verdict"] == "FAIL"]
        self.assertEqual([("alpha", "ssh.verdict"), ("alpha", "ssh.command"), (None, "summary")], failed, steps)
        for key in [(None, "user"), ("alpha", "ssh.auth"), ("beta", "ssh.verdict"), (None, "internet"),
                    (None, "mail.login"), (None, "modem.at"), (None, "modem.network"), (None, "power")]:
            self.assertEqual("PASS", steps[key]["verdict"], steps[key])
        # The same check, with a drop-in that takes the devices away: only
        # inside the sandbox does the modem's port fail.
        # The check takes the unit's settings from systemd: the drop-in counts once systemd has read it.
        dropin = "/run/systemd/system/loggerwatch.service.d/zz-board-test-no-devices.conf"
        self.board.write(dropin, "[Service]\nDeviceAllow=\n")
        try:
            self.board.ssh("systemctl daemon-reload")
            _, sandboxed = self.check_json("--as-service")
            _, plain = self.check_json()
        finally:
            self.board.ssh("rm -f %s && systemctl daemon-reload" % dropin)
        self.assertEqual("FAIL", sandboxed[(None, "modem.port")]["verdict"], sandboxed[(None, "modem.port")])
        self.assertNotIn((None, "modem.port"), plain)
        self.assertEqual("PASS", plain[(None, "modem.at")]["verdict"], plain[(None, "modem.at")])
        self.assertEqual("WARN", plain[(None, "user")]["verdict"])  # root, not the service's user

    def step_hardening(self):
        b = self.board
        pid = self.running_pid()
        status = b.ssh("cat /proc/%d/status" % pid).stdout
        fields = dict(re.findall(r"(?m)^(\w+):\s*(.*)$", status))
        uid = b.ssh("id -u loggerwatch").stdout.strip()
        self.assertEqual(uid, fields["Uid"].split()[0])
        self.assertEqual("1", fields["NoNewPrivs"])
        self.assertEqual("2", fields["Seccomp"])  # a system-call filter
        self.assertEqual(0, int(fields["CapEff"], 16))
        self.assertEqual(0, int(fields["CapBnd"], 16))
        self.assertEqual("0", b.ssh("cat /proc/%d/limits | awk '/core file size/ {print $5}'" % pid).stdout.strip())
        out = b.ssh("systemd-analyze security --no-pager loggerwatch.service", timeout=300).stdout
        score = float(re.search(r"Overall exposure level for loggerwatch\.service: ([0-9.]+)", out).group(1))
        print("systemd-analyze security: %.1f" % score, flush=True)
        self.assertLessEqual(score, 1.6, out[-3000:])
        unit = b.ssh("systemctl show loggerwatch.service -p DeviceAllow -p SystemCallFilter").stdout
        self.assertIn("DeviceAllow=/dev/i2c-0 rw", unit)
        self.assertNotIn("char-i2c", unit)
        journal = self.journal_since(self.started)
        self.assertNotIn(SMTP_PASSWORD, journal)
        # The unit sets the open-file limit, so the refused setrlimit is never needed.
        self.assertNotIn("open-file limit", journal)

    def step_email(self):
        mails = wait_for("the stale-data e-mail", lambda: [m for m in self.emails()
                                                           if "ops-alpha@site.test" in m["rcpt_tos"]
                                                           and "File is " in m["data"]], 180)
        self.assertIn("Subject: Error logger root@alpha.test*.dat", mails[0]["data"])
        self.assertRegex(mails[0]["data"], r"File is \d+s old, but max is %d" % DELAY)
        auths = self.smtp_auths()
        self.assertTrue(auths and all(a["tls"] and a["ok"] for a in auths), auths)

    def step_journal_fields(self):
        # alpha's stale alarm is a journal entry with fields of its own, and the catalog explains it.
        b = self.board
        def entries():
            out = b.ssh("journalctl -u loggerwatch.service -o json --no-pager LOGGERWATCH_SECTION=alpha"
                        " LOGGERWATCH_EVENT=alarm-email").stdout
            return [json.loads(line) for line in out.splitlines() if line.strip()]
        e = wait_for("alpha's alarm entry", lambda: [x for x in entries() if "File is " in x["MESSAGE"]], 60)[0]
        self.assertRegex(e["MESSAGE"], r"^Alarm e-mailed to ops-alpha@site\.test: \[alpha\] Error logger "
                                       r"root@alpha\.test\*\.dat: File is \d+s old, but max is %d" % DELAY)
        self.assertEqual(("4", ALARM_EMAILED_ID, "loggerwatch.service"),
                         (e["PRIORITY"], e["MESSAGE_ID"], e["_SYSTEMD_UNIT"]), e)
        self.assertIn(e["MESSAGE"], b.ssh("journalctl -o cat --no-pager MESSAGE_ID=" + ALARM_EMAILED_ID).stdout)
        explained = b.ssh("journalctl -x --no-pager -u loggerwatch.service MESSAGE_ID=" + ALARM_EMAILED_ID).stdout
        for text in ("Subject: Alarm e-mailed", "Defined-By: loggerwatch", "reached its address by"):
            self.assertIn(text, explained)
        # Routine lines stay on the stream, at their priority.
        debug = b.ssh("journalctl -u loggerwatch.service -o cat --no-pager -p debug..debug").stdout
        self.assertIn("file: Error logger root@alpha.test*.dat rc = ", debug)

    def step_fleet(self):
        # The metrics file node-exporter reads, alpha's webhook and its check command, as the package runs them.
        b = self.board
        def metrics():
            text = b.ssh("cat %s" % METRICS_FILE, check=False).stdout
            return text if 'loggerwatch_episodes_open{section="alpha",kind="checkfailed"} 1' in text else None
        text = wait_for("alpha's command episode in the metrics", metrics, 120)
        for line in ("loggerwatch_up 1", 'loggerwatch_episodes_open{section="alpha",kind="stale"} 1',
                     'loggerwatch_section_reachable{section="beta"} 1'):
            self.assertIn(line, text.splitlines())
        self.assertRegex(text, r'(?m)^loggerwatch_messages_total\{way="email",result="delivered"\} [1-9]')
        def posts():
            if not os.path.exists(self.hook_log):
                return []
            with open(self.hook_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        stale = wait_for("alpha's stale alarm posted", lambda: [
            p for p in posts() if p["method"] == "POST" and '"kind":"stale"' in p["body"].replace(" ", "")], 120)
        self.assertEqual("/ok/" + HOOK_SECRET, stale[0]["path"])
        self.assertEqual("alpha", json.loads(stale[0]["body"])["section"])
        mails = wait_for("alpha's command alarm", lambda: [
            m for m in self.emails() if "ops-alpha@site.test" in m["rcpt_tos"] and "Check command failed" in m["data"]],
            120)
        self.assertIn("Check command failed (exit 1)", mails[0]["data"])
        # The hook's path is a secret: nowhere in the journal.
        self.assertNotIn(HOOK_SECRET, b.ssh("journalctl -u loggerwatch.service -o cat --no-pager").stdout)

    def step_sms_unreachable(self):
        # Internet down: alarms go by SMS. beta first reports the outage (its
        # data is fresh), then is cut off and alarms from its fourth attempt.
        self.http.stop()
        beta_phone = LOGGERS["beta"][1]
        wait_for("beta's offline notice", lambda: [s for s in self.sms() if s["number"] == beta_phone and
                                                   "No connection to internet" in s["text"]], 240)
        self.beta_writer.stop()
        self.loggers["beta"].kill()
        sms = wait_for("beta's unreachable alarm by SMS", lambda: [
            s for s in self.sms() if s["number"] == beta_phone and "Error connecting to host" in s["text"]], 300)
        self.assertTrue(sms[0]["text"].startswith("Error logger root@beta.test*.dat"), sms[0])

    def step_power(self):
        def polls():
            return self.journal_since(self.started).count(POLL_TAG)
        seen = wait_for("a power poll", polls, 120)
        before = len(self.sms())
        self.board.write(I2C_STATE, "0x00\n")
        wait_for("the next power poll", lambda: polls() > seen, 150)
        def outage():
            sent = [s for s in self.sms()[before:] if s["text"] == "Power supply went out!"]
            return sent if len(sent) >= len(LOGGERS) else None
        sent = wait_for("the power-outage SMS to every number", outage, 240)
        self.assertEqual(sorted(s["number"] for s in sent), sorted(p for _, p in LOGGERS.values()))

    def step_restart_after_kill(self):
        b = self.board
        pid = self.running_pid()
        restarts = int(self.service("NRestarts")["NRestarts"])
        b.ssh("kill -9 %d" % pid)
        new_pid = wait_for("a new main process", lambda: self.main_pid() not in (0, pid) and self.main_pid(), 90)
        self.assertNotEqual(pid, new_pid)
        self.assertEqual(restarts + 1, int(self.service("NRestarts")["NRestarts"]))

    def step_watchdog_restart(self):
        # A watcher that stands still (stopped by ptrace, as a wedged thread
        # stands) gets no more watchdog pings sent: systemd restarts the daemon.
        b = self.board
        tool = os.path.join(self.work, "stall_thread")
        run(["arm-linux-gnueabihf-gcc", "-O2", "-static", "-o", tool, STALL_SOURCE])
        b.put(tool, TEST_BIN + "/")
        pid = self.running_pid()
        self.assertEqual("notify", self.service("Type")["Type"])
        restarts = int(self.service("NRestarts")["NRestarts"])
        since = int(b.ssh("date +%s").stdout)
        b.ssh("setsid -f %s/stall_thread %d watcher > /run/board-test/stall.out 2>&1" % (TEST_BIN, pid))
        wait_for("the watcher stopped", lambda: "STOPPED" in b.ssh("cat /run/board-test/stall.out").stdout, 30)
        # The watcher's bound (its pause plus 30 s), then WatchdogSec, then RestartSec.
        new_pid = wait_for("a restart by the watchdog", lambda: self.main_pid() not in (0, pid) and self.main_pid(),
                           DELAY + 30 + 10 + 10 + 60)
        self.assertNotEqual(pid, new_pid)
        self.assertEqual(restarts + 1, int(self.service("NRestarts")["NRestarts"]))
        journal = self.journal_since(since)
        self.assertIn("Thread stalled: watcher of root@", journal)
        system = b.ssh("journalctl -o cat --no-pager --since @%d" % since).stdout
        self.assertIn("loggerwatch.service: Watchdog timeout", system)

    def alpha_stale_alarms(self):
        """alpha's stale alarms, by e-mail (internet up) or SMS (after it went down)."""
        mails = [m for m in self.emails() if "ops-alpha@site.test" in m["rcpt_tos"] and "File is " in m["data"]]
        sms = [s for s in self.sms() if s["number"] == LOGGERS["alpha"][1] and "File is " in s["text"]]
        return mails + sms

    def step_upgrade(self):
        b = self.board
        pid = self.running_pid()
        # alpha's data stays stale all along: its one alarm is kept across the upgrade's restart.
        stale = len(self.alpha_stale_alarms())
        self.assertEqual(1, stale, "restarts so far repeated alpha's alarm")
        # A configuration kept elsewhere and linked in: the upgrade leaves the
        # link, and its target's owner and mode, as they are.
        b.ssh("install -d /etc/site && mv /etc/loggerwatch/loggerwatch.ini /etc/site/board.ini"
              " && chmod 0440 /etc/site/board.ini && ln -s /etc/site/board.ini /etc/loggerwatch/loggerwatch.ini")
        p = b.ssh("cd /root/pkgs && apt install -y ./loggerwatch_%s_armhf.deb" % self.new_version,
                  timeout=600)
        self.assertEqual(self.new_version, b.ssh("dpkg-query -W -f '${Version}' loggerwatch").stdout)
        self.assertIn("/etc/loggerwatch/loggerwatch.ini is a symbolic link (to /etc/site/board.ini)", p.stdout + p.stderr)
        self.assertEqual("/etc/site/board.ini root:loggerwatch 440", b.ssh(
            "readlink /etc/loggerwatch/loggerwatch.ini | tr '\\n' ' ' && stat -c '%U:%G %a' /etc/site/board.ini")
            .stdout.strip())
        new_pid = self.running_pid()
        self.assertNotEqual(pid, new_pid, "the upgrade left the old process running")
        since = int(b.ssh("date +%s").stdout)
        wait_for("alpha checked again", lambda: self.journal_since(since).count("file: Error logger root@alpha.test")
                 >= 3, 120)
        self.assertEqual(stale, len(self.alpha_stale_alarms()), "the upgrade repeated alpha's alarm")
        self.assertIn("kind=stale section=alpha ", b.ssh("cat /var/lib/loggerwatch/state").stdout)
        # The administrator's changes survive: a disable, a removed configuration.
        b.ssh("systemctl disable loggerwatch && rm /etc/loggerwatch/loggerwatch.ini")
        b.ssh("dpkg -i /root/pkgs/loggerwatch_%s_armhf.deb" % self.new_version, timeout=600)
        self.assertEqual("disabled", b.ssh("systemctl is-enabled loggerwatch", check=False).stdout.strip())
        b.ssh("dpkg-reconfigure loggerwatch", timeout=300)

    def step_purge(self):
        b = self.board
        b.ssh("rm -r /etc/systemd/system/loggerwatch.service.d")
        b.ssh("apt-get purge -y loggerwatch", timeout=600)
        self.assertNotEqual(0, b.ssh("dpkg-query -W loggerwatch", check=False).returncode)
        # The metrics file lies in node-exporter's directory, the operator's: the purge leaves it.
        b.ssh("rm -f %s" % METRICS_FILE)
        left = b.ssh("find / -xdev -name '*loggerwatch*' -not -path '/root/pkgs/*' -print").stdout.split()
        self.assertEqual([], left)
        self.assertEqual("", b.ssh("pgrep -x loggerwatch", check=False).stdout.strip())
        self.assertIn(b.ssh("systemctl is-enabled loggerwatch", check=False).stdout.strip(), ("", "not-found"))
        # Debian's daemons keep their system user (its uid could pass files to a later account).
        self.assertEqual(0, b.ssh("getent passwd loggerwatch", check=False).returncode)

    def step_account_checks(self):
        # The purge kept the system user. An account or group of that name
        # that is more than the package's own stops the install, saying why.
        b = self.board
        uid = b.ssh("id -u loggerwatch").stdout.strip()
        b.ssh("useradd -M -N -s /usr/sbin/nologin visitor")
        cases = [  # (what, make it so, undo it, what postinst says)
            ("a member of the group", "usermod -a -G loggerwatch visitor", "gpasswd -d visitor loggerwatch",
             "the group loggerwatch has other members (visitor)"),
            ("the group as another account's own", "usermod -g loggerwatch visitor", "usermod -g users visitor",
             "the group loggerwatch has other members (visitor)"),
            ("no system account", "usermod -u 4321 loggerwatch", "usermod -u %s loggerwatch" % uid,
             "the account loggerwatch exists (uid 4321) but is no system account"),
        ]
        for what, make, undo, said in cases:
            b.ssh(make)
            p = b.ssh("dpkg -i /root/pkgs/loggerwatch_%s_armhf.deb" % self.version, timeout=600, check=False)
            b.ssh(undo)
            self.assertNotEqual(0, p.returncode, what)
            self.assertIn(said, p.stdout + p.stderr, what)
            self.assertEqual("", b.ssh("pgrep -x loggerwatch", check=False).stdout.strip(), what)
        b.ssh("dpkg --configure loggerwatch", timeout=600)
        self.assertEqual("install ok installed", b.ssh("dpkg-query -W -f '${Status}' loggerwatch").stdout)

    STEPS = ["boot", "install", "hardening", "check_as_service", "email", "journal_fields", "fleet", "sms_unreachable",
             "power", "restart_after_kill", "watchdog_restart", "upgrade", "purge", "account_checks"]

    def test_board(self):
        for name in self.STEPS:
            start = time.monotonic()
            try:
                getattr(self, "step_" + name)()
            except BaseException:
                print("STEP %s: FAILED after %.0f s" % (name, time.monotonic() - start), flush=True)
                self.show_board()
                raise
            print("STEP %s: ok (%.0f s)" % (name, time.monotonic() - start), flush=True)

    def show_board(self):
        board = getattr(self, "board", None)
        if board is None:
            return
        print("---- console (tail) ----\n" + lwtest.read_text(board.console)[-3000:], flush=True)
        if board.proc.poll() is None:
            p = board.ssh("journalctl -b --no-pager -n 80", check=False, timeout=60)
            print("---- journal (tail) ----\n" + p.stdout[-6000:], flush=True)
            # For a look from outside (nsenter into this sandbox, ssh with the key printed here).
            hold = min(int(os.environ.get("LW_BOARD_HOLD", "0") or 0), MAX_LIFETIME)
            if hold:
                print("holding the board for %d s: key %s" % (hold, board.key), flush=True)
                time.sleep(hold)


if __name__ == "__main__":
    unittest.main()
