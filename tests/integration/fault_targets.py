"""Misbehaving local targets and the leak accounting shared by the load, fault and bad-input tests.

`FaultTarget` is a raw-socket HTTP/1.1 target on 127.0.0.1 whose paths fail in scripted ways and
which notes when the engine closes each of its connections. `Baseline` records the engine's open
descriptors and live-task count ("goroutines" of /health) and waits for them to come back.
`BaselineTest` is the test-class fixture of the two. `raise_fd_limit` lifts this process's
descriptor limit for the tests that open thousands of sockets.
"""
import contextlib
import itertools
import json
import resource
import socket
import struct
import threading
import time

from enginetest.engine import EngineTest, settled
from enginetest.origin import RawOrigin
from enginetest.wire import parse_head


def raise_fd_limit(needed):
    """Lifts this process's soft RLIMIT_NOFILE to its hard limit. Returns None when that gives at
    least `needed` descriptors, else the reason to skip. Children (the engine, Node peers) inherit
    the raised limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        return ("RLIMIT_NOFILE hard limit is %d; this test needs %d descriptors "
                "(raise it with `ulimit -Hn`)" % (hard, needed))
    if soft == resource.RLIM_INFINITY or (soft >= needed and soft == hard):
        return None
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return None


@contextlib.contextmanager
def soft_fd_limit(limit):
    """Lowers this process's soft RLIMIT_NOFILE for the duration (children started meanwhile keep
    the lower limit); restores it afterwards."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(limit, soft), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def engine_fd_limits(engine):
    """(soft, hard) "Max open files" of the running engine, from /proc."""
    with open("/proc/%d/limits" % engine.proc.pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                parts = line.split()
                return tuple(-1 if v == "unlimited" else int(v) for v in parts[3:5])
    raise AssertionError("no 'Max open files' line")


def proxy_request_bytes(port, payload):
    """The raw bytes of a POST /proxy carrying `payload` (dict, str or bytes)."""
    if isinstance(payload, (dict, list)):
        payload = json.dumps(payload)
    if isinstance(payload, str):
        payload = payload.encode()
    head = ("POST /proxy HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (port, len(payload)))
    return head.encode() + payload


def _events_every(seconds):
    """The chunks of an endless event stream, one event each, `seconds` apart."""
    for seq in itertools.count():
        data = b"data: %d\n\n" % seq
        yield b"%x\r\n%s\r\n" % (len(data), data)
        time.sleep(seconds)


class FaultTarget(RawOrigin):
    """A target on 127.0.0.1 (port chosen by the system). Paths (the query is ignored):
      /ok          200 "ok", kept alive
      /slow        200 "ok" after one second, kept alive
      /close       200 "ok" with "Connection: close", then closes
      /reset-head  a reset (RST) instead of an answer
      /reset       head announcing 100000 bytes, 1000 of them, then a reset (RST)
      /silent      reads the request and never answers
      /hold-body   head announcing 1000 bytes, 10 of them, then nothing more
      /endless     head without length ("Connection: close"), then 64 KiB pieces for ever
      /endless-head  a status line, then header lines for ever
      /events      an event stream (chunked), one event every 20 ms for ever
    A connection whose path waits or sends for ever ends when the engine closes it; the moment is
    noted in `closed[path]` (time.monotonic()), and `started[path]` is set once its answer (or
    its wait) has begun. `close_all()` closes every connection from this side (RawOrigin).
    """

    def __init__(self):
        super().__init__(backlog=1024)
        self.requests = []        # (path, head text) of every request read
        self.started = {}         # path -> threading.Event
        self.closed = {}          # path -> list of monotonic times

    def event(self, path):
        with self.lock:
            return self.started.setdefault(path, threading.Event())

    def wait_closed(self, path, timeout):
        """The moment the engine closed the first connection of `path`, or None."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                if self.closed.get(path):
                    return self.closed[path][0]
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.01)

    def reset_notes(self):
        with self.lock:
            self.started.clear()
            self.closed.clear()
            self.requests.clear()

    # ---- serving ---------------------------------------------------------------------------
    def _note_closed(self, path):
        with self.lock:
            self.closed.setdefault(path, []).append(time.monotonic())

    def _wait_for_close(self, conn, path):
        """Blocks until the engine closes the connection (anything it sends is dropped)."""
        conn.settimeout(None)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        self._note_closed(path)

    def _send_until_closed(self, conn, path, head, pieces):
        """Sends `head`, then `pieces` until the engine closes the connection (noted); False."""
        conn.sendall(head)
        self.event(path).set()
        try:
            for piece in pieces:
                conn.sendall(piece)
        except OSError:
            self._note_closed(path)
        return False

    def serve(self, conn, number):
        for text, _ in self.requests_on(conn):
            path = text.split(" ")[1].split("?")[0]
            with self.lock:
                self.requests.append((path, text))
            if not self._answer(conn, path):
                return

    def _answer(self, conn, path):
        """Answers one request; False when the connection is done."""
        started = self.event(path)
        if path == "/ok":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok")
            return True
        if path == "/slow":
            started.set()
            time.sleep(1)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok")
            return True
        if path == "/reset-head":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if path == "/close":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                         b"Connection: close\r\n\r\nok")
            return False
        if path == "/reset":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n"
                         + b"r" * 1000)
            started.set()
            time.sleep(0.1)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if path == "/silent":
            started.set()
            self._wait_for_close(conn, path)
            return False
        if path == "/hold-body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n"
                         + b"h" * 10)
            started.set()
            self._wait_for_close(conn, path)
            return False
        if path == "/endless":
            return self._send_until_closed(
                conn, path, b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                b"Connection: close\r\n\r\n", itertools.repeat(b"e" * 65536))
        if path == "/endless-head":
            lines = b"".join(b"X-Line-%d: %s\r\n" % (i, b"v" * 1000) for i in range(64))
            return self._send_until_closed(conn, path, b"HTTP/1.1 200 OK\r\n",
                                           itertools.repeat(lines))
        if path == "/events":
            return self._send_until_closed(
                conn, path, b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n", _events_every(0.02))
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True


class Baseline:
    """The engine's open descriptors and live tasks at a quiet moment, and the check that they
    come back to it.

    Pooled outbound connections legitimately stay open (up to 90 s idle) and each holds a
    descriptor and a live task. `settle` therefore first has every target close its side
    (`FaultTarget.close_all`), waits past libcurl's once-a-second pruning interval, and sends one
    relay to a target path answering "Connection: close": starting that relay makes libcurl
    prune every pooled connection whose peer has gone, and its own connection closes with its
    answer. After that no outbound connection may remain, so the engine's counts must be back at
    the baseline exactly.
    """

    def __init__(self, engine, target):
        self.engine = engine
        self.target = target
        self.probe()
        self.fds, self.tasks = self._quiet_counts(settle_for=0.5)

    def probe(self):
        # Once through each of the two transports: without "settings" the verifying one, with a
        # "settings" block lacking "verifySsl" the other.
        for extra in ({}, {"settings": {"followRedirects": True}}):
            payload = dict(extra, url=self.target.url("/close"))
            status, _, body = self.engine.request("POST", "/proxy", body=payload, timeout=30)
            envelope = json.loads(body)
            assert (status, envelope["status"]) == (200, 200), envelope

    def tasks_now(self):
        return self.engine.health()[1]["goroutines"]

    def _quiet_counts(self, settle_for):
        time.sleep(settle_for)
        # Read the descriptors while no request of ours is open, then the task count (the health
        # request counts itself, here as in every later reading).
        return self.engine.fd_count(), self.tasks_now()

    def settle(self, targets=(), timeout=15):
        """Closes the targets' side of every pooled connection, prunes, and waits until the
        engine's counts are back at the baseline. Returns (fds, tasks) seen last."""
        for target in (self.target,) + tuple(targets):
            target.close_all()
        time.sleep(1.2)
        self.probe()
        return settled(lambda: (self.engine.fd_count(), self.tasks_now()),
                       lambda counts: counts[0] <= self.fds and counts[1] <= self.tasks, timeout)

    def assert_back(self, test, what, targets=()):
        fds, tasks = self.settle(targets)
        test.assertLessEqual(fds, self.fds, "%s: open descriptors %d, baseline %d"
                             % (what, fds, self.fds))
        test.assertLessEqual(tasks, self.tasks, "%s: live tasks %d, baseline %d"
                             % (what, tasks, self.tasks))


class BaselineTest(EngineTest):
    """Test classes whose engine relays to a FaultTarget (`target`) and must leak nothing: `base`
    is the Baseline taken once both run, and the engine must exit with status 0."""

    peers = {"target": FaultTarget}
    check_exit_status = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = Baseline(cls.engine, cls.target)


class ScriptedTarget(RawOrigin):
    """A raw-socket target on 127.0.0.1 that answers each request with the bytes scripted for its
    path (`answers[path]`, the query ignored). A connection stays open for further requests
    unless the answer holds "Connection: close". It keeps the head of every request it read
    (`requests`: list of (connection number, request line, [(name, value)])) and counts the
    connections it accepted (`accepted`). Unscripted paths get 404."""

    def __init__(self, answers):
        super().__init__()
        self.answers = answers
        self.requests = []

    def last_request(self):
        """(request line, header list) of the last request read."""
        with self.lock:
            return self.requests[-1][1:] if self.requests else None

    def last_connection(self):
        with self.lock:
            return self.requests[-1][0] if self.requests else None

    def serve(self, conn, number):
        for text, _ in self.requests_on(conn):
            line, fields = parse_head(text)
            with self.lock:
                self.requests.append((number, line, fields))
            path = line.split(" ")[1].split("?")[0]
            answer = self.answers.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            conn.sendall(answer)
            if b"\r\nconnection: close\r\n" in answer.partition(b"\r\n\r\n")[0].lower() + b"\r\n":
                return
