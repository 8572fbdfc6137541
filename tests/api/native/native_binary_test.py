#!/usr/bin/env python3
"""The request-signature check, the replay guard and the client-version gate
of the real kovrin-gateway binary, driven by the Python test peer.

Usage: native_binary_test.py <path to kovrin-gateway>
Signers, devices and client policies are written to the database before the
gateway starts (a first start makes the tables). The cluster case needs
KOVRIN_TEST_PG (libpq conninfo) and a redis-server program (KOVRIN_TEST_REDIS_SERVER
or on PATH); without them it is skipped, or fails under CI=true.
"""
import datetime
import http.client
import json
import os
import secrets
import signal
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
import native_peer as peer  # noqa: E402
from gateway_node import Node, PostgresAndRedis, signed  # noqa: E402,F401

# A path no route serves: the router's 404 (PASSED) means every check in
# front of it passed.
STUB = ("POST", "/v1/no-such-route")
PASSED = 404
CLIENTS = ("GET", "/v1/admin/clients")


class SQLiteGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.tmp.name, "gateway.db")
        cls.node = Node(cls.tmp.name, "gw", ["-sqlite", cls.db])
        cls.node.start()  # makes the tables
        cls.node.stop()
        cls.admin = peer.Phone("phone-admin", role="admin")
        cls.p256 = peer.Phone("phone-p256", kind="p256", role="super_admin", request_key=True)
        cls.user = peer.Phone("phone-user", role="user")
        cls.device = peer.Device("dev-1")
        cls.both = peer.Phone("shared-id", role="admin")
        cls.both_device = peer.Device("shared-id")
        now = datetime.datetime.now(datetime.timezone.utc)
        peer.seed_sqlite(cls.db, signers=[cls.admin, cls.p256, cls.user, cls.both],
                         devices=[cls.device, cls.both_device],
                         policies=[("zor-client", "1.3", now + datetime.timedelta(days=1)),
                                   ("zor-cli", "2.4.1", now - datetime.timedelta(hours=1))])
        cls.node.start()

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        cls.tmp.cleanup()

    def send(self, method, target, body=b"", headers=None):
        return self.node.send(method, target, body, headers)

    def body(self, r):
        return json.loads(r[2])

    def test_signature_table(self):
        admin, dev = self.admin, self.device
        other = peer.Phone("phone-admin")  # the same id with another key
        now = int(time.time())
        invalid = {"code": "unauthorized", "error": "invalid request signature"}
        required = {"code": "unauthorized", "error": "request signature required \u2014 update the app"}

        def with_headers(h, **change):
            h = dict(h)
            h.update(change)
            return h

        rows = [
            # name, (method, target, body), headers, status, body or None
            ("unknown id, junk signature (clients)", CLIENTS, {"X-Device-Key-ID": "nobody", "X-Sig": "junk"}, 401,
             {"error": "authentication required"}),
            ("unknown id, junk signature (stub)", STUB + (b"{}",), {"X-Device-Key-ID": "nobody", "X-Sig": "junk"},
             PASSED, None),
            ("device unsigned", STUB + (b"{}",), {"X-Device-Key-ID": "dev-1"}, PASSED, None),
            ("device unsigned on clients is no signer", CLIENTS, {"X-Device-Key-ID": "dev-1"}, 401,
             {"error": "authentication required"}),
            ("signer unsigned (clients)", CLIENTS, {"X-Device-Key-ID": "phone-admin"}, 401, required),
            ("signer unsigned (stub)", STUB + (b"{}",), {"X-Device-Key-ID": "phone-admin"}, 401, required),
            ("signer unsigned (signers/me)", ("GET", "/v1/signers/me"), {"X-Device-Key-ID": "phone-admin"}, 401,
             required),
            ("signer unsigned (ca/ws)", ("GET", "/v1/ca/ws"), {"X-Device-Key-ID": "phone-admin"}, 401, required),
            ("a signer wins over a device of the same id", STUB + (b"{}",), {"X-Device-Key-ID": "shared-id"}, 401,
             required),
            ("signed by admin (clients)", CLIENTS, signed(admin, *CLIENTS), 200, None),
            ("signed by admin (stub)", STUB + (b"{}",), signed(admin, *STUB, b"{}"), PASSED, None),
            ("signed by device", STUB + (b"{}",), signed(dev, *STUB, b"{}"), PASSED, None),
            ("wrong key", CLIENTS, signed(other, *CLIENTS), 401, invalid),
            ("body changed", STUB + (b"{ }",), signed(admin, *STUB, b"{}"), 401, invalid),
            ("path changed", ("POST", "/v1/no-such-routE", b"{}"), signed(admin, *STUB, b"{}"), 401,
             invalid),
            ("method changed", ("PUT",) + STUB[1:] + (b"{}",), signed(admin, *STUB, b"{}"), 401, invalid),
            ("query changed", ("GET", "/v1/admin/clients?x=2"), signed(admin, "GET", "/v1/admin/clients?x=1"), 200,
             None),
            ("ts +310", CLIENTS, signed(admin, *CLIENTS, ts=now + 310), 401, invalid),
            ("ts -310", CLIENTS, signed(admin, *CLIENTS, ts=now - 310), 401, invalid),
            ("ts +290", CLIENTS, signed(admin, *CLIENTS, ts=now + 290), 200, None),
            ("ts -290", CLIENTS, signed(admin, *CLIENTS, ts=now - 290), 200, None),
            ("ts not a number", CLIENTS, with_headers(signed(admin, *CLIENTS), **{"X-Sig-Ts": "soon"}), 401, invalid),
            ("nonce 128 bytes", CLIENTS, signed(admin, *CLIENTS, nonce="n" * 128), 200, None),
            ("nonce 129 bytes", CLIENTS, signed(admin, *CLIENTS, nonce="m" * 129), 401, invalid),
            ("signature not base64", CLIENTS, with_headers(signed(admin, *CLIENTS), **{"X-Sig": "%%%"}), 401,
             invalid),
            ("request key", CLIENTS, signed(self.p256, *CLIENTS, use_request_key=True), 200, None),
            ("enrolment key of a signer with a request key", CLIENTS, signed(self.p256, *CLIENTS), 200, None),
            ("user signer on clients", CLIENTS, signed(self.user, *CLIENTS), 403, {"error": "admin role required"}),
        ]
        for name, req, headers, status, want in rows:
            with self.subTest(name):
                method, target = req[0], req[1]
                body = req[2] if len(req) > 2 else b""
                r = self.send(method, target, body, headers)
                self.assertEqual(r[0], status, r[2])
                if want is not None:
                    self.assertEqual(self.body(r), want)
                    self.assertEqual(r[1].get("content-type"), "application/json")

    def test_access_log_marks(self):
        h = signed(self.admin, *CLIENTS)
        self.assertEqual(self.send(*CLIENTS, headers=h)[0], 200)
        self.assertEqual(self.send(*CLIENTS, headers=h)[0], 401)  # replayed
        self.send(*CLIENTS, headers={"X-Device-Key-ID": "dev-1"})
        self.send(*CLIENTS, headers={"X-Device-Key-ID": "nobody"})
        self.send(*CLIENTS, headers={"X-Device-Key-ID": "phone-user"})
        deadline = time.time() + 10
        want = {"signed", "bad", "unsigned_device", "unverifiable", "unsigned"}
        while time.time() < deadline:
            marks = {r.get("sig") for r in self.node.gw.records() if r.get("msg") == "http_request"}
            if want <= marks:
                break
            time.sleep(0.05)
        self.assertLessEqual(want, marks)
        rejected = [r for r in self.node.gw.records() if r.get("msg") == "native_request_sig_rejected"]
        self.assertTrue(any(r.get("reason") == "nonce replayed" and r.get("key_id") == "phone-admin"
                            for r in rejected))

    def test_replay(self):
        a = self.admin
        h = signed(a, *STUB, b"{}")
        self.assertEqual(self.send(*STUB, b"{}", h)[0], PASSED)
        r = self.send(*STUB, b"{}", h)
        self.assertEqual(r[0], 401)
        self.assertEqual(self.body(r)["error"], "invalid request signature")
        # The same nonce under another key id is its own.
        h2 = signed(self.device, *STUB, b"{}", nonce=h["X-Sig-Nonce"])
        self.assertEqual(self.send(*STUB, b"{}", h2)[0], PASSED)
        # A failed attempt does not use its nonce up.
        nonce = secrets.token_hex(16)
        bad = signed(a, *STUB, b"{}", nonce=nonce)
        self.assertEqual(self.send(*STUB, b"{ }", bad)[0], 401)
        self.assertEqual(self.send(*STUB, b"{}", signed(a, *STUB, b"{}", nonce=nonce))[0], PASSED)

    def test_concurrent_copies_pass_once(self):
        h = signed(self.admin, *STUB, b"{}")
        statuses = []
        barrier = threading.Barrier(8)

        def one():
            conn = http.client.HTTPConnection("127.0.0.1", self.node.port, timeout=10)
            conn.connect()
            barrier.wait()
            statuses.append(peer.http_request(self.node.port, *STUB, b"{}", h, conn=conn)[0])
            conn.close()

        threads = [threading.Thread(target=one) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(statuses), [401] * 7 + [PASSED])

    def test_body_over_a_mebibyte_is_a_json_413(self):
        body = b"x" * (1 << 20) + b"y"
        r = self.send(*STUB, body, signed(self.device, *STUB, body))
        self.assertEqual(r[0], 413)
        self.assertEqual(self.body(r), {"error": "body too large to sign"})
        exact = b"z" * (1 << 20)
        self.assertEqual(self.send(*STUB, exact, signed(self.device, *STUB, exact))[0], PASSED)

    def test_version_gate(self):
        cert = ("POST", "/v1/cert/request")
        enroll = ("POST", "/v1/devices/enroll")
        health = ("GET", "/v1/health")
        rows = [
            # name, route, client header or None, status, update header prefix or None, component of a 426
            ("before the deadline: served with notice", cert, "ZOR-Client/1.2.0", 400, "min=1.3; deadline=", None),
            ("after the deadline: refused", cert, "zor-cli/2.4.0", 426, "min=2.4.1; deadline=", "zor-cli"),
            ("enrolment refused too", enroll, "zor-cli/2.4.0", 426, "min=2.4.1; deadline=", "zor-cli"),
            ("no header judged as zor-cli", cert, None, 426, "min=2.4.1; deadline=", "zor-cli"),
            ("suffix dropped: 2.4.1-beta = 2.4.1", cert, "zor-cli/2.4.1-beta", 400, None, None),
            ("off gated routes: served with notice", health, "zor-cli/1.0", 200, "min=2.4.1; deadline=", None),
            ("a foreign name off gated routes is not judged", health, "other/0.1", 200, None, None),
            ("a foreign name on a gated route is", cert, "other/0.1", 426, "min=2.4.1; deadline=", "zor-cli"),
        ]
        for name, route, client, status, notice, component in rows:
            with self.subTest(name):
                headers = {"X-ZOR-Client": client} if client is not None else {}
                r = self.send(route[0], route[1], b"{}" if route[0] == "POST" else b"", headers)
                self.assertEqual(r[0], status, r[2])
                got = r[1].get("x-zor-update")
                if notice is None:
                    self.assertIsNone(got)
                else:
                    self.assertTrue(got and got.startswith(notice), got)
                    self.assertRegex(got, r"deadline=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                if status == 426:
                    b = self.body(r)
                    self.assertEqual(b["code"], "client_update_required")
                    self.assertEqual(b["component"], component)
                    self.assertEqual(b["min_version"], "2.4.1")
                    self.assertEqual(got, "min=2.4.1; deadline=" + b["deadline"])
                    self.assertTrue(b["error"].startswith("this version of ZOR is too old for this gateway. "
                                                          "Install the latest version: https://"), b["error"])

    def test_tally_lists_what_was_seen(self):
        self.send("GET", "/v1/health", headers={"X-ZOR-Client": "ZOR-Client/9.9 (linux)"})
        r = self.send(*CLIENTS, headers=signed(self.admin, *CLIENTS))
        self.assertEqual(r[0], 200)
        b = self.body(r)
        names = {(c["name"], c["version"]) for c in b["clients"]}
        self.assertIn(("ZOR-Client", "9.9linux"), names)
        self.assertEqual(b["count"], len(b["clients"]))
        self.assertEqual(b["dropped"], 0)


class TwoGatewaysOnePostgresAndRedis(PostgresAndRedis):
    def test_a_request_accepted_by_one_gateway_is_refused_by_the_other(self):
        admin = peer.Phone("phone-admin", role="admin")
        a, b = self.start_pair([admin])
        h = signed(admin, *STUB, b"{}")
        self.assertEqual(a.send(*STUB, b"{}", h)[0], PASSED)
        r = b.send(*STUB, b"{}", h)
        self.assertEqual(r[0], 401)
        self.assertEqual(json.loads(r[2])["error"], "invalid request signature")
        # A fresh request is served by either.
        self.assertEqual(b.send(*STUB, b"{}", signed(admin, *STUB, b"{}"))[0], PASSED)
        # Redis gone: no pass, an answer that says why.
        self.redis.kill()
        self.redis.wait()
        self.redis = None
        r = a.send(*STUB, b"{}", signed(admin, *STUB, b"{}"))
        self.assertEqual(r[0], 503)
        self.assertEqual(json.loads(r[2]), {"error": "replay check unavailable"})


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
