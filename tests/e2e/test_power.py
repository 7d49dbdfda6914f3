"""The power-supply watch run alone (tests/tools/power_watch, interval 1 s)
against the fake i2cget in sim/. Without /dev/ttyO2 every SMS attempt fails at
once with "Error while opening port. Permission problem ?", so the poll
sequences count attempts fast: a failed number is tried again at every poll
of the same outage, so each sequence ends on a present supply. One test sends
through the modem emulator, one hangs i2cget."""
import json
import os
import signal
import subprocess
import time
import unittest

import lwtest

WATCH = os.environ.get("LW_POWER_WATCH", "")
FAKE_I2CGET = os.path.join(lwtest.SIM_DIR, "i2cget")
NO_PORT = "Error while opening port. Permission problem ?"
SENT = "SMS sent succesfuly!"
TRACE = "i2cget: poll "
NO_READING = "Power check: no reading, "
MESSAGE = "Power supply went out!"
REFUSED = "Error setting tex of message"


class Watch:
    """One power_watch process; its stdout and stderr, with the fake's trace, go to one file."""

    def __init__(self, readings, numbers, with_i2cget=True, fd_limit=False, env=None):
        self.started = time.monotonic()
        self.dir = lwtest.scratch("power")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        if with_i2cget:
            self.add_i2cget()
        self.state = os.path.join(self.dir, "i2c-state")
        with open(self.state, "w") as f:
            f.write("".join(r + "\n" for r in readings))
        self.out_path = os.path.join(self.dir, "watch.out")
        full_env = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin", LW_I2C_STATE=self.state, LW_I2C_TRACE="1")
        full_env.update(env or {})
        argv = [WATCH] + (["--fd-limit"] if fd_limit else []) + ["1"] + list(numbers)
        self._out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=self.dir, env=full_env)

    def add_i2cget(self):
        os.symlink(FAKE_I2CGET, os.path.join(self.bin, "i2cget"))

    def polls(self):
        try:
            with open(self.state + ".calls") as f:
                return int(f.read().strip() or 0)
        except FileNotFoundError:
            return 0

    def wait_polls(self, n, timeout):
        lwtest.wait_until(lambda: self.polls() >= n, timeout, what="%d polls" % n)

    def lines(self):
        return lwtest.read_text(self.out_path).splitlines()

    def events(self, wanted):
        """(poll index, line) for each line starting with one of wanted; -1 before the first poll."""
        poll, out = -1, []
        for line in self.lines():
            if line.startswith(TRACE):
                poll = int(line[len(TRACE):].split(":")[0])
            elif line.startswith(wanted):
                out.append((poll, line))
        return out

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self._out.close()


def require_watch(test):
    if not WATCH or not os.access(WATCH, os.X_OK):
        test.skipTest("LW_POWER_WATCH does not name the power_watch driver")


class PowerSequence(unittest.TestCase):
    """Each outage is sent once per number, at the first absent poll after a present one."""

    # (name, readings, phone numbers, polls whose attempt lines are expected, one per number)
    # Every attempt fails here, so each poll of an outage tries every number again.
    CASES = [
        ("absent at start, then present, absent", ["0x00", "0x04", "0x08", "0x00", "0x08"], ["+491", "+492"], [3]),
        ("0x88 present, then ten polls absent", ["0x88"] + ["0x04"] * 10 + ["0x08"], ["+491"], list(range(1, 11))),
        ("present, absent, present, absent", ["0x08", "0x00", "0x08", "0x00", "0x08"], ["+491", "+492"], [1, 3]),
        # A number in several entries is one person: one attempt. An empty
        # entry (a section without a number, or one start-up refused) gets none.
        ("a number in two entries gets one attempt, an empty one none", ["0x08", "0x00", "0x08"],
         ["+491", "", "+491"], [1]),
        ("empty list sends nothing", ["0x08", "0x00", "0x08", "0x00", "0x08"], [], []),
    ]

    def test_sequences(self):
        require_watch(self)
        self.assertFalse(os.path.exists("/dev/ttyO2"), "the sandbox must have no modem port here")
        watches = [(case, Watch(case[1], case[2])) for case in self.CASES]
        try:
            for (name, readings, numbers, at), w in watches:
                # Two polls past the sequence: its last reading repeats and must send nothing more.
                w.wait_polls(len(readings) + 2, timeout=len(readings) * 3 + 20)
            for (name, readings, numbers, at), w in watches:
                with self.subTest(name):
                    self.assertTrue(w.alive())
                    expected = [(poll, NO_PORT) for poll in at for n in dict.fromkeys(numbers) if n]
                    self.assertEqual(w.events((NO_PORT, SENT)), expected)
                    self.assertEqual(w.events(NO_READING), [])
        finally:
            for _, w in watches:
                w.stop()


