"""The "connection" member that "include": ["connection"] adds to the envelope and the /stream
head: the negotiated HTTP version and ALPN, the TLS version and cipher, the verification
verdict (and with verification off why it would have failed), the peer's chain, both ends'
addresses, reuse from the pool and each hop's timing, against real peers: openssl s_server,
nghttpd and Python origins, with certificates made by the openssl CLI at test time."""
import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

from enginetest.engine import Engine
from enginetest.origin import HTTPOrigin, OriginHandler
from enginetest.wire import header
from real_proxies import _ProxyProcess
from test_protocol_schemas import ENVELOPE, STREAM_HEAD, validate
from test_proxy import envelope, masked, relay
from test_proxy_tls import make_certificates

INCLUDE = {"include": ["connection"]}

# `openssl ca` settings for the extra leaves signed by make_certificates' CA.
CA_CONFIG = """[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial.txt
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
"""


def sign_leaf(folder, name, common_name, alt_names, start, end):
    """A leaf `name`.crt with its key, for `common_name` and the subjectAltName `alt_names`,
    valid from `start` to `end` (openssl's YYYYMMDDHHMMSSZ), signed by the CA in `folder`."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    if not os.path.exists(os.path.join(folder, "ca.cnf")):
        with open(os.path.join(folder, "ca.cnf"), "w") as f:
            f.write(CA_CONFIG)
        open(os.path.join(folder, "index.txt"), "w").close()
        with open(os.path.join(folder, "serial.txt"), "w") as f:
            f.write("1000\n")
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write("subjectAltName=%s\n" % alt_names)
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
        "-subj", "/CN=" + common_name)
    run("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key",
        "-in", name + ".csr", "-out", name + ".crt", "-startdate", start, "-enddate", end,
        "-extfile", name + ".ext", "-notext")
    return os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")


def comparable(body):
    """The envelope's text without what differs between two answers of the same target."""
    return re.sub(r'"Date":"[^"]*"', '"Date":"D"', masked(body))


def fingerprint(path):
    """`openssl x509 -fingerprint -sha256` of the certificate file: "AB:CD:..."."""
    out = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


class OpenSSLServer(_ProxyProcess):
    """openssl s_server answering each connection with its status page (-www, HTTP/1.0)."""

    def __init__(self, cert, key, chain, *tls_options):
        super().__init__()
        self.args = ["-cert", cert, "-key", key, "-cert_chain", chain, *tls_options]

    def command(self):
        return ["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-www", "-quiet",
                *self.args]


class Nghttpd(_ProxyProcess):
    """nghttpd serving `docroot` over HTTP/2 with TLS (and nothing else)."""

    def __init__(self, docroot, cert, key):
        super().__init__()
        self.args = ["-d", docroot, str(self.port), key, cert]

    def command(self):
        return ["nghttpd", *self.args]


class Handler(OriginHandler):
    def do_GET(self):
        if self.path == "/slow-redirect":
            time.sleep(0.3)
            self.send(302, b"", extra=[("Location", "/end")])
        elif self.path == "/start":
            self.send(302, b"moved", extra=[("Location", "/slow-redirect")])
        else:
            self.send(200, b"facts", "text/plain")


