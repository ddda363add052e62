"""Who may make the engine act: the origin refusal of the acting routes under a list setting, and
the opt-in engine token (ENGINE_TOKEN), against the real binary and a recording target."""
import json
import os
import signal
import tempfile
import time
import unittest
import urllib.parse

from enginetest.engine import Engine, EngineTest
from enginetest.websocket import HandshakeRefused, WsClient
from enginetest.wire import HEAD_END, header, parse_head, send_raw, status_of
from proxy_targets import Origin
from test_host import CORS_HEADERS

PAGE = "https://app.example"
EVIL = "https://evil.example"
TOKEN = "s3cret-token-\u00e9"  # sent as UTF-8 bytes in the header, percent-encoded in a query
TOKEN_BYTES = TOKEN.encode("utf-8")
ORIGIN_REFUSED = b'{"error":"Origin not allowed"}\n'
TOKEN_REFUSED = b'{"error":"Token required"}\n'
NAVIGATION_REFUSED = b'{"error":"Navigation not allowed"}\n'
# What Chromium sends with a form that another site submits to the engine.
FORM_OF_ANOTHER_SITE = [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Mode", "navigate"),
                        ("Sec-Fetch-Dest", "document"), ("Sec-Fetch-User", "?1")]


def raw_request(port, method, path, headers, body=b"", send_body=True, timeout=5):
    """One request with exactly these header lines (bytes values allowed); returns
    (status, headers list, body) of the answer, read until the engine ends it."""
    lines = [b"%s %s HTTP/1.1" % (method.encode(), path.encode()), b"Host: localhost"]
    for name, value in headers:
        value = value if isinstance(value, bytes) else value.encode("latin-1")
        lines.append(name.encode() + b": " + value)
    lines.append(b"Content-Length: %d" % len(body))
    lines.append(b"Connection: close")
    data = send_raw(port, b"\r\n".join(lines) + HEAD_END + (body if send_body else b""), timeout,
                    strict=True)
    head, _, rest = data.partition(HEAD_END)
    status_line, answer_headers = parse_head(head)
    return status_of(status_line), answer_headers, rest


def spec_file(test_class):
    """A spec file to watch, in a folder removed after `test_class`."""
    folder = test_class.enterClassContext(tempfile.TemporaryDirectory())
    path = os.path.join(folder, "spec.yaml")
    with open(path, "w") as f:
        f.write("openapi: 3.0.0\n")
    return path


def refusal_without_body(port, path, headers, host="localhost", timeout=4):
    """A kept-alive POST whose head announces 500 body bytes that never come. Returns (status,
    headers list, body, seconds until the engine had answered and closed the connection)."""
    lines = [b"POST %s HTTP/1.1" % path.encode(), b"Host: " + host.encode(),
             b"Content-Length: 500"]
    lines += [name.encode() + b": " + value.encode("latin-1") for name, value in headers]
    started = time.monotonic()
    data = send_raw(port, b"\r\n".join(lines) + HEAD_END, timeout, strict=True)
    elapsed = time.monotonic() - started
    head, _, rest = data.partition(HEAD_END)
    status_line, answer_headers = parse_head(head)
    return status_of(status_line), answer_headers, rest, elapsed


def form_post(port, path, fields, extra_headers=()):
    """A form with enctype=text/plain as another site's page submits it: the page's JSON hidden
    in a field name. Returns what raw_request returns."""
    body = "".join("%s=%s\r\n" % (name, value) for name, value in fields).encode()
    return raw_request(port, "POST", path,
                       [("Origin", EVIL), ("Content-Type", "text/plain")] + FORM_OF_ANOTHER_SITE
                       + list(extra_headers), body)


