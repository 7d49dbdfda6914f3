"""A simulated data logger: a real OpenSSH sshd with its own host key and a
directory of data files whose ages the caller sets.

Every command the client runs passes through a small dispatcher script
(sshd's ForceCommand) whose behaviour the caller switches at run time:

  real            run the client's command with /bin/sh in the data directory
  text TEXT       print TEXT exactly (no line feed added) and exit
  silent          print nothing and exit
  sleep SECONDS   print nothing and stay running that long
  trickle COUNT   print "0" and a line feed once a second, COUNT times, so
                  that a check lasts about COUNT seconds (a slow logger that
                  can be frozen in the middle of its answer)
  flood BYTES     print "0" and a line feed, then BYTES bytes on standard
                  error, and exit
  late SECONDS    print nothing for that long, then "0" and a line feed, and
                  exit (a busy logger slow to start its shell)
  age TEXT        print TEXT for the watcher's age command and run every
                  other command as "real" does (a logger with fresh data
                  whatever the clock, for a command check beside it)

With forced=False (--unforced) there is no dispatcher: sshd runs the
client's command with the login shell in the user's home, as a logger
without a forced command does, so that sshd honours signals sent on the
channel. Only the mode "hang SECONDS" applies then: the `ls` on the
session's PATH sleeps that long instead of listing (storage that hangs).
OpenSSH delivers such signals only to sessions of an unprivileged user, so
an unforced logger is logged into as the user LOGGER_USER, which the
simulator adds to a private copy of the account files (inside
tests/sandbox only); the client names it in front of the host. With
shell="/bin/rbash" (--shell) the account is RESTRICTED_USER instead, whose
login shell is that one (a restricted account of a logger).

Other switches (methods of LoggerSshd): authorize(False) refuses the
client's key; authorize_key(PUB) lets in another key only; trust_host_key(False) removes the logger from known_hosts;
rotate_host_key() gives the server a key that known_hosts does not list;
set_drop_during_auth(True) cuts the connection in the middle of
authentication; configure(max_startups=None) leaves sshd's default limit of
unauthenticated connections, configure(unused_timeout=S) makes it drop a
session idle (no channel) for S seconds, configure(max_sessions=1) lets a
connection have one channel at a time; stop() / start() take the logger off the network and back.

The mode word lives in DIR/mode and its argument in DIR/arg; a client
outside Python may write those two files directly (arg first).

The client side (a key pair and known_hosts entries) is written to the
~/.ssh of the user that runs this, which is what libssh and ssh use by
default; install_client() does so, meant for the private home of
tests/sandbox. Entries are added, never replaced wholesale, so several
loggers can share one known_hosts.

Command line (runs until SIGTERM; prints READY once sshd accepts):

  /usr/bin/python3 sim/logger_sshd.py --dir DIR [--address 127.0.0.2]
      [--name NAME ...] [--install-client] [--file NAME=AGE ...]
      [--mode MODE] [--arg ARG] [--unforced [--shell SHELL]] [--max-sessions N]
      [--max-startups START:RATE:FULL]
      [--lifetime SECONDS]

  --dir       working directory (config, keys, data/, sshd.log)
  --address   loopback address to listen on, port 22
  --name      extra host names written to known_hosts (map them in /etc/hosts)
  --file      data file NAME in DIR/data whose modification time is AGE s ago
  --max-startups  sshd's MaxStartups (default 100: no limit met; "default":
              sshd's own 10:30:100)
"""
import argparse
import os
import pwd
import signal
import socket
import subprocess
import sys
import time

SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"

# The modes every simulated logger's dispatcher knows (see above).
MODE_CASES = r"""  text) cat "%(arg)s"; exit 0 ;;
  silent) exit 0 ;;
  sleep) exec sleep "$(cat "%(arg)s")" ;;
  trickle)
    n=$(cat "%(arg)s"); i=0
    while [ "$i" -lt "$n" ] && [ "$i" -lt 3600 ]; do echo 0; sleep 1; i=$((i+1)); done
    exit 0 ;;
  flood) echo 0; head -c "$(cat "%(arg)s")" /dev/zero >&2; exit 0 ;;
  late) sleep "$(cat "%(arg)s")"; echo 0; exit 0 ;;
  age)
    case "$SSH_ORIGINAL_COMMAND" in
      'echo $(($(date +%%s) - $(date +%%s -r '*) cat "%(arg)s"; exit 0 ;;
    esac
    exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
"""

