"""POST /stream end to end: the engine binary between local targets and a page that reads the
streamed answer as it arrives over a raw socket: the envelope's head in X-Relay-Head, then the
target's body bytes, cut (no last chunk) when the target's answer breaks."""
import json
import re
import socket
import time
import unittest

from enginetest.engine import Engine, EngineTest, settled
from enginetest.origin import RawOrigin
from enginetest.wire import header
from proxy_targets import Origin
from sse_targets import PATTERN, PageStream, StreamOrigin, parse_events
from test_proxy import envelope

ORIGIN = "http://page.test"
# What /stream's head leaves out of /proxy's envelope, and what differs between two relays.
BODY_MEMBERS = ("body", "bodyEncoding", "sizeBytes")
VOLATILE = ("timeMs", "timing", "timestamp", "requestId")


def open_stream(engine, payload, **kw):
    page = PageStream(engine.port, payload, path="/stream", **kw)
    page.read_head()
    return page


def relay_head(headers):
    """The X-Relay-Head value: printable ASCII only, parsed keeping the members' order."""
    text = header(headers, "X-Relay-Head")
    assert text is not None, headers
    assert all(0x20 <= ord(c) < 0x7F for c in text), text
    return json.loads(text)


def stream_whole(engine, payload):
    """(status, head, body, properly ended, request id) of one stream read to its end."""
    with open_stream(engine, payload) as page:
        body = b"".join(data for _, data in page.chunks())
        return page.status, relay_head(page.headers), body, page.ended, \
            header(page.headers, "X-Request-Id")


def without(record, names):
    """The members of `record` in order, without `names`."""
    return [(k, v) for k, v in record.items() if k not in names]


class Utf8HeaderTarget(RawOrigin):
    """Answers every request with a header whose value is UTF-8 (two bytes, four bytes) and one
    that is not UTF-8 at all, then a short body."""

    def serve(self, conn, number):
        for _ in self.requests_on(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         b"X-Name: caf\xc3\xa9 \xf0\x9f\x98\x80\r\nX-Latin: \xe9t\xe9\r\n"
                         b"Content-Length: 2\r\n\r\nok")


class HostileHeadTarget(RawOrigin):
    """Answers with a head of 100 lines of 990 control bytes each (within the engine's limit for
    a target's head, six times that once escaped), an HTML content type and a short body."""

    def serve(self, conn, number):
        lines = b"".join(b"X-H%d: %s\r\n" % (i, b"\x01" * 990) for i in range(100))
        for _ in self.requests_on(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + lines +
                         b"Content-Length: 5\r\n\r\nhello")


HEAD_TOO_LARGE = re.compile(r"^Failed to read response: answer head too large to pass to the page "
                            r"as X-Relay-Head \((\d+) bytes, limit 65536\)$")


