"""A simulated data logger as many field loggers are: dropbear as the SSH
server and busybox as the shell and tools. Same switches as logger_sshd.py's
LoggerSshd (modes, host key, key refused, stopped, killed), so a test takes
either kind; see there.

Every command goes through the dispatcher (dropbear's forced command, -c),
which runs the client's command with busybox sh, busybox's applets first on
PATH. The mode "hang SECONDS" makes the command's `ls` sleep that long
(storage that hangs). Dropbear reads the logged-in user's own
~/.ssh/authorized_keys, so the logger is logged into as the user running
this (root inside tests/sandbox, whose home is private there): one dropbear
logger per sandbox. With idle_timeout (dropbear -I) it drops a session idle
that long.

Command line (runs until SIGTERM; prints READY once dropbear accepts):

  /usr/bin/python3 sim/logger_dropbear.py --dir DIR [--address 127.0.0.2]
      [--name NAME ...] [--file NAME=AGE ...] [--idle-timeout SECONDS]
      [--bounded] [--lifetime SECONDS]
"""
import argparse
import os
import pwd
import re
import subprocess
import sys

import logger_sshd

DROPBEAR = "/usr/sbin/dropbear"
DROPBEARCONVERT = "/usr/bin/dropbearconvert"
BUSYBOX = "/bin/busybox"
APPLETS = ("sh", "ls", "date", "head", "cat", "sleep", "echo", "wc", "setsid", "kill")

DISPATCH = r"""#!%(bb)s/sh
# Stands in for the logger's shell: busybox, and the mode file says how.
PATH=%(bb)s; export PATH
cd "%(data)s" || exit 1
mode=$(cat "%(mode)s" 2>/dev/null)
case "$mode" in
""" + logger_sshd.MODE_CASES + r"""  hang) PATH=%(hang)s:%(bb)s; exec %(run)s ;;
  *) exec %(run)s ;;
esac
"""
HANGING_LS = "#!%(bb)s/sh\nexec sleep \"$(cat \"%(arg)s\")\"\n"
BOUNDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "logger", "loggerwatch-bounded")


class LoggerDropbear(logger_sshd.LoggerSshd):
    """One dropbear logger on address:port; start() / stop() may be repeated."""

    def __init__(self, workdir, address="127.0.0.2", names=(), port=22, idle_timeout=0, bounded=False):
        self.idle_timeout = idle_timeout
        self.bounded = bounded
        super().__init__(workdir, address=address, names=names, port=port)
        self._busybox_dirs()

    def _busybox_dirs(self):
        self._bb = os.path.join(self.dir, "busybox-bin")
        self._hang = os.path.join(self.dir, "hang-bin")
        for d in (self._bb, self._hang):
            os.makedirs(d, exist_ok=True)
        for applet in APPLETS:
            link = os.path.join(self._bb, applet)
            if not os.path.lexists(link):
                os.symlink(BUSYBOX, link)
        values = {"bb": self._bb, "hang": self._hang, "data": self.data_dir, "mode": self._mode, "arg": self._arg,
                  "run": 'sh "%s"' % BOUNDED if self.bounded else 'sh -c "$SSH_ORIGINAL_COMMAND"'}
        self._write(os.path.join(self._hang, "ls"), HANGING_LS % values)
        os.chmod(os.path.join(self._hang, "ls"), 0o755)
        self._dispatch = os.path.join(self.dir, "dispatch-busybox.sh")
        self._write(self._dispatch, DISPATCH % values)
        os.chmod(self._dispatch, 0o755)

    # ---- client side: dropbear reads the user's own authorized_keys ----
    def _user_authorized_keys(self):
        return os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".ssh", "authorized_keys")

    def authorize(self, allowed):
        self.authorize_key(logger_sshd._read(self.client_key() + ".pub") if allowed else "")

    def authorize_key(self, public_key):
        # Bounded, the forced command is the key's own, as docs/operator.md sets it up.
        if self.bounded and public_key:
            public_key = 'command="%s" %s' % (self._dispatch, public_key)
        self._write(self._user_authorized_keys(), public_key)

    def set_mode(self, mode, arg=""):
        if mode not in logger_sshd.MODES:
            raise ValueError("unknown mode %r" % mode)
        self._write(self._arg, str(arg))
        self._write(self._mode, mode)

    def auth_attempts(self):
        text = logger_sshd._read(self.log_path) if os.path.exists(self.log_path) else ""
        return len(re.findall(r"[Pp]ubkey auth", text))

    def accepted_logins(self):
        text = logger_sshd._read(self.log_path) if os.path.exists(self.log_path) else ""
        return len(re.findall(r"Pubkey auth succeeded", text))

    def configure(self, **settings):
        running = self.running()
        if running:
            self.stop()
        for name, value in settings.items():
            if name != "idle_timeout":
                raise ValueError("unknown setting %r" % name)
            setattr(self, name, value)
        if running:
            self.start()

    # ---- server ------------------------------------------------------
    def start(self, timeout=10):
        if self.running():
            return
        # Its own key format, from the key known_hosts lists (rotate_host_key makes a new one).
        key = self.host_key + ".dropbear"
        if os.path.exists(key):
            os.remove(key)
        subprocess.run([DROPBEARCONVERT, "openssh", "dropbear", self.host_key, key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        argv = [DROPBEAR, "-F", "-E", "-s", "-j", "-k", "-p", "%s:%d" % (self.address, self.port), "-r", key,
                "-P", os.path.join(self.dir, "dropbear.pid")]
        if not self.bounded:
            argv += ["-c", self._dispatch]
        if self.idle_timeout:
            argv += ["-I", str(self.idle_timeout)]
        self._start_process(argv, timeout)


def main(argv=None):
    p = argparse.ArgumentParser(description="simulated data logger (dropbear with busybox)")
    p.add_argument("--dir", required=True)
    p.add_argument("--address", default="127.0.0.2")
    p.add_argument("--name", action="append", default=[])
    p.add_argument("--file", action="append", default=[], help="NAME=AGE")
    p.add_argument("--idle-timeout", type=int, default=0)
    p.add_argument("--bounded", action="store_true")
    p.add_argument("--lifetime", type=float, default=3600.0)
    args = p.parse_args(argv)
    os.makedirs(args.dir, exist_ok=True)
    logger = LoggerDropbear(args.dir, args.address, args.name, idle_timeout=args.idle_timeout,
                            bounded=args.bounded)
    logger.install_client()
    return logger_sshd.serve(logger, args.file, args.lifetime)

if __name__ == "__main__":
    sys.exit(main())
