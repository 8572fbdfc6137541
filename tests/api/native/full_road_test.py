#!/usr/bin/env python3
"""The whole road on the real binary: from the first phone to an SSH login.

Usage: full_road_test.py <kovrin-gateway> <kovrin-test-ca>

A gateway on SQLite with a CA token and no TPM or release check; phone A
becomes root with the banner's enrolment token; phone B (P-256) registers, A
approves it with its code and an identity certificate (parked: no CA yet) and
promotes it to admin; a device enrols and B approves it; A makes a group, a
server and a rule (the login user as principal, chain [B]); the test CA
connects and the parked certificate turns verified; the device asks for a
certificate with a fresh key, B approves (v2), the CA signs with ssh-keygen;
the polled certificate logs in to a real sshd on a loopback port that trusts
only the CA (no authorized keys, no passwords), and the key alone is refused.
Then the ledger's chain is recomputed, the CA's view of the gateway's
signatures and of B's approval is checked, and stderr is searched for secrets.

The sshd program comes from KOVRIN_TEST_SSHD; without it the test is skipped,
or fails under CI=true.
"""
import base64
import datetime
import getpass
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import gateway_blackbox_test as bb  # noqa: E402
import native_peer as peer  # noqa: E402

TEST_CA = None
VERIFY_LEDGER = os.path.join(ROOT, "tests", "ledger", "verify_ledger.py")
CA_TOKEN = "ca-token-" + "7f3a9c1e5b2d4680"
REVIEW_TOKEN = "review-token-" + "c0ffee1234abcd"


def b64(b):
    return base64.b64encode(b).decode()


def read(path):
    with open(path) as f:
        return f.read()


