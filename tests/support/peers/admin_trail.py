#!/usr/bin/env python3
"""Admin load on real gateways and the independent check of what it left:
the tables, the ledger and every gateway's memory, read apart from the C++
code (Python's sqlite3 module, psql, hashlib).

The load: workers, each on one gateway, signed as one super_admin phone,
create server groups (ids chosen here), servers in those groups (hostnames
chosen here, ids chosen by the gateway) and access rules on those servers
("rule_id" chosen here), and delete them again, rules before their server and
servers before their group. Every change is asked for exactly once and every
answer is kept (status, body, what it was for); a resource whose create was
not answered 2xx is never touched again, so each change has one request and
one answer, or a lost answer (the connection broke after the request was
sent).

The check replays the ledger's CREATE and DELETE entries of server_group,
server and rule in sequence order, which gives the set of records that must
exist, and compares it with the tables both ways; it recomputes every entry
hash and link; it holds each answer against the change it asked for; and it
compares each gateway's list routes with the tables.

A create is made when its row is stored or the ledger records its creation;
it is whole when its CREATE entry is there and its row too (unless a delete
was asked for later, which answers for the row itself). A delete is made when
the ledger records it, or when the row is gone though its creation is
recorded; it is whole when its DELETE entry is there and the row gone. A 2xx
lies when its change is not whole; a 4xx or 5xx lies when its change was
made; a lost answer may stand for either, but its change must then be whole.

Interface (import it: sys.path.insert(0, <this directory>); import admin_trail):

  Load(phone, targets, workers_per_target, seed=0, pace=0.0)
      targets: objects with a .port attribute (read before each connection,
      so a restarted gateway may come back on another port); pace: seconds
      each worker waits after an answer (bounds how fast the database grows).
      .start(), .stop() (bounded join), .answers (list of Answer),
      .pause(i), .resume(i), .quiesce(i): the workers of target i stop asking,
      start again; wait (bounded) until none of them has a request under way
      .note(answer) for requests made outside the workers (probes)
      .create_group(target, tag="probe") -> Answer, made through the same
      recording (the probe that writes resume)
      .server_id: the id of the base server every rule may name (made by
      .prepare(target))
  Answer: .target (index), .op "CREATE"|"DELETE", .kind "server_group"|
      "server"|"rule", .key (group id, hostname, rule id), .status (0: answer
      lost), .body, .sent_at, .answered_at
  SQLiteSource(path) / PostgresSource(psql, conninfo)
      .read() -> Snapshot (tables and ledger), read straight from the database
  entry_hash(seq, action, resource_type, resource_id, payload, actor_key_id,
             prev_hash, unix_seconds) -> bytes
      sequence 8 bytes big-endian, each text field with a 4-byte big-endian
      length, the previous hash, the unix seconds 8 bytes big-endian; SHA-256
  verify_chain(entries) -> Chain (.valid, .count, .bad_sequence, .reason)
  listed(port, phone) -> {"server_group": set, "server": set, "rule": set}
      one gateway's memory, read through its list routes
  check(answers, snapshot, memories=None) -> Figures
      memories: {name: listed(...)}; Figures.line() is the one-line report,
      Figures.problems() the non-zero faults with examples; .absent_ok the
      2xx answers of which neither row nor entry is left (a loss, not a tear)
  report(name, figures, extra), assert_sound(test, figures, memory=True, more=())
      the figures line on stderr; a failure naming every fault with its count
  validate_problems(verdicts, figures)
      the gateways' verdicts ({name: gateway_validate(port)}) that are not
      "valid" with the number of entries counted here
  gateway_validate(port) -> (status, parsed body) of GET /v1/ledger/validate
  writes_resume(load, target, bound) -> (answer, seconds or None)
  settled_memories(named_ports, phone, read, bound) -> (snapshot, memories)
  gateway_validate(port) -> (status, parsed body)
"""
import calendar
import hashlib
import http.client
import json
import random
import re
import sqlite3
import struct
import subprocess
import threading
import time
import uuid

import native_peer as peer

KINDS = ("server_group", "server", "rule")
REQUEST_TIMEOUT = 20  # seconds; a request that takes longer counts as an answer lost
BODY_KEPT = 240


