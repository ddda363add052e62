"""The engine under many open connections at once: thousands of idle keep-alive connections and
hundreds of open tunnels while relays go on, and a terminate signal in the middle of such load.
Afterwards nothing leaks: descriptors and live tasks come back to their baseline."""
import json
import signal
import socket
import threading
import time
import unittest
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

from enginetest.engine import Engine
from enginetest.websocket import WsClient
from enginetest.wire import read_response
from fault_targets import Baseline, FaultTarget, engine_fd_limits, raise_fd_limit, soft_fd_limit
from ws_peers.peers import TargetServer

IDLE = 2000
TUNNELS = 500
SLOW_RELAYS = 200


class RelayLoad:
    """Worker threads that send POST /proxy to `url` back to back until stopped. Each outcome is
    recorded: "ok" for a whole 200 envelope with target status 200, else a description."""

    def __init__(self, engine, url, workers=4):
        self.engine = engine
        self.url = url
        self.stop_flag = threading.Event()
        self.outcomes = []
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(workers)]

    def _run(self):
        while not self.stop_flag.is_set():
            self.outcomes.append(relay_outcome(self.engine, self.url))

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(60)
        return self.outcomes


def relay_outcome(engine, url, timeout=60):
    """"ok", "refused: ..." when the engine closed the connection before any answer began (only
    acceptable while it stops), or a description of a fault: a cut answer, a time-out, an error
    envelope."""
    conn = engine.connect(timeout)
    try:
        try:
            conn.request("POST", "/proxy", body=json.dumps({"url": url}))
            resp = conn.getresponse()
        except ConnectionError as e:  # refused, reset or closed before the status line
            return "refused: %r" % e
        except Exception as e:
            return "broken before the answer: %r" % e
        try:
            body = resp.read()
            envelope = json.loads(body)
        except Exception as e:
            return "broken answer (status %d): %r" % (resp.status, e)
    finally:
        conn.close()
    if resp.status == 200 and envelope.get("status") == 200 and envelope.get("body") == "ok":
        return "ok"
    return "bad: %d %r" % (resp.status, envelope.get("error"))


def faults(outcomes, allowed=("ok",)):
    """The outcomes that are not allowed, each with how often it happened."""
    counts = {}
    for o in outcomes:
        if not o.startswith(allowed):
            counts[o] = counts.get(o, 0) + 1
    return counts


def open_idle(engine, count):
    """`count` connections that have each had one /health answered and now wait, kept alive."""
    socks = []
    request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", engine.port), timeout=30)
        s.sendall(request)
        socks.append(s)
    for s in socks:
        status, head, _, extra = read_response(s)
        assert status == 200 and "Connection: close" not in head and not extra, head
    return socks


def close_all(socks, tunnels):
    for s in socks:
        s.close()
    for tunnel in tunnels:
        tunnel.abort()


def ws_path(target):
    return "/ws?target=" + urllib.parse.quote(target, safe="")


def open_tunnels(engine, echo, count):
    path = ws_path(echo.url())
    with ThreadPoolExecutor(max_workers=16) as pool:
        return list(pool.map(lambda _: WsClient.connect(engine.port, path, timeout=30), range(count)))


class ManyOpenConnections(unittest.TestCase):
    def test_idle_connections_and_tunnels_while_relays_continue(self):
        skip = raise_fd_limit(IDLE + 2 * TUNNELS + 1500)
        if skip:
            self.skipTest(skip)
        echo = TargetServer("echo")
        self.addCleanup(echo.stop)
        with FaultTarget() as target:
            # The engine starts with the usual soft limit of 1024 descriptors and must lift it
            # itself: what follows needs about 3000.
            with soft_fd_limit(1024):
                engine = Engine()
                engine.start()
            self.addCleanup(engine.kill)
            soft, hard = engine_fd_limits(engine)
            self.assertEqual(soft, hard, "the engine kept its soft descriptor limit")

            open_tunnels(engine, echo, 1)[0].close()  # the first tunnel sets up what tunnels share
            base = Baseline(engine, target)

            relays = RelayLoad(engine, target.url("/ok")).start()
            idle = open_idle(engine, IDLE)
            self.addCleanup(close_all, idle, [])
            tunnels = open_tunnels(engine, echo, TUNNELS)
            self.addCleanup(close_all, [], tunnels)
            loaded_tasks = base.tasks_now()
            self.assertGreaterEqual(loaded_tasks, base.tasks + IDLE + TUNNELS, "live tasks under load")
            during = len(relays.outcomes)

            # Everything is still served: each tunnel relays, idle connections answer again, and
            # the relays went on meanwhile.
            for i, tunnel in enumerate(tunnels):
                tunnel.send_text("m%d" % i)
            for i, tunnel in enumerate(tunnels):
                self.assertEqual(tunnel.recv_text(timeout=30), b"m%d" % i)
            for s in idle[::100]:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(read_response(s)[0], 200)
            time.sleep(0.5)
            outcomes = relays.stop()
            self.assertGreater(len(outcomes), during, "no relay completed while the load was open")
            self.assertEqual(faults(outcomes), {})

            close_all(idle, tunnels)
            base.assert_back(self, "after %d idle connections and %d tunnels" % (IDLE, TUNNELS))
            engine.kill()
            self.assertEqual(engine.proc.returncode, 0)


class ShutdownUnderLoad(unittest.TestCase):
    def test_terminate_signal_with_relays_tunnels_and_idle_connections_open(self):
        skip = raise_fd_limit(4 * SLOW_RELAYS + 1000)
        if skip:
            self.skipTest(skip)
        echo = TargetServer("echo")
        self.addCleanup(echo.stop)
        with FaultTarget() as target, Engine() as engine:
            idle = open_idle(engine, 200)
            self.addCleanup(close_all, idle, [])
            tunnels = open_tunnels(engine, echo, 50)
            self.addCleanup(close_all, [], tunnels)
            relays = RelayLoad(engine, target.url("/ok")).start()
            slow = [None] * SLOW_RELAYS

            def one(i):
                slow[i] = relay_outcome(engine, target.url("/slow"))

            threads = [threading.Thread(target=one, args=(i,)) for i in range(SLOW_RELAYS)]
            for t in threads:
                t.start()
            # Signal once every slow relay has reached the target: each is in progress then.
            deadline = time.monotonic() + 60
            while sum(1 for p, _ in list(target.requests) if p == "/slow") < SLOW_RELAYS:
                self.assertLess(time.monotonic(), deadline, "slow relays did not reach the target")
                time.sleep(0.01)
            engine.signal(signal.SIGTERM)
            code = engine.wait_exit(timeout=60)
            for t in threads:
                t.join(60)
            outcomes = relays.stop()

            self.assertEqual(code, 0, "\n".join(engine.lines[-20:]))
            engine.wait_log("server stopped gracefully", timeout=5)
            # Requests in progress when the signal came are finished, not cut.
            self.assertEqual(faults(slow), {}, "\n".join(engine.lines[-20:]))
            # Relays begun around the signal may find the door closed, never a cut answer.
            self.assertEqual(faults(outcomes, ("ok", "refused")), {}, "\n".join(engine.lines[-20:]))


if __name__ == "__main__":
    unittest.main()
