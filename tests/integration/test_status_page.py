"""The status page GET / and its report GET /status.json against the real binary: the page's
headers (no CORS, a strict Content-Security-Policy whose hashes match the inline style and script),
live counts that follow open relays, streams, tunnels and hub pages, the refusals it lists, and the
token rule of the report."""
import base64
import hashlib
import json
import os
import re
import tempfile
import threading
import time
import unittest
import urllib.parse

from enginetest.engine import Engine, EngineTest
from enginetest.other_user import NOBODY, can_switch_user
from enginetest.websocket import ConnectionClosed, HandshakeRefused, WsClient
from enginetest.wire import header
from sse_targets import PageStream, StreamOrigin
from test_access import FORM_OF_ANOTHER_SITE
from test_watch_limits import handshake_as, split_answer
from test_ws_raw import open_tunnel

PAGE = "https://app.example"
TOKEN = "status-s3cret-token"
COUNT_NAMES = ["proxy", "stream", "sse", "tunnels", "watchedFiles", "hubPages"]


def inline(tag, html):
    """The text between <tag> and </tag> (exactly one such element)."""
    found = re.findall(r"<%s>(.*?)</%s>" % (tag, tag), html, re.S)
    assert len(found) == 1, found
    return found[0]


def source_hash(text):
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


