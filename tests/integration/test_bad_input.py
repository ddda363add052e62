"""Bad input on every route gets a clear answer, and the engine goes on serving: oversized heads
and bodies, broken JSON, invalid UTF-8 in every text field, control characters that would split
an outbound header, NUL bytes in paths. Answers that carry text are valid UTF-8 JSON, the log
stays one valid JSON object per line, and nothing is sent to a target that a request refused."""
import json
import os
import socket
import tempfile
import threading
import unittest
import urllib.parse

from enginetest.websocket import HandshakeRefused, WsClient
from enginetest.wire import header, read_response
from fault_targets import BaselineTest

MAX_BODY = 52428800        # /proxy and /sse
MAX_WATCH_BODY = 1 << 20   # /watch-spec
MAX_HEAD = 1 << 20
INVALID_WATCH = b"{\"error\":\"Invalid request. Provide 'filePath' and 'collectionId'\"}\n"
INVALID_SSE = b'{"error":"Invalid JSON"}\n'
BAD_UTF8 = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"a\xe2\x82"]


def strict_json(data):
    """Parses an answer body, failing on any byte that is not valid UTF-8."""
    return json.loads(data.decode("utf-8", "strict"))


class BadInput(BaselineTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="bad-input-"))

    def setUp(self):
        self.target.reset_notes()

    def tearDown(self):
        # Whatever came before, the engine still serves and its log is still clean JSON.
        status, _, body = self.engine.request("GET", "/health")
        self.assertEqual(status, 200)
        strict_json(body)
        for line in self.engine.lines:
            if line.startswith("{"):
                json.loads(line)
                # The harness decodes the log with replacement: a raw invalid byte would show as
                # U+FFFD here, an escaped one as the six characters \ufffd.
                self.assertNotIn("\ufffd", line)

    def post(self, path, body, timeout=30):
        return self.engine.request("POST", path, body=body, timeout=timeout)

    def proxy_envelope(self, body):
        status, headers, data = self.post("/proxy", body)
        self.assertEqual(status, 200, data[:200])
        envelope = strict_json(data)
        self.assertEqual(header(headers, "X-Request-Id"), envelope["requestId"])
        return envelope

    def stream_head(self, body):
        """The X-Relay-Head of POST /stream for `body` (printable ASCII, valid JSON) and the body
        of the page's answer."""
        status, headers, data = self.post("/stream", body)
        self.assertEqual(status, 200, data[:200])
        text = header(headers, "X-Relay-Head")
        self.assertTrue(all(0x20 <= ord(c) < 0x7F for c in text), text[:200])
        head = json.loads(text)
        self.assertEqual(header(headers, "X-Request-Id"), head["requestId"])
        return head, data

    def send_big(self, path, body):
        """Sends a large request while reading the answer at the same time, as a browser does.
        Returns (status, head, body) of the answer and whether the engine closed afterwards."""
        s = socket.create_connection(("127.0.0.1", self.engine.port), timeout=60)
        head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (path, len(body))).encode()

        def send():
            try:
                s.sendall(head + body)
            except OSError:
                pass  # the engine may stop reading once it has answered

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        try:
            status, text, data, extra = read_response(s)
            s.settimeout(10)
            try:
                rest = s.recv(1)
            except ConnectionResetError:
                rest = b""
            return status, text, data, extra + rest == b""
        finally:
            s.close()
            sender.join(30)

    # ---- sizes -----------------------------------------------------------------------------
    def test_head_size_limit(self):
        cases = [
            ("one huge header", b"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * MAX_HEAD + b"\r\n\r\n"),
            ("many headers", b"GET /health HTTP/1.1\r\nHost: localhost\r\n"
             + b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 100) for i in range(11000)) + b"\r\n"),
            ("huge request target", b"GET /health?" + b"q" * MAX_HEAD + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                self.assertGreater(len(raw), MAX_HEAD)
                answer = self.engine.raw(raw, timeout=20)
                self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:100])
                self.assertIn(b"Connection: close", answer)
        # Heads inside the limit are served, whatever the size of a single field.
        start = b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
        cases = [
            ("one value of nearly 1 MiB", start + b"X-Big: " + b"a" * (MAX_HEAD - 4096) + b"\r\n\r\n"),
            ("one value of 64 KiB", start + b"X-Big: " + b"a" * 65536 + b"\r\n\r\n"),
            ("one name of 200 KiB", start + b"X-" + b"n" * (200 << 10) + b": v\r\n\r\n"),
        ]
        for name, raw in cases:
            with self.subTest(name):
                answer = self.engine.raw(raw, timeout=20)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:100])

    def test_oversized_bodies_are_refused_by_each_route(self):
        pad = lambda n: json.dumps({"url": self.target.url("/ok"), "filePath": "x",
                                    "pad": "p" * n}).encode()
        # (/sse shares the relay's bound and its reading; test_sse covers it.)
        cases = [("/proxy", pad(MAX_BODY + (4 << 20))), ("/watch-spec", pad(MAX_WATCH_BODY + (4 << 20)))]
        for path, body in cases:
            with self.subTest(path):
                status, _, data, closed = self.send_big(path, body)
                if path == "/proxy":
                    self.assertEqual(status, 200)
                    self.assertEqual(strict_json(data)["error"],
                                     "Invalid JSON payload: http: request body too large")
                else:
                    self.assertEqual((status, data), (400, INVALID_WATCH))
                self.assertTrue(closed, "the engine kept reading an oversized body's connection")
        self.assertEqual(self.target.requests, [])

    # ---- JSON --------------------------------------------------------------------------------
    def test_broken_json_on_every_route(self):
        url = self.target.url("/ok")
        cases = [
            b"{", b'{"url":}', b"[1,2", b"nul", b'{"url" "x"}', b"{'url':'x'}",
            b'{"url":"' + url.encode() + b'\\x"}',           # unknown escape
            b'{"url":"' + url.encode() + b'\\u12"}',         # short \u escape
            b'{"url":"' + url.encode() + b'\x01"}',          # raw control character in a string
            b'{"url":5}', b'{"headers":{"A":1}}', b'{"headers":["A"]}', b'{"settings":{"timeoutMs":1.5}}',
            b'{"settings":{"followRedirects":"true"}}', b'{"auth":"basic"}',
            b"[" * 100000, b'{"body":' + b"[" * 100000,   # nesting far deeper than any decoder allows
            b"1e999999",
        ]
        for body in cases:
            with self.subTest(body=body[:40]):
                envelope = self.proxy_envelope(body)
                self.assertEqual(envelope["status"], 0)
                self.assertTrue(envelope["error"].startswith("Invalid JSON payload: "), envelope["error"])
                status, _, data = self.post("/sse", body)
                self.assertEqual((status, data), (400, INVALID_SSE))
                head, data = self.stream_head(body)
                self.assertEqual((head["status"], data), (0, b""))
                self.assertEqual(head["error"], envelope["error"])
                status, _, data = self.post("/watch-spec", body)
                self.assertEqual((status, data), (400, INVALID_WATCH))
        self.assertEqual(self.target.requests, [])

    def test_invalid_utf8_in_every_text_field(self):
        url = self.target.url("/ok").encode()

        def fields(bad):
            # (name, JSON text) for every text field of a ProxyRequest, each holding `bad`.
            auth = lambda inner: b'{"url":"%s","auth":%s}' % (url, inner)
            return [
                ("method", b'{"url":"%s","method":"GET%s"}' % (url, bad)),
                ("url path", b'{"url":"%s/x%s"}' % (url, bad)),
                ("url host", b'{"url":"http://h%s.test/"}' % bad),
                ("header name", b'{"url":"%s","headers":{"X-%s":"v"}}' % (url, bad)),
                ("header value", b'{"url":"%s","headers":{"X-A":"v%s"}}' % (url, bad)),
                ("body", b'{"url":"%s","method":"POST","body":"b%s"}' % (url, bad)),
                ("body member", b'{"url":"%s","method":"POST","body":{"k%s":1}}' % (url, bad)),
                ("auth type", auth(b'{"type":"bearer%s","bearer":{"token":"t"}}' % bad)),
                ("bearer token", auth(b'{"type":"bearer","bearer":{"token":"t%s"}}' % bad)),
                ("basic username", auth(b'{"type":"basic","basic":{"username":"u%s","password":"p"}}' % bad)),
                ("basic password", auth(b'{"type":"basic","basic":{"username":"u","password":"p%s"}}' % bad)),
                ("api key name", auth(b'{"type":"apikey","apiKey":{"key":"k%s","value":"v","addTo":"header"}}' % bad)),
                ("api key value", auth(b'{"type":"apikey","apiKey":{"key":"k","value":"v%s","addTo":"query"}}' % bad)),
                ("api key place", auth(b'{"type":"apikey","apiKey":{"key":"k","value":"v","addTo":"query%s"}}' % bad)),
                ("member name", b'{"url":"%s","x%s":1}' % (url, bad)),
            ]

        for bad in BAD_UTF8:
            for name, body in fields(bad):
                with self.subTest(field=name, bytes=bad):
                    envelope = self.proxy_envelope(body)
                    self.assertIn(envelope["status"], (0, 200, 404), envelope)
                    status, _, data = self.post("/sse", body)
                    if status in (400, 502):  # otherwise the target's answer, streamed
                        strict_json(data)
                    head, _ = self.stream_head(body)
                    self.assertEqual(head["status"], envelope["status"])
            with self.subTest(route="/watch-spec", bytes=bad):
                body = b'{"filePath":"%s/none%s.yaml","collectionId":"c%s"}' % (
                    self.folder.encode(), bad, bad)
                status, _, data = self.post("/watch-spec", body)
                self.assertEqual(status, 404)
                self.assertTrue(strict_json(data)["error"].startswith("File not found on local disk: "))
            with self.subTest(route="/ws", bytes=bad):
                quoted = urllib.parse.quote_from_bytes(b"ws://127.0.0.1:%d/%s" % (self.target.port, bad))
                raw = self.engine.raw(b"GET /ws?target=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      b"Connection: close\r\n\r\n" % quoted.encode())
                head, _, data = raw.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 400 "), raw[:200])
                data.decode("utf-8", "strict")

    # ---- outbound header injection -------------------------------------------------------------
    def test_control_characters_never_reach_the_target(self):
        url = self.target.url("/ok")
        refused = [
            {"headers": {"X-A": "a\r\nX-Evil: 1"}},
            {"headers": {"X-A": "a\nX-Evil: 1"}},
            {"headers": {"X-A": "a\rX-Evil: 1"}},
            {"headers": {"X-A": "a\u0000b"}},
            {"headers": {"X-A\r\nX-Evil": "1"}},
            {"headers": {"X A": "1"}},
            {"headers": {"X-A:": "1"}},
            {"headers": {"": "1"}},
            {"auth": {"type": "bearer", "bearer": {"token": "t\r\nX-Evil: 1"}}},
            {"auth": {"type": "apikey", "apiKey": {"key": "K\r\nX-Evil", "value": "1", "addTo": "header"}}},
            {"auth": {"type": "apikey", "apiKey": {"key": "K", "value": "1\r\nX-Evil: 1", "addTo": "header"}}},
            {"method": "GET /ok HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET"},
            {"url": url + "\r\nX-Evil: 1"},
            {"url": url + " HTTP/1.1\r\nX-Evil: 1\r\n\r\n"},
        ]
        for extra in refused:
            payload = dict({"url": url}, **extra)
            with self.subTest(payload=payload):
                envelope = self.proxy_envelope(payload)
                self.assertEqual(envelope["status"], 0, envelope)
                self.assertTrue(envelope["error"].startswith(("Request failed: ", "Failed to create request: ")),
                                envelope["error"])
                self.assertEqual(self.target.requests, [], "a refused relay reached the target")
                # The event-stream relay applies no "auth"; everything else is refused there too.
                status, _, data = self.post("/sse", payload)
                if "auth" in extra:
                    self.assertEqual(status, 200)
                else:
                    self.assertIn(status, (400, 502))
                    strict_json(data)
                self.assertEqual([h for _, h in self.target.requests if "\nX-Evil" in h], [])
                self.target.reset_notes()

        # The tunnel refuses such a target before dialling.
        for target in ("ws://127.0.0.1:%d/a\r\nX-Evil: 1" % self.target.port,
                       "ws://127.0.0.1:%d\r\nX-Evil: 1/" % self.target.port):
            with self.subTest(target=target):
                with self.assertRaises(HandshakeRefused) as refused:
                    WsClient.connect(self.engine.port, "/ws?target=" + urllib.parse.quote(target, safe=""))
                self.assertEqual(refused.exception.status, 400)
        self.assertEqual(self.target.requests, [])

        # Put in the query, the same text is encoded and harmless.
        envelope = self.proxy_envelope({"url": url, "auth": {"type": "apikey", "apiKey": {
            "key": "k", "value": "1\r\nX-Evil: 1", "addTo": "query"}}})
        self.assertEqual(envelope["status"], 200)
        self.assertEqual(len(self.target.requests), 1)
        path, head = self.target.requests[0]
        self.assertNotIn("\nX-Evil", head)
        self.assertIn("k=1%0D%0AX-Evil%3A+1", head.split("\r\n")[0])

    # ---- NUL bytes ---------------------------------------------------------------------------
    def test_nul_bytes_in_paths(self):
        raw = self.engine.raw(b"GET /he\x00alth HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 400 "), raw[:100])
        for path in ("/health%00", "/proxy%00", "/%00/health"):
            with self.subTest(path=path):
                status, _, data = self.engine.request("GET", path)
                self.assertEqual((status, data), (404, b"404 page not found\n"))

        # A file path with a NUL names no file, even when the part before it does.
        real = os.path.join(self.folder, "spec.yaml")
        with open(real, "w") as f:
            f.write("openapi: 3.0.0\n")
        status, _, data = self.post("/watch-spec", {"filePath": real + "\u0000.json", "collectionId": "c"})
        self.assertEqual(status, 404)
        self.assertTrue(strict_json(data)["error"].startswith("File not found on local disk: "))
        self.assertEqual([e for e in self.engine.logs() if e.get("msg") == "local file watcher started"], [])

        # A target URL with a NUL is refused before anything is sent.
        for url in (self.target.url("/ok\u0000x"), self.target.url("/ok%00x").replace("%00", "\u0000")):
            with self.subTest(url=url):
                envelope = self.proxy_envelope({"url": url})
                self.assertEqual(envelope["status"], 0)
                status, _, _ = self.post("/sse", {"url": url})
                self.assertIn(status, (400, 502))
        self.assertEqual(self.target.requests, [])
        quoted = urllib.parse.quote("ws://127.0.0.1:%d/a\u0000b" % self.target.port, safe="")
        raw = self.engine.raw(b"GET /ws?target=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Connection: close\r\n\r\n" % quoted.encode())
        self.assertTrue(raw.startswith(b"HTTP/1.1 400 "), raw[:200])

    def test_nothing_leaks_after_bad_input(self):
        # A sample of the cases above, so that this test stands alone.
        self.post("/proxy", b"[" * 100000)
        self.post("/proxy", {"url": self.target.url("/ok"), "headers": {"X-A": "a\r\nb"}})
        self.engine.raw(b"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * MAX_HEAD + b"\r\n\r\n")
        self.base.assert_back(self, "after bad input")


if __name__ == "__main__":
    unittest.main()