class Answer:
    __slots__ = ("target", "op", "kind", "key", "status", "body", "sent_at", "answered_at", "server_id")

    def __init__(self, target, op, kind, key, status, body, sent_at, answered_at, server_id=""):
        self.target = target
        self.op = op
        self.kind = kind
        self.key = key
        self.status = status
        self.body = body[:BODY_KEPT]
        self.sent_at = sent_at
        self.answered_at = answered_at
        self.server_id = server_id

    @property
    def ok(self):
        return 200 <= self.status < 300

    @property
    def lost(self):
        return self.status == 0

    def __repr__(self):
        return "%s %s %s on g%d: %s %s" % (self.op, self.kind, self.key, self.target, self.status or "lost",
                                          self.body[:120].decode("utf-8", "replace").strip())


class _NotSent(Exception):
    """The connection could not be opened: the request never left."""


class _Client:
    """One keep-alive connection to one gateway, opened again after a failure."""

    def __init__(self, target, phone):
        self.target = target
        self.phone = phone
        self.conn = None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def call(self, method, path, body=b""):
        """(status, body); _NotSent when no connection opened; status 0 when the answer was lost."""
        if self.conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", self.target.port, timeout=REQUEST_TIMEOUT)
            try:
                conn.connect()
            except OSError as e:
                conn.close()
                raise _NotSent(repr(e))
            self.conn = conn
        headers = peer.signed_headers(self.phone, method, path, body)
        headers["Content-Type"] = "application/json"
        try:
            self.conn.request(method, path, body=body if body or method in ("POST", "PUT") else None,
                              headers=headers)
            r = self.conn.getresponse()
            return r.status, r.read()
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return 0, repr(e).encode()


