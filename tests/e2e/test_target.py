"""The board binary (armhf or arm64, LW_TARGET_ARCH), run under qemu-user:
start-up messages, exit statuses and threads as on the build machine."""
import os
import subprocess
import unittest

import lwtest

BINARY = lwtest.TARGET_BINARY


def target_cmd(*args):
    return list(lwtest.qemu_prefix()) + [BINARY] + list(args)


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("Threads:"))


class Target(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(BINARY), "%s binary missing: %r" % (lwtest.TARGET_ARCH, BINARY))
        out = subprocess.run(["file", "-b", BINARY], capture_output=True, text=True).stdout
        self.assertIn(lwtest.TARGETS[lwtest.TARGET_ARCH][2], out)
        self.dir = lwtest.scratch(lwtest.TARGET_ARCH)

    def test_missing_and_comment_only_configurations(self):
        missing = os.path.join(self.dir, "nope.ini")
        comments = os.path.join(self.dir, "comments.ini")
        with open(comments, "w") as f:
            f.write("; nothing here\n")
        for path, expected in [
            (missing, "iniparser: cannot open %s\ncannot parse file: %s\n" % (missing, missing)),
            (comments, "no sections to parse in: %s\n" % comments),
        ]:
            with self.subTest(path=path):
                p = subprocess.run(target_cmd(path), capture_output=True, text=True, timeout=60)
                self.assertEqual((255, "", expected), (p.returncode, p.stdout, p.stderr))

    def test_one_section_dumps_and_starts_its_threads(self):
        cfg = os.path.join(self.dir, "one.ini")
        with open(cfg, "w") as f:
            f.write("[board]\nurl = 127.0.0.1\npassword = pw\n")
        err_path = os.path.join(self.dir, "err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(target_cmd(cfg), stdout=subprocess.DEVNULL, stderr=err)
            try:
                dump = "[board]=UNDEF\n[board:url]=[127.0.0.1]\n[board:password]=[********]\n"
                lwtest.wait_until(lambda: lwtest.read_text(err_path).startswith(dump), 30, what="the dump")
                # main thread, one watcher, the power watch, the alarm-way check, the
                # outbox's three senders and the reload thread, plus qemu-user's own RCU thread
                lwtest.wait_until(lambda: thread_count(proc.pid) == 9, 30, what="the daemon's threads")
                self.assertIsNone(proc.poll())
            finally:
                proc.kill()
                proc.wait(10)


if __name__ == "__main__":
    unittest.main()