class StreamHead(EngineTest):
    """The answer's head: the envelope's members, the page's status and headers."""

    peers = {"origin": Origin, "raw": Utf8HeaderTarget, "hostile": HostileHeadTarget}

    def test_head_is_the_proxy_envelope_without_the_body(self):
        cases = [
            {"url": self.origin.url("/fixed")},
            {"url": self.origin.url("/cookies")},
            {"url": self.origin.url("/png")},
            {"url": self.origin.url("/status/500")},
            {"url": self.origin.url("/chain")},
            {"url": self.origin.url("/chain"), "settings": {"verifySsl": True}},
            {"url": self.origin.url("/gzip")},
            {"url": self.raw.url("/utf8")},
        ]
        for payload in cases:
            with self.subTest(payload=payload):
                proxied, _, _ = envelope(self.engine, payload)
                status, head, body, ended, rid = stream_whole(self.engine, payload)
                self.assertEqual(status, 200)
                self.assertTrue(ended)
                self.assertEqual(head["requestId"], rid)
                self.assertEqual(head["timeMs"], head["timing"]["total"])
                self.assertEqual(head["timing"]["download"], 0)
                # Same members in the same order, same values but the body's and the relay's own.
                self.assertEqual([k for k, _ in without(head, ())],
                                 [k for k, _ in without(proxied, BODY_MEMBERS)])
                mask = BODY_MEMBERS + VOLATILE
                want, got = dict(without(proxied, mask)), dict(without(head, mask))
                want["headers"].pop("Date", None), got["headers"].pop("Date", None)
                self.assertEqual(got, want)
                self.assertEqual(len(body), proxied["sizeBytes"])

    def test_every_target_status_reaches_the_page_as_200(self):
        for code, text in ((204, "No Content"), (304, "Not Modified"), (404, "Not Found")):
            with self.subTest(code=code):
                status, head, body, ended, _ = stream_whole(
                    self.engine, {"url": self.origin.url("/status/%d" % code)})
                self.assertEqual((status, head["status"], head["statusText"]), (200, code, text))
                self.assertTrue(ended)
                self.assertEqual(body, b"" if code != 404 else b'{"error":"boom"}')

    def test_page_answer_headers(self):
        with open_stream(self.engine, {"url": self.origin.url("/png")},
                         headers=[("Origin", ORIGIN)]) as page:
            page.chunks()
            self.assertEqual(header(page.headers, "Content-Type"), "image/png")
            self.assertEqual(header(page.headers, "Transfer-Encoding"), "chunked")
            self.assertEqual(header(page.headers, "Access-Control-Allow-Origin"), "*")
            self.assertEqual(header(page.headers, "Access-Control-Expose-Headers"),
                             "X-Request-Id, X-Relay-Head")
            self.assertRegex(header(page.headers, "X-Request-Id"), r"^req-\d+-\d+$")
        # No content type from the target: the page gets the generic one.
        with open_stream(self.engine, {"url": self.origin.url("/status/204")}) as page:
            page.chunks()
            self.assertEqual(header(page.headers, "Content-Type"), "application/octet-stream")
        # The other routes keep their own exposed headers.
        _, headers, _ = self.engine.request("POST", "/proxy", body={"url": ""},
                                            headers={"Origin": ORIGIN})
        self.assertEqual(header(headers, "Access-Control-Expose-Headers"), "X-Request-Id")

    def test_header_values_beyond_ascii_are_escaped(self):
        with open_stream(self.engine, {"url": self.raw.url("/utf8")}) as page:
            page.chunks()
            raw = [v for k, v in page.headers if k == "X-Relay-Head"][0]
        self.assertIn(r'"X-Name":"caf\u00e9 \ud83d\ude00"', raw)
        self.assertIn(r'"X-Latin":"\ufffdt\ufffd"', raw)
        head = json.loads(raw)
        self.assertEqual(head["headers"]["X-Name"], "caf\u00e9 \U0001F600")
        proxied, _, _ = envelope(self.engine, {"url": self.raw.url("/utf8")})
        self.assertEqual(head["headers"]["X-Latin"], proxied["headers"]["X-Latin"])

    def test_failures_before_the_head(self):
        cases = [
            (b"{", "Invalid JSON payload: "),
            (b'{"url":""}', "Target URL is required"),
            (b'{"url":"http://a b/"}', "Failed to create request: "),
            (b'{"url":"http://127.0.0.1/x","method":"GE T"}', "Failed to create request: "),
            (b'{"url":"http://127.0.0.1:1/"}', 'Request failed: Get "http://127.0.0.1:1/": '),
            (b'{"url":"ftp://127.0.0.1/"}', "Request failed: "),
            (json.dumps({"url": self.origin.url("/loop")}).encode(), "Request failed: "),
        ]
        for body, prefix in cases:
            with self.subTest(body=body):
                proxied = json.loads(self.engine.request("POST", "/proxy", body=body)[2])
                status, headers, got = self.engine.request("POST", "/stream", body=body)
                self.assertEqual((status, got), (200, b""))
                self.assertEqual(header(headers, "Content-Length"), "0")
                head = relay_head(headers)
                self.assertTrue(head["error"].startswith(prefix), head["error"])
                self.assertEqual(head["status"], 0)
                # The same failure, but each relay reports how long its own connect attempt took.
                self.assertEqual(re.sub(r"after \d+ ms", "after N ms", head["error"]),
                                 re.sub(r"after \d+ ms", "after N ms", proxied["error"]))
                self.assertEqual([k for k, _ in without(head, ())],
                                 [k for k, _ in without(proxied, BODY_MEMBERS)])
                self.assertEqual(head["requestId"], header(headers, "X-Request-Id"))

    def test_every_answer_is_sandboxed_and_not_sniffed(self):
        # The target's own type is the answer's: a browser that opened it as a document of the
        # engine's origin must run none of its scripts.
        answers = {
            "relayed": ("POST", {"url": self.origin.url("/fixed")}),
            "failed before the head": ("POST", {"url": ""}),
            "another method": ("GET", None),
        }
        for name, (method, body) in answers.items():
            with self.subTest(name):
                _, headers, _ = self.engine.request(method, "/stream", body=body)
                self.assertEqual(header(headers, "Content-Security-Policy"), "sandbox")
                self.assertEqual(header(headers, "X-Content-Type-Options"), "nosniff")

    def test_a_head_too_large_for_a_browser_fails_with_a_short_error_head(self):
        payload = {"url": self.hostile.url("/huge-head")}
        status, headers, body = self.engine.request("POST", "/stream", body=payload)
        self.assertEqual((status, body), (200, b""))
        raw = header(headers, "X-Relay-Head")
        self.assertLess(len(raw), 2000)
        head = relay_head(headers)
        self.assertEqual((head["status"], head["statusText"]), (0, "Network Error"))
        size = HEAD_TOO_LARGE.match(head["error"])
        self.assertIsNotNone(size, head["error"])
        self.assertGreater(int(size.group(1)), 6 * 99_000)
        self.assertEqual(head["requestId"], header(headers, "X-Request-Id"))
        self.assertEqual(header(headers, "Content-Type"), "application/octet-stream")
        self.engine.wait_log("stream request failed", reqId=head["requestId"])
        # /proxy carries the same head in its envelope's body, where no header limit applies.
        proxied, _, _ = envelope(self.engine, payload)
        self.assertEqual((proxied["status"], proxied["body"]), (200, "hello"))

    def test_an_error_text_too_long_for_the_head_is_cut(self):
        # The refused URL is quoted in the error text; escaped, it would pass the bound.
        url = "http://127.0.0.1:1/" + "\u00e9<" * 20_000
        status, headers, body = self.engine.request("POST", "/stream", body={"url": url})
        self.assertEqual((status, body), (200, b""))
        self.assertLessEqual(len(header(headers, "X-Relay-Head")), 65536)
        error = relay_head(headers)["error"]
        self.assertTrue(error.startswith('Request failed: Get "http://127.0.0.1:1/'), error[:100])
        self.assertTrue(error.endswith(" ... (error text cut to fit X-Relay-Head)"), error[-100:])

    def test_method_check(self):
        status, _, body = self.engine.request("GET", "/stream")
        self.assertEqual((status, body), (405, b'{"error":"Use POST /stream"}\n'))
        status, headers, _ = self.engine.request(
            "OPTIONS", "/stream", headers={"Origin": ORIGIN, "Access-Control-Request-Method": "POST"})
        self.assertEqual(status, 204)
        self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")


