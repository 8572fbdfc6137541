#!/usr/bin/env python3
"""Test peer of the client and phone API: phones and workstation clients that
sign what the gateway checks, written apart from the C++ code (Python with
Debian's python3-cryptography and the standard library only).

Interface (import it: sys.path.insert(0, <this directory>); import native_peer):

  Keys and peers
    Phone(key_id, kind="ed25519"|"p256", request_key=False, role="admin",
          approved=True, group="", seed=None)
        An approver's phone. .public_key (raw 32 bytes for Ed25519, the
        65-byte uncompressed point for P-256), .key_type, .request_key (the
        65-byte point of an extra P-256 request key, or b""), .sign(data)
        with the enrolment key, .sign_with_request_key(data).
    Device(key_id, kind="ed25519"|"p256", approved=True, seed=None)
        A workstation client; same .public_key, .key_type, .sign.
    A seed (32 bytes) makes an Ed25519 key reproducible; P-256 keys are fresh.
    Signatures: Ed25519 plain over the text; P-256 DER ECDSA over SHA-256.

  Signed texts (each returns bytes)
    native_request_text(key_id, method, path, body, ts, nonce)
        b"nativereq|<key id>|<method>|<path>|<b64 sha256 body>|<ts>|<nonce>"
    approval_v1(request_id, decision, when)        when: aware datetime
    approval_v2(request_id, decision, when, target_user, target_host,
                approver_key_id, step, fingerprint, validity_seconds)
    request_key_binding(signer_id, request_key, unix)
    device_confirmation(word, device_id, timestamp)  word: approve|revoke|delete
    web_action(unix, action)  action: dict with ActionID, SessionID, Action,
        ResourceType, ResourceID, ParamsHash, Nonce

  Requests
    signed_headers(peer, method, path, body=b"", ts=None, nonce=None,
                   use_request_key=False, nonce_bytes=16)
        The X-Device-Key-ID, X-Sig-Ts, X-Sig-Nonce and X-Sig headers, with a
        fresh hex nonce and the current time unless given; `path` is the
        decoded path without the query.
    http_request(port, method, target, body=b"", headers=None, timeout=10,
                 conn=None) -> (status, headers dict lower-cased, body bytes)
        One HTTP/1.1 request; pass an http.client connection to keep it alive.

  Gateway signatures
    canonical_json(value) -> bytes     (sorted members at every depth, numbers
        through a double in shortest form, HTML-safe escapes, top-level
        "gateway_sig" dropped)
    check_gateway_sig(message, public_key, key_type) -> bool
        message: the parsed JSON object holding "gateway_sig"; public_key:
        raw Ed25519 or SubjectPublicKeyInfo DER / point for P-256; the
        signature covers SHA-256 of the canonical JSON (Ed25519 over the 32
        digest bytes, P-256 over the digest as pre-hashed).

  Seeding records before the gateway starts (the tables must exist: start
  the gateway once on the database, stop it, seed, start again)
    seed_sqlite(db_path, signers=(), devices=(), policies=())
    seed_postgres(conninfo, signers=(), devices=(), policies=(), psql="psql")
        signers: Phone objects; devices: Device objects; policies: tuples
        (component, min_version, deadline datetime).

  Command line
    native_peer.py vectors            writes the vector file to stdout
    native_peer.py check-vectors FILE exit 0 when every text in FILE is what
                                      this peer builds
"""
import base64
import datetime
import hashlib
import http.client
import json
import os
import secrets
import sqlite3
import subprocess
import sys
import time
from decimal import Decimal

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed

# ---------------------------------------------------------------- keys


class _Key:
    def __init__(self, kind, seed=None):
        self.kind = kind
        if kind == "ed25519":
            self._priv = (ed25519.Ed25519PrivateKey.from_private_bytes(seed) if seed
                          else ed25519.Ed25519PrivateKey.generate())
            self.public = self._priv.public_key().public_bytes(serialization.Encoding.Raw,
                                                                 serialization.PublicFormat.Raw)
        elif kind == "p256":
            self._priv = ec.generate_private_key(ec.SECP256R1())
            self.public = self._priv.public_key().public_bytes(serialization.Encoding.X962,
                                                                 serialization.PublicFormat.UncompressedPoint)
        else:
            raise ValueError("unknown key kind %r" % kind)

    def sign(self, data):
        if self.kind == "ed25519":
            return self._priv.sign(data)
        return self._priv.sign(data, ec.ECDSA(hashes.SHA256()))


