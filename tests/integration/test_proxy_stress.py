"""1000 concurrent relays to one local target complete without error and leak nothing: after the
target has dropped its pooled connections, the engine's descriptors and live tasks are back at
their baseline."""
import json
import threading
import unittest

from enginetest.engine import Engine, settled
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
            after_first = settled(engine.fd_count, lambda fds: fds <= most)
            second = burst(engine, url)
            self.assertEqual([r for r in second if r != (200, 200, None)], [])
            after_second = settled(engine.fd_count, lambda fds: fds <= most)
            # While the target keeps them, pooled connections stay open: at most the per-host cap,
            # however many bursts come. Nothing else may remain (no page socket, no transfer).
            self.assertLessEqual(after_first - base.fds, POOL_PER_HOST + 8, (base.fds, after_first))
            self.assertLessEqual(after_second - base.fds, POOL_PER_HOST + 8, (base.fds, after_second))
            # Once the target has dropped them, nothing at all remains.
            base.assert_back(self, "after 2 x %d relays" % CONCURRENT)
        self.assertEqual(engine.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
