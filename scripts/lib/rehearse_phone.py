#!/usr/bin/env python3
"""The phones and the workstation client of scripts/rehearse, played by the
project's test peer (tests/support/peers/native_peer.py).

  rehearse_phone.py --port P --token T --user U --ssh-port S --out DIR [--log FILE] [--step N --of M]

Against the gateway on 127.0.0.1:P: the root phone registers with the banner's
token T; a workstation client enrols and root approves it with the code it
shows; root makes a group, a server (localhost, SSH port S) and a rule letting
that client log in as U with root's approval; the client asks for a
certificate for a fresh key, root approves, the client polls until the CA has
signed. The key and the certificate are written to DIR/login-key and
DIR/login-key-cert.pub; last, the ledger's chain is checked. Each step is
printed, numbered from N of M, with what to look at and the lines of the
gateway's text log FILE it caused. Exits 1 at the first answer that is not the
one expected.
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support", "peers"))

import native_peer as peer  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519  # noqa: E402

ROOT_ID, DEVICE_ID = "phone-root", "workstation-1"


def b64(b):
    return base64.b64encode(b).decode()


class Rehearsal:
    def __init__(self, args):
        self.a = args
        self.n = args.step - 1
        self.log_at = os.path.getsize(args.log) if args.log else 0

    def step(self, title, *look):
        self.n += 1
        print("\n== %d/%d %s" % (self.n, self.a.of, title))
        for line in look:
            print("   look at: " + line)
        sys.stdout.flush()

    def show_log(self, *events):
        """The gateway's log lines of these events since the last call."""
        if not self.a.log:
            return
        with open(self.a.log, errors="replace") as f:
            f.seek(self.log_at)
            lines = f.read().splitlines()
            self.log_at = f.tell()
        for line in lines:
            if any((" msg=%s " % e) in line + " " for e in events):
                print("   | " + line)
        sys.stdout.flush()

    def show(self, what, value):
        print("   %s: %s" % (what, json.dumps(value, sort_keys=True)))
        sys.stdout.flush()

    def call(self, method, path, body=None, as_=None, want=200):
        data = b"" if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"} if data else {}
        if as_ is not None:
            headers.update(peer.signed_headers(as_, method, path, data))
        status, _, raw = peer.http_request(self.a.port, method, path, data, headers)
        try:
            answer = json.loads(raw) if raw else None
        except ValueError:
            answer = raw.decode(errors="replace")
        if status != want:
            sys.exit("rehearsal: %s %s answered %d, not %d: %s" % (method, path, status, want, answer))
        return answer

    def run(self):
        a = self.a
        root = peer.Phone(ROOT_ID, name="Root")
        self.step("the root phone registers with the banner's token",
                  "the answer's role \"root\" and status \"approved\"; the gateway log's root_bootstrapped",
                  "the token is used up: a second phone with it would register as an unapproved user")
        self.show("answer", self.call("POST", "/v1/signers/register", {
            "device_id": root.key_id, "public_key": b64(root.public_key), "key_type": root.key_type,
            "platform": "ios", "name": root.name, "enroll_token": a.token}))
        self.show_log("root_bootstrapped")

        dev = peer.Device(DEVICE_ID)
        self.step("a workstation client enrols its key; root approves it with the code the client shows",
                  "the gateway log's device_enrolled, then device_approved")
        enrolled = self.call("POST", "/v1/devices/enroll", {
            "device_id": dev.key_id, "public_key": b64(dev.public_key), "key_type": "ed25519",
            "name": "workstation", "hostname": "ws1", "key_source": "software", "fallback_reason": "no_tpm"})
        code = enrolled["verification_code"]
        print("   the client shows the code %s" % code)
        ts = str(int(time.time()))
        self.call("POST", "/v1/devices/%s/approve" % DEVICE_ID, {
            "verification_code": code, "timestamp": ts,
            "signature": b64(root.sign(peer.device_confirmation("approve", DEVICE_ID, ts)))}, as_=root)
        self.show("device", {k: v for k, v in self.call("GET", "/v1/devices/" + DEVICE_ID, as_=root).items()
                             if k in ("device_id", "approved", "name")})
        self.show_log("device_enrolled", "device_approved")

        self.step("root sets up a server group, the server (localhost, SSH port %d) and a rule" % a.ssh_port,
                  "the rule: client %s may log in as %s, approved by the root phone" % (DEVICE_ID, a.user))
        self.call("POST", "/v1/admin/servergroups", {"id": "grp-rehearsal", "name": "Rehearsal"}, as_=root,
                  want=201)
        server = self.call("POST", "/v1/servers", {"name": "this machine", "hostname": "localhost",
                                                   "group_id": "grp-rehearsal", "port": a.ssh_port},
                           as_=root, want=201)
        server_id = server.get("id") or server["server"]["id"]
        self.call("POST", "/v1/rules", {
            "rule_id": "rule-rehearsal", "name": "rehearsal login", "device_ids": [DEVICE_ID],
            "server_id": server_id, "principal": a.user,
            "approval_chain": [{"step": 1, "signer_id": ROOT_ID}], "ttl_seconds": 300}, as_=root, want=201)
        print("   server %s, rule rule-rehearsal" % server_id)

        self.step("the client asks for a certificate for a fresh key; root approves; the CA signs",
                  "the gateway log's approval_request_created, cert_sign_start and cert_signed",
                  "the client polls until the status is \"approved\" with the certificate")
        eph = ed25519.Ed25519PrivateKey.generate()
        pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        rid = self.call("POST", "/v1/cert/request", {
            "type": "cert_request", "public_key": b64(pub), "target_host": "localhost", "target_user": a.user,
            "device_key_id": DEVICE_ID, "signature": b64(dev.sign(pub))}, want=202)["request_id"]
        pending = [p["request_id"] for p in self.call("GET", "/v1/approvals/pending", as_=root)["approvals"]]
        print("   request %s; waiting for root: %s" % (rid, pending))
        # The approver signs what it approves, the certificate's validity
        # (the gateway's [cert] ttl, 300 s) included.
        when = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        text = peer.approval_v2(rid, "approve", when, a.user, "localhost", ROOT_ID, 1,
                                hashlib.sha256(pub).hexdigest(), 300)
        self.call("POST", "/v1/approval/respond", {
            "type": "approval_response", "request_id": rid, "approver_key_id": ROOT_ID, "decision": "approve",
            "signature": b64(root.sign(text)), "timestamp": when.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "sig_version": "2"}, as_=root)
        deadline = time.monotonic() + 30
        while True:
            poll = self.call("GET", "/v1/cert/poll/" + rid)
            if poll.get("certificate") or poll.get("status") not in ("pending", "signing") \
                    or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        print("   poll status: %s" % poll.get("status"))
        if not poll.get("certificate"):
            sys.exit("rehearsal: no certificate: %s" % poll)
        key_file = os.path.join(a.out, "login-key")
        cert_file = os.path.join(a.out, "login-key-cert.pub")
        with os.fdopen(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(eph.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                                      serialization.NoEncryption()))
        cert = base64.b64decode(poll["certificate"])
        with open(cert_file, "wb") as f:
            f.write(cert if cert.endswith(b"\n") else cert + b"\n")
        print("   key %s, certificate %s" % (key_file, cert_file))
        self.show_log("approval_request_created", "cert_sign_start", "cert_signed")

        self.step("the ledger's chain is recomputed (GET /v1/ledger/validate)",
                  "\"valid\": true and the number of entries every step above wrote")
        self.show("answer", self.call("GET", "/v1/ledger/validate"))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--ssh-port", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--log", default="")
    p.add_argument("--step", type=int, default=1)
    p.add_argument("--of", type=int, default=5)
    try:
        Rehearsal(p.parse_args()).run()
    except KeyboardInterrupt:
        sys.exit(130)


if __name__ == "__main__":
    main()
