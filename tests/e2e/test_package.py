"""The Debian package for the board: architecture, dependencies, the service
unit, a configuration readable by the daemon's group only, and lintian."""
import glob
import io
import os
import re
import subprocess
import tarfile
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
        depends = {d.strip().split()[0]: d.strip() for d in self.field("Depends").split(",")}
        # Libraries come from the binary with their lowest versions; the rest is named.
        for lib in ("libc6", "libssh-4", "libcurl4", "libiniparser1", "libstdc++6"):
            self.assertRegex(depends.get(lib, ""), r"^%s \(>= [0-9]" % re.escape(lib))
        for pkg in ("ca-certificates", "i2c-tools", "adduser"):
            self.assertIn(pkg, depends)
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
        # Never readable by others, not even before postinst gives the group.
        self.assertTrue(line.startswith("-rw-r----- root/root"), line)
        postinst = lwtest.read_text(os.path.join(self.root, "DEBIAN", "postinst"))
        self.assertIn('chown root:loggerwatch "$CONF"', postinst)
        self.assertIn('chmod 0640 "$CONF"', postinst)

    def test_service_unit(self):
        unit = lwtest.read_text(os.path.join(self.root, "lib/systemd/system/loggerwatch.service"))
        for line in ("User=loggerwatch", "SupplementaryGroups=dialout i2c", "Restart=always", "LimitCORE=0",
                     "ExecStart=/usr/bin/loggerwatch /etc/loggerwatch/loggerwatch.ini",
                     "DeviceAllow=/dev/ttyO2 rw", "DeviceAllow=char-i2c rw", "NoNewPrivileges=yes"):
            self.assertIn(line + "\n", unit)
        # Type=notify: in the foreground, logs to the journal, ready and watched.
        self.assertIn("Type=notify\n", unit)
        self.assertIn("WatchdogSec=", unit)
        if subprocess.run(["which", "systemd-analyze"], capture_output=True).returncode == 0:
            p = subprocess.run(["systemd-analyze", "verify", "--man=no", os.path.join(
                self.root, "lib/systemd/system/loggerwatch.service")], capture_output=True, text=True)
            self.assertNotIn("Unknown key", p.stderr)


class Lintian(unittest.TestCase):
    """Debian's own checks at their default level: no error, no warning, and
    each override carries its reason on the line above."""

    def test_lintian_clean(self):
        deb = deb_path()
        self.assertIsNotNone(deb, "no armhf package in %r" % os.environ.get("LW_PACKAGE_DIR"))
        p = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb],
                           capture_output=True, text=True, timeout=240)
        tags = [l for l in p.stdout.splitlines() if l[:2] in ("E:", "W:")]
        self.assertEqual([], tags, p.stdout + p.stderr)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            text = tar.extractfile("./usr/share/lintian/overrides/loggerwatch").read().decode()
        lines = text.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("loggerwatch:"):
                self.assertTrue(i > 0 and lines[i - 1].startswith("# "), "override without a reason: " + line)


if __name__ == "__main__":
    unittest.main()
