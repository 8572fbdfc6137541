#!/usr/bin/env python3
"""The change feed of the real kovrin-gateway binary: answers at once or held
long polls, their per-key slots, and (with KOVRIN_TEST_PG and a redis-server)
a change on one gateway answering a poll held on another.

Usage: changes_binary_test.py <path to kovrin-gateway>
"""
import datetime
import http.client
import json
import os
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import gateway_blackbox_test as bb  # noqa: E402
import native_peer as peer  # noqa: E402
from gateway_node import Node, PostgresAndRedis, signed  # noqa: E402

FEED = "/v1/changes"
HELD = 0.6  # a poll not answered within this long is parked


PHONES = {}  # key id -> peer.Phone: phones sign every request, devices may not


def feed_headers(key_id):
    if key_id in PHONES:
        return signed(PHONES[key_id], "GET", FEED)
    return {"X-Device-Key-ID": key_id}


class Poll(threading.Thread):
    """One change-feed request on a connection of its own."""

    def __init__(self, port, key_id, since, timeout=30):
        super().__init__(daemon=True)
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.target = FEED + "?since=" + since
        self.headers = feed_headers(key_id)
        self.result = None
        self.error = None
        self.start()

    def run(self):
        try:
            self.result = peer.http_request(0, "GET", self.target, headers=self.headers, conn=self.conn)
        except Exception as e:  # noqa: BLE001 - a dropped poll ends here
            self.error = e
        finally:
            self.conn.close()

    def answered(self, within):
        self.join(within)
        return not self.is_alive()

    def drop(self):
        self.conn.sock.shutdown(socket.SHUT_RDWR)
        self.conn.close()


def table(r):
    return json.loads(r[2])["revisions"]


