"""Shutdown with requests still in progress past the 15 s grace (slow: about 16 s)."""
import json
import signal
import socket
import threading
import time
import unittest

from enginetest.engine import Engine


class ForcedShutdown(unittest.TestCase):
    def test_request_running_past_the_grace_is_cut_and_exit_is_zero(self):
        with Engine() as engine:
            # A relay whose target never answers waits for it until the grace is over, and then
            # gets its error envelope rather than an empty reply.
            silent = socket.socket()
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)
            self.addCleanup(silent.close)
            answers = []
            relay = threading.Thread(target=lambda: answers.append(engine.request(
                "POST", "/proxy", {"url": "http://127.0.0.1:%d/slow" % silent.getsockname()[1],
                                   "settings": {"timeoutMs": 60000, "verifySsl": True}},
                timeout=40)))
            relay.start()
            held, _ = silent.accept()
            self.addCleanup(held.close)
            # A request whose body never finishes arriving keeps its connection busy.
            s = socket.create_connection(("127.0.0.1", engine.port))
            s.sendall(b"POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nab")
            time.sleep(0.3)
            started = time.monotonic()
            engine.signal(signal.SIGINT)
            time.sleep(1)
            engine.signal(signal.SIGINT)  # absorbed: must not end the drain early
            time.sleep(1)
            self.assertIsNone(engine.proc.poll(), "a second interrupt ended the drain")
            self.assertEqual(engine.wait_exit(30), 0)
            elapsed = time.monotonic() - started
            self.assertGreater(elapsed, 14)
            self.assertLess(elapsed, 25)
            last = engine.logs()[-1]
            self.assertEqual((last["level"], last["msg"], last["error"]),
                             ("ERROR", "forced shutdown", "context deadline exceeded"))
            s.close()
            relay.join(10)
            status, _, body = answers[0]
            envelope = json.loads(body)
            self.assertEqual((status, envelope["status"]), (200, 0))
            self.assertTrue(envelope["error"].startswith("Request failed: "), envelope)
            self.assertTrue(envelope["error"].endswith("the engine is shutting down"), envelope)


if __name__ == "__main__":
    unittest.main()
