#!/usr/bin/env python3
"""Self-signed X.509 root certificates of fresh keys, as a CA announces them.

Usage: make_root_certs.py KIND... (KIND: ed25519 or p256)
Prints one line per key: kind, the raw public key (Ed25519: 32 bytes; P-256:
the 65-byte uncompressed point), its SubjectPublicKeyInfo and the DER
certificate, each in hex, separated by blanks.
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID


def make(kind, n):
    if kind == "ed25519":
        key = ed25519.Ed25519PrivateKey.generate()
        raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        algorithm = None
    else:
        key = ec.generate_private_key(ec.SECP256R1())
        raw = key.public_key().public_bytes(serialization.Encoding.X962,
                                            serialization.PublicFormat.UncompressedPoint)
        algorithm = hashes.SHA256()
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "root phone %d" % n)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, algorithm))
    der = cert.public_bytes(serialization.Encoding.DER)
    return "%s %s %s %s" % (kind, raw.hex(), spki.hex(), der.hex())


def main():
    for n, kind in enumerate(sys.argv[1:]):
        if kind not in ("ed25519", "p256"):
            sys.exit("unknown kind %r" % kind)
        print(make(kind, n))


if __name__ == "__main__":
    main()
