#!/usr/bin/env python3
"""The operator views of the real kovrin-gateway binary on SQLite, driven by
the Python test peer: the freeze road, the two ledger views and their limits,
diagnostic reports, the chain check (also on a copy whose row was changed
behind the triggers), server info and health.

Usage: operator_binary_test.py <path to kovrin-gateway> <path to kovrin-test-ca>
Signers of every role and a device are written to the database before the
gateway starts (a first start makes the tables). The approval log's statuses
are read over real requests along the certificate road, the test CA signing
or refusing.
"""
import base64
import datetime
import json
import os
import subprocess
import sqlite3
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import cert_road_binary_test as road  # noqa: E402
import gateway_blackbox_test as bb  # noqa: E402
import gateway_node as gn  # noqa: E402
import native_peer as peer  # noqa: E402

CA_TOKEN = "ca-token-5d1e77c0a4"
SIEM = "https://u:p@siem.example.org/in?token=x"
EXTRA = "[ca]\ntoken = '%s'\n[siem]\npublic_url = '%s'\n" % (CA_TOKEN, SIEM)


def start_seeded(root, name, signers, devices, extra=EXTRA):
    node = gn.Node(root, name, ["-sqlite", os.path.join(root, name + ".db")], extra)
    node.start()  # makes the tables
    node.stop()
    peer.seed_sqlite(os.path.join(root, name + ".db"), signers=signers, devices=devices)
    node.start()
    return node


