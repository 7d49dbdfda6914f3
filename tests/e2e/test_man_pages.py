"""The manual pages: every page in packaging/ reads without a warning from
man (the very call lintian makes), each answers what an operator asks
first, and the package carries every page where man finds it, with no
lintian tag on any of them. That the configuration's page names every key
with its default is config_test's, against the table of keys itself."""
import glob
import os
import re
import subprocess
import unittest

SOURCE = os.environ.get("LW_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PAGES = sorted(glob.glob(os.path.join(SOURCE, "packaging", "*.[1-8]")))


def man_warnings(path):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    p = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env, timeout=60)
    return p.stderr


def rendered(path):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200")
    return subprocess.run(["man", "-l", path], capture_output=True, text=True, env=env, timeout=60,
                          check=True).stdout


def headings(path):
    with open(path) as f:
        return [line[4:].strip().strip('"') for line in f if line.startswith(".SH ")]


class Pages(unittest.TestCase):
    def test_three_pages_without_a_warning(self):
        self.assertEqual(["loggerwatch-check.1", "loggerwatch.8", "loggerwatch.ini.5"],
                         [os.path.basename(p) for p in PAGES])
        for page in PAGES:
            with self.subTest(page=os.path.basename(page)):
                self.assertEqual("", man_warnings(page))

    def test_each_page_answers_the_first_questions(self):
        table = [
            ("loggerwatch.8", ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "SIGNALS", "ENVIRONMENT", "FILES",
                               "SEE ALSO"], ["loggerwatch-check(1)", "loggerwatch.ini(5)", "SIGTERM", "255"]),
            ("loggerwatch.ini.5", ["NAME", "SYNOPSIS", "DESCRIPTION", "SYNTAX", "LOGGER SECTIONS", "THE SITE SECTION",
                                   "EXAMPLE", "FILES", "SEE ALSO"],
             ["Every section is a data logger", "; and # begin a comment", "loggerwatch(8)", "loggerwatch-check(1)"]),
            ("loggerwatch-check.1", ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                                     "SEE ALSO"], ["--verbose", "loggerwatch.ini(5)", "did you mean 'delay'?"]),
        ]
        for name, sections, words in table:
            with self.subTest(page=name):
                path = os.path.join(SOURCE, "packaging", name)
                self.assertEqual(sections, headings(path))
                text = re.sub(r"\s+", " ", rendered(path).replace("\u2010\n", "").replace("\u2010", "-"))
                for w in words:
                    self.assertIn(w, text)


class Package(unittest.TestCase):
    def test_every_page_in_the_package_and_no_lintian_tag_on_them(self):
        debs = sorted(glob.glob(os.path.join(os.environ.get("LW_PACKAGE_DIR", ""), "loggerwatch_*_armhf.deb")))
        self.assertTrue(debs, "no armhf package in %r" % os.environ.get("LW_PACKAGE_DIR"))
        listing = subprocess.run(["dpkg-deb", "-c", debs[-1]], capture_output=True, text=True, check=True).stdout
        for page in PAGES:
            name = os.path.basename(page)
            with self.subTest(page=name):
                self.assertIn(" ./usr/share/man/man%s/%s.gz\n" % (name[-1], name), listing)
        # Every level, pedantic and informational included.
        p = subprocess.run(["lintian", "--display-level", ">=pedantic", "--tag-display-limit", "0", debs[-1]],
                           capture_output=True, text=True, timeout=240)
        self.assertEqual([], [l for l in p.stdout.splitlines() if "usr/share/man/" in l], p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