class Load:
    """Workers creating and deleting groups, servers and rules, every answer kept."""

    def __init__(self, phone, targets, workers_per_target, seed=0, pace=0.0):
        self.phone = phone
        self.pace = pace
        self.targets = list(targets)
        self.workers_per_target = workers_per_target
        self.seed = seed
        self.answers = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []
        self.server_id = ""
        self.base_group = ""
        self.running = [threading.Event() for _ in self.targets]
        for e in self.running:
            e.set()
        self.idle = {}

    def note(self, a):
        with self.lock:
            self.answers.append(a)

    def _change(self, client, index, op, kind, key, method, path, body=b""):
        """One change asked for once; None when the request never left."""
        sent = time.time()
        try:
            status, data = client.call(method, path, body)
        except _NotSent:
            return None
        a = Answer(index, op, kind, key, status, data, sent, time.time())
        if a.ok and op == "CREATE" and kind == "server":
            try:
                a.server_id = json.loads(data)["id"]
            except (ValueError, KeyError):
                pass
        self.note(a)
        return a

    def prepare(self, target):
        """The base group and server, made before the load and never deleted."""
        client = _Client(target, self.phone)
        self.base_group = "g-base-" + uuid.uuid4().hex[:8]
        a = self._change(client, self.targets.index(target), "CREATE", "server_group", self.base_group, "POST",
                         "/v1/admin/servergroups", json.dumps({"id": self.base_group, "name": "base"}).encode())
        if a is None or a.status != 201:
            raise AssertionError("base group: %r" % a)
        host = "base-%s.example.test" % uuid.uuid4().hex[:8]
        a = self._change(client, self.targets.index(target), "CREATE", "server", host, "POST", "/v1/servers",
                         json.dumps({"name": "base", "hostname": host, "group_id": self.base_group,
                                     "port": 22}).encode())
        if a is None or a.status != 201:
            raise AssertionError("base server: %r" % a)
        client.close()
        self.server_id = a.server_id
        return self.server_id

    def create_group(self, target, tag="probe"):
        """One group create, recorded as the workers' are; None when no connection opened."""
        client = _Client(target, self.phone)
        gid = "g-%s-%s" % (tag, uuid.uuid4().hex[:12])
        try:
            return self._change(client, self.targets.index(target), "CREATE", "server_group", gid, "POST",
                                "/v1/admin/servergroups", json.dumps({"id": gid, "name": tag + " " + gid}).encode())
        finally:
            client.close()

    def start(self):
        for i, t in enumerate(self.targets):
            for j in range(self.workers_per_target):
                rng = random.Random(self.seed * 1000 + i * 100 + j)
                th = threading.Thread(target=self._work, args=(i, t, j, rng), daemon=True)
                self.threads.append(th)
                th.start()

    def pause(self, index):
        """The workers of target `index` ask for nothing more until resume(index)."""
        self.running[index].clear()

    def resume(self, index):
        self.running[index].set()

    def quiesce(self, index, bound=2 * REQUEST_TIMEOUT):
        """Waits until no request of a paused target's workers is under way."""
        deadline = time.time() + bound
        while not all(v for (i, _), v in list(self.idle.items()) if i == index):
            if time.time() > deadline:
                raise AssertionError("the workers of target %d did not pause within %ds" % (index, bound))
            time.sleep(0.005)

    def stop(self, bound=3 * REQUEST_TIMEOUT):
        self.stopping.set()
        deadline = time.time() + bound
        for th in self.threads:
            th.join(timeout=max(0.1, deadline - time.time()))
        alive = [th for th in self.threads if th.is_alive()]
        if alive:
            raise AssertionError("%d load workers still running %ds after the stop" % (len(alive), bound))

    def _work(self, index, target, wid, rng):
        client = _Client(target, self.phone)
        groups = []  # ids answered 201 and not yet deleted
        servers = {}  # hostname -> (id, group)
        rules = {}  # rule id -> hostname of its server
        n = 0
        tag = "w%d-%d-%s" % (index, wid, uuid.uuid4().hex[:6])
        me = (index, wid)
        self.idle[me] = False
        while not self.stopping.is_set():
            # Marked busy before the pause is looked at: once quiesce() has
            # seen every worker idle, none has a request under way.
            self.idle[me] = False
            if not self.running[index].is_set():
                self.idle[me] = True
                self.running[index].wait(0.02)
                continue
            n += 1
            busy_servers = set(rules.values())
            busy_groups = {g for _, g in servers.values()}
            choices = ["group"] * (3 if len(groups) < 2 else 1)
            if groups:
                choices += ["server"] * 2
            if servers:
                choices += ["rule"] * 3
            if rules:
                choices += ["-rule"] * 3
            if [h for h in servers if h not in busy_servers]:
                choices += ["-server"] * 2
            if [g for g in groups if g not in busy_groups]:
                choices += ["-group"] * 2
            what = rng.choice(choices)
            a = None
            if what == "group":
                gid = "g-%s-%d" % (tag, n)
                a = self._change(client, index, "CREATE", "server_group", gid, "POST", "/v1/admin/servergroups",
                                 json.dumps({"id": gid, "name": "load " + gid}).encode())
                if a is not None and a.ok:
                    groups.append(gid)
            elif what == "server":
                group = rng.choice(groups)
                host = "s-%s-%d.example.test" % (tag, n)
                a = self._change(client, index, "CREATE", "server", host, "POST", "/v1/servers",
                                 json.dumps({"name": "load", "hostname": host, "group_id": group,
                                             "port": 22}).encode())
                if a is not None and a.ok and a.server_id:
                    servers[host] = (a.server_id, group)
            elif what == "rule":
                host = rng.choice(sorted(servers))
                rid = "r-%s-%d" % (tag, n)
                body = {"rule_id": rid, "name": "load " + rid, "device_ids": ["*"], "server_id": servers[host][0],
                        "principal": "deploy", "ttl_seconds": 600,
                        "approval_chain": [{"step": 1, "signer_id": self.phone.key_id, "signer_name": "admin"}]}
                a = self._change(client, index, "CREATE", "rule", rid, "POST", "/v1/rules", json.dumps(body).encode())
                if a is not None and a.ok:
                    rules[rid] = host
            elif what == "-rule":
                rid = rng.choice(sorted(rules))
                a = self._change(client, index, "DELETE", "rule", rid, "DELETE", "/v1/rules/" + rid)
                if a is not None:
                    del rules[rid]
            elif what == "-server":
                host = rng.choice(sorted(h for h in servers if h not in busy_servers))
                a = self._change(client, index, "DELETE", "server", host, "DELETE", "/v1/servers/" + servers[host][0])
                if a is not None:
                    del servers[host]
            else:
                gid = rng.choice(sorted(g for g in groups if g not in busy_groups))
                a = self._change(client, index, "DELETE", "server_group", gid, "DELETE",
                                 "/v1/admin/servergroups/" + gid)
                if a is not None:
                    groups.remove(gid)
            if a is None:
                # No connection: the gateway is down or not yet back. The
                # change was never asked for; ask again a little later.
                self.stopping.wait(0.02)
            elif self.pace:
                self.stopping.wait(self.pace)
        client.close()


# ---------------------------------------------------------------- what the database holds


