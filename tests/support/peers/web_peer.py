#!/usr/bin/env python3
"""Test peer of the browser console API: the browser (a P-256 key, raw r||s
proofs as WebCrypto gives them) and the phone's console duties (grant,
listing, approval), written apart from the C++ code (Python with Debian's
python3-cryptography and the standard library only). Phones are the Phone
objects of native_peer.

Interface (import it beside native_peer):
  BODY_SLOT                           the fixed body slot of request proofs
  weblogin(lid, nonce, key_id, fp, ts) -> str
  webreq(sid, method, path, ts, nonce) -> str
  webpoll(lid, ts) -> str
  Browser(port)                       a browser with a fresh P-256 key:
      .pub_b64, .fp, .init(ua), .poll(lid), .login(phone),
      .get(path), .post(path, body), .proof_headers(method, path)
  grant(port, phone, login)           the phone's approval of a login
  pending(port, phone) / approve(port, phone, action)
"""
import base64
import hashlib
import json
import secrets
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

import native_peer as peer

BODY_SLOT = base64.b64encode(hashlib.sha256(b"").digest()).decode()


def weblogin(lid, nonce, key_id, fp, ts):
    return "weblogin|%s|%s|%s|%s|%d" % (lid, nonce, key_id, fp, ts)


def webreq(sid, method, path, ts, nonce):
    return "webreq|%s|%s|%s|%s|%s|%s" % (sid, method, path, BODY_SLOT, ts, nonce)


def webpoll(lid, ts):
    return "webpoll|%s|%s" % (lid, ts)


class Browser:
    def __init__(self, port, origin=None):
        self.port = port
        self.origin = origin
        self.key = ec.generate_private_key(ec.SECP256R1())
        pub = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                 serialization.PublicFormat.UncompressedPoint)
        self.pub_b64 = base64.b64encode(pub).decode()
        self.fp = hashlib.sha256(pub).hexdigest()
        self.token = self.session_id = None

    def sign(self, text):
        r, s = decode_dss_signature(self.key.sign(text.encode(), ec.ECDSA(hashes.SHA256())))
        return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()

    def _headers(self, extra=None):
        h = {"Content-Type": "application/json"}
        if self.origin:
            h["Origin"] = self.origin
        h.update(extra or {})
        return h

    def request(self, method, target, body=b"", headers=None):
        st, hd, data = peer.http_request(self.port, method, target, body, self._headers(headers))
        return st, hd, (json.loads(data) if data else None)

    def init(self, ua="Python browser"):
        body = json.dumps({"browser_pub": self.pub_b64, "browser_pub_fp": self.fp, "ua_label": ua})
        return self.request("POST", "/v1/web/session/init", body)

    def poll(self, lid):
        ts = str(int(time.time()))
        return self.request("GET", "/v1/web/session/poll?login_id=" + lid, b"",
                            {"X-PoP-Ts": ts, "X-PoP-Sig": self.sign(webpoll(lid, ts))})

    def login(self, phone):
        st, _, init = self.init()
        assert st == 200, init
        st, _, g = grant(self.port, phone, init, self.fp)
        assert st == 200, g
        st, _, p = self.poll(init["login_id"])
        assert st == 200 and p["status"] == "approved", p
        self.token, self.session_id = p["session_token"], p["session_id"]
        return init

    def proof_headers(self, method, path, nonce=None):
        ts = str(int(time.time()))
        nonce = nonce or secrets.token_hex(12)
        return {"Authorization": "Bearer " + self.token, "X-PoP-Ts": ts, "X-PoP-Nonce": nonce,
                "X-PoP-Sig": self.sign(webreq(self.session_id, method, path, ts, nonce))}

    def get(self, target):
        return self.request("GET", target, b"", self.proof_headers("GET", target.split("?", 1)[0]))

    def post(self, path, body):
        return self.request("POST", path, json.dumps(body), self.proof_headers("POST", path))


def grant(port, phone, init, fp, ts=None):
    ts = int(time.time()) if ts is None else ts
    sig = base64.b64encode(phone.sign(weblogin(init["login_id"], init["nonce"], phone.key_id, fp, ts).encode()))
    body = json.dumps({"login_id": init["login_id"], "nonce": init["nonce"], "device_key_id": phone.key_id,
                       "browser_pub_fp": fp, "ts": ts, "signature": sig.decode()}).encode()
    h = peer.signed_headers(phone, "POST", "/v1/web/session/approve", body)
    h["Content-Type"] = "application/json"
    st, hd, data = peer.http_request(port, "POST", "/v1/web/session/approve", body, h)
    return st, hd, json.loads(data)


def pending(port, phone):
    h = peer.signed_headers(phone, "GET", "/v1/web/action/pending")
    st, hd, data = peer.http_request(port, "GET", "/v1/web/action/pending", b"", h)
    return st, hd, json.loads(data)


def approve(port, phone, action, ts=None):
    ts = int(time.time()) if ts is None else ts
    text = peer.web_action(ts, {"ActionID": action["action_id"], "SessionID": action["session_id"],
                                "Action": action["action"], "ResourceType": action["resource_type"],
                                "ResourceID": action["resource_id"], "ParamsHash": action["params_hash"],
                                "Nonce": action["nonce"]})
    body = json.dumps({"action_id": action["action_id"], "nonce": action["nonce"], "ts": ts,
                       "signature": base64.b64encode(phone.sign(text)).decode()}).encode()
    h = peer.signed_headers(phone, "POST", "/v1/web/action/approve", body)
    h["Content-Type"] = "application/json"
    st, hd, data = peer.http_request(port, "POST", "/v1/web/action/approve", body, h)
    return st, hd, json.loads(data)
