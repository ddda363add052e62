"""TLS profiles for wss:// tunnels: registering TLS material (authorities, a client certificate
as PEM, encrypted PEM or PKCS#12, a server name), naming it in /ws URLs, listing it without key
material, removing it (a tunnel that uses it keeps working), the bound, the access checks, and
the answers against their schemas. Certificates are made at test time with the openssl CLI; the
wss targets are the `ws` package's server over https, some demanding a client certificate."""
import base64
import json
import os
import subprocess
import tempfile
import unittest
import urllib.parse

from enginetest.engine import Engine, EngineTest
from enginetest.websocket import HandshakeRefused, WsClient
from enginetest.wire import header
from test_protocol_schemas import ERROR_ANSWER, TLS_PROFILE, TLS_PROFILE_LIST, SchemaCase
from ws_peers.peers import TargetServer

PASSPHRASE = "correct horse battery staple"


class Pki:
    """A private CA, server certificates it signed (for localhost/127.0.0.1 and for
    internal.example only), a client certificate it signed with its key in three forms, a second
    CA, and a stranger's key."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = self._authority("ca", "Profile Test CA")
        self.other_ca = self._authority("other-ca", "Another Test CA")
        self.server = self._leaf("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self.internal = self._leaf("internal", "internal.example",
                                   "subjectAltName=DNS:internal.example")
        self.client = self._leaf("client", "page client", "extendedKeyUsage=clientAuth")
        self._run("pkcs8", "-topk8", "-in", "client.key", "-out", "client-enc.key", "-v2",
                  "aes-256-cbc", "-passout", "pass:" + PASSPHRASE)
        self._run("pkcs12", "-export", "-in", "client.crt", "-inkey", "client.key", "-out",
                  "client.p12", "-passout", "pass:" + PASSPHRASE)
        self._run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                  "stranger.key")

    def _run(self, *args):
        subprocess.run(["openssl", *args], cwd=self.folder, check=True, capture_output=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def text(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def _authority(self, name, cn):
        self._run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                  "-out", name + ".crt", "-subj", "/CN=" + cn, "-days", "2",
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign")
        return self.path(name + ".crt")

    def _leaf(self, name, cn, extension):
        self._run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                  name + ".csr", "-subj", "/CN=" + cn)
        with open(self.path(name + ".cnf"), "w") as f:
            f.write(extension + "\n")
        self._run("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", name + ".crt", "-days", "2", "-extfile", name + ".cnf")
        return self.path(name + ".crt"), self.path(name + ".key")

    # ---- the records a page sends --------------------------------------------------------------
    def pem_client(self, **extra):
        return dict({"ca": self.text("ca.crt"), "cert": self.text("client.crt"),
                     "key": self.text("client.key")}, **extra)

    def encrypted_client(self, **extra):
        return dict({"ca": self.text("ca.crt"), "cert": self.text("client.crt"),
                     "key": self.text("client-enc.key"), "passphrase": PASSPHRASE}, **extra)

    def pkcs12_client(self, **extra):
        with open(self.path("client.p12"), "rb") as f:
            bundle = base64.b64encode(f.read()).decode()
        return dict({"ca": self.text("ca.crt"), "pkcs12": bundle, "passphrase": PASSPHRASE},
                    **extra)


def ws_path(target, profile=None, extra=""):
    path = "/ws?target=" + urllib.parse.quote(target, safe="")
    if profile is not None:
        path += "&tlsProfile=" + urllib.parse.quote(profile, safe="")
    return path + extra


class ProfileEngineTest(EngineTest):
    """One engine; targets made per test class."""

    @classmethod
    def setUpClass(cls):
        cls.dir = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="ws-tls-profiles-"))
        cls.pki = Pki(cls.dir)
        super().setUpClass()

    def target(self, tls, client_ca=None):
        server = TargetServer("echo", tls=tls, client_ca=client_ca)
        self.addCleanup(server.stop)
        return server

    def register(self, material, headers=None, engine=None):
        """POST /tls-profiles: (status, answer headers, answer body parsed when JSON)."""
        status, answer_headers, body = (engine or self.engine).request(
            "POST", "/tls-profiles", body=json.dumps(material),
            headers=dict({"Content-Type": "application/json"}, **(headers or {})))
        self.answers.append(body)
        return status, answer_headers, json.loads(body)

    def registered(self, material):
        status, _, answer = self.register(material)
        self.assertEqual(status, 201, answer)
        return answer["id"]

    def setUp(self):
        self.answers = []  # every answer body, checked for key material by some tests

    def exchange(self, target, profile=None):
        """Opens a tunnel and sends one message: the echo when the dial worked, otherwise the
        tunnel's error notice. The socket is returned open."""
        client = WsClient.connect(self.engine.port, ws_path(target, profile))
        self.addCleanup(client.abort)
        client.send_text("over a profile")
        return client.recv_text(timeout=15).decode(), client

    def assert_tunnel_works(self, target, profile):
        text, client = self.exchange(target, profile)
        self.assertEqual(text, "over a profile")
        return client

    def assert_dial_fails(self, target, profile, reason):
        text, _ = self.exchange(target, profile)
        notice = json.loads(text)
        self.assertEqual(notice["type"], "error", notice)
        self.assertTrue(notice["message"].startswith("Failed to connect to target WebSocket: "),
                        notice)
        self.assertIn(reason, notice["message"])


