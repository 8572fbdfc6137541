#!/usr/bin/env python3
"""Two kovrin-gateway processes on a PostgreSQL primary with a streaming hot
standby (pg_basebackup -R, both clusters of the test's own on loopback) and a
redis-server of the test's own, under admin load (a signed super_admin phone
creating and deleting server groups, servers and access rules), while the
primary is stopped with `pg_ctl stop -m immediate` and the standby promoted
(`pg_ctl promote`). The standby listens on 127.0.0.2 at the primary's port,
so that one [database] section can name both: gateway a is given the two
servers, the standby first, in one connection text (-db), gateway b in its
configuration file ([database] host = "127.0.0.2,127.0.0.1"); neither says
target_session_attrs, which the gateway adds for several hosts, so both
write wherever the writable server is and never on the standby. The load goes on against the new primary; afterwards the
tables and the ledger there are checked against every answer.

  synchronous (synchronous_standby_names names the standby): nothing
  answered 2xx is lost; every change is both in its table and in the ledger
  or in neither; the chain verifies here and on every gateway; every
  gateway's list routes show what the new primary holds.
  asynchronous, the replication stream held back (a proxy of the test's own
  between standby and primary stops passing bytes on; pausing the standby's
  replay would not do, as a promotion replays what was received) for the
  last half second before the primary stops, while gateway a alone writes:
  only changes answered in that window are lost, rows and ledger still
  agree, and the chain verifies on every gateway
  and by the check here, also after the gateways have appended more entries
  on the new primary: first gateway b, one entry at a time, until the
  ledger is as long as the lost one was, then gateway a, whose last entries
  were lost (an entry linked to a lost one would fork the chain). What the
  gateways hold in memory is printed, not checked: catching up with a
  database that lost changes is another matter.

Usage: pg_failover_test.py <kovrin-gateway>
Needs KOVRIN_TEST_PG_BIN (initdb, pg_ctl, pg_basebackup, psql) and
redis-server (KOVRIN_TEST_REDIS_SERVER, else the one in PATH) with
redis-cli; without them the cases are skipped, or fail under CI=true. Each
run prints its figures.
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
import cluster_binary_test as cluster  # noqa: E402
import fault_tools as faults  # noqa: E402
import gateway_blackbox_test as bb  # noqa: E402
import gateway_node  # noqa: E402
import native_peer as peer  # noqa: E402

WORKERS = 3  # per gateway
LOAD_BEFORE = 2.5  # seconds of load before the failover (the hold included)
HELD = 0.5  # seconds the stream is held back before the primary stops (asynchronous)
SLACK = 0.25  # seconds before the hold in which an answered commit may not have reached the standby yet
LOAD_AFTER = 3.0  # seconds of load on the new primary
RESUME_BOUND = 20  # seconds for each gateway to answer a create 2xx after the promotion
SETTLE = 20  # bound, seconds, for the gateways to agree with the new primary
BASE = "-c fsync=off -c full_page_writes=off -c wal_level=replica -c max_wal_senders=4"


class Failover(unittest.TestCase):
    def setUp(self):
        self.bindir = faults.require(os.environ.get("KOVRIN_TEST_PG_BIN"), "KOVRIN_TEST_PG_BIN")
        for tool in ("pg_ctl", "pg_basebackup", "psql"):
            faults.require(os.path.exists(os.path.join(self.bindir, tool)), tool + " in KOVRIN_TEST_PG_BIN")
        self.redis_bin = faults.require(os.environ.get("KOVRIN_TEST_REDIS_SERVER") or shutil.which("redis-server"),
                                        "redis-server")
        faults.require(shutil.which("redis-cli"), "redis-cli")
        self.psql = os.path.join(self.bindir, "psql")
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        os.chmod(self.tmp.name, 0o755)
        self.phone = peer.Phone("phone-load", role="super_admin")

    def cluster(self, synchronous):
        """A primary with its database, the phone seeded, and a standby streaming from it."""
        commit = "on" if synchronous else "local"
        primary = faults.PgCluster(self.bindir, self.tmp.name, "primary",
                                   BASE + " -c synchronous_commit=" + commit)
        self.addCleanup(primary.close)
        primary.initdb()
        primary.start()
        primary.sql("CREATE DATABASE kovrin")
        seed = gateway_node.Node(self.tmp.name, "seed", ["-db", primary.conninfo("kovrin")])
        self.addCleanup(seed.kill)
        seed.start()  # makes the tables
        seed.stop()
        peer.seed_postgres(primary.conninfo("kovrin"), signers=[self.phone], psql=self.psql)

        proxy = None
        if not synchronous:
            proxy = faults.HoldingProxy(primary.port)
            self.addCleanup(proxy.close)
        standby = faults.PgCluster(self.bindir, self.tmp.name, "standby", BASE + " -c hot_standby=on",
                                   host="127.0.0.2", port=primary.port)
        self.addCleanup(standby.close)
        standby.base_backup(primary, upstream_port=proxy.port if proxy else None, name="standby1")
        standby.start()
        if synchronous:
            # Set after the copy was taken: the promoted standby waits for no one.
            primary.sql("ALTER SYSTEM SET synchronous_standby_names = 'standby1'")
            primary.sql("SELECT pg_reload_conf()")
        want = "sync" if synchronous else "async"
        deadline = time.time() + 30
        while True:
            rows = primary.sql("SELECT state, sync_state FROM pg_stat_replication WHERE application_name = "
                               "'standby1'")
            if rows and rows[0] == ["streaming", want]:
                break
            if time.time() > deadline:
                self.fail("the standby never streamed (%s): %s\n%s" % (want, rows, standby.log()[-2000:]))
            time.sleep(0.05)

        redis = cluster.PrivateRedis(self.redis_bin, self.tmp.name)
        self.addCleanup(redis.stop)
        hosts = "%s,%s" % (standby.host, primary.host)
        conninfo = ("host=%s port=%d user=kovrin dbname=kovrin sslmode=disable connect_timeout=2"
                    % (hosts, primary.port))
        database = ("[database]\ndriver = 'postgres'\nhost = '%s'\nport = %d\nuser = 'kovrin'\n"
                    "dbname = 'kovrin'\nsslmode = 'disable'\n" % (hosts, primary.port))
        nodes = []
        for name, args, section in (("a", ["-db", conninfo], ""), ("b", [], database)):
            n = gateway_node.Node(self.tmp.name, name, args, section + "[redis]\naddr = '%s'\n" % redis.addr)
            self.addCleanup(n.kill)
            n.start()
            nodes.append(n)
        return primary, standby, proxy, nodes

    def head(self, pg):
        return int(pg.sql("SELECT COALESCE(max(sequence), 0) FROM ledger", db="kovrin")[0][0])

    def failover(self, synchronous):
        primary, standby, proxy, nodes = self.cluster(synchronous)
        load = trail.Load(self.phone, nodes, WORKERS, seed=int(time.time()))
        load.prepare(nodes[0])
        deadline = time.time() + SETTLE
        while load.server_id not in trail.listed(nodes[1].port, self.phone)["server"]:
            self.assertLess(time.time(), deadline, "the second gateway never heard of the base server")
            time.sleep(0.05)

        held_at = None
        fork = ""
        load.start()
        try:
            if synchronous:
                time.sleep(LOAD_BEFORE)
                stop_at = time.time()
                primary.stop("immediate")
                standby.promote()
                promoted_in = time.time() - stop_at
            else:
                # Both gateways write; then gateway b pauses, the stream is
                # held back while gateway a writes on alone for the window,
                # and a pauses too before the primary stops: its last entries
                # are lost with the window, and its ledger still trusts the
                # last of them.
                time.sleep(LOAD_BEFORE - HELD)
                load.pause(1)
                load.quiesce(1)
                proxy.hold()
                held_at = time.time()
                time.sleep(HELD)
                load.pause(0)
                load.quiesce(0)
                lost_head = self.head(primary)
                stop_at = time.time()
                primary.stop("immediate")
                proxy.close()  # what it held back never arrives
                standby.promote()
                promoted_in = time.time() - stop_at
                # Gateway b appends until the new primary's ledger is as long
                # as the lost one was, one entry at a time; then gateway a
                # appends one: linked to its own lost entry, it would fork the
                # chain.
                kept_head = self.head(standby)
                for _ in range(max(0, lost_head - kept_head) + 20):
                    if self.head(standby) >= lost_head:
                        break
                    load.create_group(nodes[1], "catch-up")
                caught_up = self.head(standby)
                after = load.create_group(nodes[0], "after")
                fork = ("lost head %d, kept head %d, b appended to %d, then a's create answered %s"
                        % (lost_head, kept_head, caught_up, after.status if after else "nothing"))
                load.resume(0)
                load.resume(1)
            time.sleep(LOAD_AFTER)
        finally:
            load.stop()
        for n in nodes:
            self.assertIsNone(n.gw.proc.poll(), "a gateway exited")
        resumed = [trail.writes_resume(load, n, RESUME_BOUND) for n in nodes]

        source = trail.PostgresSource(self.psql, standby.conninfo("kovrin"))
        named = [("g%d" % i, n.port) for i, n in enumerate(nodes)]
        snap, memories = trail.settled_memories(named, self.phone, source.read, SETTLE if synchronous else 0)
        f = trail.check(load.answers, snap, memories)
        verdicts = {nm: trail.gateway_validate(port) for nm, port in named}
        name = "failover %s" % ("synchronous" if synchronous else "asynchronous")
        extra = "promoted %.2fs after the stop; writes resumed after %s; gateway validate: %s" % (
            promoted_in, ", ".join("%.2fs" % s if s is not None else "NEVER (%r)" % a for a, s in resumed),
            ", ".join("%s %d %s" % (nm, st, v) for nm, (st, v) in sorted(verdicts.items())))
        if not synchronous:
            # Lost as asynchronous replication loses: answered once the
            # stream was held back, or just before (a commit answered may not
            # have left the primary yet), and neither row nor entry left.
            window = [a for a in load.answers if a.ok and held_at - SLACK <= a.answered_at < stop_at]
            lost = [a for a in f.absent_ok if a.answered_at >= held_at - SLACK]
            early = [a for a in f.absent_ok if a.answered_at < held_at - SLACK]
            extra += ("; %d bytes held back; %d 2xx answered in the window, %d of them lost; %d lost from before "
                      "it; %s" % (proxy.held, len(window), len(lost), len(early), fork))
        trail.report(name, f, extra)

        self.assertGreater(f.ok, 50, "too little load to mean anything: " + f.line())
        more = trail.validate_problems(verdicts, f)
        more += ["%s: no create answered 2xx within %ds of the promotion: %r" % (n.dir, RESUME_BOUND, a)
                 for (a, s), n in zip(resumed, nodes) if s is None]
        if synchronous:
            trail.assert_sound(self, f, more=more)
        else:
            self.assertGreater(len(lost), 0, "nothing answered in the window was lost: the hold withheld nothing")
            if early:
                more.append("2xx answers from before the stream was held back lost: %d, e.g. %s"
                            % (len(early), "; ".join("%r %.3fs before" % (a, held_at - a.answered_at)
                                                     for a in early[:4])))
            # The answers lost in the window are left out of what the answers
            # are held against; every other one must tell the truth.
            excused = {id(a) for a in lost}
            rest = trail.check([a for a in load.answers if id(a) not in excused], snap)
            trail.assert_sound(self, rest, memory=False, more=more)
        for n in nodes:
            gw, n.gw = n.gw, None
            self.assertEqual(gw.stop(signal.SIGTERM), 0, "a gateway's stop after the failover")

    def test_synchronous_standby_promoted_under_load(self):
        self.failover(synchronous=True)

    def test_asynchronous_standby_promoted_with_the_last_half_second_held_back(self):
        self.failover(synchronous=False)


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
