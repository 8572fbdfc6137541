#!/usr/bin/env python3
"""Writes secret_box_vector.json: a channel configuration sealed the way the
notification secret box seals it (version byte 0x01, the 12-byte nonce, then
AES-256-GCM ciphertext and tag with the version byte as additional data),
made here with a fixed key and nonce by Python's `cryptography`. Run it from
this directory and commit the output:

    python3 make_secret_box_vector.py > secret_box_vector.json
"""
import json

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = bytes(range(32))
NONCE = bytes.fromhex("f0e1d2c3b4a5968778695a4b")
PLAIN = '{"bot_token":"123456789:AAE1secretPART_of-the-token0123456789ab","chat_id":"-1001234"}'


def main():
    sealed = b"\x01" + NONCE + AESGCM(KEY).encrypt(NONCE, PLAIN.encode(), b"\x01")
    print(json.dumps({"key": KEY.hex(), "nonce": NONCE.hex(), "plain": PLAIN, "sealed": sealed.hex()}, indent=1))


if __name__ == "__main__":
    main()
