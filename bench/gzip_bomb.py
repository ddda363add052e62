#!/usr/bin/env python3
"""A gzip bomb on /proxy: what one tiny compressed answer that inflates to a gigabyte costs the
engine and every other relay.

A Python target answers /small (about 200 bytes of JSON) and /bomb/<type> (1 GiB of zeros, gzip,
about a megabyte on the wire; <type> text or binary). Figures, engine only:

1. The bomb itself, text/plain (escaped zeros pass the 256 MiB cap after about 43 MiB) and
   application/octet-stream (raw bytes pass it after 256 MiB): the time to the answer and its
   error text, which must be the cap's ("answer body larger than the engine's limit ...").
2. Peak RSS growth of one bomb (fresh engine, one small relay first, VmHWM reset through
   /proc/<pid>/clear_refs, growth over the RSS before).
3. /proxy of /small, one request at a time: p50 and p99 latency idle, and while a loop keeps
   fetching bombs (text and binary in turn; the small relays go on until two bombs have ended). Target: loaded p99 stays within a few times idle;
   before the engine inflated gzip itself a bomb stalled every relay for up to 30 s.

Usage (any build; the numbers of a RelWithDebInfo build are close to Release here):
    python3 bench/gzip_bomb.py --engine BUILD/src/torvex-engine [--requests N] [--mib M]
Everything listens on 127.0.0.1.
"""
import argparse
import http.client
import http.server
import json
import os
import statistics
import struct
import subprocess
import sys
import threading
import time
import zlib

# The benchmark's own process helpers, shared with the other engine-only scenario.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heavy_request import free_port, status_kib, wait_port  # noqa: E402

MiB = 1 << 20


def gzip_of_zeros(mib):
    """`mib` MiB of zeros as gzip, built from one raw deflate block repeated (each block only
    refers back to zeros), so a gigabyte takes a moment instead of seconds of compressing."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = packer.compress(bytes(MiB)) + packer.flush(zlib.Z_SYNC_FLUSH)
    crc = 0
    zeros = bytes(MiB)
    for _ in range(mib):
        crc = zlib.crc32(zeros, crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + block * mib + b"\x03\x00" +
            struct.pack("<II", crc, (mib * MiB) & 0xFFFFFFFF))


def start_target(port, bomb):
    small = json.dumps({"id": 7, "name": "widget", "tags": ["a", "b"], "note": "x" * 120}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # the head and the body are two writes

        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/bomb/"):
                ctype = "text/plain" if self.path.endswith("text") else "application/octet-stream"
                body, extra = bomb, [("Content-Encoding", "gzip")]
            else:
                ctype, body, extra = "application/json", small, []
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # the engine closes a bomb's connection once it has read enough

    server = Server(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Engine:
    def __init__(self, binary):
        self.port = free_port()
        env = dict(os.environ, PORT=str(self.port))
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def relay(self, url, conn=None):
        """One /proxy relay; the request goes out in one write (http.client writes the head and
        the body apart, and the delayed ACK between them would add 40 ms to every relay)."""
        own = conn is None
        conn = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        body = json.dumps({"method": "GET", "url": url}).encode()
        conn.putrequest("POST", "/proxy")
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        envelope = json.loads(conn.getresponse().read())
        if own:
            conn.close()
        return envelope

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def small_latencies(engine, target, count, until=lambda: True):
    """`count` small relays one after another, and more until `until()` holds."""
    conn = http.client.HTTPConnection("127.0.0.1", engine.port, timeout=120)
    times = []
    while len(times) < count or not until():
        start = time.perf_counter()
        envelope = engine.relay(target + "/small", conn)
        times.append((time.perf_counter() - start) * 1000)
        assert envelope["status"] == 200, envelope
    conn.close()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--engine", required=True)
    parser.add_argument("--requests", type=int, default=400, help="small relays per figure")
    parser.add_argument("--mib", type=int, default=1024, help="inflated size of the bomb")
    args = parser.parse_args()

    bomb = gzip_of_zeros(args.mib)
    port = free_port()
    server = start_target(port, bomb)
    target = "http://127.0.0.1:%d" % port
    print("bomb: %d MiB of zeros in %d KiB of gzip" % (args.mib, len(bomb) // 1024))

    for kind in ("text", "binary"):
        engine = Engine(args.engine)
        try:
            engine.relay(target + "/small")
            pid = engine.proc.pid
            before = status_kib(pid, "VmRSS")
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            start = time.perf_counter()
            envelope = engine.relay(target + "/bomb/" + kind)
            took = time.perf_counter() - start
            growth = (status_kib(pid, "VmHWM") - before) / 1024
            print("bomb %-6s %6.2f s  peak RSS growth %6.1f MiB  %s" %
                  (kind, took, growth, envelope.get("error", "status %s" % envelope["status"])))
        finally:
            engine.stop()

    engine = Engine(args.engine)
    try:
        engine.relay(target + "/small")
        idle = small_latencies(engine, target, args.requests)
        stop = threading.Event()
        bombs = []

        def keep_bombing():
            kinds = ("text", "binary")
            while not stop.is_set():
                start = time.perf_counter()
                envelope = engine.relay(target + "/bomb/" + kinds[len(bombs) % 2])
                bombs.append((time.perf_counter() - start, envelope.get("error", "")))

        loader = threading.Thread(target=keep_bombing, daemon=True)
        loader.start()
        time.sleep(0.2)
        loaded = small_latencies(engine, target, args.requests, lambda: len(bombs) >= 2)
        stop.set()
        loader.join(120)
    finally:
        engine.stop()
        server.shutdown()

    print("small relay       p50 ms   p99 ms   max ms")
    for name, times in (("idle", idle), ("during bombs", loaded)):
        print("  %-14s %7.2f  %7.2f  %7.2f" % (name, statistics.median(times),
                                               percentile(times, 99), max(times)))
    print("bombs during the loaded run: %d, each %.2f-%.2f s, errors: %s" % (
        len(bombs), min(t for t, _ in bombs), max(t for t, _ in bombs),
        sorted({e for _, e in bombs})))
    return 0


if __name__ == "__main__":
    sys.exit(main())