class Entry:
    __slots__ = ("sequence", "entry_id", "prev_hash", "entry_hash", "action", "resource_type", "resource_id",
                 "payload", "actor_key_id", "ca_timestamp")

    def __init__(self, sequence, entry_id, prev_hash, entry_hash, action, resource_type, resource_id, payload,
                 actor_key_id, ca_timestamp):
        self.sequence = sequence
        self.entry_id = entry_id
        self.prev_hash = prev_hash
        self.entry_hash = entry_hash
        self.action = action
        self.resource_type = resource_type
        self.resource_id = resource_id
        self.payload = payload  # None for SQL NULL
        self.actor_key_id = actor_key_id
        self.ca_timestamp = ca_timestamp

    def payload_member(self, name):
        try:
            v = json.loads(self.payload or "null")
        except ValueError:
            return None
        return v.get(name) if isinstance(v, dict) else None


class Snapshot:
    """The admin tables and the ledger at one moment."""

    def __init__(self, groups, servers, rules, entries):
        self.groups = set(groups)  # ids
        self.servers = dict(servers)  # id -> hostname
        self.rules = set(rules)  # ids
        self.entries = sorted(entries, key=lambda e: e.sequence)

    def table(self, kind):
        return {"server_group": self.groups, "server": set(self.servers), "rule": self.rules}[kind]


class SQLiteSource:
    def __init__(self, path):
        self.path = path

    def read(self):
        db = sqlite3.connect(self.path, timeout=30, isolation_level=None)
        try:
            db.execute("BEGIN")  # one read transaction: tables and ledger of one moment
            groups = [r[0] for r in db.execute("SELECT id FROM server_groups_store")]
            servers = dict(db.execute("SELECT id, hostname FROM servers_store"))
            rules = [r[0] for r in db.execute("SELECT rule_id FROM rules_store")]
            entries = [Entry(int(r[0]), r[1], bytes(r[2] or b""), bytes(r[3] or b""), r[4], r[5], r[6], r[7],
                             r[8], r[9])
                       for r in db.execute("SELECT sequence, entry_id, prev_hash, entry_hash, action, "
                                           "resource_type, resource_id, payload, actor_key_id, ca_timestamp "
                                           "FROM ledger ORDER BY sequence")]
            db.execute("COMMIT")
        finally:
            db.close()
        return Snapshot(groups, servers, rules, entries)


