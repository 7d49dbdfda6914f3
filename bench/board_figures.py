#!/usr/bin/python3
"""The daemon's figures on the virtual armhf board (the board test's image,
qemu-system-arm under TCG): CPU per check of the daemon against a shell loop
with a new ssh per check and against one over an OpenSSH ControlMaster, all
on the board in one run, and the daemon's memory per logger.

  /usr/bin/python3 bench/board_figures.py --armhf build-armhf/loggerwatch [--checks 20]
      [--against OTHER_ARMHF_BINARY [--windows 2]] [--power-interval S] [--window S]

Runs inside tests/sandbox (re-executes itself through it) and needs the
cached image (scripts/vm-image.sh). The daemon binary is copied to the board
and run there as root, against sshd loggers on the host side of the tap;
the shell loops run on the board too. Their probe of the web site is bash's
/dev/tcp (the image has no curl), cheaper than curl, so the shell's figures
are if anything low. Under emulation absolute times mean nothing: read the
ratios.

--against OTHER_ARMHF_BINARY measures that binary too, on the same boot:
window by window, before and after in turn (each window a fresh start of
that daemon), --windows of each per logger count, the shell loops once per
logger count, and each binary's memory at every start. --power-interval 60
puts the power poll back at its default inside the windows (--window 60 so
each window holds one poll); the default, 3600, keeps it out of them.
"""
import argparse
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "sim"), os.path.join(ROOT, "tests", "e2e")]

DELAY = 2
LOGGER = "beta"  # the board test's logger whose data are kept fresh
CHECK_CMD = "echo $(($(date +%s) - $(date +%s -r \"`ls *.dat -tc | head -1`\")))"
PROBE = ("exec 3<>/dev/tcp/example.com/80 && printf 'GET / HTTP/1.1\\r\\nHost: example.com\\r\\n"
         "Connection: close\\r\\n\\r\\n' >&3 && cat <&3 >/dev/null; exec 3>&-")


def board_cpu_ms(board, pid):
    """CPU of a process on the board and of its waited-for children, in ms."""
    return sum(board_cpu_split(board, pid))


def board_cpu_split(board, pid):
    """(user, system) CPU of a process on the board and of its waited-for children, in ms."""
    out = board.ssh("cat /proc/%d/stat; getconf CLK_TCK" % pid).stdout.split("\n")
    f = [int(x) for x in out[0].rsplit(")", 1)[1].split()[11:15]]  # utime stime cutime cstime
    tick = 1e3 / int(out[1])
    return (f[0] + f[2]) * tick, (f[1] + f[3]) * tick


def board_memory(board, pid):
    status = board.ssh("cat /proc/%d/status" % pid).stdout
    get = lambda key: int(re.search(r"^%s:\s+(\d+)" % key, status, re.M).group(1))  # noqa: E731
    return get("VmRSS"), get("RssAnon"), get("Threads")


def config(n, sshd_names, power_interval=3600):
    # By default the power poll is moved out of the windows, which measure checks.
    lines = ["; board figures", "[loggerwatch]", "powerInterval = %d" % power_interval, ""]
    for i in range(n):
        lines += ["[b%02d]" % i, "url = root@%s" % sshd_names[0], "mask = *.dat", "delay = %d" % DELAY,
                  "phoneNumber = +10000000000", "email = ops@site.test", "smtp = smtp://smtp.test:587",
                  "username = u", 'password = "p"', ""]
    return "\n".join(lines)