class NavigationRefusal(EngineTest):
    """The default settings (every origin, no token): a navigation of another site, a form it
    submits, never makes the engine act."""

    peers = {"target": Origin}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.spec = spec_file(cls)

    def form_fields(self, path, tag):
        """The fields of a form whose text/plain body is a request that acts on `path`."""
        record = {"/watch-spec": {"filePath": self.spec, "collectionId": tag},
                  "/tls-profiles": {"serverName": tag}}.get(
                      path, {"url": self.target.url("/page-with-script?" + tag)})
        text = json.dumps(record)
        return [(text[:-1] + ', "x":"', '"}')]

    def test_forms_of_other_sites_never_act(self):
        routes = ["/proxy", "/sse", "/stream", "/watch-spec", "/tls-profiles",
                  "/tls-profiles/0123456789abcdef"]
        for path in routes:
            with self.subTest(path=path):
                tag = "form" + path.replace("/", "-")
                status, headers, body = form_post(self.engine.port, path,
                                                  self.form_fields(path, tag))
                self.assertEqual((status, body), (403, NAVIGATION_REFUSED))
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
        time.sleep(0.3)
        self.assertEqual([r["path"] for r in self.target.requests if "form-" in r["path"]], [])
        self.assertEqual([l for l in self.engine.logs() if "form-" in json.dumps(l)], [])
        status, _, body = self.engine.request("GET", "/tls-profiles")
        self.assertEqual(json.loads(body)["profiles"], [])

    def test_every_kind_of_navigation_of_another_site_is_refused(self):
        kinds = [
            ("a frame", [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Mode", "navigate"),
                         ("Sec-Fetch-Dest", "iframe")]),
            ("an object", [("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Mode", "no-cors"),
                           ("Sec-Fetch-Dest", "object")]),
            ("the same site on another port", [("Sec-Fetch-Site", "same-site"),
                                               ("Sec-Fetch-Mode", "navigate")]),
            ("an address typed by the user", [("Sec-Fetch-Site", "none"),
                                              ("Sec-Fetch-Mode", "navigate")]),
        ]
        for name, headers in kinds:
            with self.subTest(name):
                status, _, body = raw_request(
                    self.engine.port, "POST", "/proxy", headers,
                    json.dumps({"url": self.target.url("/kind?" + name)}).encode())
                self.assertEqual((status, body), (403, NAVIGATION_REFUSED))
        for path in ("/ws?target=" + urllib.parse.quote(self.target.url("/x"), safe=""),
                     "/watch-spec/ws"):
            with self.subTest(path=path):
                status, _, body = raw_request(self.engine.port, "GET", path, FORM_OF_ANOTHER_SITE)
                self.assertEqual((status, body), (403, NAVIGATION_REFUSED))
        self.assertEqual([r for r in self.target.requests if "kind" in r["path"]], [])

    def test_the_refusal_does_not_wait_for_the_body(self):
        status, headers, body, elapsed = refusal_without_body(
            self.engine.port, "/stream", [("Content-Type", "text/plain")] + FORM_OF_ANOTHER_SITE)
        self.assertEqual((status, body), (403, NAVIGATION_REFUSED))
        self.assertEqual(header(headers, "Connection"), "close")
        self.assertLess(elapsed, 2)

    def test_pages_tools_and_the_engines_own_pages_still_act(self):
        callers = [
            ("fetch of a page of another site", [("Origin", EVIL), ("Sec-Fetch-Site", "cross-site"),
                                                 ("Sec-Fetch-Mode", "cors"),
                                                 ("Sec-Fetch-Dest", "empty")]),
            ("a tool", []),
            ("the engine's own page posting to itself",
             [("Origin", "http://127.0.0.1:%d" % self.engine.port),
              ("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Mode", "navigate"),
              ("Sec-Fetch-Dest", "document")]),
        ]
        for name, headers in callers:
            with self.subTest(name):
                tag = "acts-" + name.replace(" ", "-").replace("'", "")
                status, _, body = raw_request(
                    self.engine.port, "POST", "/proxy", headers + [("Content-Type", "text/plain")],
                    json.dumps({"url": self.target.url("/echo?" + tag)}).encode())
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["status"], 200)
                self.assertEqual(len([r for r in self.target.requests if tag in r["path"]]), 1)


