#!/usr/bin/env python3
"""Gateway processes for the black-box tests of the real kovrin-gateway
binary: each in a directory of its own, with its configuration, sending the
test peer's requests; and a fresh PostgreSQL database with a private
redis-server for gateways of one cluster.

Interface (import it: sys.path.insert(0, <this directory>); import gateway_node;
the binary is gateway_blackbox_test.BINARY, which the test's main sets):

  Node(root, name, db_args, extra_config="")
      .start(), .stop(), .kill(), .port, .dir, .cfg,
      .send(method, target, body=b"", headers=None) -> (status, headers, body)
  signed(peer, method, target, body=b"", **kw)
      native_peer.signed_headers over the target's path (the query left out)
  config_text(dir, extra="")
      the configuration every Node starts from: a key file in `dir`, no TPM,
      no update check; `extra` appended
  need_server(test, what)
      skips `test` for want of `what`, or fails it under CI=true
  PostgresAndRedis (unittest.TestCase)
      setUp makes the database (KOVRIN_TEST_PG) and starts redis-server
      (KOVRIN_TEST_REDIS_SERVER or on PATH); .conninfo, .redis_addr, .nodes
      (killed by tearDown), .start_pair(signers), .sql(text)
"""
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import gateway_blackbox_test as bb  # noqa: E402
import native_peer as peer  # noqa: E402


def need_server(test, what):
    if os.environ.get("CI") == "true":
        test.fail("%s is needed under CI=true" % what)
    test.skipTest("%s is not available" % what)


def config_text(d, extra=""):
    return ("[gateway_key]\nkey_path = '%s'\ntpm_disabled = true\n[update_check]\nenabled = false\n%s"
            % (os.path.join(d, "key.pem"), extra))


class Node:
    """One gateway process in a directory of its own."""

    def __init__(self, root, name, db_args, extra_config=""):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        self.cfg = os.path.join(self.dir, "gateway.toml")
        with open(self.cfg, "w") as f:
            f.write(config_text(self.dir, extra_config))
        self.db_args = db_args
        self.gw = None
        self.port = None

    def start(self):
        self.port = bb.free_port()
        self.gw = bb.Gateway(["-config", self.cfg, "-listen", "127.0.0.1:%d" % self.port] + self.db_args, self.dir)
        self.gw.wait_listening(self.port)

    def stop(self):
        if self.gw is not None:
            self.gw.stop()
            self.gw = None

    def kill(self):
        if self.gw is not None:
            self.gw.kill()
            self.gw = None

    def send(self, method, target, body=b"", headers=None):
        return peer.http_request(self.port, method, target, body, headers)


def signed(p, method, target, body=b"", **kw):
    path = target.split("?", 1)[0]
    return peer.signed_headers(p, method, path, body, **kw)


class PostgresAndRedis(unittest.TestCase):
    """A fresh PostgreSQL database and a private redis-server for gateways of
    one cluster; `conninfo`, `redis_addr`, `nodes` (killed at the end)."""

    def setUp(self):
        self.pg = os.environ.get("KOVRIN_TEST_PG")
        if not self.pg:
            need_server(self, "KOVRIN_TEST_PG")
        self.redis_bin = os.environ.get("KOVRIN_TEST_REDIS_SERVER") or shutil.which("redis-server")
        if not self.redis_bin:
            need_server(self, "redis-server")
        psql = os.path.join(os.environ.get("KOVRIN_TEST_PG_BIN", ""), "psql")
        self.psql = psql if os.path.exists(psql) else shutil.which("psql")
        self.tmp = tempfile.TemporaryDirectory()
        self.nodes = []
        self.redis = None
        self.dbname = "kovrin_native_" + secrets.token_hex(6)
        self.sql("CREATE DATABASE " + self.dbname)
        self.conninfo = "%s dbname=%s" % (self.pg, self.dbname)
        port = bb.free_port()
        self.redis = subprocess.Popen([self.redis_bin, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                       "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or self.redis.poll() is not None:
                    raise
                time.sleep(0.05)
        self.redis_addr = "127.0.0.1:%d" % port

    def tearDown(self):
        for n in self.nodes:
            n.kill()
        if self.redis is not None:
            self.redis.kill()
            self.redis.wait()
        self.sql("DROP DATABASE IF EXISTS %s WITH (FORCE)" % self.dbname)
        self.tmp.cleanup()

    def start_pair(self, signers):
        """Two gateways of one cluster with `signers` in the database."""
        extra = "[redis]\naddr = '%s'\n" % self.redis_addr
        a = Node(self.tmp.name, "a", ["-db", self.conninfo], extra)
        b = Node(self.tmp.name, "b", ["-db", self.conninfo], extra)
        self.nodes += [a, b]
        a.start()  # makes the tables
        a.stop()
        peer.seed_postgres(self.conninfo, signers=signers, psql=self.psql)
        a.start()
        b.start()
        return a, b

    def sql(self, text):
        r = subprocess.run([self.psql, "-X", "-q", "-c", text, self.pg], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