class Phone:
    def __init__(self, key_id, kind="ed25519", request_key=False, role="admin", approved=True, group="",
                 seed=None, name=""):
        self.key_id = key_id
        self._key = _Key(kind, seed)
        self._rk = _Key("p256") if request_key else None
        self.role = role
        self.approved = approved
        self.group = group
        self.name = name or key_id

    key_type = property(lambda self: self._key.kind)
    public_key = property(lambda self: self._key.public)
    request_key = property(lambda self: self._rk.public if self._rk else b"")

    def sign(self, data):
        return self._key.sign(data)

    def sign_with_request_key(self, data):
        return self._rk.sign(data)


class Device:
    def __init__(self, key_id, kind="ed25519", approved=True, seed=None, name=""):
        self.key_id = key_id
        self._key = _Key(kind, seed)
        self.approved = approved
        self.name = name or key_id

    key_type = property(lambda self: self._key.kind)
    public_key = property(lambda self: self._key.public)
    request_key = b""

    def sign(self, data):
        return self._key.sign(data)


# ---------------------------------------------------------------- texts


def _b64(b):
    return base64.b64encode(b).decode()


def native_request_text(key_id, method, path, body, ts, nonce):
    if isinstance(body, str):
        body = body.encode()
    digest = _b64(hashlib.sha256(body).digest())
    return ("nativereq|%s|%s|%s|%s|%d|%s" % (key_id, method, path, digest, ts, nonce)).encode()


def _rfc3339_seconds(when):
    """Whole seconds in the datetime's own offset, "Z" for offset zero."""
    when = when.replace(microsecond=0)
    off = when.utcoffset()
    base = when.strftime("%Y-%m-%dT%H:%M:%S")
    if not off:
        return base + "Z"
    total = int(off.total_seconds())
    sign = "+" if total >= 0 else "-"
    total = abs(total)
    return "%s%s%02d:%02d" % (base, sign, total // 3600, (total % 3600) // 60)


def approval_v1(request_id, decision, when):
    return ("%s|%s|%s" % (request_id, decision, _rfc3339_seconds(when))).encode()


def approval_v2(request_id, decision, when, target_user, target_host, approver_key_id, step, fingerprint,
                validity_seconds):
    fields = [request_id, decision, _rfc3339_seconds(when.astimezone(datetime.timezone.utc)), target_user,
              target_host, approver_key_id, str(step), fingerprint, str(validity_seconds)]
    out = b"v2"
    for f in fields:
        b = f.encode()
        out += b"|" + str(len(b)).encode() + b":" + b
    return out


def request_key_binding(signer_id, request_key, unix):
    return ("requestkey|%s|%s|%d" % (signer_id, _b64(request_key), unix)).encode()


def device_confirmation(word, device_id, timestamp):
    assert word in ("approve", "revoke", "delete")
    return ("%s:%s:%s" % (word, device_id, timestamp)).encode()


def web_action(unix, action):
    parts = [action[k] for k in ("ActionID", "SessionID", "Action", "ResourceType", "ResourceID", "ParamsHash",
                                 "Nonce")]
    return ("webaction|" + "|".join(parts) + "|%d" % unix).encode()


# ---------------------------------------------------------------- requests


def signed_headers(peer, method, path, body=b"", ts=None, nonce=None, use_request_key=False, nonce_bytes=16):
    if ts is None:
        ts = int(time.time())
    if nonce is None:
        nonce = secrets.token_hex(nonce_bytes)
    text = native_request_text(peer.key_id, method, path, body, ts, nonce)
    sig = peer.sign_with_request_key(text) if use_request_key else peer.sign(text)
    return {"X-Device-Key-ID": peer.key_id, "X-Sig-Ts": str(ts), "X-Sig-Nonce": nonce, "X-Sig": _b64(sig)}


def http_request(port, method, target, body=b"", headers=None, timeout=10, conn=None):
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    if isinstance(body, str):
        body = body.encode()
    conn.request(method, target, body=body if body or method in ("POST", "PUT") else None, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, data)
    if own:
        conn.close()
    return out


# ---------------------------------------------------------------- canonical JSON


def _fmt_number(x):
    x = float(x)
    if x == 0:
        return "-0" if repr(x).startswith("-") else "0"
    d = Decimal(repr(x))
    if 1e-6 <= abs(x) < 1e21:
        s = format(d, "f")
        if "." in s:
            s = s.rstrip("0").rstrip(".")
        return s
    sign, digits, exp = d.as_tuple()
    digits = "".join(map(str, digits))
    e = exp + len(digits) - 1
    digits = digits.rstrip("0") or "0"
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    exp_text = ("+" + str(e).rjust(2, "0")) if e >= 0 else ("-" + str(-e))
    return ("-" if sign else "") + mant + "e" + exp_text


def _fmt_string(s):
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch in short:
            out.append(short[ch])
        elif c < 0x20 or ch in "<>&" or c in (0x2028, 0x2029):
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _canon(v, top=False):
    if isinstance(v, dict):
        items = sorted(((k, x) for k, x in v.items() if not (top and k == "gateway_sig")),
                       key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(_fmt_string(k) + ":" + _canon(x) for k, x in items) + "}"
    if isinstance(v, list):
        return "[" + ",".join(_canon(x) for x in v) + "]"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    if isinstance(v, (int, float)):
        return _fmt_number(v)
    return _fmt_string(v)


def canonical_json(value):
    return _canon(value, top=True).encode("utf-8")


def check_gateway_sig(message, public_key, key_type):
    sig = message.get("gateway_sig") or {}
    try:
        raw = base64.b64decode(sig.get("signature") or "", validate=True)
    except ValueError:
        return False
    digest = hashlib.sha256(canonical_json(message)).digest()
    try:
        if key_type == "ed25519":
            ed25519.Ed25519PublicKey.from_public_bytes(public_key).verify(raw, digest)
        else:
            if public_key[:1] == b"\x04":
                pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), public_key)
            else:
                pub = serialization.load_der_public_key(public_key)
            pub.verify(raw, digest, ec.ECDSA(Prehashed(hashes.SHA256())))
        return True
    except (InvalidSignature, ValueError):
        return False


