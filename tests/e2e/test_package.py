"""The Debian packages from dpkg-buildpackage: architecture, dependencies,
the service unit, a configuration readable by the daemon's group only and
naming no logger, Debian's hardening in every architecture's binaries, the
debug symbols, and lintian on the .changes."""
import glob
import io
import os
import re
import shutil
import subprocess
import tarfile
import unittest

import lwtest


PACKAGE_DIR = os.environ.get("LW_PACKAGE_DIR", "")
ARCHS = ("armhf", "arm64", "amd64")
BINARIES = ("usr/bin/loggerwatch", "usr/bin/loggerwatch-check")


def deb_path(arch="armhf", name="loggerwatch"):
    debs = sorted(glob.glob(os.path.join(PACKAGE_DIR, "%s_*_%s.deb" % (name, arch))))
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
        # The journal calls used are as old as libsystemd0 itself: its symbols file names no version then.
        self.assertRegex(depends.get("libsystemd0", ""), r"^libsystemd0( \(>= [0-9].*\))?$")
        for pkg in ("ca-certificates", "i2c-tools", "adduser"):
            self.assertIn(pkg, depends)
        self.assertEqual("/etc/loggerwatch/loggerwatch.ini\n",
                         lwtest.read_text(os.path.join(self.root, "DEBIAN", "conffiles")))

    def test_journal_catalog_installed_and_registered(self):
        self.assertEqual(lwtest.read_text(os.path.join(lwtest.SOURCE_DIR, "packaging", "loggerwatch.catalog")),
                         lwtest.read_text(os.path.join(self.root, "usr/lib/systemd/catalog/loggerwatch.catalog")))
        for script in ("postinst", "postrm"):
            self.assertIn("journalctl --update-catalog",
                          lwtest.read_text(os.path.join(self.root, "DEBIAN", script)), script)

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
                     "ExecCondition=/usr/bin/loggerwatch-check --configured /etc/loggerwatch/loggerwatch.ini",
                     "ExecStart=/usr/bin/loggerwatch /etc/loggerwatch/loggerwatch.ini",
                     "DeviceAllow=/dev/ttyO2 rw", "DeviceAllow=/dev/i2c-0 rw", "NoNewPrivileges=yes",
                     "SystemCallFilter=~@privileged @resources"):
            self.assertIn(line + "\n", unit)
        # Type=notify: in the foreground, logs to the journal, ready and watched.
        self.assertIn("Type=notify\n", unit)
        self.assertIn("WatchdogSec=", unit)
        if subprocess.run(["which", "systemd-analyze"], capture_output=True).returncode == 0:
            p = subprocess.run(["systemd-analyze", "verify", "--man=no", os.path.join(
                self.root, "lib/systemd/system/loggerwatch.service")], capture_output=True, text=True)
            self.assertNotIn("Unknown key", p.stderr)

    def test_documentation_named_is_in_the_package(self):
        # systemctl status lists the unit's: each must be there on the board,
        # under the name debhelper gave it (a large guide is compressed).
        unit = lwtest.read_text(os.path.join(self.root, "lib/systemd/system/loggerwatch.service"))
        docs = [d for line in unit.splitlines() if line.startswith("Documentation=")
                for d in line[len("Documentation="):].split()]
        self.assertIn("man:loggerwatch(8)", docs)
        self.assertTrue(any(d.startswith("file://") for d in docs), docs)
        for doc in docs:
            with self.subTest(doc=doc):
                page = re.fullmatch(r"man:([^()/]+)\(([1-8])\)", doc)
                if page:
                    path = "usr/share/man/man%s/%s.%s.gz" % (page.group(2), page.group(1), page.group(2))
                else:
                    self.assertTrue(doc.startswith("file:///"), "neither a manual page nor a file: " + doc)
                    path = doc[len("file:///"):]
                self.assertTrue(os.path.isfile(os.path.join(self.root, path)), "%s: no %s in the package" % (doc, path))
        # The manual pages' FILES name the guide too.
        for page in glob.glob(os.path.join(lwtest.SOURCE_DIR, "packaging", "*.[1-8]")):
            for path in re.findall(r"(?m)^\.I (/usr/share/doc/\S+)$", lwtest.read_text(page)):
                with self.subTest(page=os.path.basename(page), path=path):
                    self.assertTrue(os.path.isfile(os.path.join(self.root, path[1:])), path)

    def test_shipped_configuration_names_no_logger(self):
        # Every section of the example is commented out, so the service does not start on it.
        text = lwtest.read_text(os.path.join(self.root, "etc/loggerwatch/loggerwatch.ini"))
        self.assertEqual([], re.findall(r"(?m)^[ \t]*\[.*$", text))
        self.assertIn(";[logger1]\n", text)
        self.assertIn("systemctl enable --now loggerwatch", text)

    def test_manual_pages(self):
        # Every page of packaging/, in its section.
        pages = glob.glob(os.path.join(lwtest.SOURCE_DIR, "packaging", "*.[1-8]"))
        self.assertTrue(pages)
        for page in pages:
            section = page.rsplit(".", 1)[1]
            path = os.path.join(self.root, "usr/share/man/man%s" % section, os.path.basename(page) + ".gz")
            self.assertTrue(os.path.isfile(path), path)