class StatusTest(EngineTest):
    def report(self, headers=None):
        status, answer_headers, body = self.engine.request("GET", "/status.json", headers=headers)
        self.assertEqual(status, 200, body)
        self.assertEqual(header(answer_headers, "Content-Type"), "application/json")
        return json.loads(body)

    def wait_counts(self, timeout=5, headers=None, **expected):
        """Polls the report until its counts hold `expected`; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            counts = self.report(headers)["counts"]
            if all(counts[k] == v for k, v in expected.items()):
                return counts
            if time.monotonic() > deadline:
                self.fail("counts %r never held %r" % (counts, expected))
            time.sleep(0.05)


class StatusPage(StatusTest):
    """A list of origins, no token."""

    peers = {"target": StreamOrigin}
    engine_env = {"ALLOWED_ORIGINS": PAGE + ", http://localhost:5173"}

    def test_page_is_self_contained_with_strict_headers_and_no_cors(self):
        for origin in (None, PAGE, "https://evil.example"):
            with self.subTest(origin=origin):
                headers = {"Origin": origin} if origin else {}
                status, answer_headers, body = self.engine.request("GET", "/", headers=headers)
                self.assertEqual(status, 200)
                self.assertEqual(header(answer_headers, "Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(header(answer_headers, "X-Content-Type-Options"), "nosniff")
                self.assertEqual(header(answer_headers, "Cache-Control"), "no-store")
                self.assertEqual([k for k, _ in answer_headers
                                  if k.lower().startswith("access-control-")], [])
                html = body.decode("utf-8")
                policy = [p.strip() for p in
                          header(answer_headers, "Content-Security-Policy").split(";")]
                self.assertEqual(policy[0], "default-src 'none'")
                self.assertIn("connect-src 'self'", policy)
                # Exactly the inline script and style run: their hashes, nothing broader.
                self.assertIn("script-src " + source_hash(inline("script", html)), policy)
                self.assertIn("style-src " + source_hash(inline("style", html)), policy)
                self.assertNotIn("unsafe-inline", html + " ".join(policy))
                # No asset from anywhere else.
                self.assertNotRegex(html, r"(src|href)\s*=")
                self.assertIn("/status.json", html)

    def test_methods(self):
        for path in ("/", "/status.json"):
            for method, expected in (("HEAD", 200), ("POST", 405), ("PUT", 405),
                                     ("DELETE", 405), ("OPTIONS", 405)):
                with self.subTest(path=path, method=method):
                    status, answer_headers, body = self.engine.request(method, path)
                    self.assertEqual(status, expected, body)
                    if method == "HEAD":
                        self.assertEqual(body, b"")
                    self.assertIsNone(header(answer_headers, "Access-Control-Allow-Origin"))

    def test_report_names_the_engine_and_its_settings(self):
        status, answer_headers, _ = self.engine.request("GET", "/status.json",
                                                        headers={"Origin": PAGE})
        self.assertEqual(status, 200)
        self.assertIsNone(header(answer_headers, "Access-Control-Allow-Origin"))
        self.assertEqual(header(answer_headers, "Cache-Control"), "no-store")
        self.assertEqual(header(answer_headers, "X-Content-Type-Options"), "nosniff")
        report = self.report()
        _, health = self.engine.health()
        self.assertEqual((report["engine"], report["version"]),
                         (health["engine"], health["version"]))
        self.assertEqual(report["port"], self.engine.port)
        self.assertEqual(report["allowedOrigins"], [PAGE, "http://localhost:5173"])
        self.assertIs(report["tokenRequired"], False)
        self.assertEqual(sorted(report["counts"]), sorted(COUNT_NAMES))
        self.assertIs(health["features"]["statusPage"], True)

    def test_counts_follow_relays_streams_and_tunnels(self):
        self.wait_counts(proxy=0, stream=0, sse=0, tunnels=0)
        drip = {"url": self.target.url("/drip?interval=0.05")}
        with PageStream(self.engine.port, drip) as sse:
            self.assertEqual(sse.read_head()[0], 200)
            self.wait_counts(sse=1, stream=0, proxy=0)
            with PageStream(self.engine.port, drip, path="/stream") as stream:
                self.assertEqual(stream.read_head()[0], 200)
                self.wait_counts(sse=1, stream=1)
            self.wait_counts(sse=1, stream=0)
        self.wait_counts(sse=0, stream=0)

        # A /proxy relay is in flight while its target holds back the answer's head.
        done = threading.Event()

        def relay():
            self.engine.request("POST", "/proxy",
                                {"url": self.target.url("/slow-head?s=1.5")}, timeout=10)
            done.set()

        threading.Thread(target=relay, daemon=True).start()
        self.wait_counts(proxy=1)
        self.assertTrue(done.wait(10))
        self.wait_counts(proxy=0)

        page, _, target = open_tunnel(self, self.engine.port)
        self.wait_counts(tunnels=1)
        page.close()
        target.close()
        self.wait_counts(tunnels=0)

    def test_counts_of_watched_files_and_joined_pages(self):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        spec = os.path.join(folder, "spec.yaml")
        with open(spec, "w") as f:
            f.write("openapi: 3.0.0\n")
        before = self.report()["counts"]
        for _ in range(2):  # a path registered again is still one watched file
            status, _, body = self.engine.request(
                "POST", "/watch-spec", {"filePath": spec, "collectionId": "c"})
            self.assertEqual(status, 200, body)
            self.wait_counts(watchedFiles=before["watchedFiles"] + 1)
        client = WsClient.connect(self.engine.port, "/watch-spec/ws")
        try:
            self.wait_counts(hubPages=before["hubPages"] + 1)
        finally:
            client.abort()
        self.wait_counts(hubPages=before["hubPages"])

    def test_refusals_are_listed_newest_first_with_reason_and_origin(self):
        evil = "https://evil-%d.example" % time.monotonic_ns()
        status, _, _ = self.engine.request("POST", "/proxy", {"url": self.target.url("/x")},
                                           headers={"Origin": evil,
                                                    "Content-Type": "text/plain"})
        self.assertEqual(status, 403)
        status, _, _ = self.engine.request("GET", "/health?probe",
                                           headers={"Host": "rebind.test", "Origin": evil + ":1"})
        self.assertEqual(status, 403)
        refusals = self.report()["refusals"]
        ours = [r for r in refusals if (r["origin"] or "").startswith(evil)]
        self.assertEqual([(r["route"], r["reason"], r["origin"]) for r in ours], [
            ("/health", "host not allowed", evil + ":1"),
            ("/proxy", "origin not allowed", evil),
        ])
        self.assertLessEqual(ours[0]["time"], time.time() * 1000 + 1000)
        self.assertGreater(ours[0]["time"], time.time() * 1000 - 60_000)

    def test_a_page_that_may_not_read_health_is_listed(self):
        evil = "https://finder-%d.example" % time.monotonic_ns()
        for _ in range(3):
            status, headers, _ = self.engine.request("GET", "/health", headers={"Origin": evil})
            self.assertEqual(status, 200)
            self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))
        ours = [r for r in self.report()["refusals"] if r["origin"] == evil]
        self.assertEqual([(r["route"], r["reason"], r["count"]) for r in ours],
                         [("/health", "origin not allowed", 3)])

    def test_handshake_preflight_and_navigation_refusals_are_listed(self):
        evil = "https://evil-%d.example" % time.monotonic_ns()
        target = urllib.parse.quote("ws://127.0.0.1:9/", safe="")
        for path in ("/ws?target=" + target,
                     "/ws?target=%s&protocol=graphql-ws" % target,  # dials after its checks
                     "/watch-spec/ws"):
            with self.assertRaises(HandshakeRefused) as refused:
                WsClient.connect(self.engine.port, path, headers={"Origin": evil})
            self.assertEqual(refused.exception.status, 403)
        status, _, _ = self.engine.request("OPTIONS", "/proxy", headers={
            "Origin": evil, "Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 204)
        status, _, _ = self.engine.request("POST", "/sse", {"url": self.target.url("/x")},
                                           headers=dict(FORM_OF_ANOTHER_SITE, Origin=evil))
        self.assertEqual(status, 403)
        ours = [r for r in self.report()["refusals"] if r["origin"] == evil]
        self.assertEqual([(r["route"], r["reason"], r["count"]) for r in ours], [
            ("/sse", "navigation not allowed", 1),
            ("/proxy", "origin not allowed", 1),
            ("/watch-spec/ws", "origin not allowed", 1),
            ("/ws", "origin not allowed", 2),
        ])
        tunnel = ours[-1]
        self.assertLessEqual(tunnel["firstTime"], tunnel["time"])

    def test_only_the_last_twenty_refusals_are_kept(self):
        for i in range(25):
            status, _, _ = self.engine.request("GET", "/probe-%d" % i,
                                               headers={"Host": "rebind.test"})
            self.assertEqual(status, 403)
        refusals = self.report()["refusals"]
        self.assertEqual([r["route"] for r in refusals],
                         ["/probe-%d" % i for i in range(24, 4, -1)])


class StatusWithToken(StatusTest):
    """A token, every origin."""

    engine_env = {"ENGINE_TOKEN": TOKEN}

    def test_repeated_refusals_share_one_row_with_their_count(self):
        # A page polling the report without the token, as the status page does every 2 s.
        origin = "https://poller-%d.example" % time.monotonic_ns()
        before = time.time() * 1000
        for _ in range(30):
            status, _, _ = self.engine.request("GET", "/status.json", headers={"Origin": origin})
            self.assertEqual(status, 401)
        status, _, _ = self.engine.request("POST", "/proxy", b"{}", headers={"Origin": origin})
        self.assertEqual(status, 401)
        refusals = self.report({"X-Torvex-Engine": TOKEN})["refusals"]
        ours = [r for r in refusals if r["origin"] == origin]
        self.assertEqual([(r["route"], r["reason"], r["count"]) for r in ours],
                         [("/proxy", "token missing", 1), ("/status.json", "token missing", 30)])
        polls = ours[1]
        self.assertLessEqual(before - 1000, polls["firstTime"])
        self.assertLessEqual(polls["firstTime"], polls["time"])
        self.assertLessEqual(polls["time"], ours[0]["time"])

    def test_page_needs_no_token_but_the_report_does(self):
        status, _, body = self.engine.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertNotIn(TOKEN.encode(), body)
        for headers, expected in (({}, 401), ({"X-Torvex-Engine": "nope"}, 401),
                                  ({"X-Torvex-Engine": TOKEN + "x"}, 401),
                                  ({"X-Torvex-Engine": TOKEN}, 200)):
            with self.subTest(headers=headers):
                status, answer_headers, body = self.engine.request("GET", "/status.json",
                                                                   headers=headers)
                self.assertEqual(status, expected, body)
                self.assertIsNone(header(answer_headers, "Access-Control-Allow-Origin"))
                if expected == 401:
                    self.assertEqual(body, b'{"error":"Token required"}\n')
        report = self.report({"X-Torvex-Engine": TOKEN})
        self.assertIs(report["tokenRequired"], True)
        self.assertEqual(report["allowedOrigins"], "*")

    def test_token_refusals_say_missing_or_wrong_and_never_show_a_token(self):
        guess = "guessed-token-%d" % time.monotonic_ns()
        origin = "https://page-%d.example" % time.monotonic_ns()
        target = urllib.parse.quote("ws://127.0.0.1:9/", safe="")
        cases = [  # (method, path, headers, route, reason), oldest first
            ("GET", "/status.json", {"Origin": origin}, "/status.json", "token missing"),
            ("POST", "/proxy", {"Origin": origin, "X-Torvex-Engine": guess}, "/proxy",
             "token wrong"),
            ("WS", "/ws?target=%s&token=%s" % (target, guess), {"Origin": origin}, "/ws",
             "token wrong"),
            ("WS", "/watch-spec/ws", {"Origin": origin}, "/watch-spec/ws", "token missing"),
        ]
        for method, path, headers, _, _ in cases:
            if method == "WS":
                with self.assertRaises(HandshakeRefused) as refused:
                    WsClient.connect(self.engine.port, path, headers=headers)
                self.assertEqual(refused.exception.status, 401)
            else:
                status, _, _ = self.engine.request(method, path, b"{}", headers=headers)
                self.assertEqual(status, 401)
        status, _, body = self.engine.request("GET", "/status.json",
                                              headers={"X-Torvex-Engine": TOKEN})
        self.assertEqual(status, 200)
        self.assertNotIn(guess.encode(), body)
        self.assertNotIn(TOKEN.encode(), body)
        ours = [r for r in json.loads(body)["refusals"] if r["origin"] == origin]
        self.assertEqual([(r["route"], r["reason"]) for r in ours],
                         [(route, reason) for _, _, _, route, reason in reversed(cases)])


class StatusOfRefusedPeers(unittest.TestCase):
    """The hub's peer rule: what it refuses is listed under its own reason."""

    def hub_rows(self, engine):
        _, _, body = engine.request("GET", "/status.json")
        return [(r["route"], r["reason"], r["origin"], r["count"])
                for r in json.loads(body)["refusals"]]

    @unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another user")
    def test_a_handshake_of_another_user_is_listed(self):
        with Engine() as engine:
            for _ in range(2):
                status, _, _ = split_answer(handshake_as(NOBODY, engine.port))
                self.assertEqual(status, 403)
            self.assertEqual(self.hub_rows(engine), [("/watch-spec/ws", "other user", None, 2)])

    def test_a_tunnel_of_another_engine_is_listed(self):
        with Engine() as first, Engine() as second:
            target = urllib.parse.quote("ws://127.0.0.1:%d/watch-spec/ws" % second.port, safe="")
            page = WsClient.connect(first.port, "/ws?target=" + target)
            self.addCleanup(page.abort)
            self.assertEqual(json.loads(page.recv_text(timeout=10))["type"], "error")
            with self.assertRaises(ConnectionClosed):
                page.recv(timeout=5)
            self.assertEqual(self.hub_rows(second), [("/watch-spec/ws", "engine process", None, 1)])
            self.assertEqual(self.hub_rows(first), [])


if __name__ == "__main__":
    unittest.main()
