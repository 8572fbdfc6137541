#!/usr/bin/env python3
"""Three kovrin-gateway processes on one database of a PostgreSQL cluster this
test owns (initdb and pg_ctl from KOVRIN_TEST_PG_BIN, run as the postgres user
when root, on a reserved port) and a redis-server of the test's own, under
write load on server groups and access rules from every gateway, while the
cluster restarts (`pg_ctl restart -m fast`). Afterwards every 2xx answer has
its stored row (or, for a delete, none) and its ledger entry, a create refused
500 left neither, every stored row has its entry, every gateway lists exactly
the groups and rules the database holds, and the chain is whole.

Usage: pg_restart_test.py <kovrin-gateway>
Needs KOVRIN_TEST_PG_BIN (initdb, pg_ctl, psql) and redis-server
(KOVRIN_TEST_REDIS_SERVER, else the one in PATH); without them the test is
skipped, or fails under CI=true. Prints the figures of the run.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))

import cluster_binary_test as cluster  # noqa: E402
import gateway_blackbox_test as bb  # noqa: E402
import native_peer as peer  # noqa: E402

GATEWAYS = 3
WORKERS_PER_GATEWAY = 3
LOAD_BEFORE = 2.5  # seconds of load before the restart
LOAD_AFTER = 3.0  # seconds of load once the server is back
SETTLE = 30  # bound, seconds, for the gateways to agree with the database


class PrivateCluster:
    """A PostgreSQL cluster of the test's own, started and restarted with pg_ctl."""

    def __init__(self, bindir, directory):
        self.bindir = bindir
        self.dir = os.path.join(directory, "pg")
        os.makedirs(self.dir)
        self.run_as = []
        if os.getuid() == 0:
            shutil.chown(self.dir, "postgres")
            os.chmod(directory, 0o755)
            self.run_as = ["runuser", "-u", "postgres", "--"]
        self.data = os.path.join(self.dir, "data")
        self.port = bb.free_port()
        self.pg(["initdb", "-D", self.data, "-U", "kovrin", "--auth=trust", "-E", "UTF8", "--no-locale"])
        self.ctl("start")
        self.pg(["createdb", "-h", "127.0.0.1", "-p", str(self.port), "-U", "kovrin", "kovrin"])
        self.conninfo = "host=127.0.0.1 port=%d user=kovrin dbname=kovrin sslmode=disable" % self.port

    def pg(self, args):
        r = subprocess.run(self.run_as + [os.path.join(self.bindir, args[0])] + args[1:], capture_output=True,
                           text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("%s: %s%s" % (args[0], r.stdout, r.stderr))
        return r

    def ctl(self, action, *extra):
        opts = ("-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off -c synchronous_commit=off "
                "-c full_page_writes=off -c max_connections=300" % (self.port, self.dir))
        return self.pg(["pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60",
                        "-o", opts] + list(extra) + [action])

    def sql(self, query):
        r = subprocess.run([os.path.join(self.bindir, "psql"), "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                            "-c", query, self.conninfo], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("psql: " + r.stderr)
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def stop(self):
        try:
            self.ctl("stop", "-m", "immediate")
        except AssertionError:
            pass


NOT_MADE = "the change was not made: it could not be recorded"
UNKNOWN = "the outcome of the change is not known: the database was lost while it committed"


def unknown(status, data):
    """Whether a refusal says the change may or may not have been made (its answer was lost)."""
    return status == 503 and UNKNOWN.encode() in data


class Load:
    """Creates and deletes groups and rules on one gateway, recording every answer."""

    def __init__(self, gw, phone, server_id, stop):
        self.gw = gw
        self.phone = phone
        self.server_id = server_id
        self.stop = stop
        self.answers = []  # (op, resource type, id, status, body)

    def call(self, conn, method, path, body=b""):
        headers = peer.signed_headers(self.phone, method, path, body)
        headers["Content-Type"] = "application/json"
        status, _, data = peer.http_request(self.gw.port, method, path, body, headers, timeout=60, conn=conn)
        return status, data

    def run(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=60)
        made = []  # (resource type, id) answered 2xx and not yet deleted
        n = 0
        while not self.stop.is_set():
            n += 1
            try:
                if made and n % 3 == 0:
                    kind, rid = made.pop(0)
                    path = ("/v1/admin/servergroups/" if kind == "server_group" else "/v1/rules/") + rid
                    status, data = self.call(conn, "DELETE", path)
                    self.answers.append(("DELETE", kind, rid, status, data))
                    if status >= 300 and status != 404:
                        made.append((kind, rid))  # tried again later
                elif n % 2 == 0:
                    gid = str(uuid.uuid4())
                    body = json.dumps({"id": gid, "name": "load " + gid[:8]}).encode()
                    status, data = self.call(conn, "POST", "/v1/admin/servergroups", body)
                    self.answers.append(("CREATE", "server_group", gid, status, data))
                    if 200 <= status < 300 or unknown(status, data):
                        made.append(("server_group", gid))
                else:
                    rid = str(uuid.uuid4())
                    body = json.dumps({"rule_id": rid, "name": "load", "device_ids": ["*"],
                                       "server_id": self.server_id, "principal": "deploy",
                                       "approval_chain": [{"step": 1, "signer_id": self.phone.key_id,
                                                           "signer_name": "admin"}],
                                       "ttl_seconds": 600}).encode()
                    status, data = self.call(conn, "POST", "/v1/rules", body)
                    self.answers.append(("CREATE", "rule", rid, status, data))
                    if 200 <= status < 300 or unknown(status, data):
                        made.append(("rule", rid))
            except (OSError, http.client.HTTPException) as e:
                self.answers.append(("ERROR", "", "", 0, repr(e).encode()))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=60)
        conn.close()


class PostgresRestart(unittest.TestCase):
    def setUp(self):
        bindir = cluster.require(os.environ.get("KOVRIN_TEST_PG_BIN"), "KOVRIN_TEST_PG_BIN")
        cluster.require(os.path.exists(os.path.join(bindir, "pg_ctl")), "pg_ctl in KOVRIN_TEST_PG_BIN")
        redis_server = cluster.require(os.environ.get("KOVRIN_TEST_REDIS_SERVER") or shutil.which("redis-server"),
                                       "redis-server")
        cluster.require(shutil.which("redis-cli"), "redis-cli")
        self.dir = tempfile.TemporaryDirectory()
        self.pg = PrivateCluster(bindir, self.dir.name)
        self.redis = cluster.PrivateRedis(redis_server, self.dir.name)
        self.gws = []

    def tearDown(self):
        for gw in self.gws:
            gw.kill()
        self.redis.stop()
        self.pg.stop()
        self.dir.cleanup()

    def gateway(self, name):
        gw = cluster.start_gateway(self.dir.name, name, self.gws, self.redis.addr, self.pg.conninfo)
        gw.wait_listening(gw.port)
        return gw

    def listed(self, gw, phone):
        out = {}
        for path, member, key in (("/v1/admin/servergroups", "server_groups", "id"),
                                  ("/v1/rules", "rules", "rule_id")):
            status, _, data = peer.http_request(gw.port, "GET", path, headers=peer.signed_headers(phone, "GET", path))
            self.assertEqual(status, 200, data)
            out[member] = sorted(v[key] for v in json.loads(data)[member])
        return out

    def stored(self):
        return {"server_groups": sorted(r[0] for r in self.pg.sql("SELECT id FROM server_groups_store")),
                "rules": sorted(r[0] for r in self.pg.sql("SELECT rule_id FROM rules_store"))}

    def test_no_answer_claims_a_change_the_restart_lost(self):
        # The tables exist once a gateway has started; then the phone that
        # drives the load is seeded before the others start.
        seed = self.gateway("seed")
        self.assertEqual(seed.stop(signal.SIGTERM), 0)
        self.gws.remove(seed)
        phone = peer.Phone("phone-load", role="super_admin")
        peer.seed_postgres(self.pg.conninfo, signers=[phone], psql=os.path.join(self.pg.bindir, "psql"))
        gws = [self.gateway("g%d" % i) for i in range(GATEWAYS)]

        # One group and server that every rule names.
        status, _, data = peer.http_request(
            gws[0].port, "POST", "/v1/admin/servergroups", b'{"name":"base"}',
            peer.signed_headers(phone, "POST", "/v1/admin/servergroups", b'{"name":"base"}'))
        self.assertEqual(status, 201, data)
        base = json.loads(data)["id"]
        body = json.dumps({"name": "target", "hostname": "target.example", "group_id": base, "port": 22}).encode()
        status, _, data = peer.http_request(gws[0].port, "POST", "/v1/servers", body,
                                            peer.signed_headers(phone, "POST", "/v1/servers", body))
        self.assertEqual(status, 201, data)
        server_id = json.loads(data)["id"]
        deadline = time.time() + SETTLE
        while time.time() < deadline and any(base not in self.listed(g, phone)["server_groups"] for g in gws):
            time.sleep(0.05)

        stop = threading.Event()
        loads = [Load(g, phone, server_id, stop) for g in gws for _ in range(WORKERS_PER_GATEWAY)]
        threads = [threading.Thread(target=w.run) for w in loads]
        for t in threads:
            t.start()
        try:
            time.sleep(LOAD_BEFORE)
            restart_at = time.time()
            self.pg.ctl("restart", "-m", "fast")
            restarted_in = time.time() - restart_at
            time.sleep(LOAD_AFTER)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=120)
        for g in gws:
            self.assertIsNone(g.proc.poll(), "a gateway exited")

        answers = [a for w in loads for a in w.answers]
        ok = [a for a in answers if 200 <= a[3] < 300]
        failed = [a for a in answers if not 200 <= a[3] < 300]

        entries = {(r[0], r[1], r[2]) for r in self.pg.sql("SELECT action, resource_type, resource_id FROM ledger")}
        rows = self.stored()
        present = {"server_group": set(rows["server_groups"]), "rule": set(rows["rules"])}
        # A delete whose outcome is not known may have been made.
        deleted = {(a[1], a[2]) for a in answers if a[0] == "DELETE" and (200 <= a[3] < 300 or unknown(a[3], a[4]))}
        missing_rows = [a for a in ok if (a[0] == "CREATE" and (a[1], a[2]) not in deleted and a[2] not in present[a[1]])
                        or (a[0] == "DELETE" and a[2] in present[a[1]])]
        missing_entries = [a for a in ok if (a[0], a[1], a[2]) not in entries]
        not_made = [a for a in failed if a[3] == 500]
        print("\nfigures: %d requests, %d answered 2xx, %d answered 500 (not made), %d answered 503 (outcome not "
              "known), %d transport errors; restart took %.1fs; %d 2xx without their row, %d 2xx without their ledger "
              "entry" % (len(answers), len(ok), len(not_made), len([a for a in failed if a[3] == 503]),
                         len([a for a in failed if a[0] == "ERROR"]), restarted_in, len(missing_rows),
                         len(missing_entries)),
              file=sys.stderr)
        for a in failed:
            # A change that could not be made is refused 500, one whose answer
            # was lost 503, with the texts of the units, nothing else.
            if a[0] != "ERROR":
                self.assertIn((a[3], json.loads(a[4])["error"]), ((500, NOT_MADE), (503, UNKNOWN)), a)
        # A create refused 500 left neither its row nor its entry (its id is
        # used once); every stored row has its entry, every deletion recorded
        # left no row.
        self.assertEqual([a for a in not_made if a[0] == "CREATE" and (a[2] in present[a[1]] or
                                                                        (a[0], a[1], a[2]) in entries)], [],
                         "creates refused 500 that were made")
        self.assertEqual([(kind, rid) for kind in present for rid in present[kind]
                          if ("CREATE", kind, rid) not in entries], [], "rows without their entry")
        self.assertEqual([e for e in entries if e[0] == "DELETE" and e[2] in present.get(e[1], ())], [],
                         "recorded deletions whose row stands")
        self.assertGreater(len(ok), 100, "too little load to mean anything")
        history = {}
        for a in answers:
            history.setdefault(a[2], []).append(a[:4] + (a[4][:80],))
        self.assertEqual([history[a[2]] for a in missing_rows], [], "2xx answers whose change is not stored")
        self.assertEqual(missing_entries, [], "2xx answers without their ledger entry")

        # Every gateway lists what the database holds.
        want = self.stored()
        deadline = time.time() + SETTLE
        seen = None
        while time.time() < deadline:
            seen = [self.listed(g, phone) for g in gws]
            if all(s == want for s in seen):
                break
            time.sleep(0.2)
        for i, s in enumerate(seen):
            for member in ("server_groups", "rules"):
                extra = sorted(set(s[member]) - set(want[member]))
                lost = sorted(set(want[member]) - set(s[member]))
                self.assertEqual((extra, lost), ([], []), "gateway %d %s: not stored / not listed" % (i, member))

        # The chain validates on every gateway.
        for g in gws:
            status, _, data = peer.http_request(g.port, "GET", "/v1/ledger/validate")
            self.assertEqual(status, 200, data)
            self.assertTrue(json.loads(data)["valid"], data)
        for g in gws:
            self.assertEqual(g.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
