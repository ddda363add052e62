"""/proxy and /sse against targets whose answers are odd or impossible, and requests whose settings
or URLs sit at the edges: malformed status lines, answer lengths that cannot be true, oversized
answer heads, encodings other than gzip, URLs with escapes of their own, huge time-outs."""
import base64
import gzip
import json
import socket
import time
import unittest
import zlib

from enginetest.engine import EngineTest, settled
from fault_targets import FaultTarget, ScriptedTarget

HEAD_LIMIT = 102400  # the engine's limit on one answer head, status line and header lines


def answer(status_line, *headers, body=b""):
    lines = [status_line] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


BIG_LINE = "X-Big: " + "v" * (HEAD_LIMIT + 10)
MANY_LINES = ["X-Line-%d: %s" % (i, "v" * 1000) for i in range(310)]

# path -> (raw answer, text the failure names); each is a failed exchange, never a success envelope.
BROKEN = {
    "/lower-version": (answer("http/1.1 200 OK", "Content-Length: 2", body=b"ok"),
                       'malformed status line "http/1.1 200 OK"'),
    "/mixed-version": (answer("Http/1.1 200 OK", "Content-Length: 2", body=b"ok"),
                       'malformed status line "Http/1.1 200 OK"'),
    "/two-lengths": (answer("HTTP/1.1 200 OK", "Content-Length: 2", "Content-Length: 3", body=b"ok!"),
                     'conflicting Content-Length values "2" and "3"'),
    "/two-lengths-one-line": (answer("HTTP/1.1 200 OK", "Content-Length: 2, 3", body=b"ok!"),
                              'conflicting Content-Length values "2" and "3"'),
    "/plus-length": (answer("HTTP/1.1 200 OK", "Content-Length: +2", body=b"ok"),
                     'invalid Content-Length "+2"'),
    "/huge-length": (answer("HTTP/1.1 200 OK", "Content-Length: 99999999999999999999", body=b"ok"),
                     'invalid Content-Length "99999999999999999999"'),
    "/big-line": (answer("HTTP/1.1 200 OK", BIG_LINE, "Content-Length: 2", body=b"ok"),
                  "answer head larger than the engine's limit of %d bytes" % HEAD_LIMIT),
    "/big-head": (answer("HTTP/1.1 200 OK", *MANY_LINES, "Content-Length: 2", body=b"ok"),
                  "answer head larger than the engine's limit of %d bytes" % HEAD_LIMIT),
}

DEFLATED = zlib.compress(b"deflated body " * 20)
GZIPPED = gzip.compress(b"gzipped body " * 20)
BROTLI_LIKE = bytes(range(256))  # bytes of a coding the engine never decodes
GZIPPED_JSON = gzip.compress(b'{"a":1}')


def encoded(ctype, coding, body):
    return answer("HTTP/1.1 200 OK", "Content-Type: " + ctype, "Content-Encoding: " + coding,
                  "Content-Length: %d" % len(body), body=body)


FINE = {
    "/same-lengths": answer("HTTP/1.1 200 OK", "Content-Length: 2", "Content-Length: 2", body=b"ok"),
    "/deflate": answer("HTTP/1.1 200 OK", "Content-Type: application/octet-stream",
                       "Content-Encoding: deflate", "Content-Length: %d" % len(DEFLATED), body=DEFLATED),
    "/gzip": answer("HTTP/1.1 200 OK", "Content-Type: text/plain",
                    "Content-Encoding: gzip", "Content-Length: %d" % len(GZIPPED), body=GZIPPED),
    "/echo": answer("HTTP/1.1 200 OK", "Content-Length: 2", body=b"ok"),
    "/deflate-text": encoded("text/plain", "deflate", DEFLATED),
    "/br-json": encoded("application/json", "br", BROTLI_LIKE),
    "/unknown-html": encoded("text/html", "x-custom", b"<p>\xff\xfe</p>"),
    "/identity-text": encoded("text/plain", "identity", b"plain \xc3\xa9"),
    "/gzip-json": encoded("application/json", "gzip", GZIPPED_JSON),
    # The gzip header, then a deflate block of the reserved type 3.
    "/gzip-broken": encoded("text/plain", "gzip", GZIPPED[:10] + b"\x07\x00\x00\x00"),
    "/gzip-tail": encoded("text/plain", "gzip", GZIPPED + b"tail"),
}
SCRIPT = {path: raw for path, (raw, _) in BROKEN.items()} | FINE  # what the target answers


