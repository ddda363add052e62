"""A long stream through POST /stream: a posted request whose target answers one piece every
100 ms for five minutes, well past the server's 120 s write deadline. Every piece arrives, in
order, soon after it was sent, and the engine spends little CPU on it. Slow by nature."""
import json
import time
import unittest

from enginetest.engine import Engine
from enginetest.wire import header
from sse_targets import PageStream, StreamOrigin, parse_events

PIECES = 3000
INTERVAL = 0.1
LATE = 1.0  # seconds a piece may take from the target's send to the page


def cpu_seconds(pid):
    """User and system CPU time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / 100.0  # utime, stime in clock ticks of 10 ms


class LongStream(unittest.TestCase):
    def test_five_minutes_of_pieces(self):
        with StreamOrigin() as origin, Engine() as engine:
            url = origin.url("/echo-events?count=%d&interval=%s" % (PIECES, INTERVAL))
            payload = {"url": url, "method": "POST", "body": {"long": True},
                       "auth": {"type": "bearer", "bearer": {"token": "t0ken"}}}
            cpu_before = cpu_seconds(engine.proc.pid)
            page = PageStream(engine.port, payload, path="/stream", timeout=30)
            with page:
                status, headers = page.read_head()
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(header(headers, "X-Relay-Head"))["status"], 200)
                chunks = page.chunks()
                self.assertTrue(page.ended, "the stream was cut after %d chunks" % len(chunks))
            cpu = cpu_seconds(engine.proc.pid) - cpu_before
            events = [(t, e) for t, data in chunks for e in parse_events(data)]
            request, events = events[0][1], events[1:]
            self.assertEqual(request["method"], "POST")
            self.assertEqual(request["body"], '{"long":true}')
            self.assertEqual([e["seq"] for _, e in events], list(range(PIECES)))
            lateness = [arrived - e["sent"] for arrived, e in events]
            self.assertLess(max(lateness), LATE, "piece %d" % lateness.index(max(lateness)))
            self.assertGreater(events[-1][0] - events[0][0], 290)
            # The engine relays 3000 small pieces in five minutes: a few CPU seconds at most.
            self.assertLess(cpu, 10, "CPU seconds spent by the engine")
            engine.wait_log("stream done", reqId=header(headers, "X-Request-Id"))


if __name__ == "__main__":
    unittest.main()