DISPATCH = r"""#!/bin/sh
# Stands in for the logger's shell; the mode file says how.
cd "%(data)s" || exit 1
mode=$(cat "%(mode)s" 2>/dev/null)
case "$mode" in
""" + MODE_CASES + r"""  *) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
"""

# First on the PATH of an unforced logger's sessions.
HANGING_LS = r"""#!/bin/sh
if [ "$(cat "%(mode)s" 2>/dev/null)" = hang ]; then exec sleep "$(cat "%(arg)s")"; fi
exec /bin/ls "$@"
"""
MODES = ("real", "text", "silent", "sleep", "trickle", "flood", "late", "hang", "age")
LOGGER_USER = "lwlogger"
LOGGER_UID = 4242
RESTRICTED_USER = "lwrlogger"
RESTRICTED_UID = 4243


def _ensure_user(name, uid, home, shell="/bin/sh"):
    """Adds an account for the logger's sessions, in private copies of the
    account files bound over the system's, inside the sandbox only."""
    try:
        pwd.getpwnam(name)
        return
    except KeyError:
        pass
    scratch = os.environ.get("LW_SANDBOX")
    if not scratch:
        raise RuntimeError("adding the account %s needs tests/sandbox" % name)
    lines = {"passwd": "%s:x:%d:%d::%s:%s\n" % (name, uid, uid, home, shell),
             "shadow": "%s:*:19000:0:99999:7:::\n" % name,
             "group": "%s:x:%d:\n" % (name, uid)}
    for base, line in lines.items():
        private = os.path.join(scratch, "accounts-" + base)
        with open("/etc/" + base) as f:
            text = f.read()
        with open(private, "w") as f:
            f.write(text + ("" if text.endswith("\n") else "\n") + line)
        os.chmod(private, 0o644 if base != "shadow" else 0o640)
        subprocess.run(["mount", "--bind", private, "/etc/" + base], check=True, timeout=10)


def _keygen(path):
    for p in (path, path + ".pub"):
        if os.path.exists(p):
            os.remove(p)
    subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path], check=True,
                   stdin=subprocess.DEVNULL)


def _read(path):
    with open(path) as f:
        return f.read()