# ---------------------------------------------------------------- seeding


def _now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _signer_row(p):
    now = _now_text()
    return {"signer_id": p.key_id, "name": p.name, "public_key": p.public_key, "key_type": p.key_type,
            "platform": "ios", "role": p.role, "server_group": p.group, "registered_at": now,
            "approved": 1 if p.approved else 0, "last_seen": now, "request_key": p.request_key or None}


def _device_row(d):
    now = _now_text()
    return {"device_id": d.key_id, "name": d.name, "hostname": d.key_id + ".example.test", "public_key": d.public_key,
            "key_type": d.key_type, "enrolled_at": now, "approved": 1 if d.approved else 0, "last_seen": now}


def _policy_row(p):
    component, min_version, deadline = p
    return {"component": component, "min_version": min_version,
            "deadline": deadline.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "set_by": "seed", "set_at": _now_text()}


def _rows(signers, devices, policies):
    return ([("signers", _signer_row(p)) for p in signers] + [("enrolled_devices", _device_row(d)) for d in devices]
            + [("client_policy", _policy_row(p)) for p in policies])


def seed_sqlite(db_path, signers=(), devices=(), policies=()):
    db = sqlite3.connect(db_path)
    with db:
        for table, row in _rows(signers, devices, policies):
            cols = ",".join(row)
            marks = ",".join("?" for _ in row)
            db.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, cols, marks), list(row.values()))
    db.close()


def _sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, (bytes, bytearray)):
        return "'\\x%s'::bytea" % v.hex()
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("'", "''") + "'"


def seed_postgres(conninfo, signers=(), devices=(), policies=(), psql="psql"):
    stmts = []
    for table, row in _rows(signers, devices, policies):
        stmts.append("INSERT INTO %s (%s) VALUES (%s);" % (table, ",".join(row),
                                                           ",".join(_sql_literal(v) for v in row.values())))
    r = subprocess.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", "BEGIN;" + "".join(stmts) + "COMMIT;",
                        conninfo], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError("seed: " + r.stderr)


# ---------------------------------------------------------------- vectors