class TrustAndIdentity(ProfileEngineTest):
    def test_authorities_of_a_profile_let_the_dial_verify_the_target(self):
        target = self.target(self.pki.server).url("wss", "localhost")
        self.assert_dial_fails(target, None, "certificate verify failed")
        for material in ({"ca": self.pki.text("ca.crt")},
                         {"ca": self.pki.text("ca.crt"), "caOnly": True}):
            with self.subTest(material.keys()):
                self.assert_tunnel_works(target, self.registered(material))
        # Another authority does not vouch for this target.
        other = self.registered({"ca": self.pki.text("other-ca.crt")})
        self.assert_dial_fails(target, other, "certificate verify failed")

    def test_client_certificate_is_presented_in_every_form(self):
        server = self.target(self.pki.server, client_ca=self.pki.ca)
        target = server.url("wss", "127.0.0.1")
        forms = [("pem", self.pki.pem_client()), ("encrypted pem", self.pki.encrypted_client()),
                 ("pkcs12", self.pki.pkcs12_client())]
        for label, material in forms:
            with self.subTest(label):
                self.assert_tunnel_works(target, self.registered(material))
        seen = [e.get("clientCN") for e in server.wait_events("connection", len(forms))]
        self.assertEqual(seen, ["page client"] * len(forms))
        # Trust alone is not enough for a target that demands a certificate.
        only_trust = self.registered({"ca": self.pki.text("ca.crt")})
        text, _ = self.exchange(target, only_trust)
        self.assertTrue(text.startswith('{"type":"error","message":"Failed to connect'), text)

    def test_server_name_replaces_the_url_host_for_sni_and_the_check(self):
        target = self.target(self.pki.internal).url("wss", "127.0.0.1")
        ca = self.pki.text("ca.crt")
        self.assert_dial_fails(target, self.registered({"ca": ca}), "certificate verify failed")
        named = self.registered({"ca": ca, "serverName": "internal.example"})
        self.assert_tunnel_works(target, named)