class RefusalsBeforeTheBody(unittest.TestCase):
    """A refusal goes out once the head is read, on a kept-alive connection whose announced body
    never comes, and the connection closes after it."""

    def test_every_refusal_answers_at_once_and_closes(self):
        listed, token = {"ALLOWED_ORIGINS": PAGE}, {"ENGINE_TOKEN": "t0ken"}
        cases = [  # (name, engine settings, path, headers, Host, status, body)
            ("origin", listed, "/proxy", [("Origin", EVIL)], "localhost", 403, ORIGIN_REFUSED),
            ("origin on /watch-spec", listed, "/watch-spec", [("Origin", EVIL)], "localhost", 403,
             ORIGIN_REFUSED),
            ("token", token, "/proxy", [("Origin", PAGE)], "localhost", 401, TOKEN_REFUSED),
            ("wrong token", token, "/sse", [("X-Torvex-Engine", "nope")], "localhost", 401,
             TOKEN_REFUSED),
            ("token of the status report", token, "/status.json", [], "localhost", 401,
             TOKEN_REFUSED),
            ("host", {}, "/proxy", [], "rebind.test", 403, b'{"error":"Host not allowed"}\n'),
        ]
        engines = {}
        for name, env, path, headers, host, status, text in cases:
            key = json.dumps(env, sort_keys=True)
            if key not in engines:
                engines[key] = self.enterContext(Engine(env=env))
            with self.subTest(name):
                answered, answer_headers, body, elapsed = refusal_without_body(
                    engines[key].port, path, headers, host)
                self.assertEqual((answered, body), (status, text))
                self.assertEqual(header(answer_headers, "Connection"), "close")
                self.assertLess(elapsed, 2)


class OriginRefusal(EngineTest):
    """ALLOWED_ORIGINS lists one page; a page of another origin sends "simple" requests, which a
    browser sends without a preflight."""

    peers = {"target": Origin}
    engine_env = {"ALLOWED_ORIGINS": PAGE}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.spec = spec_file(cls)

    def acting_bodies(self, tag):
        """Route -> a body that makes the route act, each leaving a trace under `tag`."""
        relayed = {"method": "DELETE", "url": self.target.url("/echo?" + tag),
                   "headers": {"Authorization": "Bearer victim"}}
        return {
            "/proxy": relayed,
            "/sse": {"url": self.target.url("/echo?" + tag)},
            "/stream": relayed,
            "/watch-spec": {"filePath": self.spec, "collectionId": tag},
        }

    def traces(self, tag):
        hits = [r for r in self.target.requests if tag in r["path"]]
        watches = [l for l in self.engine.logs() if l.get("msg") == "local file watcher started"
                   and tag in json.dumps(l)]
        return hits, watches

    def test_unlisted_origin_is_refused_before_anything_leaves_the_engine(self):
        for path, body in self.acting_bodies("from-evil").items():
            with self.subTest(path=path):
                status, headers, answer = raw_request(
                    self.engine.port, "POST", path,
                    [("Origin", EVIL), ("Content-Type", "text/plain")], json.dumps(body).encode())
                self.assertEqual((status, answer), (403, ORIGIN_REFUSED))
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
                self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))
                for name, value in CORS_HEADERS:
                    self.assertEqual(header(headers, name), value, name)
        time.sleep(0.3)
        self.assertEqual(self.traces("from-evil"), ([], []))
        self.assertFalse([l for l in self.engine.logs() if "from-evil" in l.get("url", "")])

    def test_refusal_comes_before_the_body_is_read(self):
        # The head announces a body that never comes: the answer does not wait for it.
        started = time.monotonic()
        status, _, answer = raw_request(self.engine.port, "POST", "/proxy",
                                        [("Origin", EVIL), ("Content-Type", "text/plain")],
                                        b"x" * 1000, send_body=False)
        self.assertEqual((status, answer), (403, ORIGIN_REFUSED))
        self.assertLess(time.monotonic() - started, 3)

    def test_listed_origin_and_requests_without_origin_still_act(self):
        for tag, origin in (("listed", PAGE), ("no-origin", None), ("empty-origin", "")):
            with self.subTest(origin=origin):
                extra = [] if origin is None else [("Origin", origin)]
                for path, body in self.acting_bodies(tag).items():
                    if path == "/sse":
                        continue  # its stream waits for the target; /proxy shows the relay acts
                    status, headers, answer = raw_request(
                        self.engine.port, "POST", path, extra + [("Content-Type", "text/plain")],
                        json.dumps(body).encode())
                    self.assertEqual(status, 200, (path, answer))
                    self.assertEqual(header(headers, "Access-Control-Allow-Origin"),
                                     PAGE if origin == PAGE else None)
                hits = [r for r in self.target.requests if tag in r["path"]]
                # One from /proxy, one from /stream.
                self.assertEqual([(h["method"], h["path"]) for h in hits],
                                 [("DELETE", "/echo?" + tag)] * 2)
                self.engine.wait_log("local file watcher started", colId=tag)

    def test_preflight_and_health_are_unchanged_for_unlisted_origins(self):
        for path in ("/proxy", "/sse", "/stream", "/watch-spec", "/health"):
            with self.subTest(path=path):
                status, headers, body = self.engine.request(
                    "OPTIONS", path, headers={"Origin": EVIL,
                                              "Access-Control-Request-Method": "POST"})
                self.assertEqual((status, body), (204, b""))
                self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))
        status, headers, body = self.engine.request("GET", "/health", headers={"Origin": EVIL})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["status"], "online")

    def test_default_setting_refuses_no_origin(self):
        with Origin() as target, Engine() as engine:
            status, headers, body = engine.request(
                "POST", "/proxy", body={"url": target.url("/echo?star")},
                headers={"Origin": EVIL, "Content-Type": "text/plain"})
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["status"], 200)
            self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
            self.assertEqual(len(target.requests), 1)


