#!/usr/bin/env python3
"""Two kovrin-gateway processes on one PostgreSQL database of their own and a
redis-server this test starts on a free loopback port: both serve, one holds
the leader lease, SIGTERM of the holder releases it at once and SIGKILL within
the lease, and the other takes over; two test CA services greeting both
gateways at the same moment with X.509 root certificates (made by Python's
cryptography) of two pending signers make exactly one root. Also: a blob that
merely holds a signer's key bytes promotes nobody, and the start-up failures
of the assembly end the process with status 1.

Usage: cluster_binary_test.py <kovrin-gateway> <kovrin-test-ca>
PostgreSQL cases use KOVRIN_TEST_PG and redis-server (KOVRIN_TEST_REDIS_SERVER,
else the one in PATH); without them they are skipped, or fail under CI=true.
"""
import datetime
import os
import secrets
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import gateway_blackbox_test as bb

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "gateway"))
import make_root_certs  # noqa: E402

TEST_CA = None
LEASE_KEY = "kovrin:leader"


def require(value, what):
    if value:
        return value
    if os.environ.get("CI") == "true":
        raise AssertionError("%s is not available, but CI=true needs it" % what)
    raise unittest.SkipTest("%s is not available" % what)


def psql_path():
    p = os.path.join(os.environ.get("KOVRIN_TEST_PG_BIN", ""), "psql")
    return p if os.path.exists(p) else shutil.which("psql")


class PrivateRedis:
    """A redis-server of the test's own, without persistence, restartable on its port."""

    def __init__(self, binary, directory):
        self.binary = binary
        self.directory = directory
        self.port = bb.free_port()
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", self.directory],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.cli("PING") == "PONG":
                return
            time.sleep(0.02)
        raise AssertionError("redis-server did not answer")

    def restart(self):
        self.stop()
        self.start()

    @property
    def addr(self):
        return "127.0.0.1:%d" % self.port

    def cli(self, *args):
        r = subprocess.run(["redis-cli", "-p", str(self.port)] + list(args), capture_output=True, text=True,
                           timeout=10)
        return r.stdout.strip()

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


def start_gateway(base_dir, name, gateways, redis_addr, conninfo):
    """Starts one more gateway of a cluster on `conninfo` and `redis_addr`, with its own key in base_dir/name,
    appends it to `gateways` and returns it (its port as .port)."""
    d = os.path.join(base_dir, name)
    os.makedirs(d, exist_ok=True)
    port = bb.free_port()
    cfg = os.path.join(d, "gateway.toml")
    with open(cfg, "w") as f:
        f.write("[gateway_key]\nkey_path = '%s'\ntpm_disabled = true\n" % os.path.join(d, "key.pem"))
        f.write("[redis]\naddr = '%s'\n[update_check]\nenabled = false\n" % redis_addr)
    run_dir = os.path.join(d, "run%d" % len(gateways))
    os.makedirs(run_dir)
    gw = bb.Gateway(["-config", cfg, "-db", conninfo, "-listen", "127.0.0.1:%d" % port], run_dir)
    gw.port = port
    gateways.append(gw)
    return gw


