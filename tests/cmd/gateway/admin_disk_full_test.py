#!/usr/bin/env python3
"""The real kovrin-gateway binary under admin load while its database's disk
fills up and then has room again: a signed super_admin phone creates and
deletes server groups, servers and access rules from several workers, the
volume is filled to the last byte by a filler file for six seconds (three
times in them it gives back 128 KiB for a moment, which the load uses up:
each time the space runs out again under load), the file is deleted, and
the load goes on. Afterwards every change is both in its
table and in the ledger or in neither (the ledger's CREATE and DELETE entries
replayed in order against the tables, both ways), no answer claims what did
not happen (a 2xx whose change is missing, a 5xx or 4xx whose change was
made), the chain verifies (recomputed here, and on the gateway), the
gateway's list routes show what the tables hold, and a create answers 2xx
after the space came back, without a restart.

  SQLite: the database file on an 8 MiB tmpfs.
  PostgreSQL: a cluster of the test's own (initdb, pg_ctl), its database
  created in a tablespace on a 16 MiB tmpfs (the new database's catalogue
  takes about 4 MiB of it); the write-ahead log stays on the ordinary disk.

Usage: admin_disk_full_test.py <kovrin-gateway>
Needs root with CAP_SYS_ADMIN (mount -t tmpfs), and for PostgreSQL
KOVRIN_TEST_PG_BIN (initdb, pg_ctl, psql); without them the cases are
skipped, or fail under CI=true. Each run prints its figures.
"""
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))

import admin_trail as trail  # noqa: E402
import fault_tools as faults  # noqa: E402
import gateway_blackbox_test as bb  # noqa: E402
import gateway_node  # noqa: E402
import native_peer as peer  # noqa: E402

WORKERS = 6
LOAD_BEFORE = 2.0  # seconds of load before the volume fills
FULL = 6.0  # seconds the volume stays full
BURST = 0.3  # seconds of unpaced load either side of each moment the space runs out
GIVE_BACKS = 3  # times the full volume gives back a little space for BURST seconds
GIVE_BACK = 128 * 1024  # bytes it gives back each time
LOAD_AFTER = 2.5  # seconds of load once the space is back
RESUME_BOUND = 15  # seconds for a create to answer 2xx again


class DiskFull:
    """The steps both backends share; a case sets up self.node, self.source, self.volume, self.phone, self.pace."""

    def run_fault(self, name):
        phone = self.phone
        load = trail.Load(phone, [self.node], WORKERS, seed=int(time.time()), pace=self.pace)
        load.prepare(self.node)
        load.start()
        try:
            # At full speed into the moment the space runs out, so that it
            # finds many changes under way; paced again once the volume is
            # full.
            time.sleep(LOAD_BEFORE - BURST)
            load.pace = 0
            time.sleep(BURST)
            used_before = self.volume.used()
            full_at = time.time()
            self.volume.fill()
            time.sleep(BURST)
            load.pace = self.pace
            # While the volume is full, a little space comes back now and
            # then (as when another program removes a file) and runs out
            # again: each time finds changes under way.
            for k in range(1, GIVE_BACKS + 1):
                time.sleep(max(0.0, full_at + k * FULL / (GIVE_BACKS + 1) - time.time()))
                load.pace = 0
                self.volume.give_back(GIVE_BACK, BURST)
                time.sleep(BURST)
                load.pace = self.pace
            time.sleep(max(0.0, full_at + FULL - time.time()))
            self.volume.free()
            freed_at = time.time()
            time.sleep(LOAD_AFTER)
        finally:
            load.stop()
        self.assertIsNone(self.node.gw.proc.poll(), "the gateway exited:\n" + self.tail())
        free_at_end = self.volume.free_bytes()
        resumed, resumed_in = trail.writes_resume(load, self.node, RESUME_BOUND)
        after = [a for a in load.answers if a.sent_at >= freed_at]
        first_ok = min((a.answered_at for a in after if a.ok), default=None)

        snap, memories = trail.settled_memories([("g0", self.node.port)], phone, self.source.read, 0)
        f = trail.check(load.answers, snap, memories)
        status, verdict = trail.gateway_validate(self.node.port)
        trail.report(name, f, "volume %d KiB used before the fill, filler %d KiB, %d KiB free after the load; "
                              "%d 2xx after the space came back, the first %s after; a create answered 2xx %s after "
                              "the load; gateway validate: %d %s; the lying answers sent at %s s of the fill"
                     % (used_before // 1024, self.volume.filled // 1024, free_at_end // 1024,
                        len([a for a in after if a.ok]),
                        "%.2fs" % (first_ok - freed_at) if first_ok is not None else "NEVER",
                        "%.2fs" % resumed_in if resumed_in is not None else "NEVER", status, verdict,
                        " ".join("%+.2f" % (a.sent_at - full_at) for a in f.lying[:12]) or "-"))

        self.assertGreater(f.ok, 50, "too little load to mean anything: " + f.line())
        self.assertGreater(f.server_errors + f.lost, 0,
                           "no write failed while the volume was full: the fault never happened: " + f.line())
        trail.assert_sound(self, f, more=trail.validate_problems({"g0": (status, verdict)}, f) + [
            "no create answered 2xx within %ds after the space came back: %r" % (RESUME_BOUND, resumed)
            if resumed_in is None else ""])

    def stop_cleanly(self):
        gw, self.node.gw = self.node.gw, None
        self.assertEqual(gw.stop(signal.SIGTERM), 0, "the gateway's stop after the fault")

    def tail(self):
        with open(self.node.gw.stderr_path, errors="replace") as f:
            return f.read()[-3000:]