def run_daemon(board, n, names, window, binary="./loggerwatch", power_interval=3600):
    """Starts the daemon on n sections, lets every section check, then
    measures a window; returns (ms per check, rss KiB, anonymous KiB, checks,
    alarm lines, threads)."""
    board.write("/root/bench/loggerwatch.ini", config(n, names, power_interval), mode="0600")
    board.ssh("rm -f /root/bench/out.txt; cd /root/bench && (PATH=/root/bench/bin:$PATH "
              "setsid %s loggerwatch.ini > out.txt 2>&1 < /dev/null & echo $! > pid)" % binary)
    pid = int(board.ssh("cat /root/bench/pid").stdout)
    checks = lambda: int(board.ssh("grep -c '^file: ' /root/bench/out.txt", check=False).stdout or 0)  # noqa: E731
    import lwtest
    lwtest.wait_until(lambda: checks() >= 2 * n, 600, interval=5, what="first checks on the board")
    rss, anon, threads = board_memory(board, pid)
    (u0, s0), k0 = board_cpu_split(board, pid), checks()
    time.sleep(window)
    (u1, s1), k1 = board_cpu_split(board, pid), checks()
    c0, c1 = u0 + s0, u1 + s1
    alarms = board.ssh("grep -c 'Alarm \\|^Sending' /root/bench/out.txt", check=False).stdout.strip()
    board.ssh("kill %d; sleep 2; kill -9 %d 2>/dev/null; true" % (pid, pid))
    k = max(1, k1 - k0)
    return (c1 - c0) / k, rss, anon, k1 - k0, alarms, threads, (u1 - u0) / k, (s1 - s0) / k


def shell_times(board, script):
    """Runs script in bash on the board; returns the CPU, in ms, of the shell
    itself and of its children, from bash's `times`."""
    p = board.ssh_stdin(script + "; times", timeout=3600)
    sec = lambda t: int(t.split("m")[0]) * 60 + float(t.split("m")[1].rstrip("s"))  # noqa: E731
    own, children = [[sec(t) * 1e3 for t in line.split()] for line in p.stdout.strip().splitlines()[-2:]]
    return sum(own), sum(children)


def shell_loop(board, n, ssh_opts, master_pid=None, parts=None):
    """ms per check of the shell loop: its children (ssh, the probe's cat) and
    the master, if any. parts, when given, gets the shares apart."""
    script = ("for i in $(seq %d); do ssh -o BatchMode=yes %s %s '%s' >/dev/null || exit 1; %s; done"
              % (n, ssh_opts, "root@" + LOGGER_IP, CHECK_CMD, PROBE))
    m0 = board_cpu_ms(board, master_pid) if master_pid else 0.0
    own, cpu = shell_times(board, script)
    master = board_cpu_ms(board, master_pid) - m0 if master_pid else 0.0
    if parts is not None:
        parts.update(shell=own / n, children=cpu / n, master=master / n)
    return (cpu + master) / n


