#!/usr/bin/env python3
"""Black-box tests of the kovrin-gateway binary: command line, configuration,
start-up failures, serving on SQLite and PostgreSQL, TLS from files, signals,
the root-enrolment banner (its QR code decoded with zbarimg of zbar-tools).

Usage: gateway_blackbox_test.py <path to kovrin-gateway>
PostgreSQL cases use KOVRIN_TEST_PG (libpq conninfo); without it they are
skipped, or fail under CI=true.
"""
import base64
import fcntl
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None
START_TIMEOUT = 30


# Ports for the gateways under test come from below the kernel's ephemeral
# range, so no socket bound to port 0 can take one between free_port() and the
# gateway's bind, or while a restarted gateway is down. A lock file per port,
# shared with the C++ tests' servers and held until this process ends, keeps
# two tests from picking the same one.
_PORT_FIRST, _PORT_COUNT = 20000, 12000
_held_ports = []


def free_port():
    lock_dir = os.path.join(tempfile.gettempdir(), "kovrin-test-ports-%d" % os.getuid())
    os.makedirs(lock_dir, exist_ok=True)
    start = random.randrange(_PORT_COUNT)
    for i in range(200):
        port = _PORT_FIRST + (start + i * 61) % _PORT_COUNT
        f = open(os.path.join(lock_dir, str(port)), "a")
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
        except OSError:
            f.close()
            continue
        _held_ports.append(f)
        return port
    raise AssertionError("no free test port")


def log_records(text):
    """The JSON log records in a stderr text (other lines are ignored)."""
    out = []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("{"):
            try:
                out.append(json.loads(line))
            except json.JSONDecodeError:
                pass
    return out


def run(args, timeout=60, env=None, cwd=None):
    return subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd)


