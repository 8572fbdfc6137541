#!/usr/bin/env python3
"""The real kovrin-gateway binary SIGKILLed five times under admin load and
started again each time: a signed super_admin phone creates and deletes
server groups, servers and access rules from several workers per gateway, the
gateway is killed at a moment of the load's choosing, started again on its
database, and the load goes on. Afterwards every change answered 2xx before
a kill is there with its ledger entry; a change whose answer the kill took
may be made or not, but then its row and its entry together; the ledger's
CREATE and DELETE entries replayed in order equal the tables; the chain
verifies (recomputed here, and on every gateway); every gateway's list
routes show what the tables hold.

  SQLite: one gateway on a database file.
  PostgreSQL: two gateways on a fresh database of KOVRIN_TEST_PG and a
  redis-server of the test's own, killed in turn.

Also: the chain check here and the gateway's own find the same entry when a
copy of a ledger is altered (a payload, a link), so that the two verdicts the
fault tests compare mean the same.

Usage: admin_kill_test.py <kovrin-gateway>
PostgreSQL cases need KOVRIN_TEST_PG, psql and redis-server
(KOVRIN_TEST_REDIS_SERVER, else the one in PATH); without them they are
skipped, or fail under CI=true. Each run prints its figures.
"""
import os
import random
import shutil
import signal
import sqlite3
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))

import admin_trail as trail  # noqa: E402
import gateway_blackbox_test as bb  # noqa: E402
import gateway_node  # noqa: E402
import native_peer as peer  # noqa: E402

KILLS = 5
BETWEEN_KILLS = (1.0, 2.0)  # seconds of load before each kill, drawn from this range
LOAD_AFTER = 2.0  # seconds of load after the last restart
SETTLE = 20  # bound, seconds, for gateways of one cluster to agree with the database


class Kills:
    """The steps both backends share; a case sets up self.nodes, self.source, self.phone."""

    def run_kills(self, name):
        rng = random.Random()
        load = trail.Load(self.phone, self.nodes, self.workers, seed=rng.randrange(1 << 30))
        load.prepare(self.nodes[0])
        restarts = []
        load.start()
        try:
            for i in range(KILLS):
                time.sleep(rng.uniform(*BETWEEN_KILLS))
                node = self.nodes[i % len(self.nodes)]
                self.assertIsNone(node.gw.proc.poll(), "gateway %s exited before kill %d" % (node.dir, i + 1))
                node.kill()  # SIGKILL
                at = time.time()
                node.start()
                restarts.append(time.time() - at)
            time.sleep(LOAD_AFTER)
        finally:
            load.stop()
        for n in self.nodes:
            self.assertIsNone(n.gw.proc.poll(), "a gateway exited")

        named = [("g%d" % i, n.port) for i, n in enumerate(self.nodes)]
        snap, memories = trail.settled_memories(named, self.phone, self.source.read,
                                                SETTLE if len(self.nodes) > 1 else 0)
        f = trail.check(load.answers, snap, memories)
        verdicts = {nm: trail.gateway_validate(port) for nm, port in named}
        trail.report(name, f, "%d kills, restarts took %s s; gateway validate: %s"
                     % (KILLS, " ".join("%.1f" % r for r in restarts),
                        ", ".join("%s %d %s" % (nm, st, v) for nm, (st, v) in sorted(verdicts.items()))))

        self.assertGreater(f.ok, 50, "too little load to mean anything: " + f.line())
        trail.assert_sound(self, f, more=trail.validate_problems(verdicts, f))
        for n in self.nodes:
            gw, n.gw = n.gw, None
            self.assertEqual(gw.stop(signal.SIGTERM), 0, "a gateway's stop after the kills")


class SQLiteKills(Kills, unittest.TestCase):
    workers = 4

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        db = os.path.join(self.tmp.name, "gateway.db")
        node = gateway_node.Node(self.tmp.name, "g0", ["-sqlite", db])
        self.addCleanup(node.kill)
        self.phone = peer.Phone("phone-load", role="super_admin")
        node.start()  # makes the tables
        node.stop()
        peer.seed_sqlite(db, signers=[self.phone])
        node.start()
        self.nodes = [node]
        self.source = trail.SQLiteSource(db)

    def test_five_sigkills_leave_every_change_whole_or_absent(self):
        self.run_kills("sqlite five kills")


class PostgresKills(Kills, gateway_node.PostgresAndRedis):
    workers = 3

    def setUp(self):
        super().setUp()
        if not self.psql:
            gateway_node.need_server(self, "psql")
        self.phone = peer.Phone("phone-load", role="super_admin")
        self.nodes = list(self.start_pair([self.phone]))
        self.source = trail.PostgresSource(self.psql, self.conninfo)

    def test_five_sigkills_of_two_gateways_leave_every_change_whole_or_absent(self):
        self.run_kills("postgres two gateways five kills")


class ChainCheckAgrees(unittest.TestCase):
    """The independent chain check and the gateway's find the same altered entry."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_an_altered_copy_is_refused_at_the_same_entry_by_both(self):
        db = os.path.join(self.tmp.name, "gateway.db")
        node = gateway_node.Node(self.tmp.name, "g0", ["-sqlite", db])
        self.addCleanup(node.kill)
        phone = peer.Phone("phone-load", role="super_admin")
        node.start()
        node.stop()
        peer.seed_sqlite(db, signers=[phone])
        node.start()
        load = trail.Load(phone, [node], 1)
        load.prepare(node)
        for _ in range(3):
            self.assertTrue(load.create_group(node).ok)
        self.assertEqual(trail.gateway_validate(node.port), (200, {"valid": True, "entries": 5}))
        node.stop()  # a clean stop leaves every row in the file itself
        chain = trail.verify_chain(trail.SQLiteSource(db).read().entries)
        self.assertEqual((chain.valid, chain.count), (True, 5), str(chain))

        cases = [
            ("payload", 2, "UPDATE ledger SET payload = replace(payload, 'base', 'BASE') WHERE sequence = 2"),
            ("link", 4, "UPDATE ledger SET prev_hash = zeroblob(32) WHERE sequence = 4"),
            ("time", 3, "UPDATE ledger SET ca_timestamp = '2001-02-03T04:05:06Z' WHERE sequence = 3"),
        ]
        for name, seq, change in cases:
            with self.subTest(name=name):
                copy = os.path.join(self.tmp.name, "altered-%s.db" % name)
                shutil.copyfile(db, copy)
                c = sqlite3.connect(copy)
                c.execute("DROP TRIGGER prevent_update_ledger")
                c.execute(change)
                c.commit()
                c.close()
                chain = trail.verify_chain(trail.SQLiteSource(copy).read().entries)
                other = gateway_node.Node(self.tmp.name, "check-" + name, ["-sqlite", copy])
                self.addCleanup(other.kill)
                other.start()
                status, verdict = trail.gateway_validate(other.port)
                other.stop()
                print("\naltered %s at %d: here %s; gateway %d %s" % (name, seq, chain, status, verdict),
                      file=sys.stderr)
                self.assertEqual(chain.bad_sequence, seq, str(chain))
                self.assertEqual((status, verdict.get("valid")), (409, False), verdict)
                self.assertIn("at sequence %d:" % seq, verdict.get("error", ""))


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
