"""The answer-head limit: a target that sends its head after 40 s fails the exchange after 30 s,
even when "timeoutMs" allows a minute. Slow by nature (about 30 s)."""
import time
import unittest

from enginetest.engine import Engine
from proxy_targets import Origin
from test_proxy import envelope


class AnswerHeadLimit(unittest.TestCase):
    def test_head_after_forty_seconds_fails_after_thirty(self):
        with Origin() as origin, Engine() as engine:
            started = time.monotonic()
            env, _, _ = envelope(engine, {"url": origin.url("/slow-head?s=40"),
                                          "settings": {"timeoutMs": 60000}}, timeout=60)
            elapsed = time.monotonic() - started
            self.assertTrue(env["error"].startswith("Request failed: "), env)
            self.assertIn("timeout awaiting response headers", env["error"])
            self.assertGreaterEqual(elapsed, 29)
            self.assertLess(elapsed, 38)


if __name__ == "__main__":
    unittest.main()