def shell_loops(board, checks, breakdown=False):
    """Both shell loops on the board; returns their ms per check (new ssh, ControlMaster)."""
    new = shell_loop(board, checks, "")
    print("shell, new ssh: %.1f ms per check (%d checks)" % (new, checks), flush=True)
    ctl = "-o ControlPath=/root/bench/cm"
    board.ssh("ssh -o BatchMode=yes -M -N -f -o ControlPersist=3600 %s root@%s" % (ctl, LOGGER_IP))
    master = int(re.search(r"pid=(\d+)", board.ssh("ssh -O check %s root@%s" % (ctl, LOGGER_IP),
                                                   check=False).stderr).group(1))
    parts = {}
    mux = shell_loop(board, checks, ctl, master, parts)
    if breakdown:
        # What the ControlMaster loop is made of: the same loop without the
        # probe, and the probe alone (its cat is a child, the rest is bash).
        bare_script = "for i in $(seq %d); do ssh -o BatchMode=yes %s root@%s '%s' >/dev/null || exit 1; done" % (
            checks, ctl, LOGGER_IP, CHECK_CMD)
        m0 = board_cpu_ms(board, master)
        own, children = shell_times(board, bare_script)
        bare = dict(shell=own / checks, children=children / checks,
                    master=(board_cpu_ms(board, master) - m0) / checks)
        own, children = shell_times(board, "for i in $(seq %d); do %s; done" % (checks, PROBE))
        print("ControlMaster loop per check: ssh client and cat %.1f ms, master %.1f ms (bash itself %.1f ms, "
              "not counted); without the probe: ssh client %.1f ms, master %.1f ms (bash %.1f); the probe alone: "
              "cat %.1f ms, bash %.1f ms" % (parts["children"], parts["master"], parts["shell"], bare["children"],
                                             bare["master"], bare["shell"], children / checks, own / checks),
              flush=True)
    board.ssh("ssh -O exit %s root@%s" % (ctl, LOGGER_IP), check=False)
    print("shell, ControlMaster: %.1f ms per check (%d checks)" % (mux, checks), flush=True)
    return new, mux


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def against(args, board, names):
    """Both binaries on one boot, alternating window by window."""
    bins = (("before", args.against), ("after", args.armhf))
    for label, path in bins:
        board.ssh("mkdir -p /root/bench/%s" % label)
        board.put(path, "/root/bench/%s/loggerwatch" % label)
    print("before: %s\nafter: %s\npower poll every %d s, %d s windows, %d per binary and logger count; %s"
          % (args.against, args.armhf, args.power_interval, args.window, args.windows, load()), flush=True)
    rows, shell = {}, {}
    for n in (1, 50):
        for w in range(args.windows):
            for label, _ in bins:
                r = run_daemon(board, n, names, args.window, "./%s/loggerwatch" % label, args.power_interval)
                rows.setdefault((label, n), []).append(r)
                print("%-6s %2d logger(s), window %d: %.2f ms per check (user %.2f, system %.2f) over %d checks; "
                      "resident %d KiB, anonymous %d KiB, %d threads; alarm lines: %s; %s"
                      % (label, n, w + 1, r[0], r[6], r[7], r[3], r[1], r[2], r[5], r[4], load()), flush=True)
        shell[n] = shell_loops(board, args.checks, breakdown=True)
    mean = lambda xs: sum(xs) / len(xs)  # noqa: E731
    print("\n## On the virtual armhf board, both binaries in one run (qemu-system-arm TCG, %s; power poll "
          "every %d s; %s)" % (time.strftime("%Y-%m-%d"), args.power_interval, load()))
    print("| Loggers | binary | daemon, ms per check (windows; mean split) | new ssh / daemon "
          "| ControlMaster / daemon |")
    print("|---:|---|---:|---:|---:|")
    for n in (1, 50):
        new, mux = shell[n]
        for label, _ in bins:
            ms = [r[0] for r in rows[(label, n)]]
            d = mean(ms)
            split = "user %.2f, system %.2f" % (mean([r[6] for r in rows[(label, n)]]),
                                                mean([r[7] for r in rows[(label, n)]]))
            print("| %d | %s | %.2f (%s; %s) | %.0f | %.1f |" % (n, label, d, ", ".join("%.2f" % x for x in ms),
                                                               split, new / d, mux / d))
    print("shell loops, ms per check: " + "; ".join("%d logger(s): new ssh %.1f, ControlMaster %.1f"
                                                   % (n, shell[n][0], shell[n][1]) for n in (1, 50)))
    for label, _ in bins:
        one, fifty = rows[(label, 1)], rows[(label, 50)]
        per = (mean([r[2] for r in fifty]) - mean([r[2] for r in one])) / 49.0
        span = lambda rs, i: "/".join(str(r[i]) for r in rs)  # noqa: E731
        print("memory, %s: 1 logger resident %s KiB, anonymous %s KiB, %s threads; 50 loggers resident %s KiB, "
              "anonymous %s KiB, %s threads; %.1f KiB anonymous per additional logger"
              % (label, span(one, 1), span(one, 2), span(one, 5), span(fifty, 1), span(fifty, 2), span(fifty, 5),
                 per))
    return 0