# Commands postinst runs that change the system: each only notes its call.
STUBS = ("adduser", "addgroup", "install", "chown", "chmod", "dpkg-statoverride", "deb-systemd-helper",
         "deb-systemd-invoke", "systemctl", "journalctl")
SYSTEM_GROUPS = "root:x:0:\ndialout:x:20:\nusers:x:100:\ni2c:x:998:\n"
SYSTEM_USERS = "root:x:0:0:root:/root:/bin/bash\n"


class MaintainerScripts(unittest.TestCase):
    """The package's postinst against a made-up /etc (its own mount namespace):
    which account it creates or takes, what it refuses, what it does to the
    configuration."""

    def setUp(self):
        if not os.environ.get("LW_SANDBOX"):
            self.skipTest("runs inside tests/sandbox only")
        deb = deb_path()
        self.assertIsNotNone(deb, "no armhf package in %r" % PACKAGE_DIR)
        self.work = lwtest.scratch("postinst")
        subprocess.run(["dpkg-deb", "-e", deb, os.path.join(self.work, "control")], check=True)
        self.stubs = os.path.join(self.work, "stubs")
        os.makedirs(self.stubs)
        for name in STUBS:
            path = os.path.join(self.stubs, name)
            with open(path, "w") as f:
                # No statoverride is recorded.
                f.write('#!/bin/sh\necho "%s $*" >> %s/calls\n%s' % (
                    name, self.work, "exit 1\n" if name == "dpkg-statoverride" else ""))
            os.chmod(path, 0o755)

    def postinst(self, groups, users, conf="file", adduser_conf=""):
        """Runs postinst configure (a first install) with these group and
        passwd lines; returns (status, its standard error, the calls made)."""
        etc = os.path.join(self.work, "etc")
        shutil.rmtree(etc, ignore_errors=True)
        os.makedirs(os.path.join(etc, "loggerwatch"))
        # awk and the like are found through these.
        shutil.copytree("/etc/alternatives", os.path.join(etc, "alternatives"), symlinks=True)
        for name, text in (("group", SYSTEM_GROUPS + groups), ("passwd", SYSTEM_USERS + users),
                           ("nsswitch.conf", "passwd: files\ngroup: files\n"), ("adduser.conf", adduser_conf)):
            with open(os.path.join(etc, name), "w") as f:
                f.write(text)
        ini = os.path.join(etc, "loggerwatch", "loggerwatch.ini")
        if conf == "file":
            open(ini, "w").close()
        elif conf == "link":
            os.symlink("/srv/site.ini", ini)
        calls = os.path.join(self.work, "calls")
        if os.path.exists(calls):
            os.remove(calls)
        script = ("mount --bind %s /etc && PATH=%s:/usr/bin:/bin exec sh %s/control/postinst configure ''"
                  % (etc, self.stubs, self.work))
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                           capture_output=True, text=True, timeout=60)
        made = lwtest.read_text(calls).splitlines() if os.path.exists(calls) else []
        return p.returncode, p.stderr, made

    def test_accounts_taken_created_or_refused(self):
        own_group, own_user = "loggerwatch:x:997:\n", "loggerwatch:x:997:997::/var/lib/loggerwatch:/usr/sbin/nologin\n"
        visitor = "visitor:x:1000:100::/home/visitor:/bin/sh\n"
        cases = [  # (what, group lines, passwd lines, adduser.conf, status, said)
            ("none yet", "", "", "", 0, ""),
            ("the package's own", own_group, own_user, "", 0, ""),
            ("the group listing its own user", "loggerwatch:x:997:loggerwatch\n", own_user, "", 0, ""),
            ("another member", "loggerwatch:x:997:visitor\n", own_user + visitor, "", 1,
             "loggerwatch: the group loggerwatch has other members (visitor); they would read the configuration"),
            ("another account's own group", own_group, own_user + "visitor:x:1000:997::/home/v:/bin/sh\n", "", 1,
             "loggerwatch: the group loggerwatch has other members (visitor);"),
            ("no system group", "loggerwatch:x:1500:\n", "", "", 1,
             "loggerwatch: the group loggerwatch exists (gid 1500) but is no system group"),
            ("no system account", own_group, "loggerwatch:x:1500:997::/home/lw:/bin/sh\n", "", 1,
             "loggerwatch: the account loggerwatch exists (uid 1500) but is no system account"),
            ("a system account by adduser.conf", own_group, "loggerwatch:x:1500:997::/var/lib/lw:/bin/sh\n",
             "FIRST_SYSTEM_UID=100\nLAST_SYSTEM_UID=1999\n", 0, ""),
        ]
        for what, groups, users, adduser_conf, status, said in cases:
            with self.subTest(what):
                rc, err, calls = self.postinst(groups, users, adduser_conf=adduser_conf)
                self.assertEqual(status, rc, err)
                self.assertIn(said, err)
                created = [c for c in calls if c.startswith(("addgroup --system --quiet loggerwatch",
                                                             "adduser --system"))]
                if status:
                    self.assertEqual([], calls, "a refused account must change nothing")
                elif groups or users:
                    self.assertEqual([], created, "an existing account is taken as it is")
                else:
                    self.assertEqual(2, len(created), calls)
                    self.assertIn("adduser --system --quiet --ingroup loggerwatch --no-create-home "
                                  "--home /var/lib/loggerwatch --shell /usr/sbin/nologin --gecos loggerwatch daemon "
                                  "loggerwatch", calls)

    def test_configuration_file_or_link(self):
        conf = "/etc/loggerwatch/loggerwatch.ini"
        rc, err, calls = self.postinst("", "", conf="file")
        self.assertEqual(0, rc, err)
        self.assertIn("chown root:loggerwatch " + conf, calls)
        self.assertIn("chmod 0640 " + conf, calls)
        self.assertIn("journalctl --update-catalog", calls)
        rc, err, calls = self.postinst("", "", conf="link")
        self.assertEqual(0, rc, err)
        self.assertIn("loggerwatch: %s is a symbolic link (to /srv/site.ini): its target's owner and mode are left "
                      "as they are" % conf, err)
        self.assertEqual([], [c for c in calls if c.startswith(("chown", "chmod"))])


