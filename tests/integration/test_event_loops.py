"""The engine on a chosen number of event loops (ENGINE_LOOPS), one and two: relays, event
streams, tunnels and change notices running at the same time all complete, whichever loops their
connections landed on (change notices cross loops: a file's watcher runs on the loop that
registered it, the pages may sit on any); the self-target refusal holds on every loop; and a
graceful stop lets the relays under way on every loop finish, closes idle connections, leaves
open tunnels and hub pages behind, and exits cleanly."""
import concurrent.futures
import json
import os
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest
import urllib.parse

from enginetest.engine import Engine
from enginetest.websocket import (OP_BINARY, OP_CLOSE, OP_TEXT, ConnectionClosed, FrameSocket,
                                  WsClient, switching_answer)
from enginetest.wire import header, parse_head
from proxy_targets import Origin
from sse_targets import PageStream, StreamOrigin, parse_events

LOOP_COUNTS = (1, 2)
WAIT = 10  # seconds any one piece of work may take on a busy machine


class EchoTarget:
    """A WebSocket target that accepts any number of connections and sends every data message
    back, same type, same payload."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.url = "ws://127.0.0.1:%d/echo" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.close()
        return False

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        frames = FrameSocket(sock, timeout=60)
        try:
            _, headers = parse_head(frames.read_head())
            sock.sendall(switching_answer(header(headers, "Sec-WebSocket-Key")))
            while True:
                _, opcode, _, payload = frames.read_frame()
                if opcode in (OP_TEXT, OP_BINARY):
                    frames.send_frame(opcode, payload, masked=False)
                elif opcode == OP_CLOSE:
                    return
        except (EOFError, OSError):
            pass
        finally:
            sock.close()


def loop_threads(pid):
    """Names of the process's event-loop threads."""
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
        except OSError:
            continue  # a thread that ended meanwhile
        if name.startswith("engine-loop-"):
            names.append(name)
    return sorted(names)


def proxy(engine, url):
    """POST /proxy for `url` on a fresh connection: the envelope."""
    status, _, body = engine.request("POST", "/proxy", body={"url": url}, timeout=WAIT)
    assert status == 200, (status, body)
    return json.loads(body)


def tunnel_roundtrips(engine, target_url, messages):
    """Opens a tunnel to the echo target and sends `messages` texts one after another; returns
    what came back."""
    client = WsClient.connect(engine.port, "/ws?target=" + urllib.parse.quote(target_url, safe=""),
                              timeout=WAIT)
    try:
        back = []
        for i in range(messages):
            client.send_text("message %d" % i)
            back.append(client.recv_text(timeout=WAIT).decode())
        return back
    finally:
        client.close()


def stream_events(engine, url):
    """The event numbers of one POST /sse relay of `url`."""
    with PageStream(engine.port, {"url": url}, timeout=WAIT) as page:
        status, _ = page.read_head()
        assert status == 200, status
        body = b"".join(data for _, data in page.chunks())
        assert page.ended, "the stream was cut"
    return [event["seq"] for event in parse_events(body)]


class EventLoopsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.origin = cls.enterClassContext(Origin())
        cls.streams = cls.enterClassContext(StreamOrigin())
        cls.target = cls.enterClassContext(EchoTarget())

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="loops-it-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start_engine(self, loops):
        engine = self.enterContext(Engine(env={"ENGINE_LOOPS": str(loops)}))
        self.assertEqual(loop_threads(engine.proc.pid),
                         sorted("engine-loop-%d" % i for i in range(loops)))
        return engine

    def count_logs(self, engine, msg):
        return sum(1 for e in engine.logs() if e.get("msg") == msg)

    def wait_logs(self, engine, msg, count):
        deadline = time.monotonic() + WAIT
        while self.count_logs(engine, msg) < count:
            self.assertLess(time.monotonic(), deadline, "fewer than %d lines %r" % (count, msg))
            time.sleep(0.02)

    def save(self, path, content, seconds):
        """Replaces the file at once with `content` and the modification time `seconds`."""
        scratch = path + ".saving"
        with open(scratch, "w") as f:
            f.write(content)
        os.utime(scratch, (seconds, seconds))
        os.replace(scratch, path)

    def join_hub(self, engine, pages):
        joined = self.count_logs(engine, "spec watch client joined")
        clients = [WsClient.connect(engine.port, "/watch-spec/ws", timeout=WAIT)
                   for _ in range(pages)]
        for client in clients:
            self.addCleanup(client.abort)
        self.wait_logs(engine, "spec watch client joined", joined + pages)
        return clients

    def test_concurrent_relays_streams_tunnels_and_notices_complete(self):
        for loops in LOOP_COUNTS:
            with self.subTest(loops=loops):
                engine = self.start_engine(loops)
                # Two watched files, registered on two connections (two loops when there are
                # two), and four pages on the hub.
                files = [os.path.join(self.folder, "spec-%d-%d.yaml" % (loops, i))
                         for i in range(2)]
                for path in files:
                    self.save(path, "old", 1_600_000_000)
                    status, _, body = engine.request("POST", "/watch-spec",
                                                     body={"filePath": path, "collectionId": "c"})
                    self.assertEqual(status, 200, body)
                pages = self.join_hub(engine, 4)

                own = "http://127.0.0.1:%d/health" % engine.port
                with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
                    relays = [pool.submit(proxy, engine, self.origin.url("/echo?n=%d" % i))
                              for i in range(12)]
                    slow = [pool.submit(proxy, engine, self.origin.url("/slow-head?s=0.3"))
                            for _ in range(2)]
                    to_self = pool.submit(proxy, engine, own)
                    streams = [pool.submit(stream_events, engine,
                                           self.streams.url("/events?n=5&interval=0.05"))
                               for _ in range(4)]
                    tunnels = [pool.submit(tunnel_roundtrips, engine, self.target.url, 20)
                               for _ in range(6)]
                    for i, path in enumerate(files):
                        self.save(path, "new %d" % i, 1_700_000_000)

                    for i, relay in enumerate(relays):
                        envelope = relay.result(WAIT)
                        self.assertEqual(envelope["status"], 200, envelope)
                        self.assertEqual(json.loads(envelope["body"])["path"], "/echo?n=%d" % i)
                    for relay in slow:
                        self.assertEqual(relay.result(WAIT)["body"], "late")
                    refused = to_self.result(WAIT)
                    self.assertEqual(refused["status"], 0, refused)
                    self.assertIn("is this engine's own listening address", refused["error"])
                    for stream in streams:
                        self.assertEqual(stream.result(WAIT), [0, 1, 2, 3, 4])
                    for tunnel in tunnels:
                        self.assertEqual(tunnel.result(WAIT),
                                         ["message %d" % i for i in range(20)])

                for page in pages:
                    notices = {}
                    while len(notices) < len(files):
                        notice = json.loads(page.recv_text(timeout=WAIT))
                        notices[notice["filePath"]] = notice["content"]
                    self.assertEqual(notices, {path: "new %d" % i for i, path in enumerate(files)})

                engine.signal(signal.SIGTERM)
                self.assertEqual(engine.wait_exit(WAIT + 20), 0)

    def test_graceful_stop_finishes_relays_on_every_loop(self):
        for loops in LOOP_COUNTS:
            with self.subTest(loops=loops):
                engine = self.start_engine(loops)
                # An idle kept-alive connection, an open tunnel and a hub page, on whichever
                # loops they land.
                idle = socket.create_connection(("127.0.0.1", engine.port), timeout=WAIT)
                self.addCleanup(idle.close)
                idle.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertTrue(idle.recv(65536).startswith(b"HTTP/1.1 200 OK"))
                tunnel = WsClient.connect(
                    engine.port, "/ws?target=" + urllib.parse.quote(self.target.url, safe=""),
                    timeout=WAIT)
                self.addCleanup(tunnel.abort)
                tunnel.send_text("before the stop")
                self.assertEqual(tunnel.recv_text(timeout=WAIT), b"before the stop")
                page = self.join_hub(engine, 1)[0]

                # Four relays under way on four connections, so on every loop.
                path = "/slow-head?s=1.5&loops=%d" % loops
                with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                    relays = [pool.submit(proxy, engine, self.origin.url(path)) for _ in range(4)]
                    deadline = time.monotonic() + WAIT
                    while sum(1 for r in list(self.origin.requests) if r["path"] == path) < 4:
                        self.assertLess(time.monotonic(), deadline, "the relays never started")
                        time.sleep(0.02)
                    engine.signal(signal.SIGTERM)
                    for relay in relays:
                        envelope = relay.result(WAIT)
                        self.assertEqual((envelope["status"], envelope["body"]), (200, "late"))

                self.assertEqual(engine.wait_exit(WAIT + 20), 0)
                self.assertEqual(self.count_logs(engine, "server stopped gracefully"), 1)
                self.assertEqual(idle.recv(65536), b"")
                # The tunnel and the hub page were told with a close frame 1001, then ended.
                for socket_ in (tunnel, page):
                    with self.assertRaises(ConnectionClosed) as closed:
                        while True:
                            socket_.recv(timeout=WAIT)
                    self.assertEqual(closed.exception.code, 1001)
                    self.assertTrue(socket_.sees_end(WAIT))

    def test_a_setting_that_is_no_loop_count_is_ignored_with_a_warning(self):
        cores = min(os.cpu_count() or 1, 256)
        for setting in ("0", "two", "257"):
            with self.subTest(setting=setting), Engine(env={"ENGINE_LOOPS": setting}) as engine:
                warning = engine.wait_log(
                    "ENGINE_LOOPS is not a whole number from 1 to 256; running one event loop "
                    "per core")
                self.assertEqual((warning["level"], warning["value"], warning["loops"]),
                                 ("WARN", setting, cores))
                self.assertEqual(len(loop_threads(engine.proc.pid)), cores)
                self.assertEqual(engine.health()[0], 200)


if __name__ == "__main__":
    unittest.main()