class LoggerSshd:
    """One simulated logger on address:22; start() / stop() may be repeated."""

    def __init__(self, workdir, address="127.0.0.2", names=(), port=22, forced=True, shell=None):
        self.dir = os.path.abspath(workdir)
        self.forced = forced
        # The account an unforced logger is logged into as.
        self.user = None
        if not forced:
            self.user = RESTRICTED_USER if shell else LOGGER_USER
            _ensure_user(self.user, RESTRICTED_UID if shell else LOGGER_UID, self.dir, shell or "/bin/sh")
        self.address = address
        self.port = port
        self.names = list(names)
        self.data_dir = os.path.join(self.dir, "data")
        self.log_path = os.path.join(self.dir, "sshd.log")
        self.host_key = os.path.join(self.dir, "host_ed25519")
        self._mode = os.path.join(self.dir, "mode")
        self._arg = os.path.join(self.dir, "arg")
        self._config = os.path.join(self.dir, "sshd_config")
        self._auth_keys = os.path.join(self.dir, "authorized_keys")
        self._proc = None
        self._log = None
        self.max_auth_tries = 6
        self.max_startups = "100"  # None: sshd's own default (10:30:100)
        self.unused_timeout = None  # seconds after which sshd drops a connection without channels
        self.max_sessions = 100  # channels a connection may have open at once
        self.drop_during_auth = False
        os.makedirs(self.data_dir, exist_ok=True)
        os.makedirs("/run/sshd", exist_ok=True)
        if not os.path.exists(self.host_key):
            _keygen(self.host_key)
        self._write(self._auth_keys, "")
        self.set_mode("real")
        self._write_dispatch()
        self._write_config()

    # ---- client side -------------------------------------------------
    @staticmethod
    def client_key():
        """Path of the client's private key, made on first use."""
        # libssh finds the home through the passwd entry, not $HOME.
        ssh_dir = os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".ssh")
        os.makedirs(ssh_dir, mode=0o700, exist_ok=True)
        key = os.path.join(ssh_dir, "id_ed25519")
        if not os.path.exists(key):
            _keygen(key)
        return key

    def known_hosts_path(self):
        return os.path.join(os.path.dirname(self.client_key()), "known_hosts")

    def _hosts(self):
        host = self.address if self.port == 22 else "[%s]:%d" % (self.address, self.port)
        out = [host]
        for n in self.names:
            out.append(n if self.port == 22 else "[%s]:%d" % (n, self.port))
        return out

    def install_client(self):
        """Authorises the client key and lists this logger's key in known_hosts."""
        self.authorize(True)
        self.trust_host_key(True)

    def authorize(self, allowed):
        """Lets the client key in, or refuses every key (authentication denied)."""
        self._write(self._auth_keys, _read(self.client_key() + ".pub") if allowed else "")

    def authorize_key(self, public_key):
        """Lets in exactly this public key (a line of an .pub file) instead of the client's."""
        self._write(self._auth_keys, public_key)

    def trust_host_key(self, listed):
        """Adds or removes this logger's lines in known_hosts."""
        path = self.known_hosts_path()
        hosts = set(self._hosts())
        lines = [l for l in _read(path).splitlines() if l.split(" ", 1)[0] not in hosts] if os.path.exists(path) else []
        if listed:
            key = " ".join(_read(self.host_key + ".pub").split()[:2])
            lines += ["%s %s" % (h, key) for h in self._hosts()]
        self._write(path, "".join(l + "\n" for l in lines))

    def rotate_host_key(self):
        """Gives the server a new host key without telling known_hosts; takes
        effect at the next start (restarts a running server)."""
        running = self.running()
        if running:
            self.stop()
        _keygen(self.host_key)
        if running:
            self.start()

    def configure(self, **settings):
        """Sets max_startups, unused_timeout or max_sessions (see __init__);
        restarts a running server."""
        running = self.running()
        if running:
            self.stop()
        for name, value in settings.items():
            if name not in ("max_startups", "unused_timeout", "max_sessions"):
                raise ValueError("unknown setting %r" % name)
            setattr(self, name, value)
        self._write_config()
        if running:
            self.start()

    def set_drop_during_auth(self, drop):
        """With drop, sshd's connection process is killed while it looks up
        the client's key: the client loses the connection in the middle of
        authentication. Restarts a running server."""
        running = self.running()
        if running:
            self.stop()
        self.drop_during_auth = drop
        self._write_config()
        if running:
            self.start()

    # ---- behaviour ---------------------------------------------------
    def set_mode(self, mode, arg=""):
        if mode not in MODES:
            raise ValueError("unknown mode %r" % mode)
        self._write(self._arg, str(arg))
        self._write(self._mode, mode)

    def set_file_age(self, name, age):
        """Creates DIR/data/NAME (if needed) with a modification time age seconds ago."""
        path = os.path.join(self.data_dir, name)
        if not os.path.exists(path):
            self._write(path, "data\n")
        t = time.time() - age
        os.utime(path, (t, t))
        return path

    def accepted_logins(self):
        """How many public-key logins sshd has accepted so far."""
        return _read(self.log_path).count("Accepted publickey") if os.path.exists(self.log_path) else 0

    def auth_attempts(self):
        """How many public-key authentication attempts sshd has logged at all."""
        return _read(self.log_path).count("publickey for") if os.path.exists(self.log_path) else 0

    # ---- server ------------------------------------------------------
    def start(self, timeout=10):
        if self.running():
            return
        self._start_process([SSHD, "-D", "-e", "-f", self._config], timeout)

    def _start_process(self, argv, timeout):
        """Starts the server and waits until it greets a client."""
        self._log = open(self.log_path, "ab")
        self._proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                raise RuntimeError("sshd ended at start: %s" % _read(self.log_path)[-2000:])
            try:
                with socket.create_connection((self.address, self.port), timeout=1) as s:
                    s.settimeout(2)
                    if s.recv(4).startswith(b"SSH-"):
                        return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("sshd did not accept connections within %s s" % timeout)

    def session_pids(self):
        """The processes serving open sessions: every descendant of the listener."""
        if not self.running():
            return []
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
        out, todo = [], [self._proc.pid]
        while todo and len(out) < 10000:
            for child in children.get(todo.pop(), []):
                out.append(child)
                todo.append(child)
        return out

    def signal_all(self, sig):
        """Sends sig to the listener and every session process (SIGSTOP freezes the logger)."""
        for pid in [self._proc.pid] + self.session_pids() if self.running() else []:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def kill(self):
        """Ends the listener and every open session at once, as a crash or a power cut would."""
        for pid in self.session_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self._proc is not None and self._proc.poll() is None:
            self._proc.kill()
        self.stop()

    def stop(self, timeout=5):
        """Stops accepting connections; sessions already open go on."""
        if self._proc is not None:
            if self._proc.poll() is None:
                self._proc.terminate()
                try:
                    self._proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait(timeout)
            self._proc = None
        if self._log is not None:
            self._log.close()
            self._log = None

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- files -------------------------------------------------------
    @staticmethod
    def _write(path, text):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)

    def _write_dispatch(self):
        path = os.path.join(self.dir, "dispatch.sh")
        self._write(path, DISPATCH % {"data": self.data_dir, "mode": self._mode, "arg": self._arg})
        os.chmod(path, 0o755)
        self._dispatch = path
        self._bin = os.path.join(self.dir, "bin")
        os.makedirs(self._bin, exist_ok=True)
        ls = os.path.join(self._bin, "ls")
        self._write(ls, HANGING_LS % {"mode": self._mode, "arg": self._arg})
        os.chmod(ls, 0o755)

    def _write_config(self):
        self._write(self._config, "\n".join([
            "ListenAddress %s:%d" % (self.address, self.port),
            "HostKey %s" % self.host_key,
            "PidFile none",
            "AuthorizedKeysFile %s" % ("none" if self.drop_during_auth else self._auth_keys),
            "PermitRootLogin prohibit-password",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            # The keys live in a scratch directory that sshd's owner checks would reject.
            "StrictModes no",
            ("ForceCommand %s" % self._dispatch) if self.forced
            else "SetEnv PATH=%s:/usr/local/bin:/usr/bin:/bin" % self._bin,
            "LogLevel VERBOSE",
            "MaxSessions %d" % self.max_sessions,
            "MaxAuthTries %d" % self.max_auth_tries,
        ] + (["MaxStartups %s" % self.max_startups] if self.max_startups else []) + (
            ["UnusedConnectionTimeout %d" % self.unused_timeout] if self.unused_timeout else []) + ([
            # Runs as a child of the connection's monitor process: killing
            # the parent cuts the connection.
            "AuthorizedKeysCommand /bin/sh -c \"kill -9 $PPID\"",
            "AuthorizedKeysCommandUser root",
        ] if self.drop_during_auth else []) + [
            "UseDNS no",
            "PrintMotd no",
            "",
        ]))