class Gateway:
    """A gateway process started in its own temporary directory."""

    def __init__(self, args, cwd):
        self.port = None
        self.cwd = cwd
        self.stderr_path = os.path.join(cwd, "stderr.log")
        self.stdout_path = os.path.join(cwd, "stdout.log")
        self.stderr = open(self.stderr_path, "w")
        self.stdout = open(self.stdout_path, "w")
        self.proc = subprocess.Popen([BINARY] + args, stdout=self.stdout, stderr=self.stderr, cwd=cwd)

    def output(self):
        with open(self.stdout_path, encoding="utf-8") as f:
            return f.read()

    def records(self):
        with open(self.stderr_path) as f:
            return log_records(f.read())

    def wait_for(self, msg, timeout=START_TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.records():
                if r.get("msg") == msg:
                    return r
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("no %r record; stderr:\n%s" % (msg, open(self.stderr_path).read()))

    def wait_listening(self, port, timeout=START_TIMEOUT):
        self.wait_for("gateway_listening", timeout)
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError("exited %d; stderr:\n%s" % (self.proc.returncode, open(self.stderr_path).read()))
                time.sleep(0.05)
        raise AssertionError("port %d never opened" % port)

    def stop(self, sig=signal.SIGTERM, timeout=45):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.stderr.close()
            self.stdout.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()
        self.stdout.close()


def http_get(port, path, tls_context=None, timeout=10):
    """A minimal HTTP/1.1 GET: returns (status, headers dict lower-cased, body)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if tls_context is not None:
        sock = tls_context.wrap_socket(sock, server_hostname="localhost")
    sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode())
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


class CommandLine(unittest.TestCase):
    def test_version(self):
        r = run(["-version"])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "kovrin-gateway 0.29.0\n")
        r = run(["--version=true"])
        self.assertEqual(r.stdout, "kovrin-gateway 0.29.0\n")

    def test_help(self):
        for flag in ("-h", "-help", "--help"):
            r = run([flag])
            self.assertEqual(r.returncode, 0, flag)
            self.assertIn("Usage of kovrin-gateway:", r.stderr)
            self.assertIn("-sqlite", r.stderr)
            self.assertEqual(r.stdout, "")

    def test_bad_flags_exit_2(self):
        cases = [
            (["-nope"], "flag provided but not defined: -nope"),
            (["-cert-ttl", "abc"], 'invalid value "abc" for flag -cert-ttl'),
            (["-listen"], "flag needs an argument: -listen"),
            (["-version=yes"], 'invalid boolean value "yes" for -version'),
        ]
        for args, want in cases:
            r = run(args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(want, r.stderr, args)
            self.assertIn("Usage of kovrin-gateway:", r.stderr)

    def test_stray_argument_ends_the_process_before_anything_opens(self):
        with tempfile.TemporaryDirectory() as d:
            db = os.path.join(d, "g.db")
            listen = "127.0.0.1:%d" % free_port()
            cases = [
                (["gateway.toml", "-sqlite", db, "-listen", listen], "gateway.toml"),
                (["-sqlite", db, "-listen", listen, "extra"], "extra"),
                (["-version", "now"], "now"),
                (["-sqlite", db, "--", "-listen", listen], "-listen"),
                (["-sqlite", db, "audit open"], "audit open"),
            ]
            for args, stray in cases:
                with self.subTest(args=args):
                    r = run(args, cwd=d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(r.stderr, "kovrin-gateway: unexpected argument %s: flags come before arguments, "
                                               "and the configuration file is given with -config "
                                               "(kovrin-gateway -config gateway.toml ...)\n" % json.dumps(stray))
                    self.assertEqual(r.stdout, "")
                    self.assertEqual(os.listdir(d), [])  # no database, lock or key file

    def test_audit_open_runs_before_version(self):
        r = run(["-version", "audit-open"])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "usage: kovrin-gateway audit-open <export-file> [audit-key-path]\n")
        with tempfile.TemporaryDirectory() as d:
            export = os.path.join(d, "export.txt")
            open(export, "w").close()
            r = run(["audit-open", export, os.path.join(d, "missing.pem")])
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith("no audit key at %s\n" % os.path.join(d, "missing.pem")))
            self.assertFalse(os.path.exists(os.path.join(d, "missing.pem")))


class Configuration(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        p = os.path.join(self.d, name)
        with open(p, "w") as f:
            f.write(text)
        return p

    def assert_config_failure(self, text, want_error):
        path = self.write("gateway.toml", text)
        r = run(["-config", path, "-sqlite", os.path.join(self.d, "g.db")], cwd=self.d)
        self.assertEqual(r.returncode, 1, r.stderr)
        recs = [x for x in log_records(r.stderr) if x.get("msg") == "config_load_failed"]
        self.assertEqual(len(recs), 1, r.stderr)
        self.assertEqual(recs[0]["level"], "ERROR")
        self.assertEqual(recs[0]["path"], path)
        self.assertIn(want_error, recs[0]["error"])

    def test_config_errors(self):
        self.assert_config_failure("[server\nlisten_addr = ':1'\n", "parse config")
        self.assert_config_failure("[server]\nlisten_addr = 8443\n", "incompatible types")
        self.assert_config_failure("[webadmin]\nlogin_ttl = '5 minutes'\n", "time: unknown unit")
        self.assert_config_failure("[redis]\ndb = 'zero'\n", "incompatible types")

    def test_missing_config_file(self):
        r = run(["-config", os.path.join(self.d, "absent.toml")], cwd=self.d)
        self.assertEqual(r.returncode, 1)
        rec = [x for x in log_records(r.stderr) if x.get("msg") == "config_load_failed"][0]
        self.assertIn("read config", rec["error"])

    def test_unknown_keys_are_named_and_the_file_still_loads(self):
        port = free_port()
        cfg = self.write("gateway.toml", "\n".join([
            "[server]",
            "lisen = '127.0.0.1:%d'" % free_port(),
            "listen_addr = '127.0.0.1:%d'" % port,
            "[ca]",
            "token = 'ca-token-of-the-file'",
            "[database]",
            "ttl = 600",
            "[sever]",
            "public_url = 'https://gw.example'",
            "[gateway_key]",
            "tpm_disabled = true",
            "[update_check]",
            "enabled = false",
            ""]))
        gw = Gateway(["-config", cfg, "-sqlite", os.path.join(self.d, "g.db"), "-log-level", "info"], self.d)
        try:
            gw.wait_listening(port)
            recs = gw.records()
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.kill()
        got = [(r["level"], r["line"], r["section"], r["key"], r.get("suggestion"), r["path"])
               for r in recs if r.get("msg") == "config_unknown_key"]
        self.assertEqual(got, [
            ("WARN", 2, "server", "lisen", "server.listen_addr", cfg),
            ("WARN", 7, "database", "ttl", "cert.ttl", cfg),
            ("WARN", 9, "sever", "public_url", "server.public_url", cfg),
        ])
        msgs = [r.get("msg") for r in recs]
        self.assertLess(msgs.index("config_loaded"), msgs.index("config_unknown_key"))
        self.assertLess(msgs.index("config_unknown_key"), msgs.index("db_connected"))
        # The keys it knows were read: the listener and the CA token.
        self.assertNotIn("ca_token_missing", msgs)
        self.assertNotIn("ca-token-of-the-file", open(gw.stderr_path).read())

    def test_unreachable_postgres(self):
        port = free_port()
        conn = "host=127.0.0.1 port=%d user=kovrin dbname=kovrin sslmode=disable connect_timeout=2" % port
        r = run(["-db", conn, "-listen", "127.0.0.1:%d" % free_port()], cwd=self.d)
        self.assertEqual(r.returncode, 1, r.stderr)
        rec = [x for x in log_records(r.stderr) if x.get("msg") == "gateway_create_failed"][0]
        self.assertTrue(rec["error"].startswith("ping database: "), rec["error"])
        self.assertNotIn("password", rec["error"])

    def test_unwritable_key_path(self):
        blocker = self.write("not-a-dir", "x")
        cfg = self.write("gateway.toml", "[gateway_key]\nkey_path = '%s/key.pem'\ntpm_disabled = true\n" % blocker)
        r = run(["-config", cfg, "-sqlite", os.path.join(self.d, "g.db"), "-listen", "127.0.0.1:%d" % free_port()],
                cwd=self.d)
        self.assertEqual(r.returncode, 1, r.stderr)
        rec = [x for x in log_records(r.stderr) if x.get("msg") == "gateway_create_failed"][0]
        self.assertTrue(rec["error"].startswith("init gateway key: file signer at "), rec["error"])


class GatewayCase(unittest.TestCase):
    """Gateways started in a temporary directory of the test's own."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.gw = None

    def tearDown(self):
        if self.gw is not None:
            self.gw.kill()
        self.dir.cleanup()

    def start(self, extra, port=None, config=None):
        port = port or free_port()
        args = ["-listen", "127.0.0.1:%d" % port] + extra
        if config is not None:
            # The release check would look for the public index: tests never
            # reach outside this machine.
            if "[update_check]" not in config:
                config += "\n[update_check]\nenabled = false\n"
            p = os.path.join(self.d, "gateway.toml")
            with open(p, "w") as f:
                f.write(config)
            args = ["-config", p] + args
        self.gw = Gateway(args, self.d)
        return port


class Serving(GatewayCase):
    def assert_failed_before_serving(self, want_error):
        """The start ended with one "gateway_error", before any banner, token
        or "gateway_listening"."""
        self.assertEqual(self.gw.output(), "")
        recs = self.gw.records()
        msgs = [r.get("msg") for r in recs]
        self.assertNotIn("gateway_listening", msgs)
        err = [r for r in recs if r.get("msg") == "gateway_error"]
        self.assertEqual(len(err), 1, msgs)
        self.assertEqual(err[0]["level"], "ERROR")
        self.assertIn(want_error, err[0]["error"].lower())

    def test_sqlite_start_serve_and_stop(self):
        os.makedirs(os.path.join(self.d, "data"))
        port = self.start(["-sqlite", os.path.join(self.d, "data", "gateway.db")],
                          config="[gateway_key]\ntpm_disabled = true\n")
        self.gw.wait_listening(port)
        rec = self.gw.wait_for("gateway_listening")
        self.assertEqual(rec["tls"], "none")
        self.assertEqual(rec["addr"], "127.0.0.1:%d" % port)
        db = self.gw.wait_for("db_connected")
        self.assertEqual(db["driver"], "sqlite")
        self.assertEqual(db["mode"], "single-node")
        ident = self.gw.wait_for("gateway_identity")
        self.assertEqual(ident["source"], "file")
        self.assertEqual(len(ident["fingerprint"]), 64)
        # The key lives beside the database file, mode 0600.
        key = os.path.join(self.d, "data", "gateway_key.pem")
        self.assertTrue(os.path.exists(key))
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        status, headers, body = http_get(port, "/nowhere")
        self.assertEqual(status, 404)
        self.assertEqual(body, b"404 page not found\n")
        self.assertRegex(headers.get("x-trace-id", ""), "^[0-9a-f]{16}$")
        self.assertEqual(self.gw.stop(signal.SIGTERM), 0)
        msgs = [r.get("msg") for r in self.gw.records()]
        self.assertIn("shutting_down", msgs)
        self.assertIn("http_request", msgs)
        self.assertNotIn("gateway_error", msgs)
        self.assertNotIn("config_unknown_key", msgs)
        # Without a CA token: one warning, before the listener's record.
        warn = [r for r in self.gw.records() if r.get("msg") == "ca_token_missing"]
        self.assertEqual(len(warn), 1, msgs)
        self.assertEqual(warn[0]["level"], "WARN")
        self.assertEqual(warn[0]["note"],
                         "no CA service can connect to this gateway until [ca] token or -ca-token is set")
        self.assertLess(msgs.index("ca_token_missing"), msgs.index("gateway_listening"))

    def test_postgres_start(self):
        conn = os.environ.get("KOVRIN_TEST_PG")
        if not conn:
            if os.environ.get("CI") == "true":
                self.fail("KOVRIN_TEST_PG is not set, but CI=true needs the server")
            self.skipTest("KOVRIN_TEST_PG is not set; scripts/test starts this test server")
        key = os.path.join(self.d, "key.pem")
        port = self.start(["-db", conn], config="[gateway_key]\nkey_path = '%s'\ntpm_disabled = true\n" % key)
        self.gw.wait_listening(port)
        db = self.gw.wait_for("db_connected")
        self.assertEqual(db["driver"], "postgres")
        self.assertEqual(db["pool_open"], 50)
        self.assertEqual(db["pool_idle"], 25)
        self.assertEqual(db["conn_lifetime_min"], 30)
        self.assertEqual(self.gw.stop(signal.SIGINT), 0)

    def test_port_in_use(self):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        try:
            self.start(["-sqlite", os.path.join(self.d, "g.db")], port=port,
                       config="[gateway_key]\ntpm_disabled = true\n")
            self.assertEqual(self.gw.proc.wait(timeout=START_TIMEOUT), 1)
            self.assert_failed_before_serving("address already in use")
        finally:
            holder.close()

    def test_acme_mode_binds_443_before_the_banner(self):
        # The automatic mode listens on ":443". Whatever keeps this test from
        # holding it (another server, no privilege) keeps the gateway from it
        # too, so the bind fails either way; no ACME authority is reached.
        holder = socket.socket(socket.AF_INET6)
        try:
            holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            holder.bind(("::", 443))
            holder.listen(1)
        except OSError:
            holder.close()
            holder = None
        env = dict(os.environ, KOVRIN_TEST_ACME_DIRECTORY="https://127.0.0.1:%d/dir" % free_port())
        try:
            cfg = os.path.join(self.d, "gateway.toml")
            with open(cfg, "w") as f:
                f.write("[gateway_key]\ntpm_disabled = true\n[update_check]\nenabled = false\n")
            r = run(["-config", cfg, "-sqlite", os.path.join(self.d, "g.db"), "-autocert", "gw.example.test",
                     "-autocert-cache", os.path.join(self.d, "acme")], env=env, cwd=self.d)
        finally:
            if holder is not None:
                holder.close()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        msgs = [x.get("msg") for x in log_records(r.stderr)]
        self.assertIn("tls_autocert_enabled", msgs)
        for absent in ("gateway_listening", "http01_challenge_listening", "enroll_root_exists"):
            self.assertNotIn(absent, msgs)
        err = [x for x in log_records(r.stderr) if x.get("msg") == "gateway_error"]
        self.assertEqual(len(err), 1, r.stderr)
        self.assertTrue(err[0]["error"].startswith("listen tcp :443: "), err[0]["error"])

    def test_signal_during_unfinished_request(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                port = self.start(["-sqlite", os.path.join(self.d, "g%d.db" % sig)],
                                  config="[gateway_key]\ntpm_disabled = true\n")
                self.gw.wait_listening(port)
                # A request whose body has not all arrived yet when the signal
                # comes: it is answered or its connection closed, and the
                # process ends with status 0.
                s = socket.create_connection(("127.0.0.1", port), timeout=40)
                s.sendall(b"POST /v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345")
                time.sleep(0.2)
                self.gw.proc.send_signal(sig)
                time.sleep(0.2)
                self.gw.proc.send_signal(sig)  # a second signal must not kill the shutdown
                try:
                    s.sendall(b"67890")
                    data = s.recv(65536)
                except OSError:
                    data = b""
                s.close()
                self.assertTrue(data == b"" or data.startswith(b"HTTP/1.1 "), data)
                self.assertEqual(self.gw.proc.wait(timeout=45), 0)
                self.gw.kill()
                self.gw = None

    def test_tls_from_files(self):
        cert = os.path.join(self.d, "cert.pem")
        key = os.path.join(self.d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)
        port = self.start(["-sqlite", os.path.join(self.d, "g.db"), "-tls-cert", cert, "-tls-key", key],
                          config="[gateway_key]\ntpm_disabled = true\n")
        self.gw.wait_listening(port)
        self.assertEqual(self.gw.wait_for("gateway_listening")["tls"], "manual")
        ctx = ssl.create_default_context(cafile=cert)
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        tls = ctx.wrap_socket(raw, server_hostname="localhost")
        self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")
        self.assertIn(tls.version(), ("TLSv1.2", "TLSv1.3"))
        tls.close()
        status, _, body = http_get(port, "/nowhere", tls_context=ssl.create_default_context(cafile=cert))
        self.assertEqual(status, 404)
        # TLS 1.1 is refused.
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname = False
        old.verify_mode = ssl.CERT_NONE
        try:
            old.minimum_version = ssl.TLSVersion.TLSv1_1
            old.maximum_version = ssl.TLSVersion.TLSv1_1
            with self.assertRaises((ssl.SSLError, OSError)):
                old.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=5))
        except ValueError:
            pass  # the local OpenSSL cannot even offer TLS 1.1
        self.assertEqual(self.gw.stop(), 0)

    def test_tls_cert_without_key_refuses_to_start(self):
        cert = os.path.join(self.d, "cert.pem")
        open(cert, "w").close()
        self.start(["-sqlite", os.path.join(self.d, "g.db"), "-tls-cert", cert],
                   config="[gateway_key]\ntpm_disabled = true\n")
        self.assertEqual(self.gw.proc.wait(timeout=START_TIMEOUT), 1)
        self.assert_failed_before_serving("certificate file given without key file")

    def test_passphrase_key_refuses_to_start(self):
        cert = os.path.join(self.d, "cert.pem")
        key = os.path.join(self.d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-passout", "pass:secret",
                        "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        self.start(["-sqlite", os.path.join(self.d, "g.db"), "-tls-cert", cert, "-tls-key", key],
                   config="[gateway_key]\ntpm_disabled = true\n")
        # No terminal prompt: it fails at once.
        self.assertEqual(self.gw.proc.wait(timeout=START_TIMEOUT), 1)
        self.assert_failed_before_serving("encrypted")


