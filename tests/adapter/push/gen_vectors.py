#!/usr/bin/python3
"""Writes testdata/push_vectors.json: what the push code must produce, made
here with Python's `cryptography` alone, independently of the C++ code.

  /usr/bin/python3 tests/adapter/push/gen_vectors.py

Keys are fixed, so every part but the ECDSA signatures (fresh randomness)
comes out the same on every run.
"""
import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives import hashes, serialization as ser
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

P256 = ec.SECP256R1()


def html_safe(text):
    # The gateway's JSON writer escapes these as Go's encoder does.
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def dumps(value, sort=False):
    return html_safe(json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=sort))


def b64(data):
    return base64.b64encode(data).decode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def point(key):
    return key.public_key().public_bytes(ser.Encoding.X962, ser.PublicFormat.UncompressedPoint)


def pkcs8(key):
    return key.private_bytes(ser.Encoding.DER, ser.PrivateFormat.PKCS8, ser.NoEncryption())


# --- (1) the signed approval body -------------------------------------------

GATEWAY_SEED = bytes(range(32))
gateway = ed25519.Ed25519PrivateKey.from_private_bytes(GATEWAY_SEED)
gateway_pub = gateway.public_key().public_bytes(ser.Encoding.Raw, ser.PublicFormat.Raw)
SIGNED_AT = "2026-01-01T08:00:00Z"
ZERO_SIG = {"signer_id": "", "signature": None, "signed_at": "0001-01-01T00:00:00Z", "key_type": "", "source": ""}


def body_cases():
    base = {"request_id": "req-7f3a", "target_host": "db1.example.com", "target_user": "root", "current_step": 2}
    cases = [
        ("kolkata, no target name", dict(base, target_name="", requester="<a&b>",
                                         expires_at="2026-01-01T14:00:00+05:30"), True),
        ("utc, target name", dict(base, target_name="Primary DB", requester="dev-1",
                                  expires_at="2026-01-01T08:30:00Z"), True),
        ("zero signature", dict(base, target_name="Primary <DB>", requester="<a&b>",
                                expires_at="2026-01-01T14:00:00+05:30"), False),
    ]
    out = []
    for name, p, signed in cases:
        body = {"type": "approval_push", "request_id": p["request_id"], "target_host": p["target_host"]}
        if p["target_name"]:
            body["target_name"] = p["target_name"]
        body.update({"target_user": p["target_user"], "requester": p["requester"], "expires_at": p["expires_at"],
                     "current_step": p["current_step"]})
        canonical = dumps(body, sort=True)
        if signed:
            sig = gateway.sign(hashlib.sha256(canonical.encode()).digest())
            gs = {"signer_id": hashlib.sha256(gateway_pub).hexdigest(), "signature": b64(sig),
                  "signed_at": SIGNED_AT, "key_type": "ed25519", "source": "file"}
        else:
            sig, gs = b"", dict(ZERO_SIG)
        body["gateway_sig"] = gs
        subtitle = "%s@%s" % (p["target_user"], p["target_host"])
        if p["target_name"]:
            subtitle += " (%s)" % p["target_name"]
        apple = dict(body)
        apple["aps"] = {"alert": {"title": "New approval request", "subtitle": subtitle,
                                  "body": "From %s \u2014 tap to review" % p["requester"]},
                        "sound": "default", "mutable-content": 1, "interruption-level": "time-sensitive"}
        out.append({"name": name, "payload": p, "signed": signed, "body": dumps(body), "canonical": canonical,
                    "signature_b64": b64(sig), "apple_payload": dumps(apple, sort=True)})
    return out


# --- (2) the provider token -------------------------------------------------

APPLE_KEY = ec.derive_private_key(0x1f2e3d4c5b6a79880123456789abcdef0fedcba9876543210123456789abcdef, P256)


def provider_token():
    key_id, team_id, iat = "KEY7654321", "TEAM123456", 1767254400
    header = json.dumps({"alg": "ES256", "kid": key_id}, separators=(",", ":"), sort_keys=True)
    claims = json.dumps({"iat": iat, "iss": team_id}, separators=(",", ":"), sort_keys=True)
    signing_input = b64url(header.encode()) + "." + b64url(claims.encode())
    sigs = []
    for short in ("r", "s"):
        while True:
            der = APPLE_KEY.sign(signing_input.encode(), ec.ECDSA(hashes.SHA256()))
            r, s = decode_dss_signature(der)
            if (r if short == "r" else s) < (1 << 248):  # its first byte is zero
                break
        raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        sigs.append({"short": short, "der_hex": der.hex(), "raw_hex": raw.hex(), "jwt": signing_input + "." + b64url(raw)})
    return {"key_id": key_id, "team_id": team_id, "iat": iat, "header": header, "claims": claims,
            "signing_input": signing_input, "key_pkcs8_hex": pkcs8(APPLE_KEY).hex(), "signatures": sigs}