def main(argv=None):
    p = argparse.ArgumentParser(description="simulated data logger (real sshd)")
    p.add_argument("--dir", required=True)
    p.add_argument("--address", default="127.0.0.2")
    p.add_argument("--name", action="append", default=[])
    p.add_argument("--install-client", action="store_true")
    p.add_argument("--file", action="append", default=[], help="NAME=AGE")
    p.add_argument("--mode", default="real", choices=MODES)
    p.add_argument("--unforced", action="store_true", help="no forced command (see above)")
    p.add_argument("--shell", default=None, help="the unforced account's login shell, e.g. /bin/rbash")
    p.add_argument("--max-sessions", type=int, default=100)
    p.add_argument("--arg", default="")
    p.add_argument("--max-startups", default="100", help="sshd's MaxStartups, or 'default'")
    p.add_argument("--lifetime", type=float, default=3600.0, help="stop by itself after this long")
    args = p.parse_args(argv)

    os.makedirs(args.dir, exist_ok=True)
    logger = LoggerSshd(args.dir, args.address, args.name, forced=not args.unforced,
                        shell=args.shell if args.unforced else None)
    logger.max_sessions = args.max_sessions
    logger._write_config()
    if args.install_client:
        logger.install_client()
    logger.set_mode(args.mode, args.arg)
    logger.configure(max_startups=None if args.max_startups == "default" else args.max_startups)
    return serve(logger, args.file, args.lifetime)


def serve(logger, files, lifetime):
    """Lays down the NAME=AGE files, starts the server, says READY and runs
    until a signal, the server's end, the parent's (the sandbox's) or the lifetime."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))
    for item in files:
        name, age = item.rsplit("=", 1)
        logger.set_file_age(name, int(age))
    logger.start()
    print("READY", flush=True)
    parent = os.getppid()
    deadline = time.monotonic() + lifetime
    try:
        while not stop and logger.running() and os.getppid() == parent and time.monotonic() < deadline:
            time.sleep(0.2)
    finally:
        logger.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
