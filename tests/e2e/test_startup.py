"""Start-up of the daemon binary: its messages and exit status, the settings
dump, and the threads it starts."""
import os
import subprocess
import unittest

import lwtest


def run(args, cwd, timeout=10):
    p = subprocess.run([lwtest.BINARY] + args, cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


# The senders of the outbox, named alike.
OUTBOX = ["outbox"] * 3


def thread_names(pid):
    """The names of the process's threads but the main one, sorted."""
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        if int(tid) != pid:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
    return sorted(names)


class StartupErrors(unittest.TestCase):
    def setUp(self):
        self.dir = lwtest.scratch("startup")

    def file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_load_failures(self):
        missing = os.path.join(self.dir, "missing.ini")
        comments = self.file("comments.ini", "; only a comment\n# and another\n\n")
        colon_only = self.file("colon.ini", "[a:b]\nurl = x\n")
        keys_only = self.file("keys.ini", "url = x\nphoneNumber = +1\n")
        syntax = self.file("syntax.ini", "[a]\nno equals sign here\nurl = x\n")
        header_comment = self.file("hdr.ini", "[a] ; comment\nurl = x\n")
        long_line = self.file("long.ini", "[a]\nurl = " + "x" * 2000 + "\n")
        cases = [
            (missing, "iniparser: cannot open %s\ncannot parse file: %s\n" % (missing, missing)),
            (comments, "no sections to parse in: %s\n" % comments),
            (colon_only, "no sections to parse in: %s\n" % colon_only),
            (keys_only, "no sections to parse in: %s\n" % keys_only),
            (syntax, "iniparser: syntax error in %s (2):\n-> no equals sign here\ncannot parse file: %s\n"
             % (syntax, syntax)),
            (header_comment, "iniparser: syntax error in %s (1):\n-> [a] ; comment\ncannot parse file: %s\n"
             % (header_comment, header_comment)),
            (long_line, "iniparser: input line too long in %s (2)\ncannot parse file: %s\n" % (long_line, long_line)),
        ]
        for path, expected in cases:
            with self.subTest(path=os.path.basename(path)):
                rc, out, err = run([path], self.dir)
                self.assertEqual(255, rc)
                self.assertEqual("", out)
                self.assertEqual(expected, err)

    def test_default_path_and_extra_arguments(self):
        rc, out, err = run([], self.dir)
        self.assertEqual((255, "", "iniparser: cannot open config.ini\ncannot parse file: config.ini\n"),
                         (rc, out, err))
        comments = self.file("c.ini", "; nothing\n")
        rc, out, err = run([comments, "/does/not/exist", "more"], self.dir)
        self.assertEqual((255, "no sections to parse in: %s\n" % comments), (rc, err))


class StartupRunning(unittest.TestCase):
    """A loaded configuration: the dump comes first, then one watcher thread per
    section and the power-supply thread run."""

    def start(self, cfg_text, name="config.ini"):
        d = lwtest.scratch("run")
        with open(os.path.join(d, name), "w") as f:
            f.write(cfg_text)
        log = open(os.path.join(d, "all.log"), "wb")
        proc = subprocess.Popen([lwtest.BINARY], cwd=d, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop, proc, log)
        return proc, os.path.join(d, "all.log")

    @staticmethod
    def stop(proc, log):
        proc.kill()
        proc.wait(10)
        log.close()

    def test_one_thread_per_section_plus_power_watch(self):
        cfg = ("[one]\nurl = 127.0.0.1\nmask = /x\ndelay = 1\nphoneNumber = +1\npassword = pw1\n"
               "[two]\nurl = 127.0.0.1\n"
               "[three]\nurl = 127.0.0.1\nphoneNumber = +3\n")
        proc, _ = self.start(cfg)
        # The alarm-way check runs by default; the outbox sends; one thread waits for SIGHUP; the main thread supervises.
        want = OUTBOX + ["power", "reload", "watcher", "watcher", "watcher", "ways"]
        lwtest.wait_until(lambda: thread_names(proc.pid) == want, 10, what="3 watchers, power watch, way check")
        self.assertEqual(thread_count(proc.pid), 10)
        self.assertIsNone(proc.poll())

    def test_single_section_starts_its_watcher_and_the_power_watch(self):
        proc, _ = self.start("[solo]\nurl = 127.0.0.1\n")
        lwtest.wait_until(lambda: thread_names(proc.pid) == OUTBOX + ["power", "reload", "watcher", "ways"], 10,
                          what="watcher, power watch, way check")

    def test_site_section_is_no_logger(self):
        proc, log = self.start("[loggerwatch]\npathCheckInterval = 0\nphoneNumber = +49 1\nheartbeatInterval = 5 min\n"
                               "mask = *.dat\n[solo]\nurl = 127.0.0.1\n")
        lwtest.wait_until(lambda: thread_names(proc.pid) == OUTBOX + ["power", "reload", "watcher"], 10,
                          what="one watcher, power watch")
        self.assertEqual(thread_count(proc.pid), 7)
        # What cannot be used is said after the dump, and keeps its default.
        lines = lwtest.read_text(log).splitlines()
        said = lines[lines.index("[solo:url]=[127.0.0.1]") + 1:][:2]
        self.assertEqual(["[loggerwatch] heartbeatInterval '5 min' is no number of seconds of at least 1: 300 is used",
                          "[loggerwatch] has no key 'mask': it is ignored"], said)

    def test_dump_is_complete_before_any_other_output(self):
        cfg = "[A Logger]\nurl = 127.0.0.1\nmask = /d/*\npassword = hunter2\n[b]\nurl = 127.0.0.1\n"
        expected = ("[a logger]=UNDEF\n[a logger:url]=[127.0.0.1]\n[a logger:mask]=[/d/*]\n"
                    "[a logger:password]=[********]\n[b]=UNDEF\n[b:url]=[127.0.0.1]\n")
        proc, log = self.start(cfg)
        lwtest.wait_until(lambda: len(lwtest.read_text(log)) > len(expected), 20, what="output after the dump")
        text = lwtest.read_text(log)
        self.assertTrue(text.startswith(expected), text[:400])
        self.assertNotIn("hunter2", text)

    def test_repeated_headers_are_named_after_the_dump(self):
        proc, log = self.start("[Alpha]\nurl = 127.0.0.1\n[b]\nurl = 127.0.0.1\n[alpha]\nmask = *.csv\n")
        lwtest.wait_until(lambda: "Error connecting to host" in lwtest.read_text(log), 20, what="a watcher's output")
        text = lwtest.read_text(log)
        dump_end = text.index("[alpha:mask]=[*.csv]\n") + len("[alpha:mask]=[*.csv]\n")
        self.assertEqual("section [alpha] appears 2 times in config.ini: its keys are merged, it is watched once\n",
                         text[dump_end:].splitlines(True)[0])
        self.assertEqual(1, text.count("appears"))

    def test_a_phone_number_that_is_none_is_refused_at_start(self):
        # Its section is still watched; only its SMS are off. Blanks are fine.
        cfg = ('[Bad]\nurl = 127.0.0.1\nphoneNumber = +4179"AT+CFUN=0\n'
               "[good]\nurl = 127.0.0.1\nphoneNumber = +41 79 123 45 67\n[none]\nurl = 127.0.0.1\n")
        proc, log = self.start(cfg)
        lwtest.wait_until(lambda: thread_count(proc.pid) == 10, 10, what="3 watchers, power watch, way check")
        lwtest.wait_until(lambda: lwtest.read_text(log).count("Error connecting to host") >= 3, 20,
                          what="every watcher's first attempt")
        refused = [l for l in lwtest.read_text(log).splitlines() if "is not a phone number" in l]
        self.assertEqual(['[bad] phoneNumber \'+4179"AT+CFUN=0\' is not a phone number (+ and digits): '
                          "no SMS for this section"], refused)


if __name__ == "__main__":
    unittest.main()