class PeerExactness(EngineTest):
    peers = {"target": lambda: ScriptedTarget(SCRIPT)}

    def relay(self, payload):
        status, _, body = self.engine.request("POST", "/proxy", body=payload, timeout=30)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_impossible_answers_fail_the_exchange(self):
        for path, (_, reason) in BROKEN.items():
            with self.subTest(path=path):
                url = self.target.url(path)
                env = self.relay({"url": url})
                self.assertEqual(env.get("status"), 0, env)
                self.assertEqual(env.get("error"), 'Request failed: Get "%s": %s' % (url, reason))

    def test_connection_of_an_impossible_answer_is_not_reused(self):
        def connection_of(path):
            with self.target.lock:
                return [n for n, line, _ in self.target.requests if line.split(" ")[1] == path][-1]

        self.relay({"url": self.target.url("/echo")})
        self.relay({"url": self.target.url("/echo")})
        with self.target.lock:
            first, second = [n for n, _, _ in self.target.requests[-2:]]
        self.assertEqual(first, second, "the target's keep-alive connection was not reused at all")
        for path in BROKEN:
            with self.subTest(path=path):
                self.relay({"url": self.target.url(path)})
                broken = connection_of(path)
                self.relay({"url": self.target.url("/echo")})
                self.assertNotEqual(self.target.last_connection(), broken)

    def test_impossible_answers_fail_event_streams(self):
        for path in ("/lower-version", "/two-lengths", "/big-line"):
            with self.subTest(path=path):
                status, _, body = self.engine.request(
                    "POST", "/sse", body={"url": self.target.url(path)}, timeout=30)
                self.assertEqual(status, 502, body)
                self.assertIn(BROKEN[path][1], json.loads(body)["error"])

    def test_equal_repeated_lengths_stay_an_answer(self):
        env = self.relay({"url": self.target.url("/same-lengths")})
        self.assertEqual((env["status"], env["body"]), (200, "b2s="), env)
        self.assertNotIn("error", env)

    def test_only_gzip_is_decoded(self):
        env = self.relay({"url": self.target.url("/deflate")})
        self.assertNotIn("error", env)
        self.assertEqual(env["headers"].get("Content-Encoding"), "deflate")
        self.assertEqual(env["headers"].get("Content-Length"), str(len(DEFLATED)))
        self.assertEqual(env["body"], base64.b64encode(DEFLATED).decode())
        env = self.relay({"url": self.target.url("/gzip")})
        self.assertEqual(env["body"], "gzipped body " * 20)
        self.assertNotIn("Content-Encoding", env["headers"])
        # An event stream passes the body on as the target sent it, deflated or not.
        status, _, body = self.engine.request("POST", "/sse", body={"url": self.target.url("/deflate")})
        self.assertEqual((status, body), (200, DEFLATED))
        status, _, body = self.engine.request("POST", "/sse", body={"url": self.target.url("/gzip")})
        self.assertEqual((status, body), (200, b"gzipped body " * 20))

    def test_a_body_still_encoded_comes_as_base64(self):
        # Bytes of a coding the engine did not undo are not text, whatever the type says: as text
        # they would come back as U+FFFD. A gzip body the engine inflated is text as its type says.
        cases = [
            # path, page headers, bodyEncoding, body bytes the page decodes
            ("/deflate-text", {}, "base64", DEFLATED),
            ("/br-json", {}, "base64", BROTLI_LIKE),
            ("/unknown-html", {}, "base64", b"<p>\xff\xfe</p>"),
            ("/gzip-json", {"Accept-Encoding": "gzip"}, "base64", GZIPPED_JSON),
            ("/gzip-json", {}, "utf8", b'{"a":1}'),
            ("/identity-text", {}, "utf8", b"plain \xc3\xa9"),
        ]
        for path, headers, encoding, body in cases:
            with self.subTest(path=path, headers=headers):
                env = self.relay({"url": self.target.url(path), "headers": headers})
                self.assertEqual((env["status"], env["bodyEncoding"]), (200, encoding), env)
                got = (base64.b64decode(env["body"]) if encoding == "base64"
                       else env["body"].encode())
                self.assertEqual(got, body)
                self.assertEqual(env["sizeBytes"], len(body))

    def test_a_gzip_body_that_does_not_inflate_fails_the_read(self):
        cases = [
            ("/gzip-broken", "Failed to read response: Error while processing content unencoding: "
                             "invalid block type"),
            ("/gzip-tail", "Failed to read response: Error while processing content unencoding: "
                           "data after the end of the gzip stream"),
        ]
        for path, prefix in cases:
            with self.subTest(path=path):
                env = self.relay({"url": self.target.url(path)})
                self.assertEqual(env["status"], 0, env)
                self.assertTrue(env["error"].startswith(prefix), env["error"])

    def test_empty_accept_encoding_is_sent_as_given(self):
        cases = [
            # page headers, Accept-Encoding values the target sees
            ({}, ["gzip"]),
            ({"Accept-Encoding": ""}, [""]),
            ({"Accept-Encoding": "br"}, ["br"]),
        ]
        for headers, seen in cases:
            with self.subTest(headers=headers):
                self.relay({"url": self.target.url("/echo"), "headers": headers})
                _, fields = self.target.last_request()
                self.assertEqual([v for n, v in fields if n.lower() == "accept-encoding"], seen)

    def test_query_goes_out_as_given(self):
        cases = [
            # query given, query the target sees
            ("q=%zz", "q=%zz"),
            ("q=%", "q=%"),
            ("a=%2&b=%41%e9", "a=%2&b=%41%e9"),
            ("q=a|b{c}", "q=a|b{c}"),
            ("q=a b", "q=a%20b"),
            ("q=\u00e9", "q=%C3%A9"),
        ]
        for given, sent in cases:
            with self.subTest(query=given):
                env = self.relay({"url": self.target.url("/echo?" + given)})
                self.assertNotIn("error", env)
                line, _ = self.target.last_request()
                self.assertEqual(line, "GET /echo?%s HTTP/1.1" % sent)

    def test_query_of_an_sse_relay_goes_out_as_given(self):
        status, _, _ = self.engine.request("POST", "/sse", body={"url": self.target.url("/echo?q=%zz")})
        self.assertEqual(status, 200)
        self.assertEqual(self.target.last_request()[0], "GET /echo?q=%zz HTTP/1.1")


