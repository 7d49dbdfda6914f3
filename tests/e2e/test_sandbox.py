"""The test sandbox gives each test its own loopback, home, /etc/hosts, CA
bundle and /dev, and ends every process started inside it."""
import os
import pwd
import socket
import subprocess
import time
import tty
import unittest

import lwtest

SANDBOX = os.path.join(lwtest.SOURCE_DIR, "tests", "sandbox")


def mount_points():
    with open("/proc/self/mountinfo") as f:
        return {line.split()[4] for line in f}


class Sandbox(unittest.TestCase):
    def test_loopback_serves_privileged_ports_on_any_address(self):
        with socket.socket() as srv:
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            srv.bind(("127.0.0.7", 22))
            srv.listen(1)
            with socket.create_connection(("127.0.0.7", 22), timeout=5) as c:
                conn, _ = srv.accept()
                c.sendall(b"ping")
                self.assertEqual(b"ping", conn.recv(4))
                conn.close()

    def test_private_home_is_the_passwd_home(self):
        home = pwd.getpwuid(os.getuid()).pw_dir
        self.assertIn(home, mount_points())
        self.assertEqual(home, os.environ["HOME"])
        self.assertFalse(os.path.exists(os.path.join(home, ".ssh")))
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
        self.assertTrue(os.path.isdir(os.path.join(home, ".ssh")))

    def test_hosts_and_ca_bundle_are_private_and_writable(self):
        self.assertIn("/etc/hosts", mount_points())
        with open("/etc/hosts", "a") as f:
            f.write("127.0.0.9\tlogger.test\n")
        self.assertEqual("127.0.0.9", socket.gethostbyname("logger.test"))
        bundle = os.environ["LW_CA_BUNDLE"]
        self.assertIn(bundle, mount_points())
        with open(bundle, "a") as f:
            f.write("# test CA goes here\n")
        self.assertTrue(lwtest.read_text(bundle).endswith("# test CA goes here\n"))

    def test_pty_placed_at_ttyO2(self):
        master, slave = os.openpty()
        try:
            os.symlink(os.ttyname(slave), "/dev/ttyO2")
            fd = os.open("/dev/ttyO2", os.O_RDWR | os.O_NOCTTY)
            try:
                tty.setraw(fd)
                os.write(master, b"AT\r")
                self.assertEqual(b"AT\r", os.read(fd, 16))
                os.write(fd, b"OK\r\n")
                self.assertEqual(b"OK\r\n", os.read(master, 16))
            finally:
                os.close(fd)
        finally:
            os.close(master)
            os.close(slave)
            os.unlink("/dev/ttyO2")

    def test_processes_end_with_the_sandbox(self):
        marker = "lw-sandbox-marker-%d" % os.getpid()
        # A nested sandbox leaves a long sleep behind in the background.
        subprocess.run([SANDBOX, "sh", "-c", "exec -a %s sleep 300 >/dev/null 2>&1 & sleep 0.2" % marker],
                       check=True, timeout=30)

        def leftovers():
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if marker.encode() in f.read():
                            found.append(pid)
                except OSError:
                    pass
            return found
        deadline = time.monotonic() + 5
        while leftovers() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([], leftovers())


if __name__ == "__main__":
    unittest.main()
