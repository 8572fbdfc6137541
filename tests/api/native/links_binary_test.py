#!/usr/bin/env python3
"""The relay challenge, the open-in-app page, the channel list and the relay
archive of the real kovrin-gateway binary on SQLite.

Usage: links_binary_test.py <path to kovrin-gateway>
The challenge's signature is checked with python3-cryptography over the fixed
prefix and the nonce text, with the key the answer names, which must be the
key of /v1/gateway/identity and of the key file. The page is read with
Python's html.parser. The archive is read through a small relay on loopback
that records what it was asked.
"""
import base64
import http.server
import json
import os
import re
import sys
import tempfile
import threading
import unittest
import urllib.parse
from html.parser import HTMLParser

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "peers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cmd", "gateway"))

import gateway_blackbox_test as bb  # noqa: E402
import gateway_node as gn  # noqa: E402
import native_peer as peer  # noqa: E402

PREFIX = b"zor-relay-challenge-v1:"
PUBLIC_URL = "https://gw.example.test:8443/base path/"
NONCE_ERROR = {"error": "nonce must be 32 random bytes, base64url without padding"}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def expected_link(event, ident=""):
    """The deep link, escaped as Go's url.PathEscape and url.QueryEscape do."""
    link = "roderurer://open/" + urllib.parse.quote(event, safe="$&+:=@")
    if ident:
        link += "/" + urllib.parse.quote(ident, safe="$&+:=@")
    return link + "?gw=" + urllib.parse.quote_plus(PUBLIC_URL.rstrip("/"), safe="")


