#!/usr/bin/env python3
"""Heavy requests: what one large /proxy request costs the engine and every other user of it.

Two figures, engine only (no reference relay: they measure the engine against its own targets):

1. Peak RSS growth for one /proxy request whose body is `{"method":"POST","url":...,"body":[0,0,...]}`
   of 5 MiB and of 50 MiB (the body limit), relayed to a target that reads and drops it. Fresh
   engine, one small relay first; VmHWM reset through /proc/<pid>/clear_refs, growth over the
   RSS before. Target: at most 2 x the body's size + 8 MiB.
2. /ws 1 KiB round trips (bench_peer ws-rtt through the engine to bench_peer ws-echo): p99 idle,
   and p99 while two loops keep the engine busy with heavy relays: one posts 50 MiB bodies as
   above, one fetches a 100 MiB text answer (JSON-like lines: quotes, '<', '>' and newlines to
   escape). Target: loaded p99 at most 3 x idle p99. Beside it, two controls measured idle and
   under the same load: the round trips straight to the echo peer, and the round trips through a
   second engine (the same binary) that carries none of the heavy relays. The second shows what
   the machine's load alone does to a relayed round trip, which wakes four threads where the
   direct one wakes two; the engine's own share is its loaded p99 over the control engine's.

Usage (bench/run.sh builds the engine and bench_peer first; or give any build):
    python3 bench/heavy_request.py --engine BUILD/src/torvex-engine --tools BUILD/bench
Needs curl. Everything listens on 127.0.0.1.
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(key)


def serve_target(port):
    """The target process: GET /text answers 100 MiB of text/plain, POST /sink drops the body."""
    line = b'{"id": 12345, "name": "item <b>", "note": "a \\"quoted\\" word"}\n'
    text = line * (100 * MiB // len(line))

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            view = memoryview(text)
            for i in range(0, len(text), MiB):
                self.wfile.write(view[i:i + MiB])

        def do_POST(self):
            left = int(self.headers.get("Content-Length", "0"))
            while left > 0:
                left -= len(self.rfile.read(min(left, MiB)))
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.serve_forever()


class Setup:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.procs = []
        self.target_port = free_port()
        self.echo_port = free_port()
        self.engine_port = free_port()
        self.control_port = free_port()
        self.engine = None

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def start(self):
        self.spawn([sys.executable, os.path.abspath(__file__), "--serve-target", str(self.target_port)])
        self.spawn([os.path.join(self.args.tools, "bench_peer"), "ws-echo", str(self.echo_port)])
        wait_port(self.target_port, 30)
        wait_port(self.echo_port)
        self.spawn_engine(self.control_port)
        self.start_engine()

    def spawn_engine(self, port):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["PORT"] = str(port)
        proc = self.spawn([self.args.engine], env=env, stdout=subprocess.DEVNULL)
        wait_port(port)
        return proc

    def start_engine(self):
        if self.engine is not None:
            self.engine.kill()
            self.engine.wait(timeout=10)
            self.procs.remove(self.engine)
        self.engine = self.spawn_engine(self.engine_port)

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=10)

    def body_file(self, size):
        """A /proxy request of `size` bytes: POST to the sink with a body of [0,0,...]."""
        path = os.path.join(self.work, "body-%d.json" % size)
        if not os.path.exists(path):
            head = ('{"method":"POST","url":"http://127.0.0.1:%d/sink","body":[0'
                    % self.target_port).encode()
            count = (size - len(head) - 2) // 2
            with open(path, "wb") as f:
                f.write(head + b",0" * count + b"]}")
        return path

    def curl(self, data_args):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                              "-H", "Content-Type: application/json", *data_args,
                              "http://127.0.0.1:%d/proxy" % self.engine_port],
                             capture_output=True, text=True, timeout=600)
        return out.stdout

    def post_body(self, size):
        return self.curl(["--data-binary", "@" + self.body_file(size)])

    def get_text(self):
        return self.curl(["--data-binary",
                          '{"method":"GET","url":"http://127.0.0.1:%d/text"}' % self.target_port])

    def ws_rtt(self, seconds, via="engine"):
        """Round trips through the engine's tunnel, the control engine's ("control") or straight
        to the echo peer ("direct")."""
        port, path = self.engine_port, "/ws?target=ws://127.0.0.1:%d/" % self.echo_port
        if via == "control":
            port = self.control_port
        elif via == "direct":
            port, path = self.echo_port, "/"
        out = subprocess.run([os.path.join(self.args.tools, "bench_peer"), "ws-rtt",
                              str(port), path, "1024", str(seconds)],
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError("ws-rtt failed: " + out.stderr)
        return json.loads(out.stdout)


def rss_figure(s, rows):
    for size in (5 * MiB, 50 * MiB):
        s.body_file(size)
        s.start_engine()
        s.post_body(1024)  # pools set up, allocator warmed
        pid = s.engine.pid
        base = status_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        result = s.post_body(size)
        growth = (status_kib(pid, "VmHWM") - base) / 1024
        target = 2 * size / MiB + 8
        rows.append(("/proxy body `[0,0,...]` of %d MiB: peak RSS growth" % (size // MiB),
                     "%.1f MiB" % growth, "<= %.0f MiB" % target,
                     "met" if growth <= target else "MISSED", result))


def stall_figure(s, rows, rounds, seconds):
    s.start_engine()
    s.post_body(1024)
    s.ws_rtt(0.5)
    s.ws_rtt(0.5, via="control")
    vias = ("engine", "control", "direct")
    idle = {via: [] for via in vias}
    for _ in range(rounds):
        for via in vias:
            idle[via].append(s.ws_rtt(seconds, via=via)["p99_us"])
    stop = threading.Event()
    done = {"body": [], "text": []}

    def loop(kind, step):
        while not stop.is_set():
            done[kind].append(step())

    loaders = [threading.Thread(target=loop, args=("body", lambda: s.post_body(50 * MiB))),
               threading.Thread(target=loop, args=("text", s.get_text))]
    for t in loaders:
        t.start()
    time.sleep(1)  # both loops under way
    loaded = {via: [] for via in vias}
    for _ in range(rounds):
        for via in vias:
            loaded[via].append(s.ws_rtt(seconds, via=via)["p99_us"])
    stop.set()
    for t in loaders:
        t.join()
    p_idle, p_loaded = statistics.median(idle["engine"]), statistics.median(loaded["engine"])
    rows.append(("/ws 1 KiB round trip p99, idle", "%.0f us" % p_idle, "", "", ""))
    rows.append(("/ws 1 KiB round trip p99, while 50 MiB bodies decode and 100 MiB text answers "
                 "encode", "%.0f us (%.2fx idle)" % (p_loaded, p_loaded / p_idle), "<= 3x idle",
                 "met" if p_loaded <= 3 * p_idle else "MISSED",
                 "%d bodies (%s), %d answers (%s)" % (
                     len(done["body"]), ", ".join(sorted(set(done["body"]))),
                     len(done["text"]), ", ".join(sorted(set(done["text"]))))))
    # The machine's own share: the same round trips through the control engine and straight to
    # the echo peer, under the same load (the load generators and the engine's relays compete
    # with the peers for the cores).
    c_idle, c_loaded = statistics.median(idle["control"]), statistics.median(loaded["control"])
    rows.append(("/ws 1 KiB round trip p99 through a second engine without the heavy relays, "
                 "idle / loaded", "%.0f us / %.0f us (%.2fx)" % (c_idle, c_loaded, c_loaded / c_idle),
                 "", "", "engine's loaded p99 over this one's: %.2fx" % (p_loaded / c_loaded)))
    d_idle, d_loaded = statistics.median(idle["direct"]), statistics.median(loaded["direct"])
    rows.append(("/ws 1 KiB round trip p99 straight to the echo peer (no engine), idle / loaded",
                 "%.0f us / %.0f us (%.2fx)" % (d_idle, d_loaded, d_loaded / d_idle), "", "", ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", help="the engine binary")
    parser.add_argument("--tools", help="folder with bench_peer")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--serve-target", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_target:
        serve_target(args.serve_target)
        return
    if not args.engine or not args.tools or not shutil.which("curl"):
        sys.exit("heavy_request: needs --engine, --tools and curl")
    work = tempfile.mkdtemp(prefix="torvex-heavy-")
    s = Setup(args, work)
    rows = []
    started = time.time()
    try:
        s.start()
        rss_figure(s, rows)
        stall_figure(s, rows, args.rounds, args.seconds)
    finally:
        s.stop()
        shutil.rmtree(work, ignore_errors=True)
    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    print("Date: %s, commit %s, %d rounds of %g s, %.0f s in all, load average at the end %.2f\n"
          % (time.strftime("%Y-%m-%d %H:%M %Z"), commit, args.rounds, args.seconds,
             time.time() - started, os.getloadavg()[0]))
    print("| figure | engine | target | | relays done (status, bytes) |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))


if __name__ == "__main__":
    main()