class EngineToken(EngineTest):
    peers = {"target": Origin}
    engine_env = {"ENGINE_TOKEN": TOKEN}

    def proxy(self, token_headers, tag):
        return raw_request(self.engine.port, "POST", "/proxy",
                           [("Origin", PAGE), ("Content-Type", "application/json")] + token_headers,
                           json.dumps({"url": self.target.url("/echo?" + tag)}).encode())

    def test_http_routes_require_the_token_in_its_header(self):
        wrong = [
            ("missing", []),
            ("empty", [("X-Torvex-Engine", "")]),
            ("wrong, same length", [("X-Torvex-Engine", TOKEN_BYTES[:-1] + b"X")]),
            ("a prefix", [("X-Torvex-Engine", TOKEN_BYTES[:-2])]),
            ("longer", [("X-Torvex-Engine", TOKEN_BYTES + b"x")]),
            ("in another header", [("Authorization", b"Bearer " + TOKEN_BYTES)]),
        ]
        for name, token_headers in wrong:
            with self.subTest(name):
                for path in ("/proxy", "/sse", "/stream", "/watch-spec"):
                    status, headers, body = raw_request(
                        self.engine.port, "POST", path, [("Origin", PAGE)] + token_headers,
                        json.dumps({"url": self.target.url("/echo?refused"),
                                    "filePath": "/nonexistent"}).encode())
                    self.assertEqual((status, body), (401, TOKEN_REFUSED), path)
                    # The page can read the refusal: the CORS headers stay.
                    self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
                    self.assertEqual(header(headers, "Access-Control-Allow-Credentials"), "true")
        status, headers, body = self.proxy([("X-Torvex-Engine", TOKEN_BYTES)], "admitted")
        self.assertEqual(status, 200)
        envelope = json.loads(body)
        self.assertEqual(envelope["status"], 200)
        self.assertEqual([r["path"] for r in self.target.requests if "refused" in r["path"]], [])
        seen = [r for r in self.target.requests if "admitted" in r["path"]]
        self.assertEqual(len(seen), 1)
        self.assertNotIn("x-torvex-engine", [k.lower() for k, _ in seen[0]["headers"]])

    def test_health_and_preflights_need_no_token_and_health_says_one_is_required(self):
        status, headers, body = self.engine.request("GET", "/health")
        self.assertEqual(status, 200)
        report = json.loads(body)
        self.assertIs(report["features"]["tokenRequired"], True)
        self.assertEqual(list(report["features"]), sorted(report["features"]))
        self.assertIn(b'"sseStreaming":true,"statusPage":true,"streamRelay":true,"tlsProfiles":true,'
                      b'"tokenRequired":true,"webSocketRelay":true', body)
        for path in ("/proxy", "/sse", "/stream", "/watch-spec", "/health"):
            status, _, body = self.engine.request("OPTIONS", path, headers={"Origin": PAGE})
            self.assertEqual((status, body), (204, b""), path)

    def test_socket_routes_require_the_token_in_the_query(self):
        target = "ws://127.0.0.1:%d/echo?from=tunnel" % self.target.port
        tunnel = "/ws?target=" + urllib.parse.quote(target, safe="")
        quoted = urllib.parse.quote(TOKEN, safe="")
        refused = [
            (tunnel, {}),
            (tunnel + "&token=wrong", {}),
            (tunnel + "&token=", {}),
            (tunnel, {"X-Torvex-Engine": quoted}),  # a header does not count on a handshake
            ("/watch-spec/ws", {}),
            ("/watch-spec/ws?token=" + quoted[:-1], {}),
        ]
        for path, extra in refused:
            with self.subTest(path=path, headers=extra):
                with self.assertRaises(HandshakeRefused) as refusal:
                    WsClient.connect(self.engine.port, path, headers=extra)
                self.assertEqual((refusal.exception.status, refusal.exception.body),
                                 (401, TOKEN_REFUSED))
        self.assertEqual([r for r in self.target.requests if "tunnel" in r["path"]], [])

        # Admitted: the target hears of neither the parameter nor the header.
        client = WsClient.connect(self.engine.port, "/ws?token=%s&target=%s" % (
            quoted, urllib.parse.quote(target, safe="")), headers={"X-Torvex-Engine": TOKEN_BYTES.decode("latin-1")})
        notice = json.loads(client.recv_text())
        self.assertEqual(notice["type"], "error")
        client.abort()
        seen = [r for r in self.target.requests if "tunnel" in r["path"]]
        self.assertEqual([r["path"] for r in seen], ["/echo?from=tunnel"])
        self.assertNotIn("x-torvex-engine", [k.lower() for k, _ in seen[0]["headers"]])
        client = WsClient.connect(self.engine.port, "/watch-spec/ws?token=" + quoted)
        client.abort()

    def test_the_token_never_appears_in_a_log_line(self):
        quoted = urllib.parse.quote(TOKEN, safe="")
        self.proxy([("X-Torvex-Engine", TOKEN_BYTES)], "logged")
        target = "ws://127.0.0.1:%d/echo?from=log" % self.target.port
        try:
            WsClient.connect(self.engine.port, "/ws?target=%s&token=%s" % (
                urllib.parse.quote(target, safe=""), quoted)).abort()
        except HandshakeRefused:
            pass
        time.sleep(0.3)
        output = "\n".join(self.engine.lines)
        self.assertIn("proxy request", output)
        for form in (TOKEN, quoted, "s3cret"):
            self.assertNotIn(form, output)


class OpenEngineWarning(unittest.TestCase):
    def start_up_warnings(self, env):
        """The WARN lines the engine logs from its start to its stop (empty settings are unset)."""
        settings = {"ALLOWED_ORIGINS": "", "ENGINE_TOKEN": ""}
        settings.update(env)
        with Engine(env=settings) as engine:
            engine.signal(signal.SIGTERM)
            self.assertEqual(engine.wait_exit(20), 0)
            return [l for l in engine.logs() if l["level"] == "WARN"]

    def test_one_warning_when_every_web_site_can_use_the_engine(self):
        warned = self.start_up_warnings({})
        self.assertEqual([(l["level"], l["msg"].split(":")[0]) for l in warned],
                         [("WARN", "engine open to every web site")])
        self.assertIn("ENGINE_TOKEN", warned[0]["msg"])
        for env in ({"ALLOWED_ORIGINS": PAGE}, {"ENGINE_TOKEN": "t0ken"}):
            with self.subTest(env=env):
                self.assertEqual(self.start_up_warnings(env), [])


if __name__ == "__main__":
    unittest.main()
