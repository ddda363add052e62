"""The real engine binary as a child process, and the fixture of test classes that share one.

`Engine` runs the binary named by the ENGINE_BIN environment variable on a free loopback port,
reads its standard output line by line (banner, then JSON log lines) and offers small HTTP
helpers. `EngineTest` starts one engine for a test class and stops it after the class.
"""
import http.client
import json
import os
import queue
import resource
import signal
import socket
import subprocess
import threading
import time
import unittest

from .wire import send_raw

ENGINE_BIN = os.environ.get("ENGINE_BIN", "")


def free_port():
    """A loopback port that is free right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def settled(read, done, timeout=10):
    """`read()` again every 50 ms until `done(value)` holds or `timeout` s have passed; the last
    value. For the engine's counts (open descriptors, live tasks): a page's connection ends on its
    own event loop, possibly just after the answer that a test waited for has reached it."""
    deadline = time.monotonic() + timeout
    value = read()
    while not done(value) and time.monotonic() < deadline:
        time.sleep(0.05)
        value = read()
    return value


class Engine:
    """The engine binary as a child process.

    env: extra environment variables (PORT defaults to a free port).
    open_files: when given, the engine's open-file limit (soft and hard).
    Use as a context manager; the process is stopped (SIGTERM, then SIGKILL) on exit.
    """

    def __init__(self, env=None, port=None, wait=True, open_files=None):
        self.extra_env = dict(env or {})
        self.open_files = open_files
        if "PORT" not in self.extra_env:
            self.extra_env["PORT"] = str(port or free_port())
        self.proc = None
        self.lines = []           # every stdout line, in order
        self._queue = queue.Queue()
        self.port = None
        self._wait = wait

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.kill()
        return False

    def start(self):
        if not ENGINE_BIN:
            raise RuntimeError("ENGINE_BIN is not set")
        env = dict(os.environ)
        for key in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                    "no_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(key, None)
        env.update(self.extra_env)
        limit = None
        if self.open_files is not None:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                               (self.open_files, self.open_files))
        self.proc = subprocess.Popen([ENGINE_BIN], stdout=subprocess.PIPE, stderr=None,
                                     stdin=subprocess.DEVNULL, env=env, preexec_fn=limit)
        threading.Thread(target=self._pump, daemon=True).start()
        if self._wait:
            started = self.wait_log("server started", timeout=20)
            self.port = int(started["port"])

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def logs(self):
        """Every JSON log line written so far, parsed."""
        out = []
        for line in list(self.lines):
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def wait_log(self, msg, timeout=10, **attrs):
        """Waits for a JSON log line with this "msg" (and these attribute values)."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            logs = self.logs()
            for entry in logs[seen:]:
                if entry.get("msg") == msg and all(entry.get(k) == v for k, v in attrs.items()):
                    return entry
            seen = len(logs)
            if time.monotonic() > deadline:
                raise AssertionError("log line %r not seen; output:\n%s" % (msg, "\n".join(self.lines)))
            if self.proc.poll() is not None and self._queue.empty():
                time.sleep(0.05)
                logs = self.logs()
                for entry in logs[seen:]:
                    if entry.get("msg") == msg:
                        return entry
                raise AssertionError("engine exited (%s) before %r; output:\n%s"
                                     % (self.proc.returncode, msg, "\n".join(self.lines)))
            time.sleep(0.02)

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    # ---- HTTP helpers -------------------------------------------------------------------
    def connect(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=10):
        """One request on a fresh connection: returns (status, headers list, body bytes)."""
        conn = self.connect(timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            if isinstance(body, str):
                body = body.encode("utf-8")
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.getheaders(), data
        finally:
            conn.close()

    def raw(self, data, timeout=5, read_until_close=True):
        """Sends raw bytes on a fresh socket and returns what comes back until the engine closes
        the connection (or the time-out passes); with `read_until_close` false, the first bytes
        that come."""
        return send_raw(self.port, data, timeout, until=None if read_until_close else bool)

    def health(self):
        status, _, body = self.request("GET", "/health")
        return status, json.loads(body)


class EngineTest(unittest.TestCase):
    """Test classes sharing one engine: it starts before the class's first test and stops after
    its last.

    `peers`: class attribute name -> a callable making a context manager (a local target), each
    entered before the engine starts and left after it stops. `engine_env`: the engine's extra
    environment; a class that computes it sets it in its own setUpClass before calling this one.
    `check_exit_status`: the class fails when the engine's exit status is not 0 (a crash, or in
    sanitizer builds a finding at exit).
    """

    engine = None
    peers = {}
    engine_env = {}
    check_exit_status = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name, make in cls.peers.items():
            setattr(cls, name, cls.enterClassContext(make()))
        if cls.check_exit_status:
            cls.addClassCleanup(cls._check_exit_status)
        cls.engine = cls.enterClassContext(Engine(env=cls.engine_env))

    @classmethod
    def _check_exit_status(cls):
        if cls.engine is not None and cls.engine.proc.returncode != 0:
            raise AssertionError("engine exit status %d" % cls.engine.proc.returncode)