class Cluster(unittest.TestCase):
    def setUp(self):
        self.server = require(os.environ.get("KOVRIN_TEST_PG"), "KOVRIN_TEST_PG")
        self.psql = require(psql_path(), "psql")
        redis_server = require(os.environ.get("KOVRIN_TEST_REDIS_SERVER") or shutil.which("redis-server"),
                               "redis-server")
        require(shutil.which("redis-cli"), "redis-cli")
        self.dir = tempfile.TemporaryDirectory()
        self.dbname = "kovrin_cl_" + secrets.token_hex(6)
        self.sql(self.server, "CREATE DATABASE " + self.dbname)
        self.conninfo = "%s dbname=%s" % (self.server, self.dbname)
        self.redis = PrivateRedis(redis_server, self.dir.name)
        self.procs = []
        self.n = 0

    def tearDown(self):
        for p in self.procs:
            if isinstance(p, bb.Gateway):
                p.kill()
            elif p.poll() is None:
                p.kill()
                p.wait()
        self.redis.stop()
        self.sql(self.server, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.dbname)
        self.dir.cleanup()

    def sql(self, conninfo, *statements):
        args = [self.psql, "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1"]
        for text in statements:
            args += ["-c", text]
        r = subprocess.run(args + [conninfo], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def gateway(self, name):
        """Starts gateway `name` (its directory and key survive restarts) and waits until it serves."""
        d = os.path.join(self.dir.name, name)
        os.makedirs(d, exist_ok=True)
        self.n += 1
        run_dir = os.path.join(d, "run%d" % self.n)
        os.makedirs(run_dir)
        port = bb.free_port()
        cfg = os.path.join(d, "gateway.toml")
        with open(cfg, "w") as f:
            f.write("[gateway_key]\nkey_path = '%s'\ntpm_disabled = true\n" % os.path.join(d, "key.pem"))
            f.write("[redis]\naddr = '%s'\n[ca]\ntoken = 'ca-token'\n[update_check]\nenabled = false\n"
                    % self.redis.addr)
        gw = bb.Gateway(["-config", cfg, "-db", self.conninfo, "-listen", "127.0.0.1:%d" % port], run_dir)
        gw.port = port
        self.procs.append(gw)
        gw.wait_listening(port)
        return gw

    def test_both_serve_and_the_lease_moves_on_sigterm_and_sigkill(self):
        a = self.gateway("a")
        deadline = time.time() + 10
        while time.time() < deadline and not self.redis.cli("GET", LEASE_KEY):
            time.sleep(0.02)
        holder_a = self.redis.cli("GET", LEASE_KEY)
        self.assertTrue(holder_a, "the first gateway never took the lease")
        b = self.gateway("b")
        for gw in (a, b):
            status, _, _ = bb.http_get(gw.port, "/nowhere")
            self.assertEqual(status, 404)
        self.assertEqual(self.redis.cli("GET", LEASE_KEY), holder_a, "the second gateway took a held lease")

        # SIGTERM: the holder gives the lease back before it exits.
        self.assertEqual(a.stop(signal.SIGTERM), 0)
        self.assertNotEqual(self.redis.cli("GET", LEASE_KEY), holder_a, "the lease outlived its holder's stop")
        holder_b = self.wait_holder(lambda v: v and v != holder_a, 10)

        # SIGKILL: nobody gives it back; it runs out, and the other takes it.
        a2 = self.gateway("a")
        b.proc.kill()
        b.proc.wait()
        self.assertEqual(self.redis.cli("GET", LEASE_KEY), holder_b)
        ttl = int(self.redis.cli("PTTL", LEASE_KEY))
        self.assertTrue(0 < ttl <= 15000, ttl)
        killed_at = time.time()
        holder_a2 = self.wait_holder(lambda v: v and v not in (holder_a, holder_b), 25)
        self.assertLessEqual(time.time() - killed_at, 15 + 6)
        self.assertTrue(holder_a2)
        self.assertEqual(a2.stop(signal.SIGTERM), 0)
        self.assertEqual(self.redis.cli("EXISTS", LEASE_KEY), "0")

    def wait_holder(self, ok, bound):
        deadline = time.time() + bound
        while time.time() < deadline:
            v = self.redis.cli("GET", LEASE_KEY)
            if ok(v):
                return v
            time.sleep(0.05)
        self.fail("no new lease holder within %ds (now %r)" % (bound, self.redis.cli("GET", LEASE_KEY)))

    def seed_signers(self, keys):
        """Pending signers with the given raw Ed25519 keys, stored before the gateways start."""
        first = self.gateway("seed")
        self.assertEqual(first.stop(signal.SIGTERM), 0)
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        rows = []
        for i, key in enumerate(keys):
            rows.append("INSERT INTO signers (signer_id, name, public_key, key_type, platform, registered_at, "
                        "last_seen, verification_code) VALUES ('phone-%d', 'Phone %d', decode('%s', 'hex'), "
                        "'ed25519', 'ios', '%s', '%s', '%04d')" % (i, i, key.hex(), now, now, 1000 + i))
        self.sql(self.conninfo, *rows)

    def certs(self, n):
        out = []
        for i in range(n):
            kind, raw, spki, der = make_root_certs.make("ed25519", i).split()
            path = os.path.join(self.dir.name, "root%d.der" % i)
            with open(path, "wb") as f:
                f.write(bytes.fromhex(der))
            out.append((bytes.fromhex(raw), path))
        return out

    def test_two_cas_greeting_two_gateways_at_once_make_one_root(self):
        (key0, cert0), (key1, cert1) = self.certs(2)
        self.seed_signers([key0, key1])
        a = self.gateway("a")
        b = self.gateway("b")
        for gw in (a, b):
            self.assertIn("Token: ", gw.output(), "no banner while no root exists")
        # Each gateway's CA names another signer, both at the same moment.
        cas = []
        for gw, cert in ((a, cert0), (b, cert1)):
            cas.append(subprocess.Popen([TEST_CA, "--url", "ws://127.0.0.1:%d/v1/ca/ws" % gw.port, "--token",
                                         "ca-token", "--root-cert", cert], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        self.procs += cas
        outcomes = {}
        for gw in (a, b):
            deadline = time.time() + 30
            while time.time() < deadline and gw not in outcomes:
                for r in gw.records():
                    if r.get("msg") in ("bootstrap_root_promoted", "bootstrap_root_exists"):
                        outcomes[gw] = r
                time.sleep(0.05)
            if gw not in outcomes:
                with open(gw.stderr_path) as f:
                    self.fail("no promotion outcome; stderr:\n" + f.read())
        self.assertEqual(sorted(r["msg"] for r in outcomes.values()),
                         ["bootstrap_root_exists", "bootstrap_root_promoted"])
        roots = self.sql(self.conninfo, "SELECT signer_id FROM signers WHERE role = 'root' AND approved = 1")
        self.assertEqual(len(roots.split()), 1, roots)
        promoted = [r for r in outcomes.values() if r["msg"] == "bootstrap_root_promoted"][0]
        self.assertEqual(roots.split()[0], promoted["signer_id"])
        entries = self.sql(self.conninfo, "SELECT resource_id FROM ledger WHERE action = 'PROMOTE'")
        self.assertEqual(entries.split(), roots.split())
        for ca in cas:
            ca.kill()
            ca.wait()

        # Restarted, neither prints the banner: a root exists.
        for name, gw in (("a", a), ("b", b)):
            self.assertEqual(gw.stop(signal.SIGTERM), 0)
            again = self.gateway(name)
            again.wait_for("enroll_root_exists")
            self.assertNotIn("Token: ", again.output())
            self.assertEqual(again.stop(signal.SIGTERM), 0)


class BlobAndFailures(bb.GatewayCase):
    def test_a_blob_holding_the_key_bytes_promotes_nobody(self):
        kind, raw, spki, der = make_root_certs.make("ed25519", 0).split()
        db = os.path.join(self.d, "g.db")
        port = self.start(["-sqlite", db], config="[gateway_key]\ntpm_disabled = true\n[ca]\ntoken = 'ca-token'\n")
        self.gw.wait_listening(port)
        self.assertEqual(self.gw.stop(signal.SIGTERM), 0)
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        with sqlite3.connect(db) as c:
            c.execute("INSERT INTO signers (signer_id, name, public_key, key_type, platform, registered_at, last_seen, "
                      "verification_code) VALUES ('phone-0', 'Phone', ?, 'ed25519', 'ios', ?, ?, '1234')",
                      (bytes.fromhex(raw), now, now))
        blob = os.path.join(self.d, "blob.bin")
        with open(blob, "wb") as f:
            f.write(b"not a certificate, but it carries the key: " + bytes.fromhex(raw) + bytes.fromhex(der)[:40])
        port = self.start(["-sqlite", db], config="[gateway_key]\ntpm_disabled = true\n[ca]\ntoken = 'ca-token'\n")
        self.gw.wait_listening(port)
        ca = subprocess.Popen([TEST_CA, "--url", "ws://127.0.0.1:%d/v1/ca/ws" % port, "--token", "ca-token",
                               "--root-cert", blob], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            rec = self.gw.wait_for("bootstrap_no_match")
            self.assertEqual(rec["root_certs"], 1)
            self.assertEqual(rec["component"], "bootstrap")
        finally:
            ca.kill()
            ca.wait()
        self.assertEqual(self.gw.stop(signal.SIGTERM), 0)
        with sqlite3.connect(db) as c:
            self.assertEqual(c.execute("SELECT role, approved FROM signers").fetchall(), [("user", 0)])

    def test_start_up_failures(self):
        unreadable = os.path.join(self.d, "a-directory")
        os.makedirs(unreadable)
        broken = os.path.join(self.d, "broken.db")
        with sqlite3.connect(broken) as c:
            c.execute("CREATE TABLE client_policy (unrelated INTEGER)")
        redis_port = bb.free_port()
        cases = [
            ("unreachable redis", "[redis]\naddr = '127.0.0.1:%d'\n" % redis_port, "g1.db",
             "connect redis 127.0.0.1:%d: " % redis_port),
            ("unreadable notify secret", "[notify]\nsecret_key_path = '%s'\n" % unreadable, "g2.db",
             "init notify secret key: "),
            ("client-policy store", "", "broken.db", "load client policy: "),
        ]
        for name, extra, dbfile, prefix in cases:
            with self.subTest(name):
                cfg = os.path.join(self.d, "gateway.toml")
                with open(cfg, "w") as f:
                    f.write("[gateway_key]\ntpm_disabled = true\n[update_check]\nenabled = false\n" + extra)
                r = bb.run(["-config", cfg, "-sqlite", os.path.join(self.d, dbfile), "-listen",
                            "127.0.0.1:%d" % bb.free_port()], cwd=self.d)
                self.assertEqual(r.returncode, 1, r.stderr)
                recs = [x for x in bb.log_records(r.stderr) if x.get("msg") == "gateway_create_failed"]
                self.assertEqual(len(recs), 1, r.stderr)
                self.assertEqual(recs[0]["level"], "ERROR")
                self.assertTrue(recs[0]["error"].startswith(prefix), recs[0]["error"])


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    TEST_CA = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