def inside(args):
    import lwtest
    import test_board as tb
    from logger_sshd import LoggerSshd
    global LOGGER_IP
    started = time.monotonic()
    # Two binaries' windows outlast the board test's own bound on what it starts.
    tb.MAX_LIFETIME = max(tb.MAX_LIFETIME, 7200)
    LOGGER_IP = tb.LOGGERS[LOGGER][0]

    t = tb.BoardTest("test_board")
    t.work = lwtest.scratch("board-figures")
    t.cleanups = []
    t.image = tb.image_dir()
    if not os.path.exists(os.path.join(t.image, "done")):
        print("no board image in %s: run scripts/vm-image.sh first" % t.image, file=sys.stderr)
        return 2
    try:
        t.network()
        t.site()  # SMTP, modem, web site, the loggers alpha (stale) and beta (kept fresh)
        board = tb.Board(t.image, t.work, t.modem_pty)
        t.cleanups.append(board.stop)

        def ssh_stdin(script, timeout):
            return subprocess.run(["ssh", "-i", board.key, "-F", "/dev/null", "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "LogLevel=ERROR", "root@" + tb.BOARD_IP, "bash -s"], input=script,
                                  capture_output=True, text=True, timeout=timeout, check=True)
        board.ssh_stdin = ssh_stdin
        board.wait_up(600)
        logger = t.loggers[LOGGER]
        names = ["%s.test" % LOGGER]
        board.ssh("mkdir -p /root/bench/bin /root/.ssh && printf '%s\\t%s example.com\\n%s\\t%s.test\\n' >> "
                  "/etc/hosts" % (tb.HOST_IP, tb.SMTP_HOST, LOGGER_IP, LOGGER))
        board.put(LoggerSshd.client_key(), "/root/.ssh/id_ed25519")
        board.put(logger.known_hosts_path(), "/root/.ssh/known_hosts")
        board.ssh("chmod 0600 /root/.ssh/id_ed25519")
        board.put(args.armhf, "/root/bench/loggerwatch")
        board.write(tb.I2C_STATE, "0x08\n")
        board.write("/root/bench/bin/i2cget", tb.I2CGET, mode="0755")

        if args.against:
            return against(args, board, names)
        rows = {}
        for n in (1, 50):
            rows[n] = run_daemon(board, n, names, args.window, power_interval=args.power_interval)
            print("daemon, %2d logger(s): %.2f ms per check over %d checks; resident %d KiB, anonymous %d KiB, "
                  "%d threads; alarm lines: %s" % (n, rows[n][0], rows[n][3], rows[n][1], rows[n][2], rows[n][5],
                                                   rows[n][4]), flush=True)
        new, mux = shell_loops(board, args.checks)
        print("\n## On the virtual armhf board (qemu-system-arm TCG, %s)" % time.strftime("%Y-%m-%d"))
        for n in (1, 50):
            d = rows[n][0]
            print("%2d logger(s): daemon %.2f ms per check; new ssh / daemon %.0f; ControlMaster / daemon %.1f"
                  % (n, d, new / d, mux / d))
        per = (rows[50][2] - rows[1][2]) / 49.0
        print("memory: 1 logger resident %d KiB anonymous %d KiB; 50 loggers resident %d KiB anonymous %d KiB; "
              "%.1f KiB anonymous per additional logger" % (rows[1][1], rows[1][2], rows[50][1], rows[50][2], per))
        return 0
    finally:
        t.tearDown()
        print("run took %.0f s" % (time.monotonic() - started), file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--armhf", required=True, help="the armhf daemon binary")
    ap.add_argument("--checks", type=int, default=20, help="checks of each shell loop")
    ap.add_argument("--window", type=int, default=120, help="seconds the daemon is measured")
    ap.add_argument("--against", default=None, help="another armhf daemon binary, measured alternating")
    ap.add_argument("--windows", type=int, default=2, help="windows per binary and logger count (--against)")
    ap.add_argument("--power-interval", type=int, default=3600, help="the daemon's powerInterval, seconds")
    args = ap.parse_args()
    args.armhf = os.path.abspath(args.armhf)
    args.against = os.path.abspath(args.against) if args.against else None
    if not os.environ.get("LW_SANDBOX"):
        os.execv(os.path.join(ROOT, "tests", "sandbox"),
                 [os.path.join(ROOT, "tests", "sandbox"), "/usr/bin/python3", os.path.abspath(__file__)] +
                 sys.argv[1:])
    return inside(args)


if __name__ == "__main__":
    sys.exit(main())
