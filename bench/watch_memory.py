#!/usr/bin/env python3
"""Spec file watching: the peak memory of one change broadcast against the size of the file.

For each file (text, the usual content of a spec, and zero bytes, which JSON writes as six bytes
each) and each size, a fresh engine watches the file with two pages joined to /watch-spec/ws; the
file is then replaced by its large content and the pages read the whole notice. Peak RSS growth:
VmHWM (reset through /proc/<pid>/clear_refs just before the change) over the RSS before it, so
what the engine held for the broadcast at its peak: the read, the notice and whatever a page's
write copies. A change that the engine refuses to broadcast (a WARN line instead of a notice)
shows as "skipped". Not a test: the figures move with the machine; compare one run's rows.

Usage (any build; a Release build as bench/run.sh makes is what the README quotes):
    python3 bench/watch_memory.py --engine BUILD/src/torvex-engine [--sizes 8,32,64]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
OLD_NS = 1_600_000_000 * 1_000_000_000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (key, pid))


class Engine:
    def __init__(self, binary):
        self.port = free_port()
        env = dict(os.environ, PORT=str(self.port))
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary], stdout=self.log, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 20
        while b"server started" not in self.lines():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the engine did not start")
            time.sleep(0.05)

    def lines(self):
        self.log.seek(0)
        return self.log.read()

    def post(self, path, body):
        with socket.create_connection(("127.0.0.1", self.port)) as sock:
            data = json.dumps(body).encode()
            sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (path.encode(), len(data), data))
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        return answer

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.log.close()


class Page:
    """A page joined to /watch-spec/ws that reads the first notice on a thread of its own, so that
    every page takes its copy while the hub writes to the others."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"GET /watch-spec/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("join refused: %r" % head)
        self.size = 0
        self.thread = threading.Thread(target=self.read_notice, daemon=True)
        self.thread.start()

    def exact(self, n):
        data = bytearray(n)
        view, got = memoryview(data), 0
        while got < n:
            k = self.sock.recv_into(view[got:], n - got)
            if k == 0:
                raise ConnectionError("closed")
            got += k
        return data

    def read_notice(self):
        try:
            head = self.exact(2)
            length = head[1] & 0x7F
            if length == 126:
                length = int.from_bytes(self.exact(2), "big")
            elif length == 127:
                length = int.from_bytes(self.exact(8), "big")
            self.size = len(self.exact(length))
        except (OSError, ConnectionError):
            pass

    def close(self):
        self.sock.close()


def write_content(path, kind, size):
    if kind == "zeros":
        with open(path, "wb") as f:
            f.truncate(size)
        return
    line = b'  /items/{id}: {get: {summary: "Read one item", responses: {"200": {description: ok}}}}\n'
    with open(path, "wb") as f:
        whole, rest = divmod(size, len(line))
        f.write(line * whole + line[:rest])


def measure(binary, kind, size, members):
    folder = tempfile.mkdtemp(prefix="watch-bench-")
    path = os.path.join(folder, "openapi.yaml")
    engine = Engine(binary)
    pages = []
    try:
        with open(path, "wb") as f:
            f.write(b"openapi: 3.0.0\n")
        os.utime(path, ns=(OLD_NS, OLD_NS))
        for _ in range(members):
            pages.append(Page(engine.port))
        answer = engine.post("/watch-spec", {"filePath": path, "collectionId": "bench"})
        if b" 200 " not in answer.split(b"\r\n", 1)[0]:
            raise RuntimeError("registration failed: %r" % answer[:200])
        time.sleep(1.5)  # the loop has polled once, the pools are warm
        pid = engine.proc.pid
        base = status_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        write_content(path, kind, size)
        os.utime(path, ns=(OLD_NS + 10**9, OLD_NS + 10**9))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and b"spec file too large" not in engine.lines():
            if all(not page.thread.is_alive() for page in pages):
                break
            time.sleep(0.05)
        notice = min(page.size for page in pages)
        time.sleep(0.3)
        growth = (status_kib(pid, "VmHWM") - base) / 1024
        return notice, growth
    finally:
        for page in pages:
            page.close()
        engine.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--engine", required=True)
    parser.add_argument("--sizes", default="8,32,64", help="file sizes in MiB")
    parser.add_argument("--members", type=int, default=2, help="pages joined to the hub")
    args = parser.parse_args()
    print("| content | file | notice | peak RSS growth | growth / file |")
    print("|---|---|---|---|---|")
    for kind in ("text", "zeros"):
        for size_mib in (int(s) for s in args.sizes.split(",")):
            notice, growth = measure(args.engine, kind, size_mib * MiB, args.members)
            print("| %s | %d MiB | %s | %.0f MiB | %.2f |" % (
                kind, size_mib, "%.0f MiB" % (notice / MiB) if notice else "skipped", growth,
                growth / size_mib), flush=True)


if __name__ == "__main__":
    main()
