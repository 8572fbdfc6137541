#!/usr/bin/env python3
"""Three kovrin-gateway processes on one PostgreSQL database of their own and
a redis-server of the test's own (no persistence), under write load while
Redis misbehaves: server groups, access rules and signers are created and
deleted on every gateway while the pub/sub connections are killed again and
again (CLIENT KILL TYPE pubsub), or while Redis is restarted. Afterwards every
gateway's registries and rule list, read through its own list routes, equal
the database, read with psql. Also: a signed request captured before a Redis
restart is refused (401) by every gateway afterwards.

Usage: registry_faults_test.py <kovrin-gateway>
Needs KOVRIN_TEST_PG, psql and redis-server (KOVRIN_TEST_REDIS_SERVER, else
the one in PATH) with redis-cli; without them the cases are skipped, or fail
under CI=true. Each run prints its figures (requests, 2xx, mismatches).
"""
import json
import os
import random
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))

import cluster_binary_test as cluster  # noqa: E402
import gateway_blackbox_test as bb  # noqa: E402
import native_peer as peer  # noqa: E402

LOAD_SECONDS = 12
SETTLE_SECONDS = 15  # bound for the gateways to agree with the database after the load


class Figures:
    """Counts of one run, printed for the report."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.ok = 0
        self.by_status = {}

    def note(self, status):
        with self.lock:
            self.requests += 1
            if 200 <= status < 300:
                self.ok += 1
            self.by_status[status] = self.by_status.get(status, 0) + 1


class RegistryFaults(unittest.TestCase):
    def setUp(self):
        self.server = cluster.require(os.environ.get("KOVRIN_TEST_PG"), "KOVRIN_TEST_PG")
        self.psql = cluster.require(cluster.psql_path(), "psql")
        redis_server = cluster.require(os.environ.get("KOVRIN_TEST_REDIS_SERVER") or shutil.which("redis-server"),
                               "redis-server")
        cluster.require(shutil.which("redis-cli"), "redis-cli")
        self.dir = tempfile.TemporaryDirectory()
        self.dbname = "kovrin_rf_" + secrets.token_hex(6)
        self.sql(self.server, "CREATE DATABASE " + self.dbname)
        self.conninfo = "%s dbname=%s" % (self.server, self.dbname)
        self.redis = cluster.PrivateRedis(redis_server, self.dir.name)
        self.gateways = []
        self.admin = peer.Phone("phone-root", role="super_admin")

    def tearDown(self):
        for gw in self.gateways:
            gw.kill()
        self.redis.stop()
        self.sql(self.server, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.dbname)
        self.dir.cleanup()

    def sql(self, conninfo, text):
        r = subprocess.run([self.psql, "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", text, conninfo],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def start(self, name):
        gw = cluster.start_gateway(self.dir.name, name, self.gateways, self.redis.addr, self.conninfo)
        gw.wait_listening(gw.port)
        return gw

    def cluster(self, n=3):
        first = self.start("seed")  # makes the tables
        self.assertEqual(first.stop(), 0)
        self.gateways.remove(first)
        peer.seed_postgres(self.conninfo, signers=[self.admin], psql=self.psql)
        gws = [self.start("gw%d" % i) for i in range(n)]
        # One server for the rules to name, seen by every gateway.
        s, body = self.call(gws[0], "POST", "/v1/admin/servergroups", {"id": "g-base", "name": "base"})
        self.assertEqual(s, 201, body)
        s, body = self.call(gws[0], "POST", "/v1/servers",
                            {"name": "base", "hostname": "base.example.test", "group_id": "g-base"})
        self.assertEqual(s, 201, body)
        self.server_id = json.loads(body)["id"]
        for gw in gws:
            self.assertTrue(self.eventually(lambda gw=gw: self.server_id in self.listed(gw, "/v1/servers", "servers",
                                                                                        "id")))
        return gws

    def call(self, gw, method, path, body=None, figures=None, headers=None):
        data = json.dumps(body).encode() if body is not None else b""
        h = headers or peer.signed_headers(self.admin, method, path, data)
        try:
            status, _, out = peer.http_request(gw.port, method, path, data, h, timeout=15)
        except OSError as e:
            status, out = 599, str(e).encode()
        if figures is not None:
            figures.note(status)
        return status, out

    def listed(self, gw, path, member, key):
        for _ in range(50):  # Redis may be restarting: the replay check answers 503 meanwhile
            status, out = self.call(gw, "GET", path)
            if status == 200:
                return sorted(x[key] for x in (json.loads(out)[member] or []))
            time.sleep(0.1)
        self.fail("%s on %d: %d %s" % (path, gw.port, status, out))

    def eventually(self, cond, bound=SETTLE_SECONDS):
        deadline = time.time() + bound
        while time.time() < deadline:
            if cond():
                return True
            time.sleep(0.1)
        return cond()

    # ------------------------------------------------------------ the load

    def worker(self, gw, stop, figures, rng):
        """Creates groups, rules and signers on `gw` and deletes about half of them."""
        mine = {"group": [], "rule": [], "signer": []}
        while not stop.is_set():
            kind = rng.choice(("group", "group", "rule", "rule", "signer"))
            if mine[kind] and rng.random() < 0.5:
                rid = mine[kind].pop(rng.randrange(len(mine[kind])))
                path = {"group": "/v1/admin/servergroups/", "rule": "/v1/rules/",
                        "signer": "/v1/signers/%s/revoke"}[kind]
                if kind == "signer":
                    self.call(gw, "POST", path % rid, None, figures)
                else:
                    self.call(gw, "DELETE", path + rid, None, figures)
                continue
            rid = "%s-%s" % (kind[0], secrets.token_hex(6))
            if kind == "group":
                status, _ = self.call(gw, "POST", "/v1/admin/servergroups", {"id": rid, "name": "load " + rid},
                                      figures)
            elif kind == "rule":
                status, _ = self.call(gw, "POST", "/v1/rules",
                                      {"rule_id": rid, "name": "load " + rid, "device_ids": ["*"],
                                       "server_id": self.server_id, "principal": "deploy", "ttl_seconds": 600,
                                       "approval_chain": [{"step": 1, "signer_id": self.admin.key_id}]}, figures)
            else:
                phone = peer.Phone(rid)
                body = {"device_id": rid, "public_key": peer._b64(phone.public_key), "key_type": "ed25519",
                        "name": "load " + rid, "platform": "ios"}
                status, _ = self.call(gw, "POST", "/v1/signers/register", body, figures, headers={})
            if 200 <= status < 300:
                mine[kind].append(rid)

    def run_load(self, gws, fault):
        figures = Figures()
        stop = threading.Event()
        threads = []
        for i, gw in enumerate(gws):
            for j in range(2):
                rng = random.Random(i * 100 + j + int(time.time()))
                threads.append(threading.Thread(target=self.worker, args=(gw, stop, figures, rng)))
        for t in threads:
            t.start()
        faults = 0
        try:
            faults = fault(stop)
        finally:
            stop.set()
            for t in threads:
                t.join()
        return figures, faults

    # ------------------------------------------------------------ the check

    def stored(self):
        groups = sorted(self.sql(self.conninfo, "SELECT id FROM server_groups_store").split())
        rules = sorted(self.sql(self.conninfo, "SELECT rule_id FROM rules_store").split())
        signers = sorted(self.sql(self.conninfo, "SELECT signer_id || ':' || approved FROM signers").split())
        return {"groups": groups, "rules": rules, "signers": signers}

    def held(self, gw):
        groups = self.listed(gw, "/v1/admin/servergroups", "server_groups", "id")
        rules = self.listed(gw, "/v1/rules", "rules", "rule_id")
        status, out = self.call(gw, "GET", "/v1/signers")
        self.assertEqual(status, 200, out)
        signers = sorted("%s:%d" % (s["signer_id"], 1 if s["approved"] else 0) for s in json.loads(out)["signers"])
        return {"groups": groups, "rules": rules, "signers": signers}

    def mismatches(self, gws):
        """Records on which some gateway and the database disagree."""
        want = self.stored()
        out = []
        for gw in gws:
            have = self.held(gw)
            for kind in want:
                w, h = set(want[kind]), set(have[kind])
                out += ["%d %s missing %s" % (gw.port, kind, x) for x in sorted(w - h)]
                out += ["%d %s extra %s" % (gw.port, kind, x) for x in sorted(h - w)]
        return out

    def check(self, gws, figures, faults, what):
        left = []

        def agree():
            left[:] = self.mismatches(gws)
            return not left

        agree_ok = self.eventually(agree)
        stored = self.stored()
        print("\n%s: %d faults, %d requests, %d 2xx, statuses %s; stored: %d groups, %d rules, %d signers; "
              "mismatches: %d" % (what, faults, figures.requests, figures.ok, sorted(figures.by_status.items()),
                                  len(stored["groups"]), len(stored["rules"]), len(stored["signers"]), len(left)),
              file=sys.stderr)
        self.assertTrue(agree_ok, "\n".join(left[:40]))
        self.assertGreater(figures.ok, 100, figures.by_status)

    # ------------------------------------------------------------ the cases

    def test_pubsub_connections_killed_again_and_again(self):
        gws = self.cluster()

        def kill_pubsub(stop):
            n = 0
            end = time.time() + LOAD_SECONDS
            while time.time() < end:
                self.redis.cli("CLIENT", "KILL", "TYPE", "pubsub")
                n += 1
                time.sleep(random.uniform(0.2, 0.6))
            return n

        figures, faults = self.run_load(gws, kill_pubsub)
        self.check(gws, figures, faults, "pubsub killed")

    def test_redis_restarted_under_load(self):
        gws = self.cluster()

        def restart(stop):
            n = 0
            end = time.time() + LOAD_SECONDS
            time.sleep(2)
            while time.time() < end - 2:
                self.redis.restart()
                n += 1
                time.sleep(3)
            return n

        figures, faults = self.run_load(gws, restart)
        self.check(gws, figures, faults, "redis restarted")

    def test_request_signed_before_a_redis_restart_is_refused_everywhere(self):
        gws = self.cluster()
        path = "/v1/rules"
        captured = peer.signed_headers(self.admin, "GET", path)
        status, out = self.call(gws[0], "GET", path, headers=captured)
        self.assertEqual(status, 200, out)
        self.assertEqual(self.call(gws[1], "GET", path, headers=captured)[0], 401)  # a replay, as ever
        time.sleep(1.1)  # the restart comes in a later second than the signature
        self.redis.restart()
        for gw in gws:
            status, out = 503, b""
            deadline = time.time() + 10
            while status == 503 and time.time() < deadline:  # Redis coming back
                status, out = self.call(gw, "GET", path, headers=captured)
                time.sleep(0.05)
            self.assertEqual(status, 401, out)
            self.assertEqual(json.loads(out)["error"], "invalid request signature")
        # Signed after the loss (in a later second): served as before, and once.
        time.sleep(1.1)
        for gw in gws:
            fresh = peer.signed_headers(self.admin, "GET", path)
            self.assertEqual(self.call(gw, "GET", path, headers=fresh)[0], 200)
            self.assertEqual(self.call(gw, "GET", path, headers=fresh)[0], 401)
        print("\nreplay after restart: 401 on %d of %d gateways" % (len(gws), len(gws)), file=sys.stderr)


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