# --- (3) sealing ------------------------------------------------------------

PHONE = ec.derive_private_key(0x0badc0de77777777777777777777777777777777777777777777777777777777, P256)
EPHEMERAL = ec.derive_private_key(0x5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed, P256)


def kdf(z, info, n):
    return X963KDF(algorithm=hashes.SHA256(), length=n, sharedinfo=info).derive(z)


def seal(recipient_point, plaintext, eph=EPHEMERAL):
    recipient = ec.EllipticCurvePublicKey.from_encoded_point(P256, recipient_point)
    eph_pub = point(eph)
    d = kdf(eph.exchange(ec.ECDH(), recipient), eph_pub, 32)
    return eph_pub + AESGCM(d[:16]).encrypt(d[16:], plaintext, None)


def ecies():
    eph_pub = point(EPHEMERAL)
    z = EPHEMERAL.exchange(ec.ECDH(), PHONE.public_key())
    phone_point = point(PHONE)
    plaintexts = [b"", b'{"title":"Approve?"}', bytes(range(256)) * 3]
    off_curve = bytearray(phone_point)
    off_curve[64] ^= 1
    hybrid = bytearray(phone_point)
    hybrid[0] = 0x06 | (phone_point[64] & 1)
    compressed = PHONE.public_key().public_bytes(ser.Encoding.X962, ser.PublicFormat.CompressedPoint)
    return {
        "recipient_hex": phone_point.hex(),
        "recipient_pkcs8_hex": pkcs8(PHONE).hex(),
        "ephemeral_pkcs8_hex": pkcs8(EPHEMERAL).hex(),
        "kdf": {"z_hex": z.hex(), "info_hex": eph_pub.hex(), "n32_hex": kdf(z, eph_pub, 32).hex(),
                "n33_hex": kdf(z, eph_pub, 33).hex()},
        "sealed": [{"plaintext_hex": p.hex(), "sealed_hex": seal(phone_point, p).hex()} for p in plaintexts],
        "refused_keys_hex": [compressed.hex(), bytes(hybrid).hex(), bytes(off_curve).hex()],
    }


# --- (4) the archive record -------------------------------------------------

AUDIT = ec.derive_private_key(0x00a0d17a0d17a0d17a0d17a0d17a0d17a0d17a0d17a0d17a0d17a0d17a0d17a, P256)


def audit_record():
    # Members in the record's order; "v" is 1 whatever the caller gave.
    record = {"v": 1, "request_id": "req-7f3a", "kind": "approval", "sent_at": "2026-01-01T08:00:00.123456789Z",
              "requester": "<a&b>", "target_host": "db1.example.com", "target_user": "root", "current_step": 2}
    text = dumps(record)
    return {"given_v": 7, "record": record, "json": text, "audit_pkcs8_hex": pkcs8(AUDIT).hex(),
            "sealed_hex": seal(point(AUDIT), text.encode()).hex()}


# --- (5) the relay's requests -----------------------------------------------


def relay():
    request = {"device_token": "a1b2c3d4e5f60718", "sandbox": True, "kind": "approval", "collapse_id": "req-7f3a",
               "expires_at": "2026-01-01T08:30:00Z", "ciphertext_b64": "Y2lwaGVy", "audit_b64": "YXVkaXQ="}
    sparse = {"device_token": "a1b2c3d4e5f60718", "sandbox": False, "kind": "admin"}
    registration = {"id": "acme-gw", "public_key_b64": b64(gateway_pub), "public_url": "https://gw.example.com"}
    admin = {"body": "Bob <b@x> waits", "kind": "signer_pending", "title": "New signer", "type": "admin_notify"}
    web = {"body": "Delete rule r1", "kind": "web_action", "title": "Approve change", "type": "web_action"}
    return {"request": {"fields": request, "json": dumps(request)}, "sparse_request": {"fields": sparse, "json": dumps(sparse)},
            "registration": {"fields": registration, "json": dumps(registration, sort=True)},
            "admin_notice": {"fields": admin, "json": dumps(admin, sort=True)},
            "web_action_notice": {"fields": web, "json": dumps(web, sort=True)}}


vectors = {
    "gateway_seed_hex": GATEWAY_SEED.hex(),
    "signed_at": SIGNED_AT,
    "signed_body": body_cases(),
    "provider_token": provider_token(),
    "ecies": ecies(),
    "audit_record": audit_record(),
    "relay": relay(),
}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "push_vectors.json")
with open(out, "w") as f:
    json.dump(vectors, f, indent=1, ensure_ascii=False)
    f.write("\n")