class FeedOnSQLite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.tmp.name, "gateway.db")
        cls.node = Node(cls.tmp.name, "gw", ["-sqlite", cls.db])
        cls.node.start()
        cls.node.stop()
        cls.admin = peer.Phone("phone-super", role="super_admin")
        cls.pending = peer.Phone("phone-pending", role="user", approved=False)
        cls.device = peer.Device("dev-feed")
        PHONES.update({p.key_id: p for p in (cls.admin, cls.pending)})
        peer.seed_sqlite(cls.db, signers=[cls.admin, cls.pending], devices=[cls.device])
        cls.node.start()
        cls.groups = 0

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        cls.tmp.cleanup()

    def get(self, since=None, key="phone-super", query=None):
        target = FEED
        if query is not None:
            target += "?" + query
        elif since is not None:
            target += "?since=" + since
        headers = feed_headers(key) if key is not None else {}
        return self.node.send("GET", target, headers=headers)

    def create_group(self):
        type(self).groups += 1
        body = json.dumps({"name": "feed-group-%d" % self.groups}).encode()
        target = "/v1/admin/servergroups"
        r = self.node.send("POST", target, body, signed(self.admin, "POST", target, body))
        self.assertEqual(r[0], 201, r[2])

    def current(self):
        r = self.get("")
        self.assertEqual(r[0], 200, r[2])
        return table(r)

    def group_rev(self):
        t = self.current()
        if "group" not in t:
            self.create_group()
            t = self.current()
        return t["group"]

    def test_callers(self):
        cases = [
            (None, 401, {"error": "X-Device-Key-ID header required", "code": "unauthorized"}),
            ("", 401, {"error": "X-Device-Key-ID header required", "code": "unauthorized"}),
            ("nobody", 401, {"error": "unknown device key", "code": "unauthorized"}),
            ("phone-pending", 200, None),  # a signer not yet approved may watch
            ("dev-feed", 200, None),
        ]
        for key, status, body in cases:
            with self.subTest(key=key):
                r = self.get("", key=key)
                self.assertEqual(r[0], status, r[2])
                if body is not None:
                    self.assertEqual(json.loads(r[2]), body)
                else:
                    b = json.loads(r[2])
                    self.assertIsInstance(b["revisions"], dict)
                    datetime.datetime.fromisoformat(b["latest_change_at"].replace("Z", "+00:00"))

    def test_bad_since(self):
        bad = {"error": "invalid since parameter: expected kind:rev[,kind:rev]"}
        for query in ["since=group%3D1", "since=group:%201", "since=group:x", "since=group", "since=,group:1",
                      "since_kinds=group", "since%5Bgroup%5D=1", "since=group:1&sinceX=2"]:
            with self.subTest(query=query):
                r = self.get(query=query)
                self.assertEqual(r[0], 400, r[2])
                self.assertEqual(json.loads(r[2]), bad)

    def test_answered_at_once(self):
        rev = self.group_rev()
        for since in ["", "nothing_here:3", "group:%d" % (rev - 1), "group:%d" % (rev + 1),
                      "server_group:%d" % (rev + 5), "group:%d,nothing_here:1" % (rev + 1)]:
            with self.subTest(since=since):
                p = Poll(self.node.port, "phone-super", since)
                self.assertTrue(p.answered(5), "not answered at once")
                self.assertEqual(p.result[0], 200, p.result[2])
                self.assertEqual(table(p.result)["group"], rev)

    def test_held_until_a_group_is_created(self):
        for kind in ["group", "server_group"]:
            with self.subTest(kind=kind):
                rev = self.group_rev()
                p = Poll(self.node.port, "dev-feed", "%s:%d,nothing_here:1" % (kind, rev))
                self.assertFalse(p.answered(HELD), "answered while nothing changed")
                started = time.monotonic()
                self.create_group()
                self.assertTrue(p.answered(10))
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(p.result[0], 200, p.result[2])
                self.assertGreater(table(p.result)["group"], rev)

    def test_two_holds_per_key_and_a_dropped_one_frees_its_slot(self):
        rev = self.group_rev()
        since = "group:%d" % rev
        first = Poll(self.node.port, "phone-pending", since)
        second = Poll(self.node.port, "phone-pending", since)
        self.assertFalse(first.answered(HELD))
        self.assertFalse(second.answered(0.1))
        third = self.get(since, key="phone-pending")
        self.assertEqual(third[0], 429, third[2])
        self.assertEqual(third[1].get("retry-after"), "5")
        self.assertEqual(json.loads(third[2]), {"error": "too many held requests for this device"})
        # Another key has slots of its own; an answer at once needs none.
        other = Poll(self.node.port, "dev-feed", since)
        self.assertFalse(other.answered(HELD))
        self.assertEqual(self.get("", key="phone-pending")[0], 200)

        second.drop()
        deadline = time.monotonic() + 10
        admitted = None
        while time.monotonic() < deadline:
            p = Poll(self.node.port, "phone-pending", since)
            if not p.answered(HELD):
                admitted = p
                break
            self.assertEqual(p.result[0], 429, p.result[2])
            time.sleep(0.1)
        self.assertIsNotNone(admitted, "the dropped poll kept its slot")
        self.create_group()
        for p in (first, other, admitted):
            self.assertTrue(p.answered(10))
            self.assertEqual(p.result[0], 200, p.result[2])


class FeedAcrossGateways(PostgresAndRedis):
    def test_a_change_on_one_gateway_answers_a_poll_held_on_the_other(self):
        admin = peer.Phone("phone-super", role="super_admin")
        PHONES[admin.key_id] = admin
        a, b = self.start_pair([admin])

        def create(node, name):
            body = json.dumps({"name": name}).encode()
            target = "/v1/admin/servergroups"
            r = node.send("POST", target, body, signed(admin, "POST", target, body))
            self.assertEqual(r[0], 201, r[2])

        def group_on_b():
            r = b.send("GET", FEED + "?since=", headers=feed_headers("phone-super"))
            self.assertEqual(r[0], 200, r[2])
            return table(r)["group"]

        # Every kind has a revision from the start: the first change is seen
        # on B once B's moves past the one it had before.
        before = group_on_b()
        create(a, "first")
        deadline = time.monotonic() + 10
        rev = group_on_b()
        while rev == before and time.monotonic() < deadline:
            time.sleep(0.1)
            rev = group_on_b()
        self.assertGreater(rev, before, "the other gateway never saw the first change")
        p = Poll(b.port, "phone-super", "group:%d" % rev)
        self.assertFalse(p.answered(HELD), p.result)
        create(a, "second")
        self.assertTrue(p.answered(10), "the change on A did not reach the poll held on B")
        self.assertEqual(p.result[0], 200, p.result[2])
        self.assertGreater(table(p.result)["group"], rev)


if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