class SQLiteFile(GatewayCase):
    CONFIG = "[gateway_key]\ntpm_disabled = true\n"

    def register_signers(self, port, ids):
        for i in ids:
            body = json.dumps({"device_id": i, "public_key": base64.b64encode(os.urandom(32)).decode(),
                               "key_type": "ed25519", "platform": "ios", "name": i}).encode()
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(b"POST /v1/signers/register HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                         b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            sock.close()
            self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data)

    def test_clean_stop_leaves_every_row_in_the_database_file(self):
        # What an operator's backup of "the database file" gets: the file
        # alone, without its -wal and -shm companions.
        db = os.path.join(self.d, "kovrin.db")
        port = self.start(["-sqlite", db], config=self.CONFIG)
        self.gw.wait_listening(port)
        ids = ["phone-%d" % i for i in range(5)]
        self.register_signers(port, ids)
        self.assertEqual(self.gw.stop(signal.SIGTERM), 0)
        self.assertFalse(os.path.exists(db + "-wal") and os.path.getsize(db + "-wal") > 0,
                         "the write-ahead log still holds data")
        copy_dir = os.path.join(self.d, "backup")
        os.makedirs(copy_dir)
        copy = os.path.join(copy_dir, "kovrin.db")
        shutil.copyfile(db, copy)
        conn = sqlite3.connect(copy)
        try:
            got = [r[0] for r in conn.execute("SELECT signer_id FROM signers ORDER BY signer_id")]
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        finally:
            conn.close()
        self.assertEqual(got, ids)

    def test_lock_file_failure_is_a_start_failure(self):
        blocker = os.path.join(self.d, "a-file")
        open(blocker, "w").close()
        cases = [
            ("missing directory", os.path.join(self.d, "nowhere", "kovrin.db"), "no such file or directory"),
            ("a file for a directory", os.path.join(blocker, "kovrin.db"), "not a directory"),
        ]
        for name, db, why in cases:
            with self.subTest(name=name):
                self.start(["-sqlite", db], config=self.CONFIG)
                self.assertEqual(self.gw.proc.wait(timeout=START_TIMEOUT), 1)
                with open(self.gw.stderr_path) as f:
                    lines = f.read().splitlines()
                # Every line a record: no plain line.
                self.assertEqual(len(log_records("\n".join(lines))), len(lines), lines)
                recs = self.gw.records()
                self.assertEqual([r.get("msg") for r in recs], ["config_loaded", "gateway_create_failed"])
                self.assertEqual(recs[1]["level"], "ERROR")
                self.assertEqual(recs[1]["error"], "open database: open %s.lock: %s" % (db, why))
                self.assertEqual(self.gw.output(), "")
                self.gw.kill()
                self.gw = None

    def test_one_gateway_per_database_file(self):
        db = os.path.join(self.d, "data", "kovrin.db")
        os.makedirs(os.path.dirname(db))
        os.makedirs(os.path.join(self.d, "elsewhere"))
        os.symlink(db, os.path.join(self.d, "elsewhere", "link.db"))
        port = self.start(["-sqlite", db], config=self.CONFIG)
        self.gw.wait_listening(port)
        first = self.gw
        real = os.path.realpath(db)
        want = ("kovrin-gateway: database %s is in use by another gateway (process %d, lock file %s.lock); "
                "a gateway on SQLite runs alone" % (real, first.proc.pid, real))
        cfg = os.path.join(self.d, "gateway.toml")
        # The same file by its path, a relative path and a link.
        for name, path, cwd in (("path", db, None), ("relative", "kovrin.db", os.path.dirname(db)),
                                ("link", os.path.join(self.d, "elsewhere", "link.db"), None)):
            with self.subTest(name=name):
                if cwd is None:
                    cwd = os.path.join(self.d, "second-" + name)
                    os.makedirs(cwd)
                second = Gateway(["-config", cfg, "-sqlite", path, "-listen", "127.0.0.1:%d" % free_port()], cwd)
                try:
                    self.assertEqual(second.proc.wait(timeout=START_TIMEOUT), 1)
                finally:
                    second.kill()
                # A plain line after the configuration's record, nothing else.
                with open(second.stderr_path) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[-1], want)
                self.assertEqual([r.get("msg") for r in log_records("\n".join(lines))], ["config_loaded"])
        # The first one serves on.
        self.assertEqual(http_get(port, "/nowhere")[0], 404)
        self.register_signers(port, ["phone-a"])
        self.assertEqual(first.stop(), 0)

        # After a clean stop the file is free; after a SIGKILL too.
        port = self.start(["-sqlite", db], config=self.CONFIG)
        self.gw.wait_listening(port)
        self.gw.kill()
        port = self.start(["-sqlite", db], config=self.CONFIG)
        self.gw.wait_listening(port)
        self.assertEqual(self.gw.stop(), 0)