def tls_origin(cert, key, alpn=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if alpn:
        context.set_alpn_protocols(alpn)
    return HTTPOrigin(Handler, tls=context)


class ConnectionFacts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.enterClassContext(tempfile.TemporaryDirectory())
        cls.ca, cls.cert, cls.key = make_certificates(cls.folder)
        cls.wrong_name = sign_leaf(cls.folder, "elsewhere", "elsewhere.test",
                                   "DNS:elsewhere.test", "20250101000000Z", "20600101000000Z")
        cls.expired = sign_leaf(cls.folder, "expired", "localhost", "DNS:localhost,IP:127.0.0.1",
                                "20200101000000Z", "20210101000000Z")
        stranger = cls.enterClassContext(tempfile.TemporaryDirectory())
        stranger_ca, cert, key = make_certificates(stranger)
        cls.unknown_ca = (cert, key)
        with open(stranger_ca) as f:
            cls.stranger_ca_pem = f.read()
        cls.origin = cls.enterClassContext(tls_origin(cls.cert, cls.key, ["http/1.1"]))
        cls.plain = cls.enterClassContext(HTTPOrigin(Handler))
        cls.engine = cls.enterClassContext(Engine(env={"SSL_CERT_FILE": cls.ca}))

    def facts(self, payload):
        env, _, _ = envelope(self.engine, dict(payload, **INCLUDE))
        self.assertNotIn("error", env)
        return env, env["connection"]

    def test_tls_version_cipher_and_chain_from_s_server(self):
        cases = [("TLSv1.2", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"),
                 ("TLSv1.3", "-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256")]
        for version, *options in cases:
            with self.subTest(version), OpenSSLServer(self.cert, self.key, self.ca,
                                                      *options) as server:
                env, c = self.facts({"url": "https://localhost:%d/" % server.port})
                self.assertEqual(env["status"], 200)
                tls = c["tls"]
                self.assertEqual((tls["version"], tls["cipher"]), (version, options[-1]))
                self.assertEqual((tls["verified"], tls["verifyError"]), (True, None))
                # s_server's page is HTTP/1.0 and it offers no ALPN.
                self.assertEqual((c["httpVersion"], c["alpn"]), ("1.0", None))
                self.assertEqual([x["sha256"] for x in tls["certificates"]],
                                 [fingerprint(self.cert), fingerprint(self.ca)])
                leaf, root = tls["certificates"]
                self.assertEqual((leaf["subject"], leaf["issuer"], root["subject"]),
                                 ("CN=localhost", "CN=Relay Test CA", "CN=Relay Test CA"))
                self.assertEqual((leaf["dnsNames"], leaf["ipAddresses"]),
                                 (["localhost"], ["127.0.0.1"]))
                self.assertEqual(c["remotePort"], server.port)

    @unittest.skipUnless(shutil.which("nghttpd"), "nghttpd (nghttp2-server) is not installed")
    def test_http_version_and_alpn(self):
        docroot = self.enterContext(tempfile.TemporaryDirectory())
        with open(os.path.join(docroot, "hello.txt"), "w") as f:
            f.write("over h2")
        h2 = self.enterContext(Nghttpd(docroot, self.cert, self.key))
        cases = [
            ("HTTP/2 by ALPN", "https://localhost:%d/hello.txt" % h2.port, "2", "h2"),
            ("HTTP/1.1 by ALPN", self.origin.url("/", host="localhost"), "1.1", "http/1.1"),
            ("plain HTTP/1.1", self.plain.url("/"), "1.1", None),
        ]
        for label, url, version, alpn in cases:
            with self.subTest(label):
                env, c = self.facts({"url": url})
                self.assertEqual(env["status"], 200)
                self.assertEqual((c["httpVersion"], c["alpn"]), (version, alpn))
                self.assertEqual(c["tls"] is None, url.startswith("http:"))

    def test_why_verification_would_have_failed(self):
        cases = [
            ("trusted", (self.cert, self.key), None),
            ("unknown CA", self.unknown_ca, "unable to get local issuer certificate"),
            ("expired", self.expired, "certificate has expired"),
            ("wrong name", self.wrong_name, "hostname mismatch"),
        ]
        for label, (cert, key), reason in cases:
            with self.subTest(label), tls_origin(cert, key) as origin:
                url = origin.url("/", host="localhost")
                env, c = self.facts({"url": url, "settings": {}})
                self.assertEqual(env["status"], 200)
                self.assertEqual((c["tls"]["verified"], c["tls"]["verifyError"]), (False, reason))
                self.assertEqual([x["sha256"] for x in c["tls"]["certificates"]],
                                 [fingerprint(cert)])
                # With verification on, the engine refuses what the check refused; a failure
                # has no connection to report.
                env, _, _ = envelope(self.engine, dict({"url": url}, **INCLUDE))
                self.assertEqual(env["status"] == 200, reason is None, env)
                if reason is None:
                    self.assertEqual(env["connection"]["tls"]["verified"], True)
                else:
                    self.assertNotIn("connection", env)

    def test_check_of_an_unverified_chain_trusts_the_requests_own_authorities(self):
        # The request's "ca" vouches for a leaf the engine's roots do not know; with "caOnly" the
        # engine's roots no longer vouch for their own leaf.
        own = {"ca": self.stranger_ca_pem}
        cases = [
            ("own CA added", self.unknown_ca, own, None),
            ("own CA alone", (self.cert, self.key), dict(own, caOnly=True),
             "unable to get local issuer certificate"),
        ]
        for label, (cert, key), tls, reason in cases:
            with self.subTest(label), tls_origin(cert, key) as origin:
                url = origin.url("/", host="localhost")
                env, c = self.facts({"url": url, "settings": {}, "tls": tls})
                self.assertEqual((c["tls"]["verified"], c["tls"]["verifyError"]), (False, reason))

    def test_reuse_addresses_and_ports(self):
        with tls_origin(self.cert, self.key) as origin:
            url = origin.url("/")
            _, first = self.facts({"url": url})
            _, second = self.facts({"url": url})
        self.assertEqual((first["reused"], second["reused"]), (False, True))
        for c in (first, second):
            self.assertEqual((c["remoteAddress"], c["remotePort"]), ("127.0.0.1", origin.port))
            self.assertEqual(c["localAddress"], "127.0.0.1")
            self.assertEqual(c["tls"]["certificates"][0]["sha256"], fingerprint(self.cert))
        self.assertEqual(first["localPort"], second["localPort"])
        self.assertNotEqual(first["localPort"], origin.port)
        # The pooled connection had no connect or TLS phase.
        self.assertEqual([second["hops"][0]["timing"][k] for k in ("dns", "tcp", "tls")],
                         [0, 0, 0])

    def test_one_timing_entry_per_hop(self):
        base = self.plain.url("")
        env, c = self.facts({"url": base + "/start"})
        self.assertEqual([(h["url"], h["status"]) for h in c["hops"]],
                         [(base + "/start", 302), (base + "/slow-redirect", 302),
                          (base + "/end", 200)])
        self.assertEqual([h["status"] for h in env["redirectChain"]], [302, 302])
        start, slow, end = (h["timing"] for h in c["hops"])
        # Only the second hop waited for its answer; each hop's time is its own.
        self.assertGreaterEqual(slow["ttfb"], 300)
        self.assertLess(start["ttfb"], 300)
        self.assertLess(end["total"], 300)
        self.assertGreaterEqual(env["timing"]["total"], slow["total"] + start["total"])
        for timing in (start, slow, end):
            self.assertEqual(set(timing), set(env["timing"]))
        # A redirect not followed is the only hop.
        env, c = self.facts({"url": base + "/start", "settings": {"followRedirects": False}})
        self.assertEqual([h["status"] for h in c["hops"]], [302])

    def test_stream_head_carries_the_connection(self):
        status, headers, body = self.engine.request(
            "POST", "/stream", body=json.dumps(dict({"url": self.plain.url("/start")}, **INCLUDE)))
        self.assertEqual((status, body), (200, b"facts"))
        head = json.loads(header(headers, "X-Relay-Head"))
        self.assertEqual([h["status"] for h in head["connection"]["hops"]], [302, 302, 200])
        self.assertEqual(head["connection"]["hops"][-1]["timing"]["download"], 0)
        self.assertEqual(validate([(STREAM_HEAD, head)]), [[]])

    def test_tls_envelope_matches_its_schema(self):
        env, _ = self.facts({"url": self.origin.url("/"), "settings": {}})
        self.assertEqual(validate([(ENVELOPE, env)]), [[]])

    def test_bad_include_answers(self):
        url = self.plain.url("/")
        cases = [
            ("connection", 'include must be an array of names, e.g. ["connection"]'),
            ({"connection": True}, 'include must be an array of names, e.g. ["connection"]'),
            ([True], "include[0] must be a string"),
            (["connection", "tls"], 'include[1]: unknown name "tls" (known: "connection")'),
        ]
        for include, reason in cases:
            payload = json.dumps({"url": url, "include": include})
            with self.subTest(include=include):
                env, _, _ = envelope(self.engine, json.loads(payload))
                self.assertEqual((env["status"], env["error"]),
                                 (0, "Invalid JSON payload: " + reason))
                status, headers, body = self.engine.request("POST", "/stream", body=payload)
                head = json.loads(header(headers, "X-Relay-Head"))
                self.assertEqual((status, body, head["error"]),
                                 (200, b"", "Invalid JSON payload: " + reason))

    def test_no_include_leaves_the_envelope_as_it_was(self):
        url = self.plain.url("/start")
        _, _, before = relay(self.engine, {"url": url})
        for include in (None, []):
            with self.subTest(include=include):
                _, _, body = relay(self.engine, {"url": url, "include": include})
                self.assertEqual(comparable(body), comparable(before))
        # With the connection asked for, it is added after every other member.
        _, _, body = relay(self.engine, dict({"url": url}, **INCLUDE))
        text = comparable(body)
        cut = text.index(',"connection":')
        self.assertEqual(text[:cut] + "}\n", comparable(before))
        self.assertNotIn('"connection"', comparable(before))


if __name__ == "__main__":
    unittest.main()