class Registry(SchemaCase, ProfileEngineTest):
    def test_faulty_records_get_the_reading_error(self):
        pki = self.pki
        cases = [
            ("wrong passphrase", pki.encrypted_client(passphrase="wrong"),
             'tls "key": cannot be decrypted: wrong passphrase'),
            ("pkcs12 wrong passphrase", pki.pkcs12_client(passphrase="wrong"),
             'tls "pkcs12": cannot be opened: wrong passphrase'),
            ("key of another certificate", pki.pem_client(key=pki.text("stranger.key")),
             'tls: "key" does not belong to the certificate in "cert"'),
            ("nothing to do", {}, 'tls: a profile needs "ca", a client certificate or "serverName"'),
            ("wrong kind", {"caOnly": "yes"}, "json: cannot unmarshal string into field "
                                              "TlsMaterial.caOnly of type bool"),
        ]
        for label, material, error in cases:
            with self.subTest(label):
                status, headers, answer = self.register(material)
                self.assertEqual(status, 400)
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
                self.assertIn(error, answer["error"])
        status, _, body = self.engine.request("POST", "/tls-profiles", body=b'{"ca":')
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(body)["error"].startswith("Invalid TLS profile JSON: "), body)
        self.assert_no_secrets()

    def assert_no_secrets(self):
        """Neither a private key, nor its encrypted form, nor the passphrase appears in any answer
        or log line."""
        secrets = [PASSPHRASE, "PRIVATE KEY"]
        for name in ("client.key", "client-enc.key", "stranger.key"):
            lines = self.pki.text(name).splitlines()
            secrets += [line for line in lines if line and not line.startswith("-----")][:2]
        logged = "\n".join(self.engine.lines)
        for secret in secrets:
            self.assertNotIn(secret, logged)
            for body in self.answers:
                self.assertNotIn(secret.encode(), body)

    def test_listing_and_answers_show_no_key_material(self):
        status, headers, added = self.register(self.pki.encrypted_client(serverName="localhost"))
        self.assertEqual(status, 201, added)
        self.assertEqual(header(headers, "Content-Type"), "application/json")
        self.assertEqual(header(headers, "Location"), "/tls-profiles/" + added["id"])
        self.assertEqual({k: added[k] for k in ("hasCertificate", "subject", "authorities",
                                                "serverName", "caOnly")},
                         {"hasCertificate": True, "subject": "CN=page client", "authorities": 1,
                          "serverName": "localhost", "caOnly": False})
        status, _, body = self.engine.request("GET", "/tls-profiles")
        self.answers.append(body)
        self.assertEqual(status, 200)
        listing = json.loads(body)
        self.assertIn(added, listing["profiles"])
        self.assertEqual(listing["limit"], 64)
        self.assert_valid([("registration", TLS_PROFILE, added),
                           ("listing", TLS_PROFILE_LIST, listing)])
        self.assert_closed([("registration", TLS_PROFILE, added),
                            ("listing", TLS_PROFILE_LIST, listing)])
        self.assert_no_secrets()

    def test_unknown_and_removed_profiles_are_refused_before_the_handshake(self):
        target = self.target(self.pki.server).url("wss", "localhost")
        refusals = [
            (ws_path(target, "0" * 32), 'Unknown TLS profile "%s" (register one with POST '
                                        '/tls-profiles)' % ("0" * 32)),
            (ws_path(target, ""), 'Invalid tlsProfile parameter "" (the id of a profile from '
                                  'POST /tls-profiles)'),
        ]
        profile = self.registered({"ca": self.pki.text("ca.crt")})
        refusals.append((ws_path(target.replace("wss:", "ws:"), profile),
                         "The tlsProfile parameter needs a wss:// target"))
        for path, error in refusals:
            with self.subTest(path):
                with self.assertRaises(HandshakeRefused) as refused:
                    WsClient.connect(self.engine.port, path)
                self.assertEqual(refused.exception.status, 400)
                self.assertEqual(json.loads(refused.exception.body), {"error": error})

        # Removed while a tunnel uses it: that tunnel goes on, later dials are refused.
        open_tunnel = self.assert_tunnel_works(target, profile)
        status, _, body = self.engine.request("DELETE", "/tls-profiles/" + profile)
        self.assertEqual((status, body), (204, b""))
        open_tunnel.send_text("still here")
        self.assertEqual(open_tunnel.recv_text(timeout=10), b"still here")
        with self.assertRaises(HandshakeRefused) as refused:
            WsClient.connect(self.engine.port, ws_path(target, profile))
        self.assertEqual(refused.exception.status, 400)
        status, _, body = self.engine.request("DELETE", "/tls-profiles/" + profile)
        self.assertEqual((status, json.loads(body)), (404, {"error": "Unknown TLS profile"}))
        _, _, body = self.engine.request("GET", "/tls-profiles")
        self.assertNotIn(profile, body.decode())

    def test_other_methods_and_paths_are_refused(self):
        for method, path, allowed in (("PUT", "/tls-profiles", "GET, POST"),
                                      ("GET", "/tls-profiles/" + "0" * 32, "DELETE")):
            with self.subTest(method + " " + path):
                status, headers, body = self.engine.request(method, path)
                self.assertEqual(status, 405)
                self.assertEqual(header(headers, "Allow"), allowed)
                self.assert_valid([("405", ERROR_ANSWER, json.loads(body))])
        # Only the registry's own paths are its: a longer name is an unknown path as before.
        self.assertEqual(self.engine.request("DELETE", "/tls-profilesX")[::2],
                         (404, b"404 page not found\n"))


