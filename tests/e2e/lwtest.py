"""Small helpers shared by the end-to-end tests. They run inside tests/sandbox."""
import os
import signal
import subprocess
import tempfile
import time

BINARY = os.environ.get("LW_BINARY", "")
SOURCE_DIR = os.environ.get("LW_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("LW_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
SIM_DIR = os.path.join(SOURCE_DIR, "sim")
PYTHON = "/usr/bin/python3"

# The boards' architectures, run under qemu-user: the emulator, the cross C
# library (without pointing the loader at it too, a threaded program crashes
# at its first thread) and what file(1) calls such a binary.
TARGETS = {
    "armhf": ("qemu-arm", "/usr/arm-linux-gnueabihf", "ARM, EABI5"),
    "arm64": ("qemu-aarch64", "/usr/aarch64-linux-gnu", "ARM aarch64"),
}
TARGET_ARCH = os.environ.get("LW_TARGET_ARCH", "armhf")
TARGET_BINARY = os.environ.get("LW_TARGET_BINARY") or os.environ.get("LW_ARMHF_BINARY", "")


def qemu_prefix(arch=None):
    emulator, libc, _ = TARGETS[arch or TARGET_ARCH]
    return (emulator, "-L", libc, "-E", "LD_LIBRARY_PATH=%s/lib" % libc)


def sandbox_dir():
    """The sandbox's private scratch directory; refuses to run outside it."""
    path = os.environ.get("LW_SANDBOX")
    if not path:
        raise RuntimeError("run this test through tests/sandbox")
    return path


def scratch(prefix="t"):
    """A new directory inside the sandbox scratch area."""
    return tempfile.mkdtemp(prefix=prefix + "-", dir=sandbox_dir())


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    """Polls predicate until it returns a true value or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def write_config(path, sections):
    """Writes an INI file from a list of (name, {key: value}) pairs, in order."""
    with open(path, "w") as f:
        for name, keys in sections:
            f.write("[%s]\n" % name)
            for k, v in keys.items():
                f.write("%s = %s\n" % (k, v))
            f.write("\n")
    return path


class Process:
    """A started child whose standard output and error go to files.

    stop() ends it (and only it) and waits; also used as a context manager."""

    def __init__(self, argv, workdir=None, env=None, name="proc"):
        workdir = workdir or scratch(name)
        self.stdout_path = os.path.join(workdir, name + ".out")
        self.stderr_path = os.path.join(workdir, name + ".err")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=self._err, stdin=subprocess.DEVNULL,
                                     cwd=workdir, env=full_env)

    def stdout(self):
        return read_text(self.stdout_path)

    def stderr(self):
        return read_text(self.stderr_path)

    def wait_output(self, text, timeout, stream="stdout"):
        get = self.stdout if stream == "stdout" else self.stderr
        return wait_until(lambda: text in get(), timeout, what="%r on %s" % (text, stream))

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        self._out.close()
        self._err.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_daemon(config_path, binary=None, env=None, workdir=None):
    """Starts the daemon on config_path; stop() it when done. Its power
    watch reads a present supply from sim/i2cget unless env says otherwise:
    a watch without readings would alarm after four polls."""
    env = dict(env or {})
    if "LW_I2C_STATE" not in env:
        state = os.path.join(workdir or scratch("i2c"), "i2c-state")
        with open(state, "w") as f:
            f.write("0x08\n")
        env["LW_I2C_STATE"] = state
    env.setdefault("PATH", SIM_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    return Process([binary or BINARY, config_path], workdir=workdir, env=env, name="loggerwatch")
