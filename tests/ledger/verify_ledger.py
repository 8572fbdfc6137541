#!/usr/bin/env python3
"""Recomputes the hash chain of a stored ledger from its rows.

usage: verify_ledger.py sqlite PATH | postgres CONNINFO

Entry hash: SHA-256 over the sequence (8 bytes, big-endian), then action,
resource type, resource id, payload (the text null when empty) and actor key
id, each as a 4-byte big-endian length followed by the bytes, then the
previous hash and the Unix seconds of ca_timestamp (8 bytes, big-endian,
signed). The first entry's previous hash is 32 zero bytes.
"""
import calendar
import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys
import time

COLUMNS = ["sequence", "prev_hash", "entry_hash", "action", "resource_type", "resource_id", "payload",
           "actor_key_id", "ca_timestamp"]


def rows_sqlite(path):
    db = sqlite3.connect(path)
    db.text_factory = bytes
    for r in db.execute("SELECT %s FROM ledger ORDER BY sequence" % ", ".join(COLUMNS)):
        yield (r[0], bytes(r[1]), bytes(r[2])) + tuple(bytes(x) for x in r[3:])


def rows_postgres(conninfo):
    psql = os.path.join(os.environ.get("KOVRIN_TEST_PG_BIN", ""), "psql")
    if not os.path.exists(psql):
        psql = shutil.which("psql")
    cols = ["sequence::text"] + ["encode(%s, 'hex')" % c for c in COLUMNS[1:3]] + \
           ["encode(convert_to(%s, 'UTF8'), 'hex')" % c for c in COLUMNS[3:]]
    sql = "SELECT %s FROM ledger ORDER BY ledger.sequence" % ", ".join(cols)
    out = subprocess.run([psql, "-X", "-A", "-t", "-F", "|", "-c", sql, conninfo],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if not line:
            continue
        f = line.split("|")
        yield (int(f[0]),) + tuple(bytes.fromhex(x) for x in f[1:])


def field(b):
    return len(b).to_bytes(4, "big") + b


def unix_seconds(ts):
    text = ts.decode()
    assert text.endswith("Z"), text
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))


def main():
    kind, target = sys.argv[1], sys.argv[2]
    rows = rows_sqlite(target) if kind == "sqlite" else rows_postgres(target)
    prev = bytes(32)
    n = 0
    for seq, prev_hash, entry_hash, action, rtype, rid, payload, actor, ts in rows:
        n += 1
        if seq != n:
            sys.exit("sequence %d where %d was expected" % (seq, n))
        if prev_hash != prev:
            sys.exit("entry %d: prev_hash %s, want %s" % (seq, prev_hash.hex(), prev.hex()))
        data = seq.to_bytes(8, "big") + field(action) + field(rtype) + field(rid) + \
            field(payload if payload else b"null") + field(actor) + prev_hash + \
            unix_seconds(ts).to_bytes(8, "big", signed=True)
        want = hashlib.sha256(data).digest()
        if want != entry_hash:
            sys.exit("entry %d: entry_hash %s, recomputed %s" % (seq, entry_hash.hex(), want.hex()))
        prev = entry_hash
    print("%d entries verified" % n)


if __name__ == "__main__":
    main()
