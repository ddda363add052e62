"""POST /sse end to end: the engine binary between a local event-stream target and a page that
reads the streamed answer as it arrives (raw sockets, and the curl CLI as an independent client)."""
import json
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import unittest

from enginetest.engine import Engine, EngineTest
from enginetest.wire import header
from sse_targets import PATTERN, PageStream, StreamOrigin, gunzip, parse_events

ORIGIN = "http://page.test"
CORS_HEADERS = {"Access-Control-Allow-Origin", "Access-Control-Allow-Private-Network",
                "Access-Control-Allow-Credentials", "Access-Control-Allow-Methods",
                "Access-Control-Allow-Headers", "Access-Control-Expose-Headers"}


def open_stream(engine, payload, **kw):
    page = PageStream(engine.port, payload, **kw)
    page.read_head()
    return page


def curl_stream(engine, payload, timeout=30):
    """Runs the curl CLI as the page, unbuffered. Returns (exit code, [(arrival, line)], stderr)."""
    proc = subprocess.Popen(
        ["curl", "-sS", "--no-buffer", "--max-time", str(timeout), "-H",
         "Content-Type: application/json", "--data-binary", "@-",
         "http://127.0.0.1:%d/sse" % engine.port],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(json.dumps(payload).encode())
    proc.stdin.close()
    lines = [(time.monotonic(), line) for line in proc.stdout]
    code = proc.wait(timeout + 5)
    err = proc.stderr.read().decode()
    proc.stdout.close()
    proc.stderr.close()
    return code, lines, err


def request_id(headers):
    rid = header(headers, "X-Request-Id")
    assert rid and re.fullmatch(r"req-\d+-\d+", rid), rid
    return rid


class SSEAnswers(EngineTest):
    """The answers table: refusals, 502 and the stream answer's head and body."""

    peers = {"origin": StreamOrigin}

    def started_urls(self):
        return [e.get("url") for e in self.engine.logs() if e.get("msg") == "sse relay start"]

    def test_method_check(self):
        for method in ("GET", "post", "PUT"):
            with self.subTest(method=method):
                status, headers, body = self.engine.request(method, "/sse",
                                                             headers={"Origin": ORIGIN})
                self.assertEqual(status, 405)
                self.assertEqual(body, b'{"error":"Use POST /sse"}\n')
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
                self.assertIsNone(header(headers, "X-Request-Id"))
        status, _, body = self.engine.request(
            "OPTIONS", "/sse", headers={"Origin": ORIGIN, "Access-Control-Request-Method": "POST"})
        self.assertEqual((status, body), (204, b""))

    def test_refused_requests(self):
        bad_url = self.origin.url("/events?refused")
        cases = [
            (b"", "Invalid JSON"),
            (b"{", "Invalid JSON"),
            (b'{"url":1}', "Invalid JSON"),
            (b'{"url":"http://x.test/","headers":{"a":1}}', "Invalid JSON"),
            (b"null", "URL required"),
            (b'{"url":""}', "URL required"),
            (b'{"method":"get","body":"x"}', "URL required"),
            (('{"method":"GE T","url":"%s"}' % bad_url).encode(), "Bad request"),
            (b'{"url":"http://a b/"}', "Bad request"),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                status, headers, got = self.engine.request("POST", "/sse", body=body)
                self.assertEqual(status, 400)
                self.assertEqual(got, ('{"error":"%s"}\n' % text).encode())
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(header(headers, "X-Content-Type-Options"), "nosniff")
                self.assertIsNone(header(headers, "X-Request-Id"))
        self.assertNotIn(bad_url, self.started_urls())
        self.assertNotIn("http://a b/", self.started_urls())

    def test_body_over_the_limit(self):
        limit = 52428800
        body = b'{"url":"' + b"a" * (limit + 1 - 8)
        self.assertEqual(len(body), limit + 1)
        status, _, got = self.engine.request("POST", "/sse", body=body, timeout=60)
        self.assertEqual((status, got), (400, b'{"error":"Invalid JSON"}\n'))

    def test_bad_gateway(self):
        for url in ("localhost/events", "ftp://127.0.0.1/x",
                    "http://127.0.0.1:1/refused"):
            with self.subTest(url=url):
                status, headers, body = self.engine.request("POST", "/sse", body={"url": url})
                self.assertEqual(status, 502)
                self.assertTrue(body.endswith(b"}\n"), body)
                answer = json.loads(body)
                self.assertEqual(list(answer), ["error"])
                self.assertIn('"%s"' % url, answer["error"])  # the client quotes the URL
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")

        loop = self.origin.url("/loop")
        before = sum(1 for r in list(self.origin.requests) if r["path"] == "/loop")
        status, _, body = self.engine.request("POST", "/sse", body={"url": loop})
        self.assertEqual(status, 502)
        self.assertTrue(body.startswith(b'{"error":"Get \\"http://127.0.0.1:'), body)
        error = json.loads(body)["error"]
        self.assertTrue(error.endswith("stopped after 10 redirects"), error)
        after = sum(1 for r in list(self.origin.requests) if r["path"] == "/loop")
        self.assertEqual(after - before, 10)

        # "sse relay start" is written before the request goes out; no "done" follows a 502.
        start = self.engine.wait_log("sse relay start", url=loop)
        with open_stream(self.engine, {"url": self.origin.url("/events?n=1&sentinel")}) as page:
            page.chunks()
            self.engine.wait_log("sse relay done", reqId=request_id(page.headers))
        done = [e for e in self.engine.logs() if e.get("msg") == "sse relay done"]
        self.assertNotIn(start["reqId"], [e["reqId"] for e in done])

    def test_stream_answer_head_and_body(self):
        url = self.origin.url("/events?n=3&head")
        with open_stream(self.engine, {"url": url}, headers=[("Origin", ORIGIN)]) as page:
            self.assertEqual(page.status, 200)
            names = {k for k, _ in page.headers}
            self.assertEqual(names, CORS_HEADERS | {"Content-Type", "Cache-Control", "Connection",
                                                    "X-Request-Id", "Transfer-Encoding", "Date"})
            self.assertEqual(header(page.headers, "Content-Type"), "text/event-stream")
            self.assertEqual(header(page.headers, "Cache-Control"), "no-cache")
            self.assertEqual(header(page.headers, "Connection"), "keep-alive")
            self.assertEqual(header(page.headers, "Transfer-Encoding"), "chunked")
            rid = request_id(page.headers)
            body = b"".join(data for _, data in page.chunks())
            self.assertTrue(page.ended)
            self.assertEqual([e["seq"] for e in parse_events(body)], [0, 1, 2])
        start = self.engine.wait_log("sse relay start", url=url)
        self.assertEqual(start["reqId"], rid)
        self.assertEqual(list(start), ["time", "level", "msg", "reqId", "url"])
        self.assertEqual(start["level"], "INFO")
        done = self.engine.wait_log("sse relay done", reqId=rid)
        self.assertEqual(list(done), ["time", "level", "msg", "reqId"])

    def test_target_status_and_redirects(self):
        cases = [
            ("/missing", 404, None),
            ("/redirect-once?to=/events%3Fn%3D2", 200, [0, 1]),
            ("/redirect-once?to=/missing", 404, None),
        ]
        for path, status, seqs in cases:
            with self.subTest(path=path):
                with open_stream(self.engine, {"url": self.origin.url(path)}) as page:
                    self.assertEqual(page.status, status)
                    self.assertEqual(header(page.headers, "Content-Type"), "text/event-stream")
                    self.assertIsNone(header(page.headers, "X-Target"))
                    body = b"".join(data for _, data in page.chunks())
                    self.assertTrue(page.ended)
                    if seqs is None:
                        self.assertEqual(body, b'{"error":"no such stream"}')
                    else:
                        self.assertEqual([e["seq"] for e in parse_events(body)], seqs)

    def echo(self, extra):
        with open_stream(self.engine, dict(extra, url=self.origin.url("/echo"))) as page:
            self.assertEqual(page.status, 200)
            got = parse_events(b"".join(data for _, data in page.chunks()))
            self.assertTrue(page.ended)
        return got[0]

    def test_what_the_target_receives(self):
        cases = [
            ({}, "GET", {"Accept": "text/event-stream", "Accept-Encoding": "gzip"}),
            ({"method": "delete"}, "delete", {}),
            ({"method": "POST", "body": {"a": 1},
              "auth": {"type": "bearer", "bearer": {"token": "t"}},
              "settings": {"verifySsl": True, "followRedirects": False, "timeoutMs": 1}},
             "POST", {"Authorization": None, "Content-Type": None, "Content-Length": None}),
            ({"headers": {"Accept": ""}}, "GET", {"Accept": "text/event-stream"}),
            ({"headers": {"accept": "application/json"}}, "GET", {"Accept": "application/json"}),
            ({"headers": {"x-custom-id": "7", "Proxy-Authorization": "p", "keep-alive": "timeout=5",
                          "te": "trailers", "User-Agent": "page/1"}},
             "GET", {"X-Custom-Id": "7", "Proxy-Authorization": "p", "Keep-Alive": "timeout=5",
                     "Te": "trailers", "User-Agent": "page/1"}),
            ({"headers": {"Accept-Encoding": "identity"}}, "GET", {"Accept-Encoding": "identity"}),
        ]
        for extra, method, want in cases:
            with self.subTest(extra=extra):
                got = self.echo(extra)
                self.assertEqual(got["method"], method)
                self.assertEqual(got["body"], "")
                names = [k for k, _ in got["headers"]]
                self.assertEqual(names.count("Accept"), 1, names)
                received = dict(got["headers"])
                self.assertTrue(received.get("User-Agent"))
                for name, value in want.items():
                    self.assertEqual(received.get(name), value, name)

    def test_gzip_as_on_proxy(self):
        url = self.origin.url("/gzip-events?n=4&interval=0.2")
        with open_stream(self.engine, {"url": url}) as page:
            chunks = page.chunks()
            self.assertTrue(page.ended)
        body = b"".join(data for _, data in chunks)
        got = parse_events(body)
        self.assertEqual([e["seq"] for e in got], [0, 1, 2, 3])
        self.assertLess(chunks[0][0], got[-1]["sent"], "inflated pieces waited for the end")

        with open_stream(self.engine, {"url": url, "headers": {"Accept-Encoding": "gzip"}}) as page:
            raw = b"".join(data for _, data in page.chunks())
            self.assertTrue(page.ended)
        self.assertEqual([e["seq"] for e in parse_events(gunzip(raw))], [0, 1, 2, 3])


class SSEEnds(EngineTest):
    """How a stream ends: the target ends or breaks, the page goes away or reads slowly."""

    peers = {"origin": StreamOrigin}

    def test_events_reach_the_page_as_they_are_sent(self):
        n = 6
        url = self.origin.url("/events?n=%d&interval=0.25" % n)
        with open_stream(self.engine, {"url": url}) as page:
            chunks = page.chunks()
            self.assertTrue(page.ended)
            rid = request_id(page.headers)
        events = [(t, e) for t, data in chunks for e in parse_events(data)]
        self.assertEqual([e["seq"] for _, e in events], list(range(n)))
        for arrived, e in events:
            self.assertGreaterEqual(arrived, e["sent"])
        self.assertLess(events[0][0], events[-1][1]["sent"], "the first event waited for the end")
        self.engine.wait_log("sse relay done", reqId=rid)

    @unittest.skipUnless(shutil.which("curl"), "curl CLI not installed")
    def test_curl_reads_the_stream_as_it_arrives(self):
        code, lines, err = curl_stream(self.engine,
                                       {"url": self.origin.url("/events?n=5&interval=0.25")})
        self.assertEqual(code, 0, err)
        data = [(t, json.loads(line[6:])) for t, line in lines if line.startswith(b"data: ")]
        self.assertEqual([e["seq"] for _, e in data], list(range(5)))
        self.assertLess(data[0][0], data[-1][1]["sent"], "the first event waited for the end")

    def test_target_breaks_part_way(self):
        for mode, tail in (("close", b""), ("midchunk", b"partial"), ("reset", b"")):
            with self.subTest(mode=mode):
                url = self.origin.url("/break?n=3&mode=" + mode)
                with open_stream(self.engine, {"url": url}) as page:
                    self.assertEqual(page.status, 200)
                    body = b"".join(data for _, data in page.chunks())
                    self.assertTrue(page.ended, "the answer was not ended properly")
                    rid = request_id(page.headers)
                # The bytes that came before the break are passed on, and nothing else.
                events, _, rest = body.rpartition(b"\n\n")
                self.assertEqual([e["seq"] for e in parse_events(events + b"\n\n")], [0, 1, 2])
                self.assertEqual(rest, tail)
                self.engine.wait_log("sse relay done", reqId=rid)
                if shutil.which("curl"):
                    code, lines, err = curl_stream(self.engine, {"url": url})
                    self.assertEqual(code, 0, err)
                    self.assertEqual(len([l for _, l in lines if l.startswith(b"data: ")]), 3)

    def test_page_going_away_cancels_the_transfer(self):
        self.origin.closed.clear()
        page = open_stream(self.engine, {"url": self.origin.url("/drip?interval=0.1")})
        self.assertIsNotNone(page.next_chunk())
        rid = request_id(page.headers)
        page.close()
        self.assertTrue(self.origin.closed.wait(5), "the target kept its connection")
        self.engine.wait_log("sse relay done", reqId=rid)

    def test_page_going_away_before_the_answer_head(self):
        self.origin.head_wait_closed.clear()
        url = self.origin.url("/slow-head?s=10")
        page = PageStream(self.engine.port, {"url": url})
        self.engine.wait_log("sse relay start", url=url)
        deadline = time.monotonic() + 5
        while not any(r["path"] == "/slow-head?s=10" for r in list(self.origin.requests)):
            self.assertLess(time.monotonic(), deadline, "the request never reached the target")
            time.sleep(0.02)
        page.close()
        self.assertTrue(self.origin.head_wait_closed.wait(5), "the target kept its connection")

    def test_slow_page_pauses_the_transfer(self):
        total = 256 << 20
        with open_stream(self.engine, {"url": self.origin.url("/bulk?total=%d" % total)},
                         rcvbuf=64 << 10) as page:
            self.assertEqual(page.status, 200)
            # The page reads nothing: the target must come to a stop far short of the total.
            sent, deadline = -1, time.monotonic() + 15
            while time.monotonic() < deadline:
                time.sleep(0.5)
                if self.origin.bulk_sent == sent:
                    break
                sent = self.origin.bulk_sent
            self.assertEqual(self.origin.bulk_sent, sent, "the target never stopped sending")
            self.assertLess(sent, 32 << 20)
            # Reading again resumes the transfer, in order, in pieces of at most 4096 bytes.
            offset, sizes = 0, []
            while offset < (4 << 20) or self.origin.bulk_sent == sent:
                self.assertLess(offset, 128 << 20, "the target did not resume")
                _, data = page.next_chunk()
                start = offset % len(PATTERN)
                expected = (PATTERN[start:] + PATTERN)[:len(data)]
                self.assertEqual(data, expected, "byte %d" % offset)
                sizes.append(len(data))
                offset += len(data)
            self.assertEqual(max(sizes), 4096)
            self.origin.bulk_done.clear()
        self.assertTrue(self.origin.bulk_done.wait(5), "the target kept sending to a closed page")


class SSEWriteDeadline(unittest.TestCase):
    """The server's fixed write deadline, shortened through the test-only hook of the engine."""

    def test_first_write_after_the_deadline_closes_the_page(self):
        with StreamOrigin() as origin, \
                Engine(env={"ENGINE_TEST_WRITE_TIMEOUT_MS": "1500"}) as engine:
            started = time.monotonic()
            page = open_stream(engine, {"url": origin.url("/drip?interval=0.1")})
            rid = request_id(page.headers)
            chunks = page.chunks()
            closed = time.monotonic() - started
            page.close()
            self.assertFalse(page.ended, "the answer was ended properly after the deadline")
            self.assertGreater(closed, 1.4)
            self.assertLess(closed, 10, "the engine ignored ENGINE_TEST_WRITE_TIMEOUT_MS")
            self.assertGreaterEqual(len(chunks), 5)
            self.assertTrue(origin.closed.wait(5), "the target kept its connection")
            engine.wait_log("sse relay done", reqId=rid)
            if shutil.which("curl"):
                code, lines, _ = curl_stream(engine, {"url": origin.url("/drip?interval=0.1")})
                self.assertEqual(code, 18)  # curl: the transfer closed with data outstanding
                self.assertGreaterEqual(len(lines), 5)


class SSEShutdown(unittest.TestCase):
    def test_open_stream_delays_the_graceful_shutdown(self):
        with StreamOrigin() as origin, Engine() as engine:
            page = open_stream(engine, {"url": origin.url("/events?n=8&interval=0.25")})
            first = page.next_chunk()
            engine.signal(signal.SIGTERM)
            engine.wait_log("shutdown signal received, draining connections...")
            rest = page.chunks()
            self.assertTrue(page.ended)
            page.close()
            body = b"".join(data for _, data in [first] + rest)
            self.assertEqual([e["seq"] for e in parse_events(body)], list(range(8)))
            self.assertEqual(engine.wait_exit(20), 0)
            msgs = [e["msg"] for e in engine.logs()]
            self.assertIn("server stopped gracefully", msgs)
            self.assertLess(msgs.index("sse relay done"), msgs.index("server stopped gracefully"))


def make_tls_context(folder):
    from test_proxy_tls import make_certificates
    _, cert, key = make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


@unittest.skipUnless(shutil.which("openssl"), "openssl CLI not installed")
class SSETransportChoice(unittest.TestCase):
    def test_certificate_verification_follows_the_settings(self):
        folder = tempfile.mkdtemp()
        try:
            with StreamOrigin(make_tls_context(folder)) as origin, Engine() as engine:
                url = origin.url("/events?n=2", host="localhost")
                for settings, verified in ((None, True), ({"verifySsl": True}, True),
                                           ({}, False), ({"verifySsl": False}, False)):
                    with self.subTest(settings=settings):
                        payload = {"url": url}
                        if settings is not None:
                            payload["settings"] = settings
                        if verified:
                            status, _, body = engine.request("POST", "/sse", body=payload)
                            self.assertEqual(status, 502, body)
                            self.assertIn(url, json.loads(body)["error"])
                            continue
                        with open_stream(engine, payload) as page:
                            self.assertEqual(page.status, 200)
                            body = b"".join(data for _, data in page.chunks())
                            self.assertTrue(page.ended)
                        self.assertEqual([e["seq"] for e in parse_events(body)], [0, 1])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
