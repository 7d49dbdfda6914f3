"""Base of the tests that run the whole daemon on the simulated site."""
import unittest

import lwtest
import simsite


class SiteTest(unittest.TestCase):
    def make_site(self, plans, site_class=simsite.Site, **kw):
        """A started site with its configuration written; stopped after the test."""
        site = site_class(lwtest.scratch("site"), plans, **kw)
        self.addCleanup(site.stop)
        site.start()
        site.write_config()
        return site

    def assert_sent_once(self, site):
        texts = [(s["number"], s["text"]) for s in site.sms()]
        self.assertEqual(len(texts), len(set(texts)), "an SMS went out twice: %s" % texts)
        mails = [(m["to"], m["body"]) for m in site.emails()]
        self.assertEqual(len(mails), len(set(mails)), "an e-mail went out twice: %s" % mails)