class PowerNoReading(unittest.TestCase):
    """A poll without a reading keeps the state, says why on stderr and the watch goes on."""

    def test_bad_output_keeps_state(self):
        require_watch(self)
        # Were a bad poll taken as present, poll 2 would send; as absent, poll 4.
        # Inside the outage of poll 7, the bad poll 8 tries no number again.
        readings = ["0x00", "garbage", "0x00", "0x08", "fail", "0x10000000000000000", "0x08", "0x00", "garbage",
                    "0x08"]
        w = Watch(readings, ["+491"])
        try:
            w.wait_polls(len(readings) + 2, timeout=40)
            self.assertTrue(w.alive())
            self.assertEqual(w.events((NO_PORT, SENT)), [(7, NO_PORT)])
            self.assertEqual(w.events(NO_READING), [
                (1, NO_READING + "no hexadecimal number in 'garbage'"),
                (4, NO_READING + "no output from i2cget"),
                (5, NO_READING + "number out of range in '0x10000000000000000'"),
                (8, NO_READING + "no hexadecimal number in 'garbage'"),
            ])
            self.assertEqual(w.events("Error: Read failed"), [(4, "Error: Read failed")])
        finally:
            w.stop()

    def test_missing_i2cget_then_present(self):
        require_watch(self)
        w = Watch(["0x08", "0x00", "0x08"], ["+491"], with_i2cget=False)
        try:
            lwtest.wait_until(lambda: len(w.events(NO_READING)) >= 2, 15, what="two polls without i2cget")
            self.assertTrue(any("i2cget" in l and "not found" in l for l in w.lines()), w.lines())
            self.assertTrue(w.alive())
            w.add_i2cget()
            w.wait_polls(3, timeout=15)
            self.assertTrue(w.alive())
            self.assertEqual(w.events((NO_PORT, SENT)), [(1, NO_PORT)])
            self.assertEqual(set(w.events(NO_READING)), {(-1, NO_READING + "no output from i2cget")})
        finally:
            w.stop()

    @unittest.skipIf(os.environ.get("LW_SANITIZE"),
                     "the sanitizer runtime needs free descriptors of its own for its checks")
    def test_command_cannot_start(self):
        require_watch(self)
        w = Watch(["0x08"], ["+491"], fd_limit=True)
        try:
            lwtest.wait_until(lambda: len(w.events(NO_READING)) >= 3, 15, what="three polls without a pipe")
            self.assertTrue(w.alive())
            self.assertEqual(set(w.events(NO_READING)), {(-1, NO_READING + "popen() failed!")})
            self.assertEqual(w.polls(), 0)
        finally:
            w.stop()


class PowerHungTool(unittest.TestCase):
    """An i2cget that hangs (a locked I2C bus) is killed after 10 s; the watch goes on."""

    def test_hung_i2cget_killed(self):
        require_watch(self)
        w = Watch(["hang:120", "0x08"], ["+491"])
        try:
            w.wait_polls(2, timeout=40)
            waited = time.monotonic() - w.started
            lwtest.wait_until(lambda: TRACE + "1: 0x08" in w.lines(), 10, what="the trace of poll 1")
            self.assertTrue(w.alive())
            self.assertGreaterEqual(waited, 10, "the hanging poll was given up before 10 s")
            self.assertEqual(w.events(NO_READING), [
                (0, NO_READING + "'i2cget -f -y 0 0x24 0x0A' did not end within 10 s and was killed")])
            # The sleeping fake itself is gone, not only the shell and the pipe.
            self.assertEqual(old_fake_i2cget_processes(5), [])
            self.assertEqual(w.events((NO_PORT, SENT)), [])
        finally:
            w.stop()


def old_fake_i2cget_processes(age):
    """Live processes (not zombies) running the fake i2cget for more than age seconds;
    the sandbox's PID namespace holds only ours, and a poll's own call lasts well under 1 s."""
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        started = int(fields[19]) / ticks  # starttime, the 22nd field of stat
        if b"/i2cget\0" in cmdline and uptime - started > age:
            found.append(pid)
    return found


class PowerModem(unittest.TestCase):
    """One outage through the modem emulator, which refuses the first two messages:
    each number is sent once, the refused ones at the next poll, then silence."""

    def test_outage_reaches_every_number_once(self):
        require_watch(self)
        modem_py = os.path.join(lwtest.SIM_DIR, "modem.py")
        if not os.path.exists(modem_py):
            self.fail("sim/modem.py is missing")
        log = os.path.join(lwtest.scratch("modem"), "modem.log")
        modem = lwtest.Process([lwtest.PYTHON, modem_py, "--link", "/dev/ttyO2", "--log", log,
                                "--refuse-first", "2"], name="modem")
        w = None
        try:
            modem.wait_output("READY", 10)
            numbers = ["+4915100000001", "+4915100000001", "+4915100000002"]
            distinct = sorted(set(numbers))
            # The outage goes on: the refused numbers are tried at a later poll (the outbox
            # sends beside the polls), then nothing more; the number in two entries is sent to once.
            w = Watch(["0x08", "0x00"], numbers)
            lwtest.wait_until(lambda: len(w.events(SENT)) >= len(distinct), 60, interval=0.5,
                              what="every number reached")
            reached = w.polls()
            w.wait_polls(reached + 2, timeout=10)
            self.assertTrue(w.alive())
            with open(log) as f:
                got = [json.loads(line) for line in f if line.strip()]
            self.assertEqual(sorted((m["number"], m["text"]) for m in got), [(n, MESSAGE) for n in distinct])
            events = w.events((SENT, REFUSED))
            self.assertEqual([e[1] for e in events], [REFUSED, REFUSED, SENT, SENT])
            self.assertEqual([1, 1], [e[0] for e in events[:2]])
            self.assertTrue(all(e[0] >= 2 for e in events[2:]), events)
            self.assertEqual(len(w.events("'")), 2, "one quoted reply per refusal")
        finally:
            if w:
                w.stop()
            modem.stop()


if __name__ == "__main__":
    unittest.main()