class Operator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = peer.Phone("op-root", role="root")
        cls.super = peer.Phone("op-super", role="super_admin", kind="p256")
        cls.admin = peer.Phone("op-admin", role="admin")
        cls.user = peer.Phone("op-user", role="user", name="Uma")
        cls.device = peer.Device("op-dev")
        cls.node = start_seeded(cls.tmp.name, "gw", [cls.root, cls.super, cls.admin, cls.user], [cls.device])

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        cls.tmp.cleanup()

    def call(self, who, method, target, body=b"", headers=None, node=None):
        h = gn.signed(who, method, target, body) if who is not None else {}
        h.update(headers or {})
        r = (node or self.node).send(method, target, body, h)
        return r[0], r[1], (json.loads(r[2]) if r[2] else None)

    def test_freeze_road(self):
        reason = 'drill "now" \\ back\x01slash\n\ttab'
        body = json.dumps({"reason": reason}).encode()
        st, _, b = self.call(self.admin, "POST", "/v1/admin/freeze", body)
        self.assertEqual((st, b), (403, {"error": "only super_admin can freeze the system"}))
        st, _, b = self.call(self.super, "POST", "/v1/admin/freeze", body)
        self.assertEqual((st, b), (200, {"status": "frozen"}))
        try:
            frozen = {"error": "system is frozen", "code": "system_frozen", "state": "soft_freeze"}
            for who, method, target in [(self.device, "POST", "/v1/cert/request"),
                                        (self.device, "GET", "/v1/cert/poll/req-1"),
                                        (self.admin, "POST", "/v1/approval/respond"),
                                        (self.device, "POST", "/v1/devices/enroll"),
                                        (self.admin, "GET", "/v1/admin/logs")]:
                st, _, b = self.call(who, method, target, b"{}" if method == "POST" else b"")
                self.assertEqual((st, b), (503, frozen), target)
            st, _, b = self.call(None, "GET", "/v1/health")
            self.assertEqual((st, b["status"]), (200, "soft_freeze"))
            st, _, b = self.call(self.admin, "POST", "/v1/admin/unfreeze", b"{}")
            self.assertEqual((st, b), (403, {"error": "admin cannot unfreeze soft freeze"}))
        finally:
            st, _, b = self.call(self.super, "POST", "/v1/admin/unfreeze", b'{"reason":"over"}')
        self.assertEqual((st, b), (200, {"status": "unfrozen"}))
        st, _, b = self.call(self.super, "POST", "/v1/admin/unfreeze", b"{}")
        self.assertEqual((st, b), (400, {"error": "system is not frozen"}))

        st, _, b = self.call(self.admin, "GET", "/v1/admin/logs?resource_type=system&limit=2")
        self.assertEqual(st, 200)
        self.assertEqual([e["action"] for e in b["entries"]], ["UNFREEZE", "FREEZE"])
        unfreeze, freeze = b["entries"]
        self.assertEqual(json.loads(freeze["payload"]), {"reason": reason})
        self.assertEqual(json.loads(unfreeze["payload"]), {"reason": "over"})
        self.assertEqual((freeze["actor_key_id"], freeze["actor_role"]), ("op-super", "super_admin"))
        self.assertRegex(freeze["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertGreater(freeze["sequence"], 0)
        self.assertEqual(unfreeze["sequence"], freeze["sequence"] + 1)

    def test_server_info(self):
        st, _, b = self.call(self.admin, "GET", "/v1/admin/server-info")
        self.assertEqual((st, b), (403, {"error": "only super_admin/root can read server info (contains shared "
                                                  "secrets)"}))
        host = "127.0.0.1:%d" % self.node.port
        rows = [
            ({}, "ws://%s/v1/ca/ws" % host),
            ({"X-Forwarded-Proto": "https"}, "wss://%s/v1/ca/ws" % host),
            ({"X-Forwarded-Proto": "https", "X-Forwarded-Host": "edge.example.org"},
             "wss://edge.example.org/v1/ca/ws"),
            ({"X-Forwarded-Host": "edge:8080"}, "ws://edge:8080/v1/ca/ws"),
        ]
        for headers, url in rows:
            with self.subTest(headers=headers):
                st, h, b = self.call(self.super, "GET", "/v1/admin/server-info", headers=headers)
                self.assertEqual(st, 200)
                self.assertEqual(h.get("cache-control"), "no-store")
                self.assertEqual(b["gateway_ws_url"], url)
                self.assertEqual(b["ca_token"], CA_TOKEN)
                self.assertEqual(b["tls_mode"], "plain")
                self.assertEqual(b["ca_connected"], False)
                self.assertEqual(b["ca_status"], {"ca_count": 0, "connected": False})
                self.assertEqual(b["push_route"], "off")
                self.assertEqual(b["relay_operator"], False)
                self.assertEqual(b["update"]["state"], "disabled")
        st, _, b = self.call(self.root, "GET", "/v1/admin/server-info")
        self.assertEqual((st, b["ca_token"]), (200, CA_TOKEN))
        with open(self.node.gw.stderr_path, encoding="utf-8") as f:
            self.assertNotIn(CA_TOKEN, f.read())

    def test_health(self):
        st, _, b = self.call(None, "GET", "/v1/health")
        self.assertEqual(st, 200)
        self.assertEqual(b["status"], "ok")
        self.assertEqual(b["siem_url"], "https://siem.example.org/in")
        self.assertEqual((b["signer_count"], b["device_count"], b["rule_count"], b["pending_certs"]), (4, 1, 0, 0))
        self.assertEqual(b["ca_connected"], False)
        self.assertIsInstance(b["ledger_count"], int)
        self.assertTrue(b["version"])

    def test_test_report(self):
        report = {"report": "tls ok\nclock ok", "summary": {"passed": 2, "failed": 0, "total": 2},
                  "client": "ios/3.1", "timestamp": "2026-01-01T00:00:00Z"}
        st, _, b = self.call(self.user, "POST", "/v1/diagnostics/test-report", json.dumps(report).encode())
        self.assertEqual((st, b), (200, {"status": "stored", "summary": {"failed": 0, "passed": 2, "total": 2}}))
        too_big = json.dumps({"report": "r" * 65537}).encode()
        st, _, b = self.call(self.user, "POST", "/v1/diagnostics/test-report", too_big)
        self.assertEqual((st, b), (400, {"error": "report too large (at most 65536 bytes)"}))
        st, _, b = self.call(self.device, "POST", "/v1/diagnostics/test-report", json.dumps(report).encode())
        self.assertEqual((st, b), (401, {"error": "authentication required"}))
        st, _, b = self.call(self.admin, "GET", "/v1/admin/approval-logs?limit=5")
        rows = [r for r in b["logs"] if r["request_id"].startswith("diag-")]
        self.assertTrue(rows)
        self.assertEqual((rows[0]["status"], rows[0]["device_name"], rows[0]["device_id"]), ("UPDATE", "Uma", "op-user"))
        self.assertRegex(rows[0]["request_id"], r"^diag-\d{19}$")
        self.assertEqual(json.loads(rows[0]["payload"])["summary"], report["summary"])
        records = [r for r in self.node.gw.records() if r.get("msg") == "diag_report"]
        self.assertTrue(records)
        self.assertEqual((records[-1]["component"], records[-1]["passed"], records[-1]["skipped"]), ("diag", 2, 0))

    def test_analytics_routes_need_an_admin(self):
        for path in ("/v1/analytics/summary", "/v1/analytics/approval-timeline", "/v1/analytics/risk-alerts",
                     "/v1/analytics/top-access"):
            st, _, b = self.call(self.user, "GET", path)
            self.assertEqual((st, b), (403, {"error": "admin role required"}), path)
            st, _, b = self.call(self.admin, "GET", path + "?hours=1")
            self.assertEqual(st, 200, path)
        st, _, b = self.call(self.admin, "GET", "/v1/analytics/summary")
        self.assertEqual(b["signers"]["by_role"], {"root": 1, "super_admin": 1, "admin": 1, "user": 1})
        self.assertEqual(b["system"]["freeze_state"], "unfrozen")


class Ledger(unittest.TestCase):
    """A gateway of its own: its ledger holds only what the test writes."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.admin = peer.Phone("lg-admin", role="admin")
        cls.user = peer.Phone("lg-user", role="user")
        cls.node = start_seeded(cls.tmp.name, "gw", [cls.admin, cls.user], [])

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        cls.tmp.cleanup()

    def call(self, who, method, target, body=b""):
        r = self.node.send(method, target, body, gn.signed(who, method, target, body))
        return r[0], json.loads(r[2])

    def report(self, i):
        body = json.dumps({"report": "run %d" % i, "summary": {"passed": i}}).encode()
        self.assertEqual(self.call(self.user, "POST", "/v1/diagnostics/test-report", body)[0], 200)

    def test_views_limits_and_the_chain_check(self):
        for i in range(10):
            self.report(i)
        st, b = self.call(self.admin, "GET", "/v1/admin/logs")
        self.assertEqual(st, 200)
        self.assertEqual(b["total"], 10)
        self.assertEqual([e["sequence"] for e in b["entries"]], list(range(10, 0, -1)))

        for i in range(10, 510):
            self.report(i)
        # "+" in a query is a space; "%2B" is the sign.
        rows = [("0", 50, 100), ("501", 50, 100), ("abc", 50, 100), ("+5", 50, 100), ("%2B5", 5, 5),
                ("500", 500, 500)]
        for limit, logs, approvals in rows:
            with self.subTest(limit=limit):
                st, b = self.call(self.admin, "GET", "/v1/admin/logs?limit=" + limit)
                self.assertEqual((st, b["total"], len(b["entries"])), (200, 510, logs))
                self.assertEqual(b["entries"][0]["sequence"], 510)
                st, b = self.call(self.admin, "GET", "/v1/admin/approval-logs?limit=" + limit)
                self.assertEqual((st, b["total"], len(b["logs"])), (200, approvals, approvals))

        st, b = self.call(self.user, "GET", "/v1/ledger/validate")
        self.assertEqual((st, b), (200, {"valid": True, "entries": 510}))
        # Many at once: every one gets the same sound answer.
        answers = []
        lock = threading.Lock()

        def validate():
            r = self.node.send("GET", "/v1/ledger/validate")
            with lock:
                answers.append((r[0], json.loads(r[2])))

        threads = [threading.Thread(target=validate) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(answers, [(200, {"valid": True, "entries": 510})] * 16)

        # A copy whose row was changed behind the triggers fails at that row.
        self.node.stop()
        try:
            copy = os.path.join(self.tmp.name, "copy.db")
            src = sqlite3.connect(os.path.join(self.tmp.name, "gw.db"))
            db = sqlite3.connect(copy)
            src.backup(db)  # the write-ahead log included
            src.close()
            with db:
                db.execute("DROP TRIGGER prevent_update_ledger")
                db.execute("UPDATE ledger SET payload = ? WHERE sequence = 7", ('{"report":"forged"}',))
            db.close()
            other = gn.Node(self.tmp.name, "copy", ["-sqlite", copy], EXTRA)
            other.start()
            try:
                r = other.send("GET", "/v1/ledger/validate")
                self.assertEqual(r[0], 409)
                b = json.loads(r[2])
                self.assertEqual((b["valid"], b["entries"]), (False, 510))
                self.assertRegex(b["error"], r"^ledger validation failed at sequence 7: ")
            finally:
                other.kill()
        finally:
            self.node.start()
        st, b = self.call(self.user, "GET", "/v1/ledger/validate")
        self.assertEqual((st, b["valid"]), (200, True))


class ApprovalLogOverTheRoad(road.Road, unittest.TestCase):
    """Requests along the certificate road as the approval log shows them."""

    # The road's own cases run in its own test.
    test_request_approve_sign_poll = None
    test_duplicate_rule_id_and_restart = None
    test_super_admin_cannot_touch_root = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.db_args = ["-sqlite", os.path.join(self.tmp.name, "gateway.db")]
        # An admin outside every approval chain beside the road's signers.
        self.outsider = peer.Phone("phone-outsider", role="admin")
        self.prepare()

    def seed(self, signers, devices):
        peer.seed_sqlite(self.db_args[1], signers=list(signers) + [self.outsider], devices=devices)

    def tearDown(self):
        if self.ca is not None:
            self.end_ca()
        self.finish()
        self.tmp.cleanup()

    def run_ca(self, sign_mode):
        self.ca = subprocess.Popen([road.TEST_CA, "--url", "ws://127.0.0.1:%d/v1/ca/ws" % self.port, "--token",
                                    "ca-token", "--sign", sign_mode],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.ca.stdout.readline()
        self.assertTrue(line.startswith("connected"), line)

    def end_ca(self):
        self.ca.terminate()
        self.ca.wait(timeout=road.BOUND)
        self.ca.stdout.close()
        self.ca = None

    def ask(self):
        eph = peer.Device("ephemeral").public_key
        body = {"type": "cert_request", "public_key": road.b64(eph), "target_host": "db-1.example",
                "target_user": "deploy", "device_key_id": self.d.key_id, "signature": road.b64(self.d.sign(eph)),
                "timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat()}
        status, answer = self.call(self.d, "POST", "/v1/cert/request", body)
        self.assertEqual(status, 202, answer)
        return answer["request_id"]

    def decide(self, rid, decision):
        _, pending = self.call(self.b, "GET", "/v1/approvals/pending")
        view = [v for v in pending["approvals"] if v["request_id"] == rid][0]
        when = datetime.datetime.now(datetime.timezone.utc)
        text = peer.approval_v2(rid, decision, when, "deploy", "db-1.example", self.b.key_id, view["step"],
                                view["public_key_fp"], view["valid_seconds"])
        status, res = self.call(self.b, "POST", "/v1/approval/respond",
                                {"type": "approval_response", "request_id": rid, "approver_key_id": self.b.key_id,
                                 "decision": decision, "signature": road.b64(self.b.sign(text)),
                                 "timestamp": when.isoformat(), "sig_version": "2"})
        self.assertEqual(status, 200, res)

    def settled(self, rid):
        deadline = road.time.time() + road.BOUND
        while True:
            _, polled = self.call(self.d, "GET", "/v1/cert/poll/" + rid)
            if polled["status"] not in ("pending", "signing") or road.time.time() > deadline:
                return polled
            road.time.sleep(0.05)

    def logs(self, who):
        status, b = self.call(who, "GET", "/v1/admin/approval-logs")
        self.assertEqual(status, 200)
        return {row["request_id"]: row for row in b["logs"] if row["action"] == "CREATE"}

    def test_statuses_and_visibility(self):
        self.setup_inventory()
        self.run_ca("ssh")
        pending = self.ask()
        # Still being decided: only its approver sees it, with the live chain.
        self.assertNotIn(pending, self.logs(self.outsider))
        mine = self.logs(self.b)[pending]
        self.assertEqual(mine["status"], "pending")
        self.assertEqual([(c["signer_id"], c["state"]) for c in mine["chain"]], [(self.b.key_id, "waiting")])
        self.assertEqual((mine["device_id"], mine["target_host"], mine["principal"]), (self.d.key_id, "db-1.example",
                                                                                       "deploy"))
        self.assertEqual(mine["source_ip"], "127.0.0.1")

        self.decide(pending, "approve")
        self.assertEqual(self.settled(pending)["status"], "approved")
        denied = self.ask()
        self.decide(denied, "deny")
        self.assertEqual(self.settled(denied)["status"], "denied")
        self.end_ca()
        self.run_ca("error:signer offline")
        failed = self.ask()
        self.decide(failed, "approve")
        self.settled(failed)

        rows = self.logs(self.outsider)
        self.assertEqual(rows[pending]["status"], "approved")
        self.assertEqual(rows[pending]["chain"][0]["state"], "approved")
        self.assertEqual(rows[denied]["status"], "denied")
        self.assertEqual(rows[failed]["status"], "denied")
        self.assertIn("signer offline", rows[failed]["denied_reason"])
        self.assertNotIn("denied_reason", rows[pending])


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    road.TEST_CA = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