class StreamBody(EngineTest):
    """The body: as it arrives, unchanged, and cut when the target's answer breaks."""

    peers = {"origin": StreamOrigin}

    def test_post_with_body_and_auth_streams_back(self):
        url = self.origin.url("/echo-events?count=3&interval=0.2")
        payload = {"url": url, "method": "POST", "body": {"q": "<é>", "n": [1, 2]},
                   "headers": {"Content-Type": "application/json", "Connection": "x-hop",
                               "X-Hop": "dropped"},
                   "auth": {"type": "basic", "basic": {"username": "u", "password": "s3cretpw"}}}
        status, head, body, ended, rid = stream_whole(self.engine, payload)
        self.assertEqual((status, head["status"]), (200, 200))
        self.assertTrue(ended)
        events = parse_events(body)
        received = events[0]
        self.assertEqual([e["seq"] for e in events[1:]], [0, 1, 2])
        self.assertEqual(received["method"], "POST")
        self.assertEqual(received["body"], '{"n":[1,2],"q":"\\u003c\u00c3\u00a9\\u003e"}')
        headers = dict(received["headers"])
        self.assertEqual(headers["Authorization"], "Basic dTpzM2NyZXRwdw==")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertNotIn("X-Hop", headers)
        start = self.engine.wait_log("stream request", reqId=rid)
        self.assertEqual((start["method"], start["url"]), ("POST", url))
        done = self.engine.wait_log("stream done", reqId=rid)
        self.assertEqual((done["level"], done["size"]), ("INFO", len(body)))
        self.engine.wait_log("stream response", reqId=rid, status=200)

    def test_each_piece_arrives_before_the_next_is_sent(self):
        n = 6
        url = self.origin.url("/events?n=%d&interval=0.25" % n)
        with open_stream(self.engine, {"url": url, "settings": {"timeoutMs": 500}}) as page:
            chunks = page.chunks()
            self.assertTrue(page.ended, "a time-out for the head must not cut the body")
        events = [(t, e) for t, data in chunks for e in parse_events(data)]
        self.assertEqual([e["seq"] for _, e in events], list(range(n)))
        for (arrived, e), (_, later) in zip(events, events[1:]):
            self.assertGreaterEqual(arrived, e["sent"])
            self.assertLess(arrived, later["sent"], "event %d waited for the next" % e["seq"])

    def test_bytes_pass_unchanged(self):
        total = 3 << 20
        status, head, body, ended, _ = stream_whole(
            self.engine, {"url": self.origin.url("/bulk?total=%d" % total)})
        self.assertTrue(ended)
        self.assertEqual(head["contentType"], "application/octet-stream")
        self.assertEqual(len(body), total)
        self.assertEqual(body, (PATTERN * (total // len(PATTERN) + 1))[:total])

    def test_page_reading_nothing_stops_the_target(self):
        total = 256 << 20
        url = self.origin.url("/bulk?total=%d" % total)
        with open_stream(self.engine, {"url": url}, rcvbuf=64 << 10) as page:
            # Once the transfer has paused, the target's sending comes to a halt.
            counts = [-1]
            while counts[-1] != self.origin.bulk_sent:
                self.assertLess(len(counts), 30, "the target never stopped sending")
                counts.append(self.origin.bulk_sent)
                time.sleep(0.5)
            stalled = counts[-1]
            self.assertLess(stalled, 32 << 20)
            # Reading again resumes it, the bytes in order.
            offset = 0
            while offset < stalled + (4 << 20):
                _, data = page.next_chunk()
                start = offset % len(PATTERN)
                self.assertEqual(data, (PATTERN[start:] + PATTERN)[:len(data)], "byte %d" % offset)
                offset += len(data)
            self.assertGreater(self.origin.bulk_sent, stalled)
            self.origin.bulk_done.clear()
        self.assertTrue(self.origin.bulk_done.wait(5), "the target kept sending to a closed page")

    def test_target_breaking_part_way_cuts_the_page_answer(self):
        for mode in ("close", "midchunk", "reset"):
            with self.subTest(mode=mode):
                url = self.origin.url("/break?n=3&mode=" + mode)
                with open_stream(self.engine, {"url": url}) as page:
                    body = b"".join(data for _, data in page.chunks())
                    self.assertFalse(page.ended, "a cut stream was ended properly")
                    self.assertTrue(page.eof, "the connection stayed open")
                    rid = header(page.headers, "X-Request-Id")
                self.assertEqual([e["seq"] for e in parse_events(body.rpartition(b"\n\n")[0]
                                                                 + b"\n\n")], [0, 1, 2])
                done = self.engine.wait_log("stream done", reqId=rid)
                self.assertEqual(done["level"], "WARN")
                self.assertTrue(done["error"])

    def test_page_going_away_closes_the_target_connection(self):
        self.origin.closed.clear()
        page = open_stream(self.engine, {"url": self.origin.url("/drip?interval=0.1")})
        self.assertIsNotNone(page.next_chunk())
        rid = header(page.headers, "X-Request-Id")
        page.close()
        self.assertTrue(self.origin.closed.wait(5), "the target kept its connection")
        self.engine.wait_log("stream done", reqId=rid)

    def test_page_going_away_before_the_head(self):
        self.origin.head_wait_closed.clear()
        url = self.origin.url("/slow-head?s=10")
        page = PageStream(self.engine.port, {"url": url}, path="/stream")
        start = self.engine.wait_log("stream request", url=url)
        deadline = time.monotonic() + 5
        while not any(r["path"] == "/slow-head?s=10" for r in list(self.origin.requests)):
            self.assertLess(time.monotonic(), deadline, "the request never reached the target")
            time.sleep(0.02)
        page.close()
        self.assertTrue(self.origin.head_wait_closed.wait(5), "the target kept its connection")
        failed = self.engine.wait_log("stream request failed", reqId=start["reqId"])
        self.assertIn("the page closed its connection", failed["error"])

    def test_redirects_are_recorded_in_the_head(self):
        url = self.origin.url("/redirect-once?to=/events%3Fn%3D2")
        status, head, body, ended, rid = stream_whole(self.engine, {"url": url})
        self.assertTrue(ended)
        self.assertEqual(head["redirectChain"],
                         [{"status": 302, "location": self.origin.url("/events?n=2")}])
        self.assertEqual([e["seq"] for e in parse_events(body)], [0, 1])
        self.engine.wait_log("stream response", reqId=rid, redirects=1)

    def test_time_limit_ends_at_the_head(self):
        url = self.origin.url("/slow-head?s=3")
        status, headers, body = self.engine.request(
            "POST", "/stream", body={"url": url, "settings": {"timeoutMs": 300}})
        self.assertEqual((status, body), (200, b""))
        self.assertIn("exchange time limit of 300 ms exceeded while awaiting headers",
                      relay_head(headers)["error"])

    def test_password_never_logged(self):
        url = "http://u:s3cretpw@127.0.0.1:%d/events?n=1" % self.origin.port
        _, _, _, ended, rid = stream_whole(self.engine, {"url": url})
        self.assertTrue(ended)
        self.engine.wait_log("stream done", reqId=rid)
        start = self.engine.wait_log("stream request", reqId=rid)
        self.assertEqual(start["url"], "http://u:xxxxx@127.0.0.1:%d/events?n=1" % self.origin.port)
        self.assertEqual([l for l in self.engine.lines if "s3cretpw" in l], [])


class StreamIdleAndWriteDeadline(unittest.TestCase):
    """The idle bound (shortened through the test-only hook) cuts a silent stream; the server's
    fixed write deadline (shortened too) does not end a stream that keeps flowing."""

    def test_idle_bound_not_the_write_deadline(self):
        env = {"ENGINE_TEST_WRITE_TIMEOUT_MS": "1500", "ENGINE_TEST_STREAM_IDLE_MS": "1000"}
        with StreamOrigin() as origin, Engine(env=env) as engine:
            started = time.monotonic()
            url = origin.url("/events?n=12&interval=0.25")
            with open_stream(engine, {"url": url}) as page:
                chunks = page.chunks()
                self.assertTrue(page.ended, "a flowing stream was cut")
            self.assertGreater(time.monotonic() - started, 2.5)
            self.assertEqual([e["seq"] for _, d in chunks for e in parse_events(d)],
                             list(range(12)))

            url = origin.url("/events?n=3&interval=4")
            with open_stream(engine, {"url": url}) as page:
                started = time.monotonic()
                chunks = page.chunks()
                cut = time.monotonic() - started
                self.assertFalse(page.ended, "a silent stream was ended properly")
                rid = header(page.headers, "X-Request-Id")
            self.assertEqual(len(chunks), 1)
            self.assertGreater(cut, 0.9)
            self.assertLess(cut, 3.5)
            done = engine.wait_log("stream done", reqId=rid)
            self.assertEqual(done["error"], "no data from the target within 1000 ms")
        self.assertEqual(engine.proc.returncode, 0)


class StreamConnections(unittest.TestCase):
    """Cut and finished streams leave no connection or descriptor behind."""

    def test_cut_streams_are_forgotten(self):
        with StreamOrigin() as origin, Engine() as engine:
            stream_whole(engine, {"url": origin.url("/events?n=1")})
            before = engine.fd_count()
            for i in range(20):
                mode = ("close", "reset", "midchunk")[i % 3]
                with open_stream(engine, {"url": origin.url("/break?n=1&mode=" + mode)}) as page:
                    page.chunks()
                    self.assertFalse(page.ended)
                self.assertEqual(engine.request("GET", "/health")[0], 200)
            fds = settled(engine.fd_count, lambda n: n <= before + 2, 5)
            self.assertLessEqual(fds, before + 2)
            _, health = engine.health()
            self.assertTrue(health["features"]["streamRelay"])


if __name__ == "__main__":
    unittest.main()
