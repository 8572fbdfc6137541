#!/usr/bin/env python3
"""The browser console in headless Chromium against the real kovrin-gateway
binary: a test console page, served from a second loopback origin, makes its
P-256 key with WebCrypto, signs its proofs with crypto.subtle.sign (raw
r||s) and calls the gateway by fetch, so the browser sends real CORS
preflights. Phones (Ed25519 and P-256 signers of the Python phone peer)
grant the logins and sign the actions.

Usage: browser_test.py <path to kovrin-gateway>
Needs Debian's chromium, chromium-driver and python3-selenium (driver at
/usr/bin/chromedriver; nothing is downloaded). Without them the test is
skipped, or fails under CI=true.
"""
import functools
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import gateway_blackbox_test as bb  # noqa: E402
import gateway_node as gn  # noqa: E402
import native_peer as peer  # noqa: E402
import web_peer as web  # noqa: E402

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    HAVE_SELENIUM = True
except ImportError:  # pragma: no cover
    HAVE_SELENIUM = False


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class BrowserConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [p for p in (CHROMEDRIVER, CHROMIUM) if not os.path.exists(p)]
        if not HAVE_SELENIUM:
            missing.append("python3-selenium")
        if missing:
            if os.environ.get("CI") == "true":
                raise AssertionError("needed under CI=true: %s" % ", ".join(missing))
            raise unittest.SkipTest("not available: %s" % ", ".join(missing))
        cls.tmp = tempfile.TemporaryDirectory()
        # The console page on its own origin.
        handler = functools.partial(QuietHandler, directory=os.path.join(HERE, "console"))
        cls.pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        cls.console = "http://127.0.0.1:%d" % cls.pages.server_address[1]
        threading.Thread(target=cls.pages.serve_forever, daemon=True).start()
        # The gateway, allowing that origin.
        db = os.path.join(cls.tmp.name, "gateway.db")
        conf = ("[webadmin]\nenabled = true\nallowed_origins = ['%s']\n[server]\npublic_url = 'https://gw.example'\n"
                % cls.console)
        cls.node = gn.Node(cls.tmp.name, "gw", ["-sqlite", db], conf)
        cls.node.start()
        cls.node.stop()
        cls.phones = [peer.Phone("root-ed", role="root"), peer.Phone("root-p256", kind="p256", role="root")]
        peer.seed_sqlite(db, signers=cls.phones)
        cls.node.start()
        cls.gw = "http://127.0.0.1:%d" % cls.node.port
        # Chromium, headless, its profile in the test's directory.
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--no-first-run", "--disable-extensions", "--user-data-dir=" + os.path.join(cls.tmp.name, "profile")):
            opts.add_argument(a)
        cls.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=opts)
        cls.driver.set_script_timeout(30)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        for step in (lambda: cls.driver.quit(), lambda: cls.node.kill(), lambda: cls.pages.shutdown(),
                     lambda: cls.tmp.cleanup()):
            try:
                step()
            except Exception:  # noqa: BLE001 - best effort on the way out
                pass

    def js(self, fn, *args):
        """Runs window.<fn>(*args) in the page and returns its result."""
        script = ("const done = arguments[arguments.length - 1];"
                  "window[%s](...%s).then(r => done({ok: r}), e => done({err: String(e)}));"
                  % (json.dumps(fn), json.dumps(list(args))))
        out = self.driver.execute_async_script(script)
        if "err" in out:
            self.fail("%s: %s" % (fn, out["err"]))
        return out["ok"]

    def open_console(self):
        self.driver.get(self.console + "/index.html")
        key = self.js("setup", self.gw)
        self.assertTrue(key["secure"])
        return key

    def approve_listed(self, phone, action_id):
        st, _, listed = web.pending(self.node.port, phone)
        self.assertEqual(st, 200, listed)
        [item] = [a for a in listed["actions"] if a["action_id"] == action_id]
        return web.approve(self.node.port, phone, item)

    def test_console_flow_per_phone_key(self):
        for phone in self.phones:
            with self.subTest(phone.key_id):
                key = self.open_console()
                init = self.js("init", "Chromium")
                self.assertEqual(init["status"], 200, init)
                lid, n = init["body"]["login_id"], init["body"]["nonce"]
                self.assertEqual(init["body"]["deeplink"],
                                 "roderurer://weblogin?fp=%s&gw=https%%3A%%2F%%2Fgw.example&lid=%s&n=%s&ua=Chromium"
                                 % (key["fp"], lid, n))
                self.assertTrue(init["trace"])  # exposed to the page
                st, _, g = web.grant(self.node.port, phone, init["body"], key["fp"])
                self.assertEqual((st, g), (200, {"status": "approved"}))
                p1, p2 = self.js("poll", lid), self.js("poll", lid)
                self.assertEqual(p1["status"], 200, p1)
                self.assertEqual(p1["body"], p2["body"])
                me = self.js("call", "GET", "/v1/web/session/me")
                self.assertEqual((me["status"], me["body"]["signer_id"]), (200, phone.key_id), me)
                logs = self.js("call", "GET", "/v1/web/logs?limit=3")
                self.assertEqual(logs["body"]["entries"][0]["action"], "LOGIN")
                self.assertEqual(logs["body"]["entries"][0]["resource_id"], p1["body"]["session_id"])

                prop = self.js("call", "POST", "/v1/web/action/init", {"action": "freeze", "params": {"reason": "drill"}})
                self.assertEqual(prop["status"], 200, prop)
                st, _, done = self.approve_listed(phone, prop["body"]["action_id"])
                self.assertEqual((st, done["status"]), (200, "executed"), done)
                polled = self.js("call", "GET", "/v1/web/action/poll?action_id=" + prop["body"]["action_id"])
                self.assertEqual(polled["body"]["status"], "done")
                refused = self.js("call", "POST", "/v1/web/action/init", {"action": "promote", "params": {
                    "target_key_id": self.phones[0].key_id, "target_role": "admin"}})
                self.assertEqual((refused["status"], refused["body"]), (503, {"error": "system is frozen"}))

                prop = self.js("call", "POST", "/v1/web/action/init", {"action": "unfreeze"})
                self.assertEqual(prop["status"], 200, prop)
                st, _, done = self.approve_listed(phone, prop["body"]["action_id"])
                self.assertEqual((st, done["result"]["status"]), (200, "unfrozen"), done)
                polled = self.js("call", "GET", "/v1/web/action/poll?action_id=" + prop["body"]["action_id"])
                self.assertEqual(polled["body"]["status"], "done")
        # The browser asked before its proof-carrying requests.
        methods = [r.get("method") for r in self.node.gw.records() if r.get("msg") == "http_request"]
        self.assertIn("OPTIONS", methods)

    def test_refused_requests_are_readable_by_the_page(self):
        self.open_console()
        # No session yet: the page still reads the 401 (CORS headers on it).
        r = self.js("call", "GET", "/v1/web/signers")
        self.assertEqual((r["status"], r["body"]), (401, {"error": "missing bearer token"}))


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