class PostgresSource:
    def __init__(self, psql, conninfo):
        self.psql = psql
        self.conninfo = conninfo

    def query(self, text):
        r = subprocess.run([self.psql, "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", text,
                            self.conninfo], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("psql: " + r.stderr)
        return [line.split("\t") for line in r.stdout.splitlines() if line]

    def read(self):
        # Every text as hex, so no tab or line end inside a value can split it;
        # one statement, so one snapshot of the tables and the ledger.
        hx = "encode(convert_to(%s, 'UTF8'), 'hex')"
        rows = self.query(
            "SELECT 'g', %s, '' FROM server_groups_store UNION ALL "
            "SELECT 's', %s, %s FROM servers_store UNION ALL "
            "SELECT 'r', %s, '' FROM rules_store UNION ALL "
            "SELECT 'l', sequence::text || ',' || %s || ',' || encode(prev_hash, 'hex') || ',' || "
            "encode(entry_hash, 'hex') || ',' || %s || ',' || %s || ',' || %s || ',' || "
            "COALESCE(%s, 'NULL') || ',' || %s || ',' || %s, '' FROM ledger"
            % (hx % "id", hx % "id", hx % "hostname", hx % "rule_id", hx % "entry_id", hx % "action",
               hx % "resource_type", hx % "resource_id", hx % "payload", hx % "actor_key_id", hx % "ca_timestamp"))
        text = lambda h: bytes.fromhex(h).decode("utf-8")  # noqa: E731
        groups, servers, rules, entries = [], {}, [], []
        for r in rows:
            if r[0] == "g":
                groups.append(text(r[1]))
            elif r[0] == "s":
                servers[text(r[1])] = text(r[2])
            elif r[0] == "r":
                rules.append(text(r[1]))
            elif r[0] == "l":
                f = r[1].split(",")
                entries.append(Entry(int(f[0]), text(f[1]), bytes.fromhex(f[2]), bytes.fromhex(f[3]), text(f[4]),
                                     text(f[5]), text(f[6]), None if f[7] == "NULL" else text(f[7]), text(f[8]),
                                     text(f[9])))
        return Snapshot(groups, servers, rules, entries)


# ---------------------------------------------------------------- the chain


def entry_hash(seq, action, resource_type, resource_id, payload, actor_key_id, prev_hash, unix_seconds):
    def field(s):
        b = s.encode("utf-8")
        return struct.pack(">I", len(b)) + b

    buf = struct.pack(">Q", seq & 0xFFFFFFFFFFFFFFFF)
    for s in (action, resource_type, resource_id, payload, actor_key_id):
        buf += field(s)
    buf += prev_hash + struct.pack(">Q", unix_seconds & 0xFFFFFFFFFFFFFFFF)
    return hashlib.sha256(buf).digest()


_RFC3339 = re.compile(r"^(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(\.\d+)?([Zz]|[+-]\d\d:\d\d)$")


def unix_seconds(text):
    """Whole seconds of an RFC 3339 time (the fraction dropped), or None."""
    m = _RFC3339.match(text or "")
    if not m:
        return None
    y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
    t = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    zone = m.group(8)
    if zone not in ("Z", "z"):
        off = int(zone[1:3]) * 3600 + int(zone[4:6]) * 60
        t -= off if zone[0] == "+" else -off
    return t


class Chain:
    def __init__(self, count, bad_sequence=None, reason=""):
        self.count = count
        self.bad_sequence = bad_sequence
        self.reason = reason

    @property
    def valid(self):
        return self.bad_sequence is None

    def __str__(self):
        if self.valid:
            return "valid (%d entries)" % self.count
        return "BROKEN at sequence %d of %d: %s" % (self.bad_sequence, self.count, self.reason)


def verify_chain(entries):
    """Every sequence from 1 without a gap, each entry linked to the one before and hashed as it claims."""
    prev = bytes(32)
    for i, e in enumerate(entries):
        want = i + 1
        if e.sequence != want:
            return Chain(len(entries), want, "missing entry (found sequence %d)" % e.sequence)
        if e.prev_hash != prev:
            return Chain(len(entries), want, "prev_hash %s, the entry before hashes to %s"
                         % (e.prev_hash.hex()[:16], prev.hex()[:16]))
        if e.payload is None:
            return Chain(len(entries), want, "payload is NULL")
        t = unix_seconds(e.ca_timestamp)
        if t is None:
            return Chain(len(entries), want, "ca_timestamp %r is not a time" % e.ca_timestamp)
        fields = (e.sequence, e.action, e.resource_type, e.resource_id)
        h = entry_hash(*fields, e.payload or "null", e.actor_key_id, e.prev_hash, t)
        # An empty payload hashed as the empty text by older writers.
        if h != e.entry_hash and not (e.payload == "" and
                                      entry_hash(*fields, "", e.actor_key_id, e.prev_hash, t) == e.entry_hash):
            return Chain(len(entries), want, "entry_hash does not match its fields")
        prev = e.entry_hash
    return Chain(len(entries))


def gateway_validate(port):
    status, _, data = peer.http_request(port, "GET", "/v1/ledger/validate", timeout=60)
    try:
        return status, json.loads(data)
    except ValueError:
        return status, {"raw": data[:200].decode("utf-8", "replace")}


# ---------------------------------------------------------------- memory


def listed(port, phone):
    """The groups, servers and rules one gateway holds, through its list routes."""
    out = {}
    for kind, path, member, key in (("server_group", "/v1/admin/servergroups", "server_groups", "id"),
                                    ("server", "/v1/servers", "servers", "id"),
                                    ("rule", "/v1/rules", "rules", "rule_id")):
        status, _, data = peer.http_request(port, "GET", path, headers=peer.signed_headers(phone, "GET", path),
                                            timeout=60)
        if status != 200:
            raise AssertionError("%s on port %d: %d %s" % (path, port, status, data[:200]))
        out[kind] = {v[key] for v in (json.loads(data)[member] or [])}
    return out


def memory_differences(memory, snapshot):
    """{kind: (held but not stored, stored but not held)} where they differ."""
    out = {}
    for kind in KINDS:
        extra = memory[kind] - snapshot.table(kind)
        lost = snapshot.table(kind) - memory[kind]
        if extra or lost:
            out[kind] = (sorted(extra), sorted(lost))
    return out


# ---------------------------------------------------------------- the check


class Figures:
    """What one run left, counted; the one-line report and the faults found."""

    def __init__(self):
        self.changes = 0
        self.made = 0
        self.ok = 0
        self.server_errors = 0
        self.append_failed = 0  # 500 "ledger append failed"
        self.refused = 0  # 4xx
        self.lost = 0
        self.statuses = {}
        self.rows_without_entry = []  # (kind, id)
        self.entries_without_row = []  # (kind, id)
        self.lying_ok = []  # a 2xx whose change is not (wholly) there
        self.absent_ok = []  # those of them of which neither row nor entry is there
        self.lying_5xx = []  # a 5xx whose change was made
        self.lying_4xx = []  # a 4xx whose change was made
        self.lost_made_torn = []  # answer lost, change made in part only
        self.chain = None
        self.memory = {}  # gateway name -> memory_differences

    @property
    def lying(self):
        return self.lying_ok + self.lying_5xx + self.lying_4xx

    def line(self):
        mem = ", ".join("%s %s" % (name, "equal" if not d else
                                   "DIFFERS (%s)" % "; ".join("%s %d held not stored, %d stored not held"
                                                               % (k, len(e), len(l)) for k, (e, l) in d.items()))
                        for name, d in sorted(self.memory.items())) or "not read"
        return ("%d changes asked (%d made), %d 2xx, %d 5xx (%d \"ledger append failed\"), %d 4xx, %d answers lost; "
                "rows without entry %d, entries without row %d; lying answers %d (2xx missing %d, 5xx made %d, "
                "4xx made %d); lost answers made in part %d; chain %s; memory: %s; statuses %s"
                % (self.changes, self.made, self.ok, self.server_errors, self.append_failed, self.refused, self.lost,
                   len(self.rows_without_entry), len(self.entries_without_row), len(self.lying), len(self.lying_ok),
                   len(self.lying_5xx), len(self.lying_4xx), len(self.lost_made_torn), self.chain, mem,
                   sorted(self.statuses.items())))

    def problems(self, memory=True):
        """The faults found, each with its count and a few examples; empty when none."""
        out = []

        def add(name, items):
            if items:
                out.append("%s: %d, e.g. %s" % (name, len(items), "; ".join(str(x) for x in items[:4])))

        add("rows without their ledger entry", self.rows_without_entry)
        add("ledger entries without their row", self.entries_without_row)
        add("2xx answers whose change is missing", self.lying_ok)
        add("5xx answers whose change was made", self.lying_5xx)
        add("4xx answers whose change was made", self.lying_4xx)
        add("changes with a lost answer made in part", self.lost_made_torn)
        if self.chain is not None and not self.chain.valid:
            out.append("chain (independent check): %s" % self.chain)
        if memory:
            for name, d in sorted(self.memory.items()):
                for kind, (extra, lost) in d.items():
                    out.append("%s memory %s: %d held not stored %s, %d stored not held %s"
                               % (name, kind, len(extra), extra[:3], len(lost), lost[:3]))
        return out


def replay(entries):
    """The (kind, id) set the ledger's CREATE and DELETE entries leave, and each server id's hostname."""
    live = set()
    hosts = {}
    for e in entries:
        if e.resource_type not in KINDS:
            continue
        k = (e.resource_type, e.resource_id)
        if e.resource_type == "server":
            h = e.payload_member("hostname")
            if isinstance(h, str):
                hosts[e.resource_id] = h
        if e.action == "CREATE":
            live.add(k)
        elif e.action == "DELETE":
            live.discard(k)
    return live, hosts


def check(answers, snapshot, memories=None):
    f = Figures()
    f.chain = verify_chain(snapshot.entries)
    live, entry_hosts = replay(snapshot.entries)
    stored = {(kind, i) for kind in KINDS for i in snapshot.table(kind)}
    f.rows_without_entry = sorted(stored - live)
    f.entries_without_row = sorted(live - stored)

    # Per change: what the tables and the ledger say about it. Servers are
    # known by hostname (their id is the gateway's choice, lost with a lost
    # answer).
    def key_of(kind, rid):
        if kind != "server":
            return rid
        return snapshot.servers.get(rid) or entry_hosts.get(rid, rid)

    in_table = {(kind, key_of(kind, i)) for kind, i in stored}
    entries_for = {}
    for e in snapshot.entries:
        if e.resource_type in KINDS and e.action in ("CREATE", "DELETE"):
            entries_for.setdefault((e.action, e.resource_type, key_of(e.resource_type, e.resource_id)), 0)
            entries_for[(e.action, e.resource_type, key_of(e.resource_type, e.resource_id))] += 1

    deletes_asked = {(a.kind, a.key) for a in answers if a.op == "DELETE"}
    history = {}
    for a in answers:
        history.setdefault((a.kind, a.key), []).append(a)
        f.changes += 1
        f.statuses[a.status] = f.statuses.get(a.status, 0) + 1
        if a.ok:
            f.ok += 1
        elif a.lost:
            f.lost += 1
        elif a.status >= 500:
            f.server_errors += 1
            if b"ledger append failed" in a.body:
                f.append_failed += 1
        else:
            f.refused += 1
        k = (a.kind, a.key)
        created_entry = entries_for.get(("CREATE",) + k, 0) > 0
        deleted_entry = entries_for.get(("DELETE",) + k, 0) > 0
        if a.op == "CREATE":
            # Made: the record is stored, or the ledger tells of its
            # creation (a DELETE entry alone proves only that a gateway
            # believed in it). Whole: its entry is there, and so is its row
            # unless a delete was asked for later (which answers for the
            # row's absence itself).
            made = k in in_table or created_entry
            whole = created_entry and (k in in_table or k in deletes_asked)
        else:
            # Made: the ledger tells of the deletion, or the record is gone
            # though its creation is recorded (a record of which nothing is
            # left, a lost create, was not deleted by anyone).
            made = deleted_entry or (k not in in_table and created_entry)
            whole = deleted_entry and k not in in_table
        if made:
            f.made += 1
        if a.ok and not whole:
            f.lying_ok.append(a)
            if not made:
                f.absent_ok.append(a)
        elif a.lost and made and not whole:
            f.lost_made_torn.append(a)
        elif not a.ok and not a.lost and made:
            (f.lying_5xx if a.status >= 500 else f.lying_4xx).append(a)

    def told(kind, rid):
        said = ", ".join("%s %s%s" % (a.op, a.status or "lost", " (ledger append failed)"
                                      if b"ledger append failed" in a.body else "")
                         for a in history.get((kind, key_of(kind, rid)), []))
        return "%s %s [%s]" % (kind, rid, said or "not asked by the load")

    f.rows_without_entry = [told(*k) for k in f.rows_without_entry]
    f.entries_without_row = [told(*k) for k in f.entries_without_row]
    for name, mem in (memories or {}).items():
        f.memory[name] = memory_differences(mem, snapshot)
    return f


# ---------------------------------------------------------------- the shared steps of a test


def report(name, figures, extra=""):
    """Prints the run's figures on one line (stderr, as every black-box test does)."""
    import sys
    print("\nfigures %s: %s%s" % (name, figures.line(), ("; " + extra) if extra else ""), file=sys.stderr)


def writes_resume(load, target, bound):
    """Group creates, recorded as the load's are, until one answers 2xx; (answer, seconds) or (last, None)."""
    start = time.time()
    last = None
    while time.time() - start < bound:
        a = load.create_group(target, "resume")
        if a is not None:
            last = a
            if a.ok:
                return a, time.time() - start
        time.sleep(0.05)
    return last, None


def settled_memories(named_ports, phone, read, bound):
    """Each gateway's memory once all equal the database (read()), or as they are when `bound` runs out.

    The gateways of one cluster learn each other's changes through Redis a
    moment after the answer; a single gateway must agree at once."""
    deadline = time.time() + bound
    while True:
        snap = read()
        memories = {name: listed(port, phone) for name, port in named_ports}
        if all(not memory_differences(m, snap) for m in memories.values()) or time.time() > deadline:
            return snap, memories
        time.sleep(0.2)


def assert_sound(test, figures, memory=True, more=()):
    """Fails `test` with every fault found (and those in `more`), counts first, and the figures line."""
    problems = figures.problems(memory=memory) + [m for m in more if m]
    if problems:
        test.fail("faults found:\n  %s\nfigures: %s" % ("\n  ".join(problems), figures.line()))


def validate_problems(verdicts, figures):
    """What the gateways' own chain checks ({name: gateway_validate(...)}) say against the check here."""
    out = []
    for name, (status, verdict) in sorted(verdicts.items()):
        if (status, verdict.get("valid"), verdict.get("entries")) != (200, True, figures.chain.count):
            out.append("%s's own check of the chain: %d %s (%d entries here)" % (name, status, verdict,
                                                                               figures.chain.count))
    return out
