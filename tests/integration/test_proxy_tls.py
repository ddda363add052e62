"""POST /proxy to HTTPS targets: certificate verification on and off, trust through SSL_CERT_FILE,
and HTTP/2 (an nghttpd target that speaks nothing else)."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from enginetest.engine import Engine, free_port
from enginetest.origin import HTTPOrigin, OriginHandler
from test_proxy import envelope


def make_certificates(folder):
    """A test CA and a leaf for localhost and 127.0.0.1, made with the openssl CLI."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
        "-subj", "/CN=Relay Test CA", "-days", "2",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
        "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "leaf.crt", "-days", "2", "-extfile", "ext.cnf")
    return (os.path.join(folder, "ca.crt"), os.path.join(folder, "leaf.crt"),
            os.path.join(folder, "leaf.key"))


class Handler(OriginHandler):
    def do_GET(self):
        self.send(200, b"secure hello", "text/plain")


class TLSRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = cls.enterClassContext(tempfile.TemporaryDirectory())
        cls.ca, cls.cert, cls.key = make_certificates(cls.folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cls.cert, cls.key)
        cls.server = cls.enterClassContext(HTTPOrigin(Handler, tls=context))
        cls.url = cls.server.url("/", host="localhost")

    def test_verification_on_and_off(self):
        with Engine() as engine:
            env, _, _ = envelope(engine, {"url": self.url})
            self.assertTrue(env["error"].startswith("Request failed: "), env)
            env, _, _ = envelope(engine, {"url": self.url, "settings": {"verifySsl": True}})
            self.assertEqual(env["status"], 0)
            env, _, _ = envelope(engine, {"url": self.url, "settings": {}})
            self.assertEqual((env["status"], env["body"]), (200, "secure hello"))
            # The same target again: the pooled connection has no connect or TLS phase.
            env, _, _ = envelope(engine, {"url": self.url, "settings": {}})
            self.assertEqual((env["timing"]["dns"], env["timing"]["tcp"], env["timing"]["tls"]),
                             (0, 0, 0))

    def test_trust_through_ssl_cert_file(self):
        with Engine(env={"SSL_CERT_FILE": self.ca}) as engine:
            env, _, _ = envelope(engine, {"url": self.url})
            self.assertEqual((env["status"], env["body"]), (200, "secure hello"), env)
            env, _, _ = envelope(engine, {"url": self.url.replace("localhost", "127.0.0.1")})
            self.assertEqual(env["status"], 200, env)

    @unittest.skipUnless(shutil.which("nghttpd"), "nghttpd (nghttp2-server) is not installed")
    def test_http2_target(self):
        docroot = tempfile.mkdtemp()
        with open(os.path.join(docroot, "hello.txt"), "w") as f:
            f.write("over h2")
        port = free_port()
        proc = subprocess.Popen(["nghttpd", "-d", docroot, str(port), self.key, self.cert],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            with Engine(env={"SSL_CERT_FILE": self.ca}) as engine:
                url = "https://localhost:%d/hello.txt" % port
                env, _, _ = envelope(engine, {"url": url})
                # nghttpd speaks only HTTP/2: an answer at all shows that HTTP/2 was used.
                self.assertEqual((env["status"], env["body"]), (200, "over h2"), env)
                self.assertIn("nghttpd", env["headers"].get("Server", ""))
        finally:
            proc.terminate()
            proc.wait(10)
            shutil.rmtree(docroot, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
