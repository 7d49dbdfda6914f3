"""The Debian package for the board: architecture, dependencies, the service
unit, and a configuration readable by the daemon's user only."""
import glob
import os
import subprocess
import unittest

import lwtest


def deb_path():
    debs = sorted(glob.glob(os.path.join(os.environ.get("LW_PACKAGE_DIR", ""), "loggerwatch_*_armhf.deb")))
    return debs[-1] if debs else None


class Package(unittest.TestCase):
    def setUp(self):
        self.deb = deb_path()
        self.assertIsNotNone(self.deb, "no armhf package in %r" % os.environ.get("LW_PACKAGE_DIR"))
        self.root = lwtest.scratch("deb")
        subprocess.run(["dpkg-deb", "-R", self.deb, self.root], check=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_control_fields(self):
        self.assertEqual("armhf", self.field("Architecture"))
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        for lib in ("libssh-4", "libcurl4", "libiniparser1", "i2c-tools"):
            self.assertIn(lib, depends)
        self.assertEqual("/etc/loggerwatch/loggerwatch.ini\n",
                         lwtest.read_text(os.path.join(self.root, "DEBIAN", "conffiles")))

    def test_binary_is_stripped_armhf(self):
        out = subprocess.run(["file", "-b", os.path.join(self.root, "usr/bin/loggerwatch")],
                             capture_output=True, text=True).stdout
        self.assertIn("ELF 32-bit LSB", out)
        self.assertIn("ARM, EABI5", out)
        self.assertIn("stripped", out)
        self.assertNotIn("not stripped", out)

    def test_configuration_is_private(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        line = next(l for l in listing.splitlines() if l.endswith("./etc/loggerwatch/loggerwatch.ini"))
        self.assertTrue(line.startswith("-rw------- root/root"), line)
        postinst = lwtest.read_text(os.path.join(self.root, "DEBIAN", "postinst"))
        self.assertIn("chown loggerwatch:loggerwatch /etc/loggerwatch/loggerwatch.ini", postinst)
        self.assertIn("chmod 0600 /etc/loggerwatch/loggerwatch.ini", postinst)

    def test_service_unit(self):
        unit = lwtest.read_text(os.path.join(self.root, "usr/lib/systemd/system/loggerwatch.service"))
        for line in ("User=loggerwatch", "SupplementaryGroups=dialout i2c", "Restart=on-failure",
                     "ExecStart=/usr/bin/loggerwatch /etc/loggerwatch/loggerwatch.ini",
                     "DeviceAllow=/dev/ttyO2 rw", "DeviceAllow=char-i2c rw", "NoNewPrivileges=yes"):
            self.assertIn(line + "\n", unit)
        # Type=simple: the daemon stays in the foreground and logs to the journal.
        self.assertIn("Type=simple\n", unit)
        if subprocess.run(["which", "systemd-analyze"], capture_output=True).returncode == 0:
            p = subprocess.run(["systemd-analyze", "verify", "--man=no", os.path.join(
                self.root, "usr/lib/systemd/system/loggerwatch.service")], capture_output=True, text=True)
            self.assertNotIn("Unknown key", p.stderr)


if __name__ == "__main__":
    unittest.main()
