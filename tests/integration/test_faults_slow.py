"""Slow clients meet the server's read limit: a request's head and body must have arrived within
30 seconds of the start of reading it, however steadily the bytes trickle in. The engine closes
such connections at that limit, keeps serving others meanwhile, and leaks nothing."""
import socket
import threading
import time
import unittest

from enginetest.engine import Engine
from fault_targets import Baseline, FaultTarget, proxy_request_bytes

READ_LIMIT = 30.0


class Dribbler:
    """Connects, sends `prefix` at once, then one byte of `rest` every 0.5 s; notes when the
    engine closes the connection (seconds after connecting) and what it sent."""

    def __init__(self, port, prefix, rest):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.opened = time.monotonic()
        self.prefix, self.rest = prefix, rest
        self.closed_after = None
        self.received = b""
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        s = self.sock
        try:
            s.sendall(self.prefix)
            i = 0
            s.settimeout(0.5)
            while time.monotonic() - self.opened < READ_LIMIT + 20:
                try:
                    data = s.recv(65536)
                    if not data:
                        break
                    self.received += data
                    continue
                except socket.timeout:
                    pass
                if i < len(self.rest):
                    s.send(self.rest[i:i + 1])
                    i += 1
        except OSError:
            pass
        self.closed_after = time.monotonic() - self.opened
        s.close()


class ReadLimit(unittest.TestCase):
    def test_slow_clients_are_closed_at_the_read_limit(self):
        with FaultTarget() as target, Engine() as engine:
            base = Baseline(engine, target)
            slow_head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 1000
            body = proxy_request_bytes(engine.port, {"url": target.url("/ok"), "pad": "p" * 1000})
            head_end = body.index(b"\r\n\r\n") + 4
            cases = [
                ("head a byte at a time", b"G", slow_head[1:]),
                ("body a byte at a time", body[:head_end + 1], body[head_end + 1:]),
                ("connected, nothing sent", b"", b""),
            ]
            clients = [(name, Dribbler(engine.port, prefix, rest)) for name, prefix, rest in cases]
            # Meanwhile everyone else is served.
            for _ in range(5):
                time.sleep(2)
                self.assertEqual(engine.request("GET", "/health", timeout=10)[0], 200)
            for name, client in clients:
                client.thread.join(READ_LIMIT + 30)
                with self.subTest(name):
                    self.assertIsNotNone(client.closed_after, "still open")
                    # Not before the limit; after it only by scheduling slack.
                    self.assertGreaterEqual(client.closed_after, READ_LIMIT - 1)
                    self.assertLess(client.closed_after, READ_LIMIT + 6)
                    self.assertNotIn(b"HTTP/1.1 200", client.received)
            base.assert_back(self, "after the slow clients")
        self.assertEqual(engine.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
