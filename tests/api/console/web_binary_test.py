#!/usr/bin/env python3
"""The browser console of the real kovrin-gateway binary on SQLite: login by
phone (Ed25519 and P-256 signers), proof-of-possession sessions, CORS,
signed freeze and unfreeze, the read views and a held change poll, driven
by the Python browser and phone peers.

Usage: web_binary_test.py <path to kovrin-gateway>
"""
import hashlib
import json
import os
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import gateway_blackbox_test as bb  # noqa: E402
import gateway_node as gn  # noqa: E402
import native_peer as peer  # noqa: E402
import web_peer as web  # noqa: E402

ORIGIN = "http://127.0.0.1:9"  # a console origin; never contacted

WEBADMIN = "[webadmin]\nenabled = true\nallowed_origins = ['%s']\n[server]\npublic_url = 'https://gw.example'\n" % ORIGIN


class ConsoleGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.tmp.name, "gateway.db")
        cls.node = gn.Node(cls.tmp.name, "gw", ["-sqlite", cls.db], WEBADMIN)
        cls.node.start()
        cls.node.stop()
        cls.root_ed = peer.Phone("root-ed", role="root")
        cls.root_p256 = peer.Phone("root-p256", kind="p256", role="root")
        cls.user = peer.Phone("phone-user", role="user")
        peer.seed_sqlite(cls.db, signers=[cls.root_ed, cls.root_p256, cls.user])
        cls.node.start()
        cls.port = cls.node.port

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        cls.tmp.cleanup()

    def test_login_freeze_unfreeze_by_each_phone_key(self):
        for phone in (self.root_ed, self.root_p256):
            with self.subTest(phone.key_id):
                b = web.Browser(self.port, ORIGIN)
                st, hd, init = b.init("Python on Linux")
                self.assertEqual(st, 200, init)
                self.assertEqual(hd.get("access-control-allow-origin"), ORIGIN)
                self.assertEqual(init["deeplink"],
                                 "roderurer://weblogin?fp=%s&gw=https%%3A%%2F%%2Fgw.example&lid=%s&n=%s&ua=Python+on+Linux"
                                 % (b.fp, init["login_id"], init["nonce"]))
                self.assertEqual(b.poll(init["login_id"])[2], {"status": "pending"})
                st, _, g = web.grant(self.port, phone, init, b.fp)
                self.assertEqual((st, g), (200, {"status": "approved"}))
                p1, p2 = b.poll(init["login_id"])[2], b.poll(init["login_id"])[2]
                self.assertEqual(p1, p2)
                b.token, b.session_id = p1["session_token"], p1["session_id"]
                st, _, me = b.get("/v1/web/session/me")
                self.assertEqual((st, me["signer_id"], me["role"]), (200, phone.key_id, "root"))
                st, _, logs = b.get("/v1/web/logs?limit=5")
                self.assertEqual(logs["entries"][0]["action"], "LOGIN")
                self.assertEqual(logs["entries"][0]["resource_id"], b.session_id)

                st, _, prop = b.post("/v1/web/action/init", {"action": "freeze", "params": {"reason": "drill"}})
                self.assertEqual(st, 200, prop)
                self.assertEqual(prop["params_hash"], hashlib.sha256(b'{"reason":"drill"}').hexdigest())
                st, _, listed = web.pending(self.port, phone)
                self.assertEqual(st, 200, listed)
                [item] = [a for a in listed["actions"] if a["action_id"] == prop["action_id"]]
                st, _, done = web.approve(self.port, phone, item)
                self.assertEqual((st, done["result"]["status"]), (200, "frozen"), done)
                self.assertEqual(b.get("/v1/web/action/poll?action_id=" + prop["action_id"])[2]["status"], "done")

                st, _, refused = b.post("/v1/web/action/init", {"action": "promote", "params": {
                    "target_key_id": "phone-user", "target_role": "admin"}})
                self.assertEqual((st, refused), (503, {"error": "system is frozen"}))

                st, _, prop = b.post("/v1/web/action/init", {"action": "unfreeze"})
                self.assertEqual(st, 200, prop)
                [item] = [a for a in web.pending(self.port, phone)[2]["actions"] if a["action_id"] == prop["action_id"]]
                st, _, done = web.approve(self.port, phone, item)
                self.assertEqual((st, done["result"]["status"]), (200, "unfrozen"), done)

    def test_channel_save_is_listed_as_proposed_and_secrets_go_nowhere_else(self):
        # The phone checks that what it is shown hashes to the params_hash it
        # signs, so its listing holds the params as proposed, secrets and all;
        # no other answer and no log line carries the secrets.
        b = web.Browser(self.port, ORIGIN)
        b.login(self.root_ed)
        secrets = ("SECRETwebhookKey", "SECRETtokenText")
        proposals = (
            {"kind": "webhook", "name": "ops <&>", "enabled": False,
             "url": "https://hooks.example.com/services/T0/B0/SECRETwebhookKey"},
            {"name": "tg", "kind": "telegram", "enabled": False, "chat_id": "-1001234",
             "bot_token": "123456789:AAE1SECRETtokenText_0123456789abcdef"},
        )
        elsewhere = []
        for params in proposals:
            with self.subTest(params["kind"]):
                st, _, prop = b.post("/v1/web/action/init", {"action": "notify_channel_save", "params": params})
                self.assertEqual(st, 200, prop)
                elsewhere.append(prop)
                [item] = [a for a in web.pending(self.port, self.root_ed)[2]["actions"]
                          if a["action_id"] == prop["action_id"]]
                self.assertEqual(item["params"], params)
                self.assertEqual(hashlib.sha256(peer.canonical_json(item["params"])).hexdigest(), item["params_hash"])
                self.assertEqual(item["params_hash"], prop["params_hash"])
                st, _, done = web.approve(self.port, self.root_ed, item)
                self.assertEqual(st, 200, done)
                elsewhere.append(done)
                elsewhere.append(b.get("/v1/web/action/poll?action_id=" + prop["action_id"])[2])
        elsewhere.append(b.get("/v1/web/notify/channels")[2])
        elsewhere.append(b.get("/v1/web/logs?limit=20")[2])
        answers = json.dumps(elsewhere)
        with open(self.node.gw.stderr_path) as f:
            log = f.read()
        for secret in secrets:
            self.assertNotIn(secret, answers)
            self.assertNotIn(secret, log)

    def test_refusals(self):
        b = web.Browser(self.port, ORIGIN)
        st, hd, body = b.request("GET", "/v1/web/signers")
        self.assertEqual((st, body), (401, {"error": "missing bearer token"}))
        self.assertEqual(hd.get("access-control-allow-origin"), ORIGIN)
        self.assertIn("Origin", hd.get("vary", ""))
        st, hd, _ = b.request("OPTIONS", "/v1/web/action/init", b"",
                              {"Access-Control-Request-Method": "POST"})
        self.assertEqual(st, 204)
        self.assertEqual(hd.get("access-control-max-age"), "600")
        # A user phone cannot grant; a replayed proof nonce is refused.
        st, _, init = b.init()
        st, _, g = web.grant(self.port, self.user, init, b.fp)
        self.assertEqual((st, g), (403, {"error": "signer is not an admin"}))
        b.login(self.root_ed)
        h = b.proof_headers("GET", "/v1/web/session/me", nonce="once")
        self.assertEqual(b.request("GET", "/v1/web/session/me", b"", h)[0], 200)
        st, _, body = b.request("GET", "/v1/web/session/me", b"", h)
        self.assertEqual((st, body), (401, {"error": "missing or invalid proof-of-possession"}))
        st, _, body = b.get("/v1/web/changes?since=signer:1&since_kinds=x")
        self.assertEqual(st, 400)
        st, _, signers = b.get("/v1/web/signers")
        self.assertEqual(len(signers["signers"]), 3)

    def test_held_change_poll_answered_by_a_change(self):
        b = web.Browser(self.port, ORIGIN)
        b.login(self.root_ed)
        st, _, now = b.get("/v1/web/changes")
        self.assertEqual(st, 200)
        rev = now["revisions"]["freeze"]
        out = {}

        def hold():
            out["r"] = b.get("/v1/web/changes?since=freeze:%d" % rev)
        t = threading.Thread(target=hold)
        t.start()
        st, _, prop = b.post("/v1/web/action/init", {"action": "freeze"})
        [item] = [a for a in web.pending(self.port, self.root_ed)[2]["actions"] if a["action_id"] == prop["action_id"]]
        self.assertEqual(web.approve(self.port, self.root_ed, item)[0], 200)
        t.join(15)
        self.assertFalse(t.is_alive())
        st, _, body = out["r"]
        self.assertEqual(st, 200)
        self.assertGreater(body["revisions"]["freeze"], rev)
        st, _, prop = b.post("/v1/web/action/init", {"action": "unfreeze"})
        [item] = [a for a in web.pending(self.port, self.root_ed)[2]["actions"] if a["action_id"] == prop["action_id"]]
        self.assertEqual(web.approve(self.port, self.root_ed, item)[0], 200)


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
