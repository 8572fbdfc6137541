#!/usr/bin/env python3
"""Writes web_vectors.json: the texts the phone and the browser sign for the
console, the phone's deep links, action parameter hashes and raw P-256
browser proofs, computed independently of the gateway's code.

Run from this directory: python3 gen_vectors.py > web_vectors.json
The proofs are signed afresh on every run (ECDSA draws randomness); the
other vectors are fixed."""

import base64
import decimal
import hashlib
import json
import urllib.parse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

BODY_SLOT = base64.b64encode(hashlib.sha256(b"").digest()).decode()


def weblogin(lid, nonce, key_id, fp, ts):
    return f"weblogin|{lid}|{nonce}|{key_id}|{fp}|{ts}"


def webreq(sid, method, path, ts, nonce):
    return f"webreq|{sid}|{method}|{path}|{BODY_SLOT}|{ts}|{nonce}"


def webpoll(lid, ts):
    return f"webpoll|{lid}|{ts}"


def deeplink(gw, lid, n, fp="", ua=""):
    q = {}
    if fp:
        q["fp"] = fp
    q["gw"] = gw
    q["lid"] = lid
    q["n"] = n
    if ua:
        q["ua"] = ua
    return "roderurer://weblogin?" + urllib.parse.urlencode(sorted(q.items()), quote_via=urllib.parse.quote_plus)


def go_number(f):
    """A double as Go's encoding/json writes it."""
    f = float(f)
    if f == 0:
        return "0"
    a = abs(f)
    r = repr(f)
    if 1e-6 <= a < 1e21:
        s = format(decimal.Decimal(r), "f")
        if "." in s:
            s = s.rstrip("0").rstrip(".")
        return s
    mant, exp = r.split("e")
    sign = exp[0] if exp[0] in "+-" else "+"
    digits = exp.lstrip("+-").lstrip("0") or "0"
    if len(digits) < 2 and sign == "+":
        digits = digits.rjust(2, "0")
    return f"{mant}e{sign}{digits}"


def go_string(s):
    out = json.dumps(s, ensure_ascii=False)
    return out.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def canonical(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if v is None:
        return "null"
    if isinstance(v, (int, float)):
        return go_number(v)
    if isinstance(v, str):
        return go_string(v)
    if isinstance(v, list):
        return "[" + ",".join(canonical(e) for e in v) + "]"
    return "{" + ",".join(go_string(k) + ":" + canonical(v[k]) for k in sorted(v)) + "}"


def params_hash(text):
    # Numbers are read as doubles, as the gateway reads them.
    value = json.loads(text, parse_int=float)
    return hashlib.sha256(canonical(value).encode()).hexdigest()


def raw_sig(key, text):
    r, s = decode_dss_signature(key.sign(text.encode(), ec.ECDSA(hashes.SHA256())))
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


def main():
    lid, nonce = "0f" * 16, "a1" * 32
    fp = "3b" * 32
    texts = [
        {"name": "weblogin", "text": weblogin(lid, nonce, "signer-1", fp, 1772359200),
         "args": [lid, nonce, "signer-1", fp, 1772359200]},
        {"name": "weblogin no fp", "text": weblogin(lid, nonce, "signer-1", "", 1772359200),
         "args": [lid, nonce, "signer-1", "", 1772359200]},
        {"name": "webreq", "text": webreq("00112233aabbccdd", "GET", "/v1/web/session/me", "1772359200", "n-1"),
         "args": ["00112233aabbccdd", "GET", "/v1/web/session/me", "1772359200", "n-1"]},
        {"name": "webreq post", "text": webreq("00112233aabbccdd", "POST", "/v1/web/action/init", "+0017", "x|y"),
         "args": ["00112233aabbccdd", "POST", "/v1/web/action/init", "+0017", "x|y"]},
        {"name": "webpoll", "text": webpoll(lid, "1772359200"), "args": [lid, "1772359200"]},
    ]
    links = []
    for gw, f, ua in [("https://gw.example:8443", "", ""), ("https://gw.example:8443", fp, "Chrome on Mac"),
                      ("", "", "a&b=c/d é~"), ("http://[::1]:8443/x?y=1", fp, "")]:
        links.append({"gw": gw, "lid": lid, "n": nonce, "fp": f, "ua": ua, "link": deeplink(gw, lid, nonce, f, ua)})
    hashes_ = []
    for text in ['{}', '{"n":3}', '{"n":1.5}', '{"n":1e21}', '{"n":1e20}', '{"n":0.000001}', '{"n":1e-07}',
                 '{"n":9007199254740993}', '{"s":"<&>"}', '{"b":1,"a":"x"}', '{"a":"x","b":1}',
                 '{"l":[1,"two",null,true,{"z":0,"y":-0.5}],"o":{"k":"v"}}']:
        hashes_.append({"params": text, "canonical": canonical(json.loads(text, parse_int=float)),
                        "hash": params_hash(text)})
    key = ec.generate_private_key(ec.SECP256R1())
    pub = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    req = webreq("00112233aabbccdd", "GET", "/v1/web/session/me", "1772359200", "n-1")
    poll = webpoll(lid, "1772359200")
    proofs = {"browser_pub": base64.b64encode(pub).decode(),
              "fingerprint": hashlib.sha256(pub).hexdigest(),
              "webreq": {"text": req, "sig": raw_sig(key, req)},
              "webpoll": {"text": poll, "sig": raw_sig(key, poll)}}
    print(json.dumps({"body_slot": BODY_SLOT, "texts": texts, "deeplinks": links, "params_hashes": hashes_,
                      "proofs": proofs}, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