class Hardening(unittest.TestCase):
    """dpkg-buildflags reached the compiler and linker of every architecture:
    hardening-check finds PIE, the stack protector, _FORTIFY_SOURCE, RELRO and
    bind-now (control-flow protection is no flag of Debian 12's dpkg); each
    binary's debug symbols are in the -dbgsym package under its build id."""

    def test_binaries_hardened_with_debug_symbols(self):
        for arch in ARCHS:
            with self.subTest(arch=arch):
                deb, dbgsym = deb_path(arch), deb_path(arch, "loggerwatch-dbgsym")
                self.assertIsNotNone(deb, "no %s package in %r" % (arch, PACKAGE_DIR))
                self.assertIsNotNone(dbgsym, "no %s debug symbol package in %r" % (arch, PACKAGE_DIR))
                self.assertEqual(arch, subprocess.run(["dpkg-deb", "-f", deb, "Architecture"], capture_output=True,
                                                      text=True, check=True).stdout.strip())
                root = lwtest.scratch("deb-" + arch)
                subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
                subprocess.run(["dpkg-deb", "-x", dbgsym, root], check=True)
                for binary in BINARIES:
                    path = os.path.join(root, binary)
                    p = subprocess.run(["hardening-check", "--nocfprotection", path], capture_output=True, text=True)
                    self.assertEqual(0, p.returncode, p.stdout + p.stderr)
                    for line in ("Position Independent Executable: yes", "Stack protected: yes",
                                 "Fortify Source functions: yes", "Read-only relocations: yes",
                                 "Immediate binding: yes"):
                        self.assertIn(line, p.stdout, binary)
                    out = subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout
                    build_id = re.search(r"BuildID\[sha1\]=([0-9a-f]{40})", out).group(1)
                    debug = os.path.join(root, "usr/lib/debug/.build-id", build_id[:2], build_id[2:] + ".debug")
                    self.assertTrue(os.path.isfile(debug), "%s: no %s" % (binary, debug))


class Lintian(unittest.TestCase):
    """Debian's own checks on every .changes (the source package with the
    armhf binaries, the arm64 and amd64 binaries): no error, no warning, no
    hardening tag even at the info level; each override carries its reason
    on the line above."""

    def test_lintian_clean(self):
        changes = sorted(glob.glob(os.path.join(PACKAGE_DIR, "loggerwatch_*.changes")))
        self.assertEqual(sorted("_%s.changes" % a for a in ARCHS), sorted(c[c.rindex("_"):] for c in changes))
        # The source package goes with the package the boards install.
        armhf = lwtest.read_text([c for c in changes if c.endswith("_armhf.changes")][0])
        self.assertRegex(armhf, r"(?m)^Architecture: source armhf$")
        self.assertRegex(armhf, r"(?m)^ [0-9a-f]{32} \d+ admin optional loggerwatch_[^ ]+\.dsc$")
        p = subprocess.run(["lintian", "--info", "--fail-on", "error,warning", "--tag-display-limit", "0"] + changes,
                           capture_output=True, text=True, timeout=240)
        tags = [l for l in p.stdout.splitlines() if l[:2] in ("E:", "W:") or "hardening" in l]
        self.assertEqual([], tags, p.stdout + p.stderr)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        deb = deb_path()
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            text = tar.extractfile("./usr/share/lintian/overrides/loggerwatch").read().decode()
        lines = text.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("loggerwatch:"):
                self.assertTrue(i > 0 and lines[i - 1].startswith("# "), "override without a reason: " + line)


if __name__ == "__main__":
    unittest.main()