def qr_modules(rows):
    """The module matrix a banner's QR lines draw, True for light."""
    halves = {"\u2588": (True, True), " ": (False, False), "\u2580": (True, False), "\u2584": (False, True)}
    out = []
    for line in rows:
        pairs = [halves[ch] for ch in line]
        out.append([t for t, _ in pairs])
        out.append([b for _, b in pairs])
    return out


def decode_qr(rows, directory):
    """Decodes the drawn code with zbarimg from a picture of its modules."""
    modules = qr_modules(rows)
    scale = 6
    width, height = len(modules[0]) * scale, len(modules) * scale
    pixels = bytearray()
    for row in modules:
        line = b"".join((b"\xff" if light else b"\x00") * scale for light in row)
        pixels += line * scale
    path = os.path.join(directory, "qr.pgm")
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (width, height) + bytes(pixels))
    r = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("zbarimg failed: %s" % r.stderr)
    return r.stdout.strip()


class RootEnrollment(GatewayCase):
    RULE = "\u2550" * 66

    def banner_parts(self, text):
        lines = text.split("\n")
        self.assertEqual(lines[:5], ["", self.RULE,
                                     "  \U0001F511  ROOT ENROLLMENT \u2014 scan or paste into the ZOR app to become root",
                                     self.RULE, ""])
        self.assertEqual(lines[-1], "")  # the text ends with a line end
        tail = lines[-9:-1]
        self.assertEqual(tail[0], "")
        self.assertTrue(tail[1].startswith("  Link : "), tail[1])
        self.assertTrue(tail[2].startswith("  Token: "), tail[2])
        self.assertEqual(tail[3], "  Valid: 15m0s \u00b7 single use \u00b7 auto-disables once root is enrolled")
        self.assertEqual(tail[4], "  No camera on this screen? Copy the Link line to the phone and use")
        self.assertEqual(tail[5], '  "Paste enrollment link" in the ZOR app \u2014 same result as scanning.')
        self.assertEqual(tail[6], self.RULE)
        self.assertEqual(tail[7], "")
        return lines[5:-9], tail[1][len("  Link : "):], tail[2][len("  Token: "):]

    def require_zbarimg(self):
        if shutil.which("zbarimg"):
            return True
        if os.environ.get("CI") == "true":
            self.fail("zbarimg is not installed, but CI=true needs it (scripts/install-deps adds zbar-tools)")
        return False

    def test_banner_on_a_fresh_gateway_and_none_once_root_exists(self):
        db = os.path.join(self.d, "g.db")
        port = self.start(["-sqlite", db, "-public-url", "https://10.0.0.5:8443"],
                          config="[gateway_key]\ntpm_disabled = true\n")
        self.gw.wait_listening(port)
        qr, link, token = self.banner_parts(self.gw.output())
        self.assertRegex(token, "^[0-9a-f]{64}$")
        self.assertEqual(link, "roderurer://enroll?gw=https%3A%2F%2F10.0.0.5%3A8443&insecure=1&role=root&t=" + token)
        self.assertTrue(qr and all(set(row) <= set("\u2588\u2580\u2584 ") for row in qr), qr)
        if self.require_zbarimg():
            self.assertEqual(decode_qr(qr, self.d), link)
        msgs = [r.get("msg") for r in self.gw.records()]
        self.assertNotIn("enroll_root_exists", msgs)
        with open(self.gw.stderr_path) as f:
            self.assertNotIn(token, f.read())  # the token is never logged
        self.assertEqual(self.gw.stop(), 0)

        # A root signer in the store: no banner, no token.
        conn = sqlite3.connect(db)
        conn.execute("INSERT INTO signers (signer_id, name, public_key, key_type, platform, role, registered_at, "
                     "approved, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     ("root-1", "Root", b"\x04" + bytes(range(64)), "p256", "ios", "root",
                      "2026-01-01T00:00:00Z", 1, "2026-01-01T00:00:00Z"))
        conn.commit()
        conn.close()
        port = self.start(["-sqlite", db, "-public-url", "https://10.0.0.5:8443"],
                          config="[gateway_key]\ntpm_disabled = true\n")
        self.gw.wait_listening(port)
        rec = self.gw.wait_for("enroll_root_exists")
        self.assertEqual(rec["component"], "enroll")
        self.assertEqual(rec["note"], "no enrollment token needed")
        self.assertEqual(self.gw.output(), "")
        self.assertEqual(self.gw.stop(), 0)

    def test_derived_public_url_has_no_insecure_flag(self):
        port = self.start(["-sqlite", os.path.join(self.d, "g.db")], config="[gateway_key]\ntpm_disabled = true\n")
        self.gw.wait_listening(port)
        qr, link, token = self.banner_parts(self.gw.output())
        self.assertEqual(link, "roderurer://enroll?gw=http%%3A%%2F%%2F127.0.0.1%%3A%d&role=root&t=%s" % (port, token))
        if self.require_zbarimg():
            self.assertEqual(decode_qr(qr, self.d), link)
        self.assertEqual(self.gw.stop(), 0)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
