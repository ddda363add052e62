"""1000 concurrent relays to one local target complete without error and leak nothing: after the
target has dropped its pooled connections, the engine's descriptors and live tasks are back at
their baseline."""
import json
import threading
import time
import unittest

from enginetest.engine import Engine
from fault_targets import Baseline, FaultTarget, raise_fd_limit

CONCURRENT = 1000
POOL_PER_HOST = 128  # the transport's per-host connection cap


def burst(engine, url):
    results = [None] * CONCURRENT
    gate = threading.Barrier(CONCURRENT)

    def one(i):
        try:
            gate.wait(30)
            status, _, body = engine.request("POST", "/proxy", body={"url": url}, timeout=120)
            results[i] = (status, json.loads(body).get("status"), json.loads(body).get("error"))
        except Exception as e:  # recorded, checked below
            results[i] = ("exception", repr(e), None)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(CONCURRENT)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    return results


def settled_fd_count(engine, at_most, timeout=10):
    """The engine's open descriptors once they are down to `at_most`, or as they are after
    `timeout` s: the pages' connections end on their own event loops, some just after the last
    answer has reached its page."""
    deadline = time.monotonic() + timeout
    fds = engine.fd_count()
    while fds > at_most and time.monotonic() < deadline:
        time.sleep(0.1)
        fds = engine.fd_count()
    return fds


class ProxyStress(unittest.TestCase):
    def test_thousand_concurrent_relays(self):
        skip = raise_fd_limit(CONCURRENT * 2 + 200)
        if skip:
            self.skipTest(skip)
        with FaultTarget() as target, Engine() as engine:
            url = target.url("/ok")
            base = Baseline(engine, target)
            most = base.fds + POOL_PER_HOST + 8
            first = burst(engine, url)
            self.assertEqual([r for r in first if r != (200, 200, None)], [])
            after_first = settled_fd_count(engine, most)
            second = burst(engine, url)
            self.assertEqual([r for r in second if r != (200, 200, None)], [])
            after_second = settled_fd_count(engine, most)
            # While the target keeps them, pooled connections stay open: at most the per-host cap,
            # however many bursts come. Nothing else may remain (no page socket, no transfer).
            self.assertLessEqual(after_first - base.fds, POOL_PER_HOST + 8, (base.fds, after_first))
            self.assertLessEqual(after_second - base.fds, POOL_PER_HOST + 8, (base.fds, after_second))
            # Once the target has dropped them, nothing at all remains.
            base.assert_back(self, "after 2 x %d relays" % CONCURRENT)
        self.assertEqual(engine.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
