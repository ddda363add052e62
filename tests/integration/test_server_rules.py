"""The HTTP server's own rules against the real binary: request framing it refuses (smuggling),
the HTTP versions it serves, the Connection header of answers that close, and connections whose
page ended its side."""
import json
import socket
import unittest

from enginetest.engine import Engine, EngineTest, settled
from enginetest.origin import HTTPOrigin, OriginHandler
from enginetest.wire import BufferedSocket, send_raw

SMUGGLED = b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"


def exchange(port, data, answers=None, timeout=5):
    """Sends `data` and reads what the engine answers: until it closes the connection, or, with
    `answers`, until that many answers to health reports have come (the connection stays open)."""
    until = None if answers is None else (lambda received: received.count(b"}\n") >= answers)
    return send_raw(port, data, timeout, until)


def head_of(answer):
    return answer.partition(b"\r\n\r\n")[0].decode("latin-1")


class RequestFraming(EngineTest):
    def test_bodies_whose_length_cannot_be_known_are_refused_and_never_read_as_requests(self):
        cases = [
            ("gzip", [b"Transfer-Encoding: gzip"], 400),
            ("identity", [b"Transfer-Encoding: identity"], 400),
            ("chunked twice", [b"Transfer-Encoding: chunked, chunked"], 400),
            ("chunked, then not last", [b"Transfer-Encoding: chunked, gzip"], 400),
            ("identity beside a length", [b"Transfer-Encoding: identity",
                                          b"Content-Length: %d" % len(SMUGGLED)], 400),
            ("a coding the engine cannot undo", [b"Transfer-Encoding: gzip, chunked"], 501),
            ("the same over two lines", [b"Transfer-Encoding: gzip",
                                         b"Transfer-Encoding: chunked"], 501),
        ]
        for name, lines, status in cases:
            for path in (b"/proxy", b"/health"):
                with self.subTest(name, path=path):
                    body = SMUGGLED if status == 400 else b"%x\r\n%s\r\n0\r\n\r\n" % (
                        len(SMUGGLED), SMUGGLED)
                    answer = exchange(self.engine.port, b"POST " + path + b" HTTP/1.1\r\n"
                                      b"Host: localhost\r\n" + b"\r\n".join(lines)
                                      + b"\r\n\r\n" + body)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:80])
                    self.assertIn("\r\nConnection: close", head_of(answer))
                    self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)  # one answer only
        # HTTP/1.0 knows no transfer codings: its framing is faulty.
        answer = exchange(self.engine.port, b"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked"
                          b"\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED))
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:80])
        self.assertEqual(answer.count(b" 200 OK"), 0)

    def test_chunked_bodies_still_work(self):
        answer = exchange(self.engine.port, b"POST /health HTTP/1.1\r\nHost: localhost\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + SMUGGLED,
                          answers=2)
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 2, answer)

    def test_two_host_lines_are_refused_whatever_they_name(self):
        for second in (b"evil.example", b"localhost", b"127.0.0.1:1"):
            with self.subTest(second=second):
                answer = exchange(self.engine.port, b"GET /health HTTP/1.1\r\nHost: localhost\r\n"
                                  b"Host: " + second + b"\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:80])
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1)


class Versions(EngineTest):
    def test_later_http1_minor_versions_are_served_as_http11(self):
        for version in (b"1.2", b"1.9"):
            with self.subTest(version=version):
                answer = exchange(self.engine.port, b"GET /health HTTP/" + version +
                                  b"\r\nHost: localhost\r\n\r\n" + SMUGGLED, answers=2)
                # Kept alive like HTTP/1.1: the pipelined second request is answered too.
                self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 2, answer[:200])
        answer = exchange(self.engine.port, b"GET /health HTTP/2.0\r\nHost: localhost\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:80])

    def test_connection_close_is_said_to_http11_only(self):
        cases = [
            # (request, status line, Connection header of the answer)
            (b"GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", None),
            (b"OPTIONS * HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", None),
            (b"GET /nope HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", None),
            (b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
             "keep-alive"),
            (b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 200 OK", "close"),
            (b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request", "close"),
        ]
        for request, status_line, connection in cases:
            with self.subTest(request=request):
                with socket.create_connection(("127.0.0.1", self.engine.port), timeout=5) as s:
                    s.sendall(request)
                    lines = BufferedSocket(s).read_head().decode("latin-1").split("\r\n")
                self.assertEqual(lines[0], status_line)
                values = [l.split(":", 1)[1].strip() for l in lines[1:]
                          if l.lower().startswith("connection:")]
                self.assertEqual(values, [connection] if connection else [])


class EndedConnections(unittest.TestCase):
    def test_connections_whose_page_ended_its_side_are_released_at_once(self):
        with Engine() as engine:
            start = engine.fd_count()
            for _ in range(300):
                s = socket.create_connection(("127.0.0.1", engine.port), timeout=5)
                try:
                    s.sendall(SMUGGLED)  # kept alive: only the end of the stream ends it
                    s.shutdown(socket.SHUT_WR)
                    data = b""
                    while not data.endswith(b"}\n"):
                        chunk = s.recv(65536)
                        self.assertTrue(chunk, data)
                        data += chunk
                finally:
                    s.close()
            fds = settled(engine.fd_count, lambda n: n <= start, 1)
            self.assertEqual(fds, start)


class _Small(OriginHandler):
    def do_GET(self):
        self.send(200, b"small")


class PageConnectionBound(unittest.TestCase):
    """Page connections cannot take every descriptor: relays keep a reserve of their own."""

    def test_idle_connections_beyond_the_bound_give_way_to_pages_that_work(self):
        with HTTPOrigin(_Small) as origin, Engine(open_files=256) as engine:
            idle = []
            try:
                for _ in range(400):
                    idle.append(socket.create_connection(("127.0.0.1", engine.port), timeout=5))
                # A page that works still gets its relay, which needs a descriptor of its own.
                status, _, body = engine.request("POST", "/proxy",
                                                 {"url": origin.url("/small")}, timeout=10)
                self.assertEqual(status, 200)
                envelope = json.loads(body)
                self.assertEqual((envelope["status"], envelope["body"]), (200, "small"), envelope)
                self.assertLessEqual(engine.fd_count(), 256)
            finally:
                for s in idle:
                    s.close()
            bound = [line for line in engine.logs() if line.get("msg", "").startswith(
                "page connections reached their bound")]
            self.assertEqual(len(bound), 1, bound)
            self.assertEqual(bound[0]["level"], "WARN")
            self.assertEqual(bound[0]["limit"], 192)


if __name__ == "__main__":
    unittest.main()
