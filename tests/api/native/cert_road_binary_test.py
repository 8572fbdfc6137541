#!/usr/bin/env python3
"""The road of a certificate through the real kovrin-gateway binary: an admin
sets up a group, a server and a rule, a workstation asks, the rule's approver
answers from its phone, the test CA signs with ssh-keygen, the workstation
polls its certificate. Also the duplicate rule id kept out across a restart
and the role changes a super_admin may not make.

Usage: cert_road_binary_test.py <kovrin-gateway> <kovrin-test-ca>
SQLite always; PostgreSQL with KOVRIN_TEST_PG (libpq conninfo), skipped
without it (a failure under CI=true).
"""
import base64
import datetime
import hashlib
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import gateway_blackbox_test as bb  # noqa: E402
import native_peer as peer  # noqa: E402

TEST_CA = None
BOUND = 30  # seconds any one wait may take


def b64(b):
    return base64.b64encode(b).decode()


class Road:
    """The database-independent part; subclasses provide the database."""

    def start_gateway(self):
        self.port = bb.free_port()
        self.gw = bb.Gateway(["-config", self.cfg, "-listen", "127.0.0.1:%d" % self.port] + self.db_args, self.dir)
        self.gw.wait_listening(self.port)

    def stop_gateway(self):
        self.gw.stop()
        self.gw = None

    def prepare(self):
        self.dir = self.tmp.name
        self.cfg = os.path.join(self.dir, "gateway.toml")
        with open(self.cfg, "w") as f:
            f.write("[gateway_key]\nkey_path = '%s'\ntpm_disabled = true\n[update_check]\nenabled = false\n"
                    "[ca]\ntoken = 'ca-token'\n" % os.path.join(self.dir, "key.pem"))
        self.gw = None
        self.ca = None
        self.start_gateway()  # makes the tables
        self.stop_gateway()
        self.root = peer.Phone("phone-root", role="root")
        self.super = peer.Phone("phone-super", role="super_admin")
        self.b = peer.Phone("phone-b", role="admin", name="Approver B")
        self.d = peer.Device("dev-d")
        self.seed(signers=[self.root, self.super, self.b], devices=[self.d])
        self.start_gateway()

    def finish(self):
        if self.ca is not None and self.ca.poll() is None:
            self.ca.kill()
            self.ca.wait()
        if self.gw is not None:
            self.gw.kill()

    def call(self, who, method, target, body=None):
        raw = b"" if body is None else json.dumps(body).encode()
        headers = peer.signed_headers(who, method, target.split("?", 1)[0], raw) if who is not None else {}
        status, _, data = peer.http_request(self.port, method, target, raw, headers)
        return status, (json.loads(data) if data.strip() else None)

    def identity(self):
        status, ident = self.call(None, "GET", "/v1/gateway/identity")
        self.assertEqual(status, 200)
        return base64.b64decode(ident["public_key"]), ident["key_type"]

    def assert_gateway_signed(self, message):
        key, kind = self.identity()
        self.assertTrue(peer.check_gateway_sig(message, key, kind), message)

    def start_ca(self):
        self.record = os.path.join(self.dir, "ca-requests.jsonl")
        self.ca = subprocess.Popen([TEST_CA, "--url", "ws://127.0.0.1:%d/v1/ca/ws" % self.port, "--token", "ca-token",
                                    "--sign-delay", "1s", "--record", self.record],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.ca.stdout.readline()
        self.assertTrue(line.startswith("connected"), line + self.ca.stderr.read() if not line else line)

    def stop_ca(self):
        self.ca.terminate()
        self.ca.wait(timeout=BOUND)
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def setup_inventory(self, rule_id="rule-1"):
        status, group = self.call(self.root, "POST", "/v1/admin/servergroups", {"name": "prod"})
        self.assertEqual(status, 201, group)
        status, server = self.call(self.root, "POST", "/v1/servers",
                                   {"hostname": "db-1.example", "port": 22, "group_id": group["id"]})
        self.assertEqual(status, 201, server)
        rule = {"rule_id": rule_id, "name": "deploy to db-1", "device_ids": [self.d.key_id],
                "server_id": server["id"], "principal": "deploy",
                "approval_chain": [{"step": 1, "signer_id": self.b.key_id, "signer_name": "Approver B"}],
                "ttl_seconds": 600}
        status, made = self.call(self.root, "POST", "/v1/rules", rule)
        self.assertEqual(status, 201, made)
        return group, server, made

    def test_request_approve_sign_poll(self):
        self.setup_inventory()
        self.start_ca()

        eph = peer.Device("ephemeral").public_key  # a fresh 32-byte Ed25519 key
        ask = {"type": "cert_request", "public_key": b64(eph), "target_host": "DB-1.example ",
               "target_user": "deploy", "device_key_id": self.d.key_id, "signature": b64(self.d.sign(eph)),
               "timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat()}
        status, answer = self.call(self.d, "POST", "/v1/cert/request", ask)
        self.assertEqual(status, 202, answer)
        self.assertEqual(answer["status"], "pending")
        self.assert_gateway_signed(answer)
        rid = answer["request_id"]

        status, pending = self.call(self.b, "GET", "/v1/approvals/pending")
        self.assertEqual(status, 200)
        view = [v for v in pending["approvals"] if v["request_id"] == rid][0]
        self.assertEqual(view["public_key_fp"], hashlib.sha256(eph).hexdigest())
        self.assertEqual(view["target_host"], "db-1.example")
        self.assertEqual(view["source_ip"], "127.0.0.1")

        when = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=-3)))
        text = peer.approval_v2(rid, "approve", when, "deploy", "db-1.example", self.b.key_id, view["step"],
                                view["public_key_fp"], view["valid_seconds"])
        status, res = self.call(self.b, "POST", "/v1/approval/respond",
                                {"type": "approval_response", "request_id": rid, "approver_key_id": self.b.key_id,
                                 "decision": "approve", "signature": b64(self.b.sign(text)),
                                 "timestamp": when.isoformat(), "sig_version": "2"})
        self.assertEqual(status, 200, res)

        # The CA waits a second before it answers: the first poll finds the request signing.
        status, polled = self.call(self.d, "GET", "/v1/cert/poll/" + rid)
        self.assertEqual(status, 200)
        self.assertEqual(polled["status"], "signing", polled)
        self.assertNotIn("certificate", polled)
        self.assert_gateway_signed(polled)
        deadline = time.time() + BOUND
        while polled["status"] == "signing" and time.time() < deadline:
            time.sleep(0.1)
            status, polled = self.call(self.d, "GET", "/v1/cert/poll/" + rid)
        self.assertEqual(polled["status"], "approved", polled)
        self.assert_gateway_signed(polled)

        cert_file = os.path.join(self.dir, "id-cert.pub")
        with open(cert_file, "wb") as f:
            f.write(base64.b64decode(polled["certificate"]))
        shown = subprocess.run(["ssh-keygen", "-L", "-f", cert_file], capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("deploy", shown.stdout)

        signs = [r for r in self.stop_ca() if r.get("type") == "ca_sign_request"]
        self.assertEqual(len(signs), 1)
        # The link's frame carries no gateway signature (the CA's format); the
        # key travels as hex there.
        self.assertNotIn("gateway_sig", signs[0])
        self.assertEqual(signs[0]["request_id"], rid)
        self.assertEqual(signs[0]["public_key"], eph.hex())
        self.assertEqual(signs[0]["principal"], "deploy")
        proofs = signs[0]["approval_chain"]
        self.assertEqual([p["approver_key_id"] for p in proofs], [self.b.key_id])
        self.assertEqual(base64.b64decode(proofs[0]["signature"]), self.b.sign(text))  # Ed25519 is deterministic

    def test_duplicate_rule_id_and_restart(self):
        _, server, made = self.setup_inventory("rule-dup")
        again = dict(made)
        again["name"] = "the same id again"
        status, res = self.call(self.root, "POST", "/v1/rules", again)
        self.assertEqual((status, res), (409, {"error": "rule_id already exists"}))
        _, before = self.call(self.root, "GET", "/v1/rules")
        self.stop_gateway()
        self.start_gateway()
        _, after = self.call(self.root, "GET", "/v1/rules")
        self.assertEqual([r["rule_id"] for r in after["rules"]], ["rule-dup"])
        self.assertEqual(after["rules"][0]["name"], "deploy to db-1")
        self.assertEqual(after["rules"][0]["ttl_seconds"], before["rules"][0]["ttl_seconds"])

    def test_super_admin_cannot_touch_root(self):
        cannot = {"error": "super_admin cannot change the role of a root signer"}
        status, res = self.call(self.super, "POST", "/v1/admin/promote",
                                {"target_key_id": self.root.key_id, "target_role": "admin"})
        self.assertEqual((status, res), (403, cannot))
        status, res = self.call(self.super, "POST", "/v1/admin/servergroups/any/admins",
                                {"device_id": self.root.key_id})
        self.assertEqual((status, res), (403, cannot))
        # Root still acts as root.
        status, res = self.call(self.root, "POST", "/v1/admin/promote",
                                {"target_key_id": self.b.key_id, "target_role": "super_admin"})
        self.assertEqual((status, res), (200, {"status": "promoted", "new_role": "super_admin"}))


class OnSQLite(Road, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.db_args = ["-sqlite", os.path.join(self.tmp.name, "gateway.db")]
        self.prepare()

    def seed(self, signers, devices):
        peer.seed_sqlite(self.db_args[1], signers=signers, devices=devices)

    def tearDown(self):
        self.finish()
        self.tmp.cleanup()


class OnPostgres(Road, unittest.TestCase):
    def setUp(self):
        self.pg = os.environ.get("KOVRIN_TEST_PG")
        if not self.pg:
            if os.environ.get("CI") == "true":
                self.fail("KOVRIN_TEST_PG is needed under CI=true")
            self.skipTest("KOVRIN_TEST_PG is not set")
        psql = os.path.join(os.environ.get("KOVRIN_TEST_PG_BIN", ""), "psql")
        self.psql = psql if os.path.exists(psql) else shutil.which("psql")
        self.tmp = tempfile.TemporaryDirectory()
        self.dbname = "kovrin_road_" + secrets.token_hex(6)
        self.sql("CREATE DATABASE " + self.dbname)
        self.conninfo = "%s dbname=%s" % (self.pg, self.dbname)
        self.db_args = ["-db", self.conninfo]
        self.prepare()

    def sql(self, text):
        r = subprocess.run([self.psql, "-X", "-q", "-c", text, self.pg], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def seed(self, signers, devices):
        peer.seed_postgres(self.conninfo, signers=signers, devices=devices, psql=self.psql)

    def tearDown(self):
        self.finish()
        self.sql("DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.dbname)
        self.tmp.cleanup()


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    TEST_CA = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
