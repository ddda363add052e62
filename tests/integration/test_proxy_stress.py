"""1000 concurrent relays to one local target complete without error and leak no socket."""
import json
import threading
import unittest

from engine_harness import Engine
from proxy_targets import Origin

CONCURRENT = 1000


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
        with Origin() as origin, Engine() as engine:
            url = origin.url("/fixed")
            before = engine.fd_count()
            first = burst(engine, url)
            self.assertEqual([r for r in first if r != (200, 200, None)], [])
            after_first = engine.fd_count()
            second = burst(engine, url)
            self.assertEqual([r for r in second if r != (200, 200, None)], [])
            after_second = engine.fd_count()
            # Pooled connections stay open (at most 128 to one host, however many bursts come);
            # nothing else may remain: no page socket, no abandoned transfer.
            self.assertLessEqual(after_first - before, 128 + 8, (before, after_first))
            self.assertLessEqual(after_second - before, 128 + 8, (before, after_second))


if __name__ == "__main__":
    unittest.main()