class PageParser(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.scripts = []
        self.title = ""
        self.metas = []
        self._in = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a":
            self.links.append(a.get("href"))
        elif tag == "meta":
            self.metas.append(a)
        if tag in ("script", "title"):
            self._in = tag
            if tag == "script":
                self.scripts.append("")

    def handle_endtag(self, tag):
        if tag == self._in:
            self._in = None

    def handle_data(self, data):
        if self._in == "script":
            self.scripts[-1] += data
        elif self._in == "title":
            self.title += data


class FakeRelay(http.server.BaseHTTPRequestHandler):
    """Answers the archive with an empty page and remembers each query."""
    queries = []

    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        if u.path == "/v1/audit":
            FakeRelay.queries.append(urllib.parse.parse_qs(u.query, keep_blank_values=True))
            body = json.dumps({"records": [], "next_after": 9}).encode()
            self.send_response(200)
        else:
            body = b"{}"
            self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET

    def log_message(self, *args):
        pass


class Links(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.relay = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeRelay)
        threading.Thread(target=cls.relay.serve_forever, daemon=True).start()
        cls.root = peer.Phone("links-root", role="root")
        cls.super = peer.Phone("links-super", role="super_admin")
        extra = ("[server]\npublic_url = '%s'\n[push_relay]\nurl = 'http://127.0.0.1:%d'\nauth_token = 'relay-token'\n"
                 "audit_key_path = '%s'\n" % (PUBLIC_URL, cls.relay.server_address[1],
                                               os.path.join(cls.tmp.name, "audit.pem")))
        cls.node = cls.seeded("gw", extra)
        cls.bare = gn.Node(cls.tmp.name, "bare", ["-sqlite", os.path.join(cls.tmp.name, "bare.db")])
        cls.bare.start()

    @classmethod
    def seeded(cls, name, extra):
        node = gn.Node(cls.tmp.name, name, ["-sqlite", os.path.join(cls.tmp.name, name + ".db")], extra)
        node.start()  # makes the tables
        node.stop()
        peer.seed_sqlite(os.path.join(cls.tmp.name, name + ".db"), signers=[cls.root, cls.super])
        node.start()
        return node

    @classmethod
    def tearDownClass(cls):
        cls.node.kill()
        cls.bare.kill()
        cls.relay.shutdown()
        cls.tmp.cleanup()

    def get(self, target, node=None, who=None):
        h = gn.signed(who, "GET", target) if who is not None else {}
        return (node or self.node).send("GET", target, b"", h)

    def test_challenge_is_signed_with_the_gateway_key(self):
        nonce = b64url(os.urandom(32))
        self.assertEqual(len(nonce), 43)
        status, _, body = self.get("/v1/relay/challenge?nonce=" + nonce)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        for k in ("signature", "public_key"):
            self.assertNotIn("=", answer[k])
            self.assertIsNone(re.search(r"[+/]", answer[k]))
        pub = unb64url(answer["public_key"])
        sig = unb64url(answer["signature"])
        Ed25519PublicKey.from_public_bytes(pub).verify(sig, PREFIX + nonce.encode())
        # The text of the nonce is signed, not its bytes.
        with self.assertRaises(InvalidSignature):
            Ed25519PublicKey.from_public_bytes(pub).verify(sig, PREFIX + unb64url(nonce))

        # The same key as the gateway shows elsewhere and keeps in its file.
        _, _, ident = self.get("/v1/gateway/identity")
        ident = json.loads(ident)
        self.assertEqual(ident["key_type"], "ed25519")
        self.assertEqual(base64.b64decode(ident["public_key"]), pub)
        # The key file holds the 32-byte seed (then the public half) in PEM armour.
        with open(os.path.join(self.node.dir, "key.pem")) as f:
            armour = f.read().strip().splitlines()
        self.assertEqual(armour[0], "-----BEGIN ED25519 PRIVATE KEY-----")
        seed = base64.b64decode("".join(armour[1:-1]))[:32]
        derived = Ed25519PrivateKey.from_private_bytes(seed).public_key()
        self.assertEqual(derived.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw), pub)

    def test_challenge_refuses_every_other_nonce_form(self):
        raw = os.urandom(32)
        good = b64url(raw)
        cases = {
            "standard base64 with padding": urllib.parse.quote(base64.b64encode(raw).decode(), safe=""),
            "42 characters": good[:42],
            "44 characters": good + "A",
            "44 characters, 33 bytes": b64url(raw + b"\x01")[:44],
            "a line feed inside": good[:20] + "%0A" + good[20:],
            "missing": "",
        }
        for name, nonce in cases.items():
            status, _, body = self.get("/v1/relay/challenge?nonce=" + nonce)
            self.assertEqual(status, 400, name)
            self.assertEqual(json.loads(body), NONCE_ERROR, name)

    def test_open_page_for_a_plain_link(self):
        status, headers, body = self.get("/v1/open/request/abc")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertEqual(headers["content-security-policy"],
                         "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'")
        self.assertEqual(headers["referrer-policy"], "no-referrer")
        link = expected_link("request", "abc")
        self.assertEqual(link, "roderurer://open/request/abc?gw=https%3A%2F%2Fgw.example.test%3A8443%2Fbase+path")
        p = PageParser()
        p.feed(body.decode("utf-8"))
        p.close()
        self.assertEqual(p.links, [link])
        self.assertEqual(p.title, "Open ZOR")
        self.assertIn({"charset": "utf-8"}, p.metas)
        self.assertEqual(len(p.scripts), 1)
        self.check_script(p.scripts[0], link)

        _, _, short = self.get("/v1/open/signers")
        q = PageParser()
        q.feed(short.decode("utf-8"))
        self.assertEqual(q.links, [expected_link("signers")])

    def check_script(self, script, link):
        m = re.fullmatch(r'window\.location\.href = "((?:[^"\\]|\\.)*)";', script)
        self.assertIsNotNone(m, script)
        inner = m.group(1)
        for c in "<>&'=`\r\n\u2028\u2029":
            self.assertNotIn(c, inner)
        # Every escape the string holds is one JSON reads the same way.
        self.assertEqual(json.loads('"' + inner + '"'), link)

    def test_open_page_with_hostile_words(self):
        words = ['"><script>alert(1)</script>', "it's", "</script><script>x=1//", "a&b=c", "line\u2028sep",
                 "javascript:alert(1)", "back`tick\\"]
        for event in words:
            for ident in ("", "abc", words[0], "x'\"</script>&\u2029"):
                target = "/v1/open/" + urllib.parse.quote(event, safe="")
                if ident:
                    target += "/" + urllib.parse.quote(ident, safe="")
                status, _, body = self.get(target)
                self.assertEqual(status, 200, target)
                link = expected_link(event, ident)
                p = PageParser()
                p.feed(body.decode("utf-8"))
                p.close()
                self.assertEqual(p.links, [link], target)
                self.assertEqual(len(p.scripts), 1, target)
                self.check_script(p.scripts[0], link)

    def test_without_a_configured_public_url_the_link_names_the_derived_address(self):
        # The process always has a public address (it derives one from the
        # listen address); the empty case is the router's not-found, tested
        # in process.
        status, _, body = self.get("/v1/open/request/abc", node=self.bare)
        self.assertEqual(status, 200)
        p = PageParser()
        p.feed(body.decode("utf-8"))
        gw = urllib.parse.quote_plus("http://127.0.0.1:%d" % self.bare.port, safe="")
        self.assertEqual(p.links, ["roderurer://open/request/abc?gw=" + gw])

    def test_channels_and_archive_are_wired(self):
        status, _, body = self.get("/v1/notify/channels", who=self.root)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"channels": []})
        status, _, body = self.get("/v1/admin/audit", who=self.super)
        self.assertEqual(status, 403)

        FakeRelay.queries.clear()
        status, _, body = self.get("/v1/admin/audit?from=2026-03-01&after=abc&limit=99999999999999999999",
                                   who=self.root)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"records": [], "next_after": 9})
        self.assertEqual(FakeRelay.queries, [{"from": ["2026-03-01"], "after": ["0"], "limit": ["200"]}])



if __name__ == "__main__":
    bb.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
