"""Targets and pages that misbehave: a target that resets, never answers or sends without end; a
page that goes away mid-relay or mid-stream; clients that send their request a byte at a time.
Each ends with a clear answer (or a prompt close towards the target), and afterwards the engine's
descriptors and live tasks are back at their baseline."""
import json
import socket
import threading
import time
import unittest
import urllib.parse

from enginetest.websocket import WsClient
from enginetest.wire import read_response
from fault_targets import BaselineTest, proxy_request_bytes
from sse_targets import PageStream
from ws_peers.peers import TargetServer

ANSWER_LIMIT = 1 << 20  # the answer-body cap, lowered through the engine's test hook
CLOSE_WITHIN = 1.0      # seconds for the engine to close the target's side once the page went


class FaultFixture(BaselineTest):
    engine_env = {"ENGINE_TEST_ANSWER_LIMIT_BYTES": str(ANSWER_LIMIT)}

    def setUp(self):
        self.target.reset_notes()

    def relay(self, path, **extra):
        payload = dict(extra, url=self.target.url(path))
        status, _, body = self.engine.request("POST", "/proxy", body=payload, timeout=60)
        self.assertEqual(status, 200, body)
        return json.loads(body)


class TargetFaults(FaultFixture):
    def test_failing_targets_give_error_envelopes_and_leak_nothing(self):
        limit_text = "answer body larger than the engine's limit of %d bytes" % ANSWER_LIMIT
        cases = [
            # path, extra request members, error prefix, text the error ends with
            ("/reset-head", {}, "Request failed: ", ""),
            ("/reset", {}, "Failed to read response: ", ""),
            ("/silent", {"settings": {"timeoutMs": 500}}, "Request failed: ",
             "exchange time limit of 500 ms exceeded while awaiting headers"),
            ("/hold-body", {"settings": {"timeoutMs": 500}}, "Failed to read response: ",
             "exchange time limit of 500 ms exceeded while reading body"),
            ("/endless", {}, "Failed to read response: " + limit_text, limit_text),
            ("/endless-head", {}, "Request failed: ", ""),
        ]
        for path, extra, prefix, suffix in cases:
            with self.subTest(path=path):
                self.target.reset_notes()
                envelope = self.relay(path, **extra)
                answered = time.monotonic()
                self.assertEqual((envelope["status"], envelope["statusText"]), (0, "Network Error"))
                self.assertTrue(envelope["error"].startswith(prefix), envelope["error"])
                self.assertTrue(envelope["error"].endswith(suffix), envelope["error"])
                if path in ("/silent", "/hold-body", "/endless", "/endless-head"):
                    # The engine gave up on the target: its connection is closed, not pooled.
                    closed = self.target.wait_closed(path, 5)
                    self.assertIsNotNone(closed, "the target's connection stayed open")
                    self.assertLess(closed - answered, CLOSE_WITHIN)
                self.base.assert_back(self, path)

    def test_failing_targets_end_event_streams(self):
        # A target reset ends the stream for the page: after the head, with the last chunk (the
        # page is not left hanging); before it, with 502. Nothing stays behind.
        for path in ("/reset", "/reset-head"):
            with self.subTest(path=path):
                with PageStream(self.engine.port, {"url": self.target.url(path)}, timeout=20) as page:
                    status, _ = page.read_head()
                    if path == "/reset":
                        self.assertEqual(status, 200)
                        while page.next_chunk() is not None:
                            pass
                        self.assertTrue(page.ended)
                    else:
                        self.assertEqual(status, 502)
                self.base.assert_back(self, "sse " + path)


class PageGoesAway(FaultFixture):
    """The page closes its connection part-way: the engine closes the target's side at once."""

    def test_target_connection_closed_within_a_second(self):
        def proxy_page(path):
            s = socket.create_connection(("127.0.0.1", self.engine.port), timeout=10)
            s.sendall(proxy_request_bytes(self.engine.port, {"url": self.target.url(path)}))
            return s.close

        def sse_page(path):
            page = PageStream(self.engine.port, {"url": self.target.url(path)})
            self.assertEqual(page.read_head()[0], 200)
            for _ in range(3):
                self.assertIsNotNone(page.next_chunk())
            return page.close

        cases = [("proxy, before the answer head", proxy_page, "/silent"),
                 ("proxy, mid-body", proxy_page, "/hold-body"),
                 ("sse, mid-stream", sse_page, "/events")]
        for name, open_page, path in cases:
            with self.subTest(name):
                self.target.reset_notes()
                close_page = open_page(path)
                self.assertTrue(self.target.event(path).wait(10), "the relay did not start")
                time.sleep(0.2)
                self.assertIsNone(self.target.wait_closed(path, 0), "closed before the page went")
                gone = time.monotonic()
                close_page()
                closed = self.target.wait_closed(path, 5)
                self.assertIsNotNone(closed, "the target's connection stayed open")
                self.assertLess(closed - gone, CLOSE_WITHIN)
                self.base.assert_back(self, name)

    def test_tunnel_target_dropped_within_a_second(self):
        echo = TargetServer("echo")
        self.addCleanup(echo.stop)
        path = "/ws?target=" + urllib.parse.quote(echo.url(), safe="")
        for name, leave in (("page drops its socket", lambda c: c.abort()),
                            ("page sends close 1000", lambda c: c.close(1000))):
            with self.subTest(name):
                echo.events.clear()
                page = WsClient.connect(self.engine.port, path)
                page.send_text("hello")
                self.assertEqual(page.recv_text(timeout=10), b"hello")
                gone = time.monotonic()
                leave(page)
                echo.wait_event("close", timeout=5)
                self.assertLess(time.monotonic() - gone, CLOSE_WITHIN)
                self.base.assert_back(self, "tunnel: " + name)


class SlowClients(FaultFixture):
    def test_byte_by_byte_clients_do_not_hold_others_up(self):
        head = ("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: %s\r\n\r\n" % ("s" * 400)).encode()
        stop = threading.Event()
        slow = []
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", self.engine.port), timeout=10)
            slow.append(s)

        def dribble():
            for i in range(len(head) - 4):  # never the end of the head
                if stop.wait(0.1):
                    return
                for s in slow:
                    try:
                        s.send(head[i:i + 1])
                    except OSError:
                        pass

        dribbler = threading.Thread(target=dribble, daemon=True)
        dribbler.start()
        try:
            time.sleep(0.5)
            for _ in range(10):
                # A bounded wait, not a speed target: a server blocked by the dribblers would not
                # answer at all within it.
                status, _, _ = self.engine.request("GET", "/health", timeout=10)
                self.assertEqual(status, 200)
                self.assertEqual(self.relay("/ok")["body"], "ok")
                s = socket.create_connection(("127.0.0.1", self.engine.port), timeout=10)
                s.sendall(proxy_request_bytes(self.engine.port, {"url": self.target.url("/ok")}))
                self.assertEqual(read_response(s)[0], 200)
                s.close()
        finally:
            stop.set()
            dribbler.join(10)
            for s in slow:
                s.close()
        self.base.assert_back(self, "after 50 slow clients")


if __name__ == "__main__":
    unittest.main()
