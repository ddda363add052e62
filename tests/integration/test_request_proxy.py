"""A page's own proxy for one request (the request record's "proxy" member) on /proxy and /sse,
against real proxies started by the tests: tinyproxy (HTTP) and microsocks (SOCKS5)."""
import json
import ssl
import tempfile
import unittest
from urllib.parse import quote

from enginetest.engine import Engine, free_port
from enginetest.origin import HTTPOrigin, OriginHandler
from proxy_targets import Origin, RecordingProxy
from real_proxies import MicroSocks, TinyProxy
from test_proxy_tls import make_certificates

HTTP_USER, HTTP_PASSWORD = "alice", "Tiny5ecretWord"
# Every byte that needs escaping in user information, and one beyond ASCII.
SOCKS_USER, SOCKS_PASSWORD = "b:o@b", "p@ss:w/rd%?#\u00e9 x"


class _PortEcho(OriginHandler):
    """Answers every request with its note and the client's port: two requests that arrive with
    the same port came on the same connection."""

    def do_GET(self):
        entry = self.record()
        entry["peerPort"] = self.client_address[1]
        self.send(200, json.dumps(entry).encode(), "application/json")


def header(entry, name):
    return next((v for k, v in entry["headers"] if k.lower() == name.lower()), None)


class PageProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        enter = cls.enterClassContext
        cls.origin = enter(Origin())
        cls.ports = enter(HTTPOrigin(_PortEcho))
        _, cert, key = make_certificates(enter(tempfile.TemporaryDirectory()))
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        cls.secure = enter(HTTPOrigin(_PortEcho, tls=tls))
        cls.env_proxy = enter(RecordingProxy())
        cls.tiny = enter(TinyProxy())
        cls.tiny_auth = enter(TinyProxy(HTTP_USER, HTTP_PASSWORD))
        cls.socks = enter(MicroSocks())
        cls.socks_auth = enter(MicroSocks(SOCKS_USER, SOCKS_PASSWORD))
        # NO_PROXY names a target that the tests reach through the page's proxies: it must not
        # keep them from it.
        cls.engine = enter(Engine(env={"HTTP_PROXY": "127.0.0.1:%d" % cls.env_proxy.port,
                                       "NO_PROXY": "localhost"}))

    def relay(self, url, **members):
        payload = dict(members, url=url)
        status, _, body = self.engine.request("POST", "/proxy", body=payload, timeout=30)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def echo(self, proxy, host="127.0.0.1", origin=None):
        """The note of a request to the echo path through `proxy` (None: no "proxy" member)."""
        origin = origin or self.origin
        members = {} if proxy is None else {"proxy": proxy}
        got = self.relay(origin.url("/echo", host), **members)
        self.assertEqual(got["status"], 200, got)
        return json.loads(got["body"])

    def assertNoSecretLogged(self):
        logged = "\n".join(self.engine.lines)
        for secret in (HTTP_PASSWORD, SOCKS_PASSWORD, quote(SOCKS_PASSWORD, safe=""), "p@ss"):
            self.assertNotIn(secret, logged)

    def test_http_proxy_carries_every_target_loopback_names_included(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                note = self.echo(self.tiny.url("http"), host)
                self.assertIn("tinyproxy", header(note, "Via") or "")
                self.assertIn("GET http://%s:%d/echo HTTP/1.1" % (host, self.origin.port),
                              self.tiny.requests())
        self.assertEqual(self.env_proxy.lines, [])
        # The log line names the page's proxy.
        self.engine.wait_log("proxy request", proxy=self.tiny.url("http"),
                             url=self.origin.url("/echo", "localhost"))

    def test_http_proxy_credentials(self):
        good = self.tiny_auth.url("http", HTTP_USER, HTTP_PASSWORD)
        cases = [  # in this order: a refused request right after an admitted one
            ("right", good, {200}),
            ("wrong password", self.tiny_auth.url("http", HTTP_USER, "nope"), {401, 407}),
            ("none", self.tiny_auth.url("http"), {407}),
            ("right again", good, {200}),
        ]
        for name, proxy, statuses in cases:
            with self.subTest(name):
                got = self.relay(self.origin.url("/echo"), proxy=proxy)
                self.assertIn(got["status"], statuses, got)
                if got["status"] == 200:
                    self.assertIn("tinyproxy", header(json.loads(got["body"]), "Via") or "")
                else:
                    self.assertTrue(got["headers"]["Server"].startswith("tinyproxy"), got)
        self.assertNoSecretLogged()

    def test_tunnels_through_an_http_proxy_keep_to_their_credentials(self):
        # An HTTPS target: the proxy checks the credentials once, when the tunnel is opened, so a
        # tunnel opened with the right ones must not carry a request that gives others.
        good = self.tiny_auth.url("http", HTTP_USER, HTTP_PASSWORD)
        cases = [
            ("right", good, True),
            ("wrong password", self.tiny_auth.url("http", HTTP_USER, "nope"), False),
            ("none", self.tiny_auth.url("http"), False),
            ("right again", good, True),
        ]
        url = self.secure.url("/echo")
        for name, proxy, admitted in cases:
            with self.subTest(name):
                before = len(self.tiny_auth.requests())
                got = self.relay(url, proxy=proxy, settings={})
                if admitted:
                    self.assertEqual(got["status"], 200, got)
                else:
                    self.assertEqual(got["status"], 0, got)
                    self.assertTrue(got["error"].startswith('Request failed: Get "%s": ' % url),
                                    got["error"])
                    # The tunnel was asked for: the proxy refused it.
                    self.assertEqual(self.tiny_auth.requests()[before:],
                                     ["CONNECT 127.0.0.1:%d HTTP/1.1" % self.secure.port])
        self.assertNoSecretLogged()

    def test_socks_credentials_are_decoded_and_never_shared(self):
        good = self.socks_auth.url("socks5h", quote(SOCKS_USER, safe=""),
                                   quote(SOCKS_PASSWORD, safe=""))
        wrong = self.socks_auth.url("socks5h", quote(SOCKS_USER, safe=""), "p%40ss")
        cases = [  # a connection opened with the right password must not serve the wrong one
            ("right", good, True),
            ("wrong password", wrong, False),
            ("none", self.socks_auth.url("socks5h"), False),
            ("right again", good, True),
        ]
        for name, proxy, admitted in cases:
            with self.subTest(name):
                got = self.relay(self.origin.url("/fixed"), proxy=proxy)
                if admitted:
                    self.assertEqual((got["status"], got["body"]), (200, "fixed body"), got)
                else:
                    self.assertEqual(got["status"], 0, got)
                    self.assertTrue(got["error"].startswith("Request failed: "), got["error"])
                    self.assertNotIn("p@ss", got["error"])
        self.assertNoSecretLogged()

    def test_socks5h_sends_the_name_and_socks5_resolves_it(self):
        # microsocks logs the host as the client sent it.
        target = "localhost:%d" % self.origin.port
        for scheme, asked in (("socks5h", target), ("socks5", "127.0.0.1:%d" % self.origin.port)):
            with self.subTest(scheme):
                before = len(self.socks.connections())
                got = self.relay("http://%s/fixed" % target, proxy=self.socks.url(scheme))
                self.assertEqual(got["body"], "fixed body", got)
                self.assertEqual(self.socks.connections()[before:], [asked])

    def test_connections_never_cross_between_proxies_and_direct(self):
        # The same target, reached by turns directly, through each proxy and with no member
        # (the environment's proxy, never used for loopback targets: direct). A pooled connection
        # may serve the next request of the same route only: each route's client ports at the
        # target are its own, and only tinyproxy's requests carry its Via.
        steps = [("direct", ""), ("http", self.tiny.url("http")), ("direct", ""),
                 ("socks", self.socks.url("socks5h")), ("direct", None),
                 ("socks", self.socks.url("socks5")), ("http", self.tiny.url("http")),
                 ("socks", self.socks.url("socks5h")), ("direct", "")]
        seen = {}
        for route, proxy in steps:
            before = len(self.socks.connections())
            note = self.echo(proxy, origin=self.ports)
            self.assertEqual("tinyproxy" in (header(note, "Via") or ""), route == "http", route)
            if route != "socks":
                self.assertEqual(len(self.socks.connections()), before, route)
            seen.setdefault(route, set()).add(note["peerPort"])
        routes = list(seen)
        for i, a in enumerate(routes):
            for b in routes[i + 1:]:
                self.assertFalse(seen[a] & seen[b], (a, b, seen))
        self.assertEqual(self.env_proxy.lines, [])

    def test_redirect_hops_go_through_the_same_proxy(self):
        before = len(self.tiny.requests())
        got = self.relay(self.origin.url("/chain"), proxy=self.tiny.url("http"))
        self.assertEqual(got["status"], 200, got)
        self.assertIn("tinyproxy", header(json.loads(got["body"]), "Via") or "")
        base = "http://127.0.0.1:%d" % self.origin.port
        self.assertEqual(self.tiny.requests()[before:],
                         ["GET %s%s HTTP/1.1" % (base, p) for p in ("/chain", "/chain2", "/echo")])

    def test_an_empty_proxy_overrides_the_environments(self):
        # "127.1" is not a loopback name to the engine, so the environment's proxy takes it.
        url = "http://127.1:%d/fixed" % self.origin.port
        got = self.relay(url)
        self.assertEqual(got["body"], "via proxy")
        self.assertEqual(len(self.env_proxy.lines), 1)
        got = self.relay(url, proxy="")
        self.assertEqual(got["body"], "fixed body", got)
        got = self.relay(url, proxy=None)  # null is as absent
        self.assertEqual(got["body"], "via proxy")
        self.assertEqual(len(self.env_proxy.lines), 2)
        self.env_proxy.lines.clear()

    def test_an_unreachable_proxy_is_named_as_such(self):
        closed = free_port()
        for scheme in ("http", "https", "socks5", "socks5h"):
            with self.subTest(scheme):
                proxy = "%s://u:TopSecret1@127.0.0.1:%d" % (scheme, closed)
                got = self.relay(self.origin.url("/fixed"), proxy=proxy)
                self.assertEqual(got["status"], 0, got)
                self.assertTrue(got["error"].startswith(
                    'Request failed: Get "%s": the proxy %s://127.0.0.1:%d could not be reached: '
                    % (self.origin.url("/fixed"), scheme, closed)), got["error"])
                self.assertNotIn("TopSecret1", got["error"])
        status, _, body = self.engine.request("POST", "/sse", body={
            "url": self.origin.url("/fixed"), "proxy": "http://127.0.0.1:%d" % closed})
        self.assertEqual(status, 502)
        self.assertIn("the proxy http://127.0.0.1:%d could not be reached" % closed,
                      json.loads(body)["error"])
        self.assertNotIn("TopSecret1", "\n".join(self.engine.lines))

    def test_unusable_proxy_texts_send_nothing(self):
        cases = [
            ("socks4://127.0.0.1:%d" % self.socks.port,
             'invalid proxy URL "socks4://127.0.0.1:%d": unsupported proxy scheme "socks4" '
             "(use http, https, socks5 or socks5h)" % self.socks.port),
            ("http://u:TopSecret2@127.0.0.1:%d/path" % self.tiny.port,
             'invalid proxy URL "http://u:***@127.0.0.1:%d/path": a proxy URL has no path, '
             "query or fragment" % self.tiny.port),
            ("127.0.0.1:%d" % self.tiny.port,
             'invalid proxy URL "127.0.0.1:%d": expected http://, https://, socks5:// or '
             "socks5h:// before the proxy's host" % self.tiny.port),
            ("http://u:Top Secret3@127.0.0.1:1",
             'invalid proxy URL "http://***@127.0.0.1:1": the URL cannot be read'),
        ]
        before = len(self.origin.requests), len(self.tiny.requests())
        for proxy, reason in cases:
            with self.subTest(proxy):
                got = self.relay(self.origin.url("/fixed"), proxy=proxy)
                self.assertEqual(got["error"], "Failed to create request: " + reason)
                status, _, body = self.engine.request("POST", "/sse", body={
                    "url": self.origin.url("/fixed"), "proxy": proxy})
                self.assertEqual((status, json.loads(body)), (400, {"error": reason}))
        got = self.relay(self.origin.url("/fixed"), proxy=3128)
        self.assertEqual(got["error"], "Invalid JSON payload: json: cannot unmarshal number into "
                                       "field ProxyRequest.proxy of type string")
        self.assertEqual((len(self.origin.requests), len(self.tiny.requests())), before)
        logged = "\n".join(self.engine.lines)
        for secret in ("TopSecret2", "Top Secret3"):
            self.assertNotIn(secret, logged)

    def test_the_engine_is_never_reached_through_a_proxy(self):
        refusal = ("the target 127.0.0.1:%d is this engine's own listening address; the engine "
                   "does not relay to itself" % self.engine.port)
        before = len(self.tiny.requests())
        cases = [  # the engine as the proxy, and as the target of a real proxy
            (self.origin.url("/fixed"), "http://127.0.0.1:%d" % self.engine.port),
            ("http://localhost:%d/health" % self.engine.port, self.tiny.url("http")),
            ("http://127.0.0.1:%d/health" % self.engine.port, self.socks.url("socks5h")),
        ]
        for url, proxy in cases:
            with self.subTest(url=url, proxy=proxy):
                got = self.relay(url, proxy=proxy)
                self.assertEqual(got["error"], 'Request failed: Get "%s": %s' % (url, refusal))
        self.assertEqual(len(self.tiny.requests()), before)


if __name__ == "__main__":
    unittest.main()
