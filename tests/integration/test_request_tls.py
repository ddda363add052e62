"""A page's own TLS trust and identity ("tls" in the request record) on /proxy, /stream and /sse,
against real TLS servers started here: `openssl s_server` and nginx requiring a client
certificate, and a Python origin for server names. Certificates are made at test time."""
import base64
import contextlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from enginetest.certs import Authority, encrypted_key, pkcs12
from enginetest.engine import Engine, free_port
from enginetest.origin import HTTPOrigin, OriginHandler
from enginetest.wire import header

PASSPHRASE = "open sesame 7f3a"


def post(engine, route, payload):
    status, headers, body = engine.request("POST", route, body=payload, timeout=20)
    return status, headers, body


def envelope(engine, payload):
    status, _, body = post(engine, "/proxy", payload)
    assert status == 200, (status, body)
    return json.loads(body)


def stream_head(engine, payload):
    """/stream: the envelope's head (X-Relay-Head) and the body."""
    status, headers, body = post(engine, "/stream", payload)
    assert status == 200, (status, body)
    return json.loads(header(headers, "X-Relay-Head")), body


def wait_for_port(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the TLS server on port %d did not start" % port)
            time.sleep(0.05)


@contextlib.contextmanager
def s_server(server_cert, client_ca):
    """`openssl s_server` requiring a client certificate that `client_ca` verifies; its -www page
    shows the client certificate it got. It serves one connection at a time and closes each."""
    port = free_port()
    proc = subprocess.Popen(
        ["openssl", "s_server", "-accept", str(port), "-cert", server_cert.cert_path,
         "-key", server_cert.key_path, "-CAfile", client_ca.cert_path, "-Verify", "1",
         "-verify_return_error", "-www", "-quiet"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
        yield "https://localhost:%d/" % port
    finally:
        proc.terminate()
        proc.wait(10)


NGINX_CONF = """
pid {dir}/nginx.pid;
error_log {dir}/error.log;
worker_processes 1;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  ssl_certificate {cert};
  ssl_certificate_key {key};
  ssl_client_certificate {client_ca};
  ssl_verify_depth 2;
  keepalive_timeout 60s;
  server {{
    listen 127.0.0.1:{required} ssl http2;
    ssl_verify_client on;
    location / {{ return 200 "dn=$ssl_client_s_dn\\n"; }}
  }}
  server {{
    listen 127.0.0.1:{optional} ssl http2;
    ssl_verify_client optional;
    location / {{ return 200 "dn=$ssl_client_s_dn\\n"; }}
    location /names {{ return 200 "$server_protocol host=$http_host sni=$ssl_server_name\\n"; }}
  }}
}}
"""


@contextlib.contextmanager
def nginx(server_cert, client_ca):
    """nginx, run as the current user from a temporary folder, with two sites that answer with the
    subject of the client certificate they got: one requires it, the other takes one if sent.
    Yields their URLs."""
    folder = tempfile.mkdtemp()
    ports = {"required": free_port(), "optional": free_port()}
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=folder, cert=server_cert.cert_path,
                                  key=server_cert.key_path, client_ca=client_ca.cert_path,
                                  **ports))
    proc = subprocess.Popen(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"),
                             "-c", conf, "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for port in ports.values():
            wait_for_port(port, proc)
        yield {name: "https://localhost:%d/" % port for name, port in ports.items()}
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


class Certificates:
    """The test's authorities and certificates: `ca` signs the servers' certificates, `clients`
    (an intermediate under `ca`) signs alice's and bob's; `other` is an unrelated authority."""

    def __init__(self, folder):
        self.ca = Authority(folder, "Request TLS Root")
        self.server = self.ca.issue("localhost")
        self.clients = self.ca.intermediate("Request TLS Clients")
        self.alice = self.clients.issue("alice", client=True)
        self.bob = self.clients.issue("bob", client=True)
        self.other = Authority(folder, "Unrelated Root")
        self.other_server = self.other.issue("localhost")
        self.named_server = self.other.issue("api.internal", sans=("DNS:api.internal",))

    def pem_identity(self, who, **extra):
        """"tls" with `who`'s certificate, its chain and its key, trusting `ca`."""
        return dict({"ca": self.ca.cert_pem, "cert": who.cert_pem + self.clients.cert_pem,
                     "key": who.key_pem}, **extra)


def setUpModule():
    global FOLDER, CERTS
    FOLDER = tempfile.mkdtemp()
    CERTS = Certificates(FOLDER)


def tearDownModule():
    shutil.rmtree(FOLDER, ignore_errors=True)


@unittest.skipUnless(shutil.which("openssl"), "openssl is not installed")
class ClientCertificateRequired(unittest.TestCase):
    """s_server requires a client certificate signed by `ca`; the engine trusts the system's roots
    only, so the server is trusted through the request's "ca" alone."""

    @classmethod
    def setUpClass(cls):
        cls.url = cls.enterClassContext(s_server(CERTS.server, CERTS.ca))
        cls.engine = cls.enterClassContext(Engine())

    def proxy(self, tls):
        payload = {"url": self.url}
        if tls is not None:
            payload["tls"] = tls
        return envelope(self.engine, payload)

    def test_trust_of_the_request_and_the_client_certificate_it_needs(self):
        cases = [
            # (tls, what the error says)
            (None, "SSL certificate problem: self-signed certificate in certificate chain"),
            ({}, "SSL certificate problem: self-signed certificate in certificate chain"),
            ({"ca": CERTS.ca.cert_pem},
             "the server requires a client certificate and none was sent"),
            ({"ca": CERTS.other.cert_pem, "cert": CERTS.alice.cert_pem + CERTS.clients.cert_pem,
              "key": CERTS.alice.key_pem},
             "the server's certificate is not signed by an authority in \"ca\" or one the system "
             "trusts: SSL certificate problem"),
            # The leaf alone: the server cannot tie it to its authority.
            ({"ca": CERTS.ca.cert_pem, "cert": CERTS.alice.cert_pem,
              "key": CERTS.alice.key_pem},
             "the server refused the client certificate: "),
        ]
        for tls, error in cases:
            with self.subTest(tls=sorted(tls) if tls is not None else None, error=error):
                env = self.proxy(tls)
                self.assertEqual(env["status"], 0, env)
                self.assertTrue(env["error"].startswith('Request failed: Get "%s": ' % self.url),
                                env["error"])
                self.assertIn(error, env["error"])

    def test_client_certificate_in_each_form(self):
        bundle = base64.b64encode(pkcs12(CERTS.alice, PASSPHRASE, chain=[CERTS.clients]))
        forms = {
            "pem": CERTS.pem_identity(CERTS.alice),
            "encrypted pem": CERTS.pem_identity(CERTS.alice,
                                                key=encrypted_key(CERTS.alice, PASSPHRASE),
                                                passphrase=PASSPHRASE),
            "pkcs12": {"ca": CERTS.ca.cert_pem, "pkcs12": bundle.decode(),
                       "passphrase": PASSPHRASE},
        }
        for name, tls in forms.items():
            with self.subTest(form=name):
                # Twice: the second request runs on the identity's pool made by the first (the
                # server closes every connection, so each makes a new one with that pool's trust).
                for _ in range(2):
                    env = self.proxy(tls)
                    self.assertEqual(env["status"], 200, env)
                    self.assertIn("Subject: CN=alice", env["body"])

    def test_certificate_still_presented_without_verification(self):
        tls = {"cert": CERTS.alice.cert_pem + CERTS.clients.cert_pem, "key": CERTS.alice.key_pem}
        env = envelope(self.engine, {"url": self.url, "tls": tls, "settings": {}})
        self.assertEqual(env["status"], 200, env)
        self.assertIn("Subject: CN=alice", env["body"])

    def test_stream_and_sse_with_tls(self):
        tls = CERTS.pem_identity(CERTS.alice)
        head, body = stream_head(self.engine, {"url": self.url, "tls": tls})
        self.assertEqual(head["status"], 200, head)
        self.assertIn(b"Subject: CN=alice", body)
        status, _, body = post(self.engine, "/sse", {"url": self.url, "tls": tls})
        self.assertEqual(status, 200, body)
        self.assertIn(b"Subject: CN=alice", body)
        # Without the client certificate the exchange fails before the answer's head.
        status, _, body = post(self.engine, "/sse", {"url": self.url,
                                                    "tls": {"ca": CERTS.ca.cert_pem}})
        self.assertEqual(status, 502)
        self.assertIn("the server requires a client certificate", json.loads(body)["error"])

    def test_unusable_material_is_refused_before_anything_is_sent(self):
        bundle = base64.b64encode(pkcs12(CERTS.alice, PASSPHRASE)).decode()
        cases = [
            ({"cert": CERTS.alice.cert_pem, "key": encrypted_key(CERTS.alice, PASSPHRASE),
              "passphrase": "not " + PASSPHRASE},
             'tls "key": cannot be decrypted: wrong passphrase'),
            ({"pkcs12": bundle, "passphrase": PASSPHRASE + "!"},
             'tls "pkcs12": cannot be opened: wrong passphrase'),
            ({"cert": CERTS.alice.cert_pem, "key": CERTS.bob.key_pem},
             'tls: "key" does not belong to the certificate in "cert"'),
            ({"caOnly": True}, 'tls: "caOnly" needs the authorities to trust in "ca"'),
        ]
        for tls, reason in cases:
            with self.subTest(reason=reason):
                env = self.proxy(tls)
                self.assertEqual(env["error"], "Invalid JSON payload: " + reason)
                head, body = stream_head(self.engine, {"url": self.url, "tls": tls})
                self.assertEqual((head["error"], body), ("Invalid JSON payload: " + reason, b""))
                status, _, body = post(self.engine, "/sse", {"url": self.url, "tls": tls})
                self.assertEqual((status, json.loads(body)), (400, {"error": reason}))

    def test_secrets_reach_no_answer_and_no_log_line(self):
        key = encrypted_key(CERTS.alice, PASSPHRASE)
        bundle = base64.b64encode(pkcs12(CERTS.alice, PASSPHRASE, chain=[CERTS.clients]))
        requests = [
            CERTS.pem_identity(CERTS.alice, key=key, passphrase=PASSPHRASE),
            CERTS.pem_identity(CERTS.alice, key=key, passphrase=PASSPHRASE + "x"),
            {"ca": CERTS.ca.cert_pem, "pkcs12": bundle.decode(), "passphrase": PASSPHRASE},
            {"ca": CERTS.ca.cert_pem, "pkcs12": bundle.decode(), "passphrase": "x"},
            {"cert": CERTS.alice.cert_pem, "key": CERTS.bob.key_pem},
            {"ca": CERTS.ca.cert_pem, "key": CERTS.alice.key_pem},
        ]
        answers = []
        for tls in requests:
            for route in ("/proxy", "/stream", "/sse"):
                status, headers, body = post(self.engine, route, {"url": self.url, "tls": tls})
                answers.append(repr(headers) + body.decode("utf-8", "replace"))
        # One line of each private key's base64 text, the passphrase and the bundle.
        secrets = [PASSPHRASE, bundle.decode()[40:120]]
        for text in (key, CERTS.alice.key_pem, CERTS.bob.key_pem):
            secrets.append(text.splitlines()[3])
        seen = "\n".join(answers + self.engine.lines)
        for secret in secrets:
            self.assertNotIn(secret, seen)


@contextlib.contextmanager
def certificate_demanding_closer(server_cert, client_ca):
    """A TLS server (Python's ssl, TLS 1.3) that requires a client certificate `client_ca`
    verifies and, when none comes, closes the connection right after its alert: the client's
    handshake has completed by then, so the alert reaches the client with or after its first
    read, or the reset of the closed connection overtakes it. Yields its URL."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(server_cert.cert_path, server_cert.key_path)
    context.load_verify_locations(client_ca.cert_path)
    context.verify_mode = ssl.CERT_REQUIRED
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.2)
    done = threading.Event()

    def serve():
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            try:
                conn.settimeout(5)
                with context.wrap_socket(conn, server_side=True) as tls:
                    tls.recv(65536)
                    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                                b"Connection: close\r\n\r\nok")
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield "https://localhost:%d/" % listener.getsockname()[1]
    finally:
        done.set()
        thread.join(5)
        listener.close()


class ClientCertificateRequiredAndClosed(unittest.TestCase):
    """The same missing certificate, told by a server that closes at once after its alert."""

    @classmethod
    def setUpClass(cls):
        cls.url = cls.enterClassContext(certificate_demanding_closer(CERTS.server, CERTS.ca))
        cls.engine = cls.enterClassContext(Engine())

    def test_the_reason_does_not_depend_on_when_the_server_closes(self):
        tls = {"ca": CERTS.ca.cert_pem}
        meaning = "the server requires a client certificate and none was sent"
        texts = []
        for _ in range(15):
            env = envelope(self.engine, {"url": self.url, "tls": tls})
            texts.append(env.get("error", ""))
            head, _ = stream_head(self.engine, {"url": self.url, "tls": tls})
            texts.append(head.get("error", ""))
            status, _, body = post(self.engine, "/sse", {"url": self.url, "tls": tls})
            texts.append(json.loads(body).get("error", "") if status == 502 else str(status))
        failing = [t for t in texts if meaning not in t]
        self.assertEqual(failing, [], "%d of %d texts" % (len(failing), len(texts)))
        # The whole reason, not only its meaning, is the same every time.
        self.assertEqual(len({t.split('/": ', 1)[1] for t in texts}), 1, texts)
        # With a certificate the same server answers.
        env = envelope(self.engine, {"url": self.url, "tls": CERTS.pem_identity(CERTS.alice)})
        self.assertEqual((env["status"], env["body"]), (200, "ok"), env)


@unittest.skipUnless(shutil.which("nginx"), "nginx (nginx-light) is not installed")
class ConnectionPoolsPerIdentity(unittest.TestCase):
    """nginx tells the subject of the client certificate of each connection. The engine trusts
    `ca` through SSL_CERT_FILE, so requests without "tls" reach the same server too."""

    @classmethod
    def setUpClass(cls):
        cls.sites = cls.enterClassContext(nginx(CERTS.server, CERTS.ca))
        cls.engine = cls.enterClassContext(Engine(env={"SSL_CERT_FILE": CERTS.ca.cert_path}))

    def fetch(self, url, who=None):
        payload = {"url": url}
        if who is not None:
            payload["tls"] = {"cert": who.cert_pem + CERTS.clients.cert_pem, "key": who.key_pem}
        return envelope(self.engine, payload)

    def test_a_connection_serves_only_its_own_identity(self):
        url = self.sites["optional"]
        steps = [
            # (client, subject seen by the server, connection reused)
            (CERTS.alice, "dn=CN=alice\n", False),
            (None, "dn=\n", False),
            (CERTS.alice, "dn=CN=alice\n", True),
            (None, "dn=\n", True),
            (CERTS.bob, "dn=CN=bob\n", False),
            (CERTS.alice, "dn=CN=alice\n", True),
        ]
        for number, (who, body, reused) in enumerate(steps):
            with self.subTest(step=number):
                env = self.fetch(url, who)
                self.assertEqual((env["status"], env["body"]), (200, body), env)
                self.assertEqual(env["timing"]["tls"] == 0, reused, env["timing"])

    def test_a_site_that_requires_the_certificate(self):
        env = self.fetch(self.sites["required"], CERTS.bob)
        self.assertEqual((env["status"], env["body"]), (200, "dn=CN=bob\n"), env)
        # nginx answers a connection without one with its own 400 page.
        env = self.fetch(self.sites["required"])
        self.assertEqual(env["status"], 400, env)
        self.assertIn("No required SSL certificate was sent", env["body"])

    def test_server_name_over_http2(self):
        # The certificate names localhost and 127.0.0.1; the URL names the address.
        url = self.sites["optional"].replace("localhost", "127.0.0.1") + "names"
        port = url.split(":")[2].split("/")[0]
        env = envelope(self.engine, {"url": url, "tls": {"serverName": "localhost"}})
        self.assertEqual((env["status"], env["body"]),
                         (200, "HTTP/2.0 host=127.0.0.1:%s sni=localhost\n" % port), env)

    def test_stream_and_sse_keep_to_their_identity(self):
        tls = {"cert": CERTS.alice.cert_pem + CERTS.clients.cert_pem, "key": CERTS.alice.key_pem}
        head, body = stream_head(self.engine, {"url": self.sites["optional"], "tls": tls})
        self.assertEqual((head["status"], body), (200, b"dn=CN=alice\n"))
        status, _, body = post(self.engine, "/sse", {"url": self.sites["optional"]})
        self.assertEqual((status, body), (200, b"dn=\n"))
        status, _, body = post(self.engine, "/sse", {"url": self.sites["required"], "tls": tls})
        self.assertEqual((status, body), (200, b"dn=CN=alice\n"))


class HostEcho(OriginHandler):
    def do_GET(self):
        if self.path.startswith("/away"):
            self.send(302, extra=[("Location", self.path[len("/away?to="):])])
            return
        self.send(200, json.dumps({"host": self.headers.get("Host"),
                                   "sni": getattr(self.connection, "sni", None)}).encode(),
                  "application/json")


def tls_origin(cert):
    """A Python HTTPS origin with `cert` that echoes the Host header and the SNI of the
    connection."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert.cert_path, cert.key_path)

    def note(conn, name, _context):
        conn.sni = name
    context.sni_callback = note
    return HTTPOrigin(HostEcho, tls=context)


class TrustAndServerName(unittest.TestCase):
    """The engine trusts `other` through SSL_CERT_FILE; `other` signs the origins' certificates
    (one for localhost, one for api.internal only)."""

    @classmethod
    def setUpClass(cls):
        cls.local = cls.enterClassContext(tls_origin(CERTS.other_server))
        cls.named = cls.enterClassContext(tls_origin(CERTS.named_server))
        cls.engine = cls.enterClassContext(Engine(env={"SSL_CERT_FILE": CERTS.other.cert_path}))

    def test_authorities_are_added_to_the_engines_trust_or_replace_it(self):
        url = self.local.url("/", host="localhost")
        cases = [
            # (tls, status, error)
            ({"ca": CERTS.ca.cert_pem}, 200, None),
            ({"ca": CERTS.ca.cert_pem, "caOnly": True}, 0,
             "the server's certificate is not signed by an authority in \"ca\" (with \"caOnly\", "
             "the only ones trusted): SSL certificate problem: unable to get local issuer "
             "certificate"),
            ({"ca": CERTS.other.cert_pem, "caOnly": True}, 200, None),
            ({"ca": CERTS.ca.cert_pem + CERTS.other.cert_pem, "caOnly": True}, 200, None),
        ]
        for tls, status, error in cases:
            with self.subTest(tls=tls.keys(), status=status):
                # Twice, the second time on the identity's pool.
                for _ in range(2):
                    env = envelope(self.engine, {"url": url, "tls": tls})
                    self.assertEqual(env["status"], status, env)
                    if error:
                        self.assertEqual(env["error"], 'Request failed: Get "%s": %s' % (url, error))
        # The trust of a request without "tls" is untouched by what others added or replaced.
        env = envelope(self.engine, {"url": url})
        self.assertEqual(env["status"], 200, env)

    def test_server_name_is_sent_and_verified_instead_of_the_urls_host(self):
        url = self.named.url("/")
        env = envelope(self.engine, {"url": url})
        self.assertIn("SSL: no alternative certificate subject name matches target host name "
                      "'127.0.0.1'", env["error"])
        env = envelope(self.engine, {"url": url, "tls": {"serverName": "api.internal"}})
        self.assertEqual(env["status"], 200, env)
        self.assertEqual(json.loads(env["body"]),
                         {"host": "127.0.0.1:%d" % self.named.port, "sni": "api.internal"})
        env = envelope(self.engine, {"url": url, "tls": {"serverName": "api.example"}})
        self.assertEqual(
            env["error"],
            'Request failed: Get "%s": the server\'s certificate is not for the "serverName" '
            "api.example: SSL: no alternative certificate subject name matches target host name "
            "'api.example'" % url)
        for route in ("/stream", "/sse"):
            status, headers, body = post(self.engine, route,
                                         {"url": url, "tls": {"serverName": "api.internal"}})
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["sni"], "api.internal")

    def test_server_name_stays_with_the_urls_host_across_redirects(self):
        # From 127.0.0.1 (named server) to localhost (its own certificate): the other host is
        # verified by its own name.
        target = self.local.url("/", host="localhost")
        url = self.named.url("/away?to=" + target)
        env = envelope(self.engine, {"url": url, "tls": {"serverName": "api.internal"}})
        self.assertEqual(env["status"], 200, env)
        self.assertEqual(json.loads(env["body"]),
                         {"host": "localhost:%d" % self.local.port, "sni": "localhost"})
        self.assertEqual(env["redirectChain"], [{"status": 302, "location": target}])


if __name__ == "__main__":
    unittest.main()