def wait_until(what, fn, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class SSHD:
    """A private sshd on a loopback port that trusts one user CA."""

    def __init__(self, program, d, ca_pub, user):
        self.dir = d
        self.port = bb.free_port()
        host_key = os.path.join(d, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key], check=True)
        self.config = os.path.join(d, "sshd_config")
        with open(self.config, "w") as f:
            f.write("\n".join([
                "Port %d" % self.port, "ListenAddress 127.0.0.1", "HostKey " + host_key,
                "PidFile " + os.path.join(d, "sshd.pid"), "AuthorizedKeysFile none",
                "TrustedUserCAKeys " + ca_pub, "PubkeyAuthentication yes", "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "StrictModes no", "UsePAM no", "AllowUsers " + user,
                "PermitRootLogin prohibit-password", "LogLevel VERBOSE", ""]))
        self.log = open(os.path.join(d, "sshd.log"), "w")
        self.proc = subprocess.Popen([program, "-D", "-e", "-f", self.config], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        bb_wait_port(self.port, self.proc)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def bb_wait_port(port, proc, timeout=20):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("exited %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("port %d never opened" % port)


class GatewayRun(unittest.TestCase):
    """One gateway in a directory of its own, and the helpers of both cases."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.d = self.tmp.name
        self.cleanups = []

    def tearDown(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception:  # noqa: BLE001 - clean-up goes on
                pass
        self.tmp.cleanup()

    # ---- helpers

    def send(self, method, target, body=None, as_=None):
        data = b"" if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"} if data else {}
        if as_ is not None:
            headers.update(peer.signed_headers(as_, method, target.split("?", 1)[0], data))
        status, _, raw = peer.http_request(self.port, method, target, data, headers)
        try:
            return status, json.loads(raw) if raw else None
        except ValueError:
            return status, raw

    def ok(self, method, target, body=None, as_=None, want=200):
        status, b = self.send(method, target, body, as_)
        self.assertEqual(status, want, "%s %s: %r" % (method, target, b))
        return b

    def register(self, phone, extra=None):
        body = {"device_id": phone.key_id, "public_key": b64(phone.public_key), "key_type": phone.key_type,
                "platform": "ios", "name": phone.name}
        body.update(extra or {})
        return self.ok("POST", "/v1/signers/register", body)

    def banner_token(self):
        def find():
            for line in self.gw.output().split("\n"):
                if line.startswith("  Token: "):
                    return line[len("  Token: "):].strip()
            return None
        return wait_until("the root enrolment banner", find)

    def start_gateway(self):
        self.port = bb.free_port()
        cfg = os.path.join(self.d, "gateway.toml")
        with open(cfg, "w") as f:
            f.write("[gateway_key]\nkey_path = '%s'\ntpm_disabled = true\n[update_check]\nenabled = false\n"
                    "[review]\ntoken = '%s'\n" % (os.path.join(self.d, "key.pem"), REVIEW_TOKEN))
        self.db = os.path.join(self.d, "gateway.db")
        gw_dir = os.path.join(self.d, "gw")
        os.makedirs(gw_dir)
        self.gw = bb.Gateway(["-config", cfg, "-listen", "127.0.0.1:%d" % self.port, "-sqlite", self.db,
                              "-ca-token", CA_TOKEN], gw_dir)
        self.cleanups.append(self.gw.kill)
        self.gw.wait_listening(self.port)

    def start_ca(self, ca_key):
        self.ca_record = os.path.join(self.d, "ca_requests.jsonl")
        out = open(os.path.join(self.d, "ca.out"), "w")
        self.ca_proc = subprocess.Popen([TEST_CA, "--url", "ws://127.0.0.1:%d/v1/ca/ws" % self.port, "--token",
                                         CA_TOKEN, "--ca-key", ca_key, "--record", self.ca_record], stdout=out,
                                        stderr=subprocess.STDOUT)
        self.cleanups.append(out.close)
        self.cleanups.append(self.stop_ca)
        wait_until("the CA's hello to be acknowledged",
                   lambda: "connected" in read(os.path.join(self.d, "ca.out")))

    def stop_ca(self):
        """Stops the CA, which then writes down every request it received."""
        if self.ca_proc.poll() is None:
            self.ca_proc.terminate()
            try:
                self.ca_proc.wait(10)
            except subprocess.TimeoutExpired:
                self.ca_proc.kill()
                self.ca_proc.wait()

    def ca_seen(self, kind):
        with open(self.ca_record) as f:
            rows = [json.loads(x) for x in f if x.strip()]
        return [r for r in rows if r.get("type") == kind]

    def ssh(self, key, cert=None):
        args = ["ssh", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                "-p", str(self.sshd.port)]
        if cert:
            args += ["-o", "CertificateFile=" + cert]
        args += ["%s@127.0.0.1" % self.user, "true"]
        env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
        return subprocess.run(args, capture_output=True, text=True, timeout=30, env=env)


class FullRoad(GatewayRun):
    def setUp(self):
        self.sshd_program = os.environ.get("KOVRIN_TEST_SSHD", "")
        if not self.sshd_program or not os.access(self.sshd_program, os.X_OK):
            if os.environ.get("CI") == "true":
                self.fail("KOVRIN_TEST_SSHD must name an sshd program under CI=true")
            self.skipTest("KOVRIN_TEST_SSHD is not set: no sshd to log in to")
        if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
            self.skipTest("sshd run as root needs /run/sshd (scripts/lib/test-servers.sh makes it)")
        super().setUp()

    def test_full_road(self):
        self.user = getpass.getuser()
        ca_key = os.path.join(self.d, "user_ca")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca_key], check=True)
        sshd_dir = os.path.join(self.d, "sshd")
        os.makedirs(sshd_dir)
        self.sshd = SSHD(self.sshd_program, sshd_dir, ca_key + ".pub", self.user)
        self.cleanups.append(self.sshd.stop)

        self.start_gateway()
        token = self.banner_token()

        # Phone A becomes root with the banner's token.
        a = peer.Phone("phone-a", name="Alice")
        self.assertEqual(self.register(a, {"enroll_token": token}),
                         {"status": "approved", "signer_id": "phone-a", "role": "root", "approved": True})

        # Phone B registers and waits with its code; A approves it with an
        # identity certificate that no CA can check yet.
        b = peer.Phone("phone-b", kind="p256", name="Bob")
        reg = self.register(b)
        self.assertEqual(reg["status"], "registered")
        b_code = reg["verification_code"]
        b_cert = b"identity certificate of phone-b"
        self.ok("POST", "/v1/signers/phone-b/approve", {"verification_code": b_code, "identity_cert": b64(b_cert)},
                as_=a)
        listed = {s["signer_id"]: s for s in self.ok("GET", "/v1/signers", as_=a)["signers"]}
        self.assertTrue(listed["phone-b"]["approved"])
        self.assertEqual(listed["phone-b"]["pending_identity_cert"], b64(b_cert))
        self.assertFalse(listed["phone-b"]["identity_cert_verified"])
        self.ok("POST", "/v1/admin/promote", {"target_key_id": "phone-b", "target_role": "admin"}, as_=a)

        # A device enrols; B approves it with its code and a signed confirmation.
        dev = peer.Device("dev-1")
        enrolled = self.ok("POST", "/v1/devices/enroll",
                           {"device_id": dev.key_id, "public_key": b64(dev.public_key), "key_type": "ed25519",
                            "name": "workstation", "hostname": "ws1", "key_source": "software",
                            "fallback_reason": "no_tpm"})
        dev_code = enrolled["verification_code"]
        ts = str(int(time.time()))
        self.ok("POST", "/v1/devices/dev-1/approve",
                {"signature": b64(b.sign(peer.device_confirmation("approve", "dev-1", ts))), "timestamp": ts,
                 "verification_code": dev_code}, as_=b)
        self.assertTrue(self.ok("GET", "/v1/devices/dev-1", as_=a)["approved"])

        # A makes the group, the server and the rule.
        self.ok("POST", "/v1/admin/servergroups", {"id": "grp-lab", "name": "Lab"}, as_=a, want=201)
        server = self.ok("POST", "/v1/servers", {"name": "target", "hostname": "localhost", "group_id": "grp-lab",
                                                 "port": self.sshd.port}, as_=a, want=201)
        server_id = server.get("id") or server.get("server", {}).get("id")
        self.ok("POST", "/v1/rules", {"rule_id": "rule-1", "name": "lab login", "device_ids": ["dev-1"],
                                      "server_id": server_id, "principal": self.user,
                                      "approval_chain": [{"step": 1, "signer_id": "phone-b"}],
                                      "ttl_seconds": 300}, as_=a, want=201)

        # The CA connects: the parked certificate is checked and becomes B's.
        self.start_ca(ca_key)

        def b_verified():
            s = {x["signer_id"]: x for x in self.ok("GET", "/v1/signers", as_=a)["signers"]}["phone-b"]
            return s["identity_cert_verified"] and s["identity_cert"] == b64(b_cert) and not s.get("pending_identity_cert")
        wait_until("B's parked certificate to be verified", b_verified)
        gw_id = self.ok("GET", "/v1/gateway/identity")
        gw_pub = base64.b64decode(gw_id["public_key"])
        # The device asks with a fresh key; B approves (v2); the CA signs.
        eph = ed25519.Ed25519PrivateKey.generate()
        eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        asked = self.ok("POST", "/v1/cert/request",
                        {"type": "cert_request", "public_key": b64(eph_pub), "target_host": "localhost",
                         "target_user": self.user, "device_key_id": "dev-1", "signature": b64(dev.sign(eph_pub))},
                        want=202)
        request_id = asked["request_id"]
        pending = self.ok("GET", "/v1/approvals/pending", as_=b)["approvals"]
        self.assertEqual([p.get("request_id") for p in pending], [request_id])
        when = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        fingerprint = hashlib.sha256(eph_pub).hexdigest()
        text = peer.approval_v2(request_id, "approve", when, self.user, "localhost", "phone-b", 1, fingerprint, 300)
        self.ok("POST", "/v1/approval/respond",
                {"type": "approval_response", "request_id": request_id, "approver_key_id": "phone-b",
                 "decision": "approve", "signature": b64(b.sign(text)),
                 "timestamp": when.strftime("%Y-%m-%dT%H:%M:%SZ"), "sig_version": "2"}, as_=b)

        def polled():
            r = self.ok("GET", "/v1/cert/poll/" + request_id)
            return r if r["status"] == "approved" and r.get("certificate") else None
        poll = wait_until("the signed certificate", polled, timeout=30)
        self.assertTrue(peer.check_gateway_sig(poll, gw_pub, gw_id["key_type"]))
        cert_text = base64.b64decode(poll["certificate"])

        # What the CA was asked: identity checks signed by the gateway with
        # their type and id as sent, and a signing request carrying B's
        # approval over the v2 text.
        self.stop_ca()
        checks = self.ca_seen("identity_cert_validate_request")
        self.assertTrue(checks)
        for c in checks:
            self.assertTrue(c["request_id"])
            self.assertTrue(peer.check_gateway_sig(c, gw_pub, gw_id["key_type"]), c)
        self.assertEqual(checks[-1]["signer_public_key"], b.public_key.hex())
        self.assertEqual(base64.b64decode(checks[-1]["cert"]), b_cert)
        # The link's signing frame carries no gateway signature of its own.
        signs = self.ca_seen("ca_sign_request")
        self.assertEqual(len(signs), 1)
        sreq = signs[0]
        self.assertEqual(bytes.fromhex(sreq["public_key"]), eph_pub)
        self.assertEqual(sreq["principal"], self.user)
        proof = sreq["approval_chain"][0]
        self.assertEqual(proof["approver_key_id"], "phone-b")
        self.assertEqual(proof["sig_version"], "2")
        ok_text = peer.approval_v2(request_id, "approve", when, self.user, sreq["target_host"], "phone-b",
                                   proof["tier"], hashlib.sha256(bytes.fromhex(sreq["public_key"])).hexdigest(),
                                   sreq["valid_seconds"])
        b._key._priv.public_key().verify(base64.b64decode(proof["signature"]), ok_text,
                                         ec.ECDSA(hashes.SHA256()))

        # The certificate logs in; the key alone does not.
        key_file = os.path.join(self.d, "eph_key")
        with open(key_file, "wb") as f:
            f.write(eph.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.OpenSSH,
                                      serialization.NoEncryption()))
        os.chmod(key_file, 0o600)
        cert_file = os.path.join(self.d, "login-cert.pub")
        with open(cert_file, "wb") as f:
            f.write(cert_text if cert_text.endswith(b"\n") else cert_text + b"\n")
        login = self.ssh(key_file, cert_file)
        self.assertEqual(login.returncode, 0, login.stderr + read(os.path.join(sshd_dir, "sshd.log")))
        refused = self.ssh(key_file)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("Permission denied", refused.stderr)

        # The ledger's chain holds from the first entry, the admin changes in it.
        self.gw.stop()
        self.cleanups.remove(self.gw.kill)
        v = subprocess.run([sys.executable, VERIFY_LEDGER, "sqlite", self.db], capture_output=True, text=True)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        import sqlite3
        db = sqlite3.connect(self.db)
        actions = [tuple(r) for r in db.execute("SELECT action, resource_type, resource_id FROM ledger ORDER BY sequence")]
        db.close()
        for want in [("PROMOTE", "admin", "phone-a"), ("UPDATE", "admin", "phone-b"), ("PROMOTE", "admin", "phone-b"),
                     ("UPDATE", "system", "dev-1"), ("CREATE", "session", request_id)]:
            self.assertIn(want, actions)

        # No secret reached the log.
        with open(self.gw.stderr_path) as f:
            err = f.read()
        for secret in (CA_TOKEN, REVIEW_TOKEN, token, '"%s"' % b_code, '"%s"' % dev_code, "verification_code"):
            self.assertNotIn(secret, err)
        msgs = [r.get("msg") for r in bb.log_records(err)]
        for m in ("root_bootstrapped", "approve_identity_cert_parked", "identity_cert_promoted", "device_approved",
                  "review_token_enabled"):
            self.assertIn(m, msgs)


class Tokens(GatewayRun):
    """The enrolment and review tokens on the binary (no sshd needed)."""

    def test_tokens(self):
        self.start_gateway()
        token = self.banner_token()
        self.assertEqual(self.gw.output().count("  Token: "), 1)
        rows = [
            # phone, extra members, status and role wanted, log record wanted
            (peer.Phone("t-wrong"), {"enroll_token": token[:-1] + ("0" if token[-1] != "0" else "1")},
             "registered", "user", "enroll_token_rejected"),
            (peer.Phone("t-root"), {"enroll_token": token}, "approved", "root", "root_bootstrapped"),
            (peer.Phone("t-again"), {"enroll_token": token}, "registered", "user", "enroll_token_ignored"),
            (peer.Phone("t-review"), {"review_token": REVIEW_TOKEN}, "approved", "super_admin", "signer_auto_approved"),
            (peer.Phone("t-review-off"), {"review_token": REVIEW_TOKEN[:-1] + "X"}, "registered", "user", None),
            (peer.Phone("t-review-long"), {"review_token": REVIEW_TOKEN + "0"}, "registered", "user", None),
        ]
        for phone, extra, status, role, record in rows:
            got = self.register(phone, extra)
            self.assertEqual((got["status"], got["role"]), (status, role), phone.key_id)
            if record:
                rec = self.gw.wait_for(record)
                self.assertEqual(rec["signer_id"], phone.key_id)
        # One id, one key, across both kinds.
        clash = peer.Phone("t-root")
        status, body = self.send("POST", "/v1/devices/enroll",
                                 {"device_id": "t-root", "public_key": b64(clash.public_key)})
        self.assertEqual(status, 409)
        self.assertEqual(body["error"], "identity already registered with a different key "
                                        "\u2014 ask an admin to revoke the old one first")
        err = read(self.gw.stderr_path)
        self.assertNotIn(token, err)
        self.assertNotIn(REVIEW_TOKEN, err)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    bb.BINARY = sys.argv.pop(1)
    TEST_CA = sys.argv.pop(1)
    unittest.main(verbosity=2)