class SQLiteDiskFull(DiskFull, unittest.TestCase):
    # The ledger grows by about 1 KiB a change and the write-ahead log keeps
    # up to 4 MiB: paced, the load leaves the 8 MiB volume room once the
    # filler is gone, so that a write after it fails only for a fault.
    pace = 0.01

    def setUp(self):
        faults.require_mount("the SQLite disk-full test")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.volume = faults.SmallVolume(os.path.join(self.tmp.name, "vol"), 8)
        self.addCleanup(self.volume.close)
        db = os.path.join(self.volume.path, "gateway.db")
        self.node = gateway_node.Node(self.tmp.name, "g0", ["-sqlite", db])
        self.addCleanup(self.node.kill)
        self.phone = peer.Phone("phone-load", role="super_admin")
        self.node.start()  # makes the tables
        self.node.stop()
        peer.seed_sqlite(db, signers=[self.phone])
        self.node.start()
        self.source = trail.SQLiteSource(db)

    def test_every_change_whole_or_absent_after_the_disk_was_full(self):
        self.run_fault("sqlite disk full")
        self.stop_cleanly()


class PostgresDiskFull(DiskFull, unittest.TestCase):
    pace = 0.0

    def setUp(self):
        bindir = faults.require(os.environ.get("KOVRIN_TEST_PG_BIN"), "KOVRIN_TEST_PG_BIN")
        faults.require(os.path.exists(os.path.join(bindir, "pg_ctl")), "pg_ctl in KOVRIN_TEST_PG_BIN")
        faults.require_mount("the PostgreSQL disk-full test")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        os.chmod(self.tmp.name, 0o755)
        self.volume = faults.SmallVolume(os.path.join(self.tmp.name, "vol"), 16)
        self.addCleanup(self.volume.close)
        space = os.path.join(self.volume.path, "pg")
        os.makedirs(space)
        if os.getuid() == 0:
            shutil.chown(space, "postgres", "postgres")
        self.pg = faults.PgCluster(bindir, self.tmp.name, "pg",
                                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
        self.addCleanup(self.pg.close)
        self.pg.initdb()
        self.pg.start()
        self.pg.sql("CREATE TABLESPACE small LOCATION '%s'" % space)
        self.pg.sql("CREATE DATABASE kovrin TABLESPACE small")
        conninfo = self.pg.conninfo("kovrin")
        self.node = gateway_node.Node(self.tmp.name, "g0", ["-db", conninfo])
        self.addCleanup(self.node.kill)
        self.phone = peer.Phone("phone-load", role="super_admin")
        psql = os.path.join(bindir, "psql")
        self.node.start()  # makes the tables
        self.node.stop()
        peer.seed_postgres(conninfo, signers=[self.phone], psql=psql)
        self.node.start()
        self.source = trail.PostgresSource(psql, conninfo)

    def test_every_change_whole_or_absent_after_the_tablespace_was_full(self):
        self.run_fault("postgres tablespace full")
        self.stop_cleanly()


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