def stuck_listener():
    """A listener whose backlog is full and which never accepts: a connect to it stays pending."""
    full = socket.socket()
    full.bind(("127.0.0.1", 0))
    full.listen(0)
    fillers = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(full.getsockname())
        except BlockingIOError:
            pass
        fillers.append(c)
    time.sleep(0.2)
    return full, fillers


class HugeTimeouts(EngineTest):
    peers = {"target": FaultTarget}

    def test_huge_time_outs_are_long_and_leave_the_next_relay_alone(self):
        for raw in ("9223372036854775807", "9223372036854", "9223372036854775"):
            with self.subTest(timeoutMs=raw):
                body = ('{"url":"%s","settings":{"followRedirects":true,"timeoutMs":%s}}'
                        % (self.target.url("/ok"), raw))
                status, _, data = self.engine.request("POST", "/proxy", body=body, timeout=30)
                env = json.loads(data)
                self.assertEqual((status, env.get("status"), env.get("error")), (200, 200, None), env)
                started = time.monotonic()
                status, _, data = self.engine.request(
                    "POST", "/proxy", timeout=30,
                    body={"url": self.target.url("/ok"), "settings": {"timeoutMs": 5000}})
                env = json.loads(data)
                self.assertEqual((env.get("status"), env.get("error")), (200, None), env)
                self.assertLess(time.monotonic() - started, 2.0)

    def test_relay_given_up_while_connecting_leaves_the_next_relay_alone(self):
        self.engine.request("POST", "/proxy", body={"url": self.target.url("/ok")})
        time.sleep(0.5)  # the inbound connection of that request ends first
        tasks = self.engine.health()[1]["goroutines"]
        full, fillers = stuck_listener()
        try:
            for _ in range(3):
                env = json.loads(self.engine.request("POST", "/proxy", timeout=30, body={
                    "url": "http://127.0.0.1:%d/x" % full.getsockname()[1],
                    "settings": {"timeoutMs": 300}})[2])
                self.assertIn("exchange time limit of 300 ms exceeded", env.get("error", ""), env)
                started = time.monotonic()
                env = json.loads(self.engine.request("POST", "/proxy", timeout=30, body={
                    "url": self.target.url("/ok"), "settings": {"timeoutMs": 3000}})[2])
                self.assertEqual((env.get("status"), env.get("error")), (200, None), env)
                self.assertLess(time.monotonic() - started, 2.0)
            # The given-up sockets are gone from the live-task count too (read once it settles).
            now = settled(lambda: self.engine.health()[1]["goroutines"], lambda n: n == tasks, 5)
            self.assertEqual(now, tasks)
        finally:
            for c in fillers:
                c.close()
            full.close()


if __name__ == "__main__":
    unittest.main()