def _vectors():
    seed = bytes(range(32))
    phone = Phone("phone-vec", seed=seed)
    when = datetime.datetime(2026, 3, 4, 5, 6, 7, 890000, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    action = {"ActionID": "a" * 24, "SessionID": "phone:phone-vec", "Action": "freeze", "ResourceType": "system",
              "ResourceID": "", "ParamsHash": hashlib.sha256(b"{}").hexdigest(), "Nonce": "b" * 48}
    rk = bytes([4]) + bytes(range(1, 65))
    texts = [
        {"kind": "native", "args": {"key_id": "phone-vec", "method": "POST", "path": "/v1/rules/r 1/ä",
                                      "body": "{\"a\":1}", "ts": 1767225600, "nonce": "n-1"},
         "text": native_request_text("phone-vec", "POST", "/v1/rules/r 1/ä", b"{\"a\":1}", 1767225600, "n-1")},
        {"kind": "native", "args": {"key_id": "dev|x", "method": "GET", "path": "/v1/health", "body": "",
                                      "ts": -5, "nonce": "x" * 128},
         "text": native_request_text("dev|x", "GET", "/v1/health", b"", -5, "x" * 128)},
        {"kind": "approval_v1", "args": {"request_id": "req-1", "decision": "approved",
                                           "timestamp": "2026-03-04T05:06:07.89+02:00"},
         "text": approval_v1("req-1", "approved", when)},
        {"kind": "approval_v1", "args": {"request_id": "req-1", "decision": "denied",
                                           "timestamp": "2026-03-04T03:06:07Z"},
         "text": approval_v1("req-1", "denied", when.astimezone(datetime.timezone.utc))},
        {"kind": "approval_v2", "args": {"request_id": "req-ü", "decision": "approved",
                                           "timestamp": "2026-03-04T05:06:07.89+02:00", "target_user": "root",
                                           "target_host": "db1.example.com", "approver_key_id": "phone-vec",
                                           "step": 2, "fingerprint": "ab" * 32, "validity_seconds": 300},
         "text": approval_v2("req-ü", "approved", when, "root", "db1.example.com", "phone-vec", 2, "ab" * 32, 300)},
        {"kind": "request_key", "args": {"signer_id": "phone-vec", "request_key": _b64(rk), "unix": 1767225600},
         "text": request_key_binding("phone-vec", rk, 1767225600)},
        {"kind": "web_action", "args": dict(action, unix=1767225601),
         "text": web_action(1767225601, action)},
    ]
    for w in ("approve", "revoke", "delete"):
        texts.append({"kind": "device_confirmation", "args": {"word": w, "device_id": "dev-1",
                                                              "timestamp": "2026-01-01T00:00:00.5Z"},
                      "text": device_confirmation(w, "dev-1", "2026-01-01T00:00:00.5Z")})
    for t in texts:
        t["text_b64"] = _b64(t.pop("text"))
        t["signature_b64"] = _b64(phone.sign(base64.b64decode(t["text_b64"])))
    return {"ed25519_public_key_b64": _b64(phone.public_key), "texts": texts}


def _rebuild(t):
    a = t["args"]
    k = t["kind"]
    if k == "native":
        return native_request_text(a["key_id"], a["method"], a["path"], a["body"].encode(), a["ts"], a["nonce"])
    if k == "approval_v1":
        return approval_v1(a["request_id"], a["decision"], datetime.datetime.fromisoformat(
            a["timestamp"].replace("Z", "+00:00")))
    if k == "approval_v2":
        return approval_v2(a["request_id"], a["decision"],
                           datetime.datetime.fromisoformat(a["timestamp"].replace("Z", "+00:00")), a["target_user"],
                           a["target_host"], a["approver_key_id"], a["step"], a["fingerprint"], a["validity_seconds"])
    if k == "request_key":
        return request_key_binding(a["signer_id"], base64.b64decode(a["request_key"]), a["unix"])
    if k == "web_action":
        return web_action(a["unix"], a)
    if k == "device_confirmation":
        return device_confirmation(a["word"], a["device_id"], a["timestamp"])
    raise ValueError(k)


def main(argv):
    if len(argv) == 2 and argv[1] == "vectors":
        json.dump(_vectors(), sys.stdout, indent=1, ensure_ascii=False)
        sys.stdout.write("\n")
        return 0
    if len(argv) == 3 and argv[1] == "check-vectors":
        with open(argv[2], encoding="utf-8") as f:
            doc = json.load(f)
        bad = [t for t in doc["texts"] if _b64(_rebuild(t)) != t["text_b64"]]
        for t in bad:
            print("differs:", t["kind"], t["args"], file=sys.stderr)
        return 1 if bad else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
