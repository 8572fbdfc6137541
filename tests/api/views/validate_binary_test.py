#!/usr/bin/env python3
"""The chain check of the real binary while its database is down.

Usage: validate_binary_test.py <kovrin-gateway>

A gateway on a PostgreSQL cluster of the test's own (initdb and pg_ctl from
KOVRIN_TEST_PG_BIN, run as the postgres user when root, on a reserved port)
with one ledger entry: "/v1/ledger/validate" answers 200; with the cluster
stopped it answers 503 with a fixed text and nothing of the driver's (the
address, the port, libpq's words), which goes to the log alone; started again,
200 with the same entry. Without KOVRIN_TEST_PG_BIN the test is skipped, or
fails under CI=true.
"""
import base64
import json
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import gateway_blackbox_test as bb  # noqa: E402
import gateway_node as gn  # noqa: E402
import native_peer as peer  # noqa: E402
import pg_restart_test as pgr  # noqa: E402

UNREAD = {"valid": False, "error": "ledger could not be read; the chain was not checked"}


class ValidateWithTheDatabaseDown(unittest.TestCase):
    def setUp(self):
        bindir = os.environ.get("KOVRIN_TEST_PG_BIN", "")
        if not bindir or not os.path.exists(os.path.join(bindir, "pg_ctl")):
            gn.need_server(self, "KOVRIN_TEST_PG_BIN (initdb, pg_ctl)")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.cluster = pgr.PrivateCluster(bindir, self.tmp.name)
        self.addCleanup(self.cluster.stop)

    def validate(self, port):
        status, _, raw = peer.http_request(port, "GET", "/v1/ledger/validate")
        return status, raw

    def test_a_check_that_cannot_read_is_no_broken_chain(self):
        gw_dir = os.path.join(self.tmp.name, "gw")
        os.makedirs(gw_dir)
        cfg = os.path.join(gw_dir, "gateway.toml")
        with open(cfg, "w") as f:
            f.write(gn.config_text(gw_dir))
        port = bb.free_port()
        gw = bb.Gateway(["-config", cfg, "-db", self.cluster.conninfo, "-listen", "127.0.0.1:%d" % port], gw_dir)
        self.addCleanup(gw.kill)
        gw.wait_listening(port)

        # One entry: the root phone's registration with the banner's token.
        token = [line.split(":", 1)[1].strip() for line in gw.output().splitlines() if line.startswith("  Token:")][0]
        root = peer.Phone("phone-root", name="Root")
        body = json.dumps({"device_id": root.key_id, "public_key": base64.b64encode(root.public_key).decode(),
                           "key_type": root.key_type, "platform": "ios", "name": root.name,
                           "enroll_token": token}).encode()
        status, _, raw = peer.http_request(port, "POST", "/v1/signers/register", body,
                                           {"Content-Type": "application/json"})
        self.assertEqual(status, 200, raw)
        status, raw = self.validate(port)
        self.assertEqual((status, json.loads(raw)), (200, {"valid": True, "entries": 1}))

        self.cluster.ctl("stop", "-m", "fast")
        status, raw = self.validate(port)
        self.assertEqual(status, 503, raw)
        self.assertEqual(json.loads(raw), UNREAD)
        for driver_word in (b"127.0.0.1", str(self.cluster.port).encode(), b"connect", b"server", b"database"):
            self.assertNotIn(driver_word, raw)
        failed = [r for r in gw.records() if r.get("msg") == "ledger_validate_read_failed"]
        self.assertEqual(len(failed), 1, gw.records())
        self.assertEqual(failed[0]["level"], "ERROR")
        self.assertEqual(failed[0]["component"], "ledger")
        self.assertRegex(failed[0]["trace_id"], "^[0-9a-f]{16}$")
        self.assertIn(str(self.cluster.port), failed[0]["error"])  # the driver's own words, in the log
        access = [r for r in gw.records() if r.get("msg") == "http_request" and r.get("path") == "/v1/ledger/validate"]
        self.assertEqual(access[-1]["status"], 503)

        # Back up: the same chain, whole.
        self.cluster.ctl("start")
        deadline = time.monotonic() + 30
        while True:
            status, raw = self.validate(port)
            if status != 503 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual((status, json.loads(raw)), (200, {"valid": True, "entries": 1}))
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
