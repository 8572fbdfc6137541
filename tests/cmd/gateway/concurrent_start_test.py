#!/usr/bin/env python3
"""Gateways started at the same instant on one PostgreSQL database: each round
creates a fresh database, starts three kovrin-gateway processes on it at once,
and expects all three to serve and the schema they leave to be the one a
single gateway makes. Some rounds start three again on the database the last
round left, as a restart of a cluster would.

Usage: concurrent_start_test.py <path to kovrin-gateway>
Uses KOVRIN_TEST_PG (libpq conninfo); without it the test is skipped, or fails
under CI=true.
"""
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import gateway_blackbox_test as bb

ROUNDS = 20
RESTARTS = 2
GATEWAYS = 3

# Tables, columns, indexes, triggers and functions of the public schema, one
# line each, in a fixed order.
SCHEMA_SQL = """
SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' ||
       COALESCE(column_default, '-')
  FROM information_schema.columns WHERE table_schema = 'public'
UNION ALL
SELECT 'index ' || tablename || ' ' || indexdef FROM pg_indexes WHERE schemaname = 'public'
UNION ALL
SELECT 'trigger ' || tgrelid::regclass::text || ' ' || tgname || ' ' || tgfoid::regproc::text
  FROM pg_trigger WHERE NOT tgisinternal
UNION ALL
SELECT 'function ' || proname FROM pg_proc WHERE pronamespace = 'public'::regnamespace
ORDER BY 1
"""


def psql_path():
    p = os.path.join(os.environ.get("KOVRIN_TEST_PG_BIN", ""), "psql")
    return p if os.path.exists(p) else shutil.which("psql")


class ConcurrentStart(unittest.TestCase):
    def setUp(self):
        self.server = os.environ.get("KOVRIN_TEST_PG")
        if not self.server:
            if os.environ.get("CI") == "true":
                self.fail("KOVRIN_TEST_PG is not set, but CI=true needs the server")
            self.skipTest("KOVRIN_TEST_PG is not set; scripts/test starts this test server")
        self.psql = psql_path()
        self.assertIsNotNone(self.psql, "psql not found")
        self.dir = tempfile.TemporaryDirectory()
        self.databases = []
        self.gateways = []

    def tearDown(self):
        for gw in self.gateways:
            gw.kill()
        if self.databases:
            self.sql(self.server, *["DROP DATABASE IF EXISTS %s WITH (FORCE)" % n for n in self.databases])
        self.dir.cleanup()

    def sql(self, conninfo, *statements):
        """Runs each statement on its own (CREATE DATABASE refuses a block) in one psql."""
        args = [self.psql, "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1"]
        for text in statements:
            args += ["-c", text]
        r = subprocess.run(args + [conninfo], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def fresh_databases(self, n):
        """n new databases (psql starts slowly, so all in one go)."""
        names = ["kovrin_cs_" + secrets.token_hex(6) for _ in range(n)]
        self.databases += names
        self.sql(self.server, *["CREATE DATABASE " + n for n in names])
        return ["%s dbname=%s" % (self.server, n) for n in names]  # the last dbname wins

    def start(self, conninfo, count, tag):
        started = []
        for i in range(count):
            d = os.path.join(self.dir.name, "%s-%d" % (tag, i))
            os.makedirs(d)
            port = bb.free_port()
            cfg = os.path.join(d, "gateway.toml")
            with open(cfg, "w") as f:
                f.write("[gateway_key]\nkey_path = '%s'\ntpm_disabled = true\n" % os.path.join(d, "key.pem"))
            gw = bb.Gateway(["-config", cfg, "-db", conninfo, "-listen", "127.0.0.1:%d" % port], d)
            self.gateways.append(gw)
            started.append((gw, port))
        for gw, port in started:
            gw.wait_listening(port)
        return [gw for gw, _ in started]

    def stop(self, gateways):
        for gw in gateways:
            gw.proc.send_signal(signal.SIGTERM)
        for gw in gateways:
            self.assertEqual(gw.stop(), 0)
            self.gateways.remove(gw)

    def test_three_gateways_at_once_on_a_fresh_database(self):
        reference_db, *fresh = self.fresh_databases(ROUNDS + 1)
        self.stop(self.start(reference_db, 1, "reference"))
        reference = self.sql(reference_db, SCHEMA_SQL)
        self.assertIn("trigger ledger enforce_sequence_ledger", reference)
        self.assertIn("column signers.request_key", reference)

        for round_, conninfo in enumerate(fresh):
            with self.subTest(round=round_):
                self.stop(self.start(conninfo, GATEWAYS, "r%d" % round_))
                self.assertEqual(self.sql(conninfo, SCHEMA_SQL), reference)
        # A cluster restarting together on the database it already has.
        for restart in range(RESTARTS):
            with self.subTest(restart=restart):
                self.stop(self.start(conninfo, GATEWAYS, "again%d" % restart))
                self.assertEqual(self.sql(conninfo, SCHEMA_SQL), reference)


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