class Bound(ProfileEngineTest):
    def test_registrations_beyond_the_bound_are_refused_until_one_is_removed(self):
        material = {"ca": self.pki.text("ca.crt"), "caOnly": True}
        ids = [self.registered(material) for _ in range(64)]
        self.assertEqual(len(set(ids)), 64)
        status, _, answer = self.register(material)
        self.assertEqual(status, 429)
        self.assertEqual(answer, {"error": "Too many TLS profiles (at most 64); delete one with "
                                           "DELETE /tls-profiles/<id>"})
        status, _, _ = self.engine.request("DELETE", "/tls-profiles/" + ids[10])
        self.assertEqual(status, 204)
        self.registered(material)


class Guards(ProfileEngineTest):
    PAGE = "http://page.example"
    TOKEN = "profile-secret-token"
    engine_env = {"ALLOWED_ORIGINS": PAGE, "ENGINE_TOKEN": TOKEN}

    def test_origin_and_token_checks_come_first(self):
        material = {"ca": self.pki.text("ca.crt")}
        good = {"Origin": self.PAGE, "X-Torvex-Engine": self.TOKEN}
        status, headers, added = self.register(material, headers=good)
        self.assertEqual(status, 201, added)
        self.assertEqual(header(headers, "Access-Control-Allow-Origin"), self.PAGE)
        refusals = [({"Origin": "http://evil.example", "X-Torvex-Engine": self.TOKEN}, 403,
                     "Origin not allowed"),
                    ({"Origin": self.PAGE}, 401, "Token required")]
        for headers, status, error in refusals:
            for method, path in (("POST", "/tls-profiles"), ("GET", "/tls-profiles"),
                                 ("DELETE", "/tls-profiles/" + added["id"])):
                with self.subTest(method=method, status=status):
                    body = json.dumps(material) if method == "POST" else None
                    got, _, answer = self.engine.request(method, path, body=body, headers=headers)
                    self.assertEqual((got, json.loads(answer)), (status, {"error": error}))
        _, _, listing = self.engine.request("GET", "/tls-profiles", headers=good)
        self.assertEqual([p["id"] for p in json.loads(listing)["profiles"]], [added["id"]])
        status, headers, _ = self.engine.request(
            "OPTIONS", "/tls-profiles/" + added["id"],
            headers={"Origin": self.PAGE, "Access-Control-Request-Method": "DELETE"})
        self.assertEqual(status, 204)
        self.assertIn("DELETE", header(headers, "Access-Control-Allow-Methods"))


class AuthoritiesOnly(unittest.TestCase):
    def test_ca_only_drops_the_system_roots(self):
        """With the test CA among the engine's roots (SSL_CERT_FILE), a profile trusting another
        CA still reaches the target, unless it trusts that CA alone."""
        folder = self.enterContext(tempfile.TemporaryDirectory(prefix="ws-tls-profiles-"))
        pki = Pki(folder)
        engine = self.enterContext(Engine(env={"SSL_CERT_FILE": pki.ca,
                                               "SSL_CERT_DIR": folder + "/none"}))
        server = TargetServer("echo", tls=pki.server)
        self.addCleanup(server.stop)
        target = server.url("wss", "localhost")
        for ca_only, works in ((False, True), (True, False)):
            with self.subTest(ca_only=ca_only):
                status, _, body = engine.request(
                    "POST", "/tls-profiles",
                    body=json.dumps({"ca": pki.text("other-ca.crt"), "caOnly": ca_only}))
                self.assertEqual(status, 201, body)
                client = WsClient.connect(engine.port, ws_path(target, json.loads(body)["id"]))
                self.addCleanup(client.abort)
                client.send_text("hi")
                text = client.recv_text(timeout=15)
                self.assertEqual(text == b"hi", works, text)


if __name__ == "__main__":
    unittest.main()
