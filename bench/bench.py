#!/usr/bin/env python3
"""Measures the engine side by side with a direct call and a reference relay (nginx).

Started by bench/run.sh, which installs the tools and builds the binaries. Everything runs on
127.0.0.1: two nginx instances (the static target and the reference relay), the event-stream
target and the WebSocket echo target (bench_peer), the byte pipes (bench_peer: the floor of any
relay process, bytes copied as they come without parsing) and the engine. For every figure the
ways (direct, engine, reference and, for /proxy and /ws, the byte pipe) are measured in turn,
A B C A B C ..., over several rounds, and the medians are compared: on a shared machine only
ratios measured in one run mean anything.

Prints a Markdown table (and writes it to --out).
"""
import argparse
import base64
import json
import os
import platform
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"process on port {port} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


def log(text):
    print(text, file=sys.stderr, flush=True)


# ----- process facts from /proc -----

def cpu_ns(pids):
    """Time on CPU of every thread of the given processes, in nanoseconds."""
    total = 0
    for pid in pids:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    """Resets VmHWM to the current RSS (Linux >= 4.0, needs ownership of the process)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(p) for p in f.read().split()]
    except FileNotFoundError:
        pass
    return out


# ----- the peers -----

class Peers:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.procs = []
        self.target_port = free_port()
        self.ref_port = free_port()
        self.sse_port = free_port()
        self.echo_port = free_port()
        self.engine_port = free_port()
        self.pipe_port = free_port()
        self.pipe_echo_port = free_port()
        self.engine = None
        self.ref_master = None

    def spawn(self, argv, env=None, **kw):
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def write_files(self):
        root = os.path.join(self.work, "www")
        os.makedirs(root)
        small = {"id": 42, "name": "benchmark item", "tags": ["alpha", "beta", "gamma"],
                 "price": 19.99, "available": True,
                 "description": "A small JSON answer of about two hundred bytes, like most APIs give."}
        with open(os.path.join(root, "small.json"), "w") as f:
            json.dump(small, f)
        for name, size in (("1m.bin", MiB), ("10m.bin", 10 * MiB)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(os.urandom(size))
        os.chmod(self.work, 0o755)
        return root

    def nginx(self, name, body, workers):
        folder = os.path.join(self.work, name)
        os.makedirs(folder)
        conf = os.path.join(folder, "nginx.conf")
        temp = "\n".join(f"    {kind}_temp_path {folder}/{kind};"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
user root root;
worker_processes {workers};
worker_rlimit_nofile 20000;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 8192; multi_accept on; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
{temp}
{body}
}}
""")
        proc = self.spawn(["nginx", "-c", conf, "-e", f"{folder}/error.log"])
        return proc

    def start(self):
        root = self.write_files()
        target = self.nginx("target", f"""
    types {{ application/json json; application/octet-stream bin; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{self.target_port} reuseport backlog=4096;
        root {root};
        # The upload sink: the whole body is read (into memory) before the small answer goes out,
        # which nginx fetches from itself without the body.
        location = /upload {{
            client_max_body_size 64m;
            client_body_buffer_size 32m;
            proxy_pass http://127.0.0.1:{self.target_port}/small.json;
            proxy_method GET;
            proxy_pass_request_body off;
            proxy_set_header Content-Length "";
            proxy_set_header Content-Type "";
        }}
    }}""", 1)
        self.ref_master = self.nginx("reference", f"""
    upstream files {{ server 127.0.0.1:{self.target_port}; keepalive 256; }}
    upstream events {{ server 127.0.0.1:{self.sse_port}; }}
    upstream echo {{ server 127.0.0.1:{self.echo_port}; }}
    server {{
        listen 127.0.0.1:{self.ref_port} backlog=4096;
        client_max_body_size 64m;
        location /sse/ {{
            proxy_pass http://events/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_buffering off;
            proxy_read_timeout 600s;
        }}
        location /ws {{
            proxy_pass http://echo;
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_read_timeout 600s;
            proxy_send_timeout 600s;
        }}
        location / {{
            proxy_pass http://files;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_max_temp_file_size 0;
        }}
    }}""", 2)
        peer = os.path.join(self.args.tools, "bench_peer")
        sse = self.spawn([peer, "sse-target", str(self.sse_port)])
        echo = self.spawn([peer, "ws-echo", str(self.echo_port)])
        # The floor of any relay process: bytes copied as they come, reads of up to 256 KiB.
        pipe = self.spawn([peer, "byte-pipe", str(self.pipe_port), str(self.target_port), "262144", "262144"])
        pipe_echo = self.spawn([peer, "byte-pipe", str(self.pipe_echo_port), str(self.echo_port), "262144", "262144"])
        for port, proc in ((self.target_port, target), (self.ref_port, self.ref_master),
                           (self.sse_port, sse), (self.echo_port, echo), (self.pipe_port, pipe),
                           (self.pipe_echo_port, pipe_echo)):
            wait_port(port, proc)
        self.start_engine()

    def start_engine(self):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["PORT"] = str(self.engine_port)
        # Its log lines (two per relay) are written as always; they go nowhere, so that no
        # reader of them competes for the two cores.
        self.engine = self.spawn([self.args.engine], env=env, stdout=subprocess.DEVNULL)
        wait_port(self.engine_port, self.engine)

    def restart_engine(self):
        self.kill_engine()
        self.start_engine()

    def kill_engine(self):
        self.engine.kill()
        self.engine.wait(timeout=10)
        self.procs.remove(self.engine)

    def ref_workers(self):
        return children(self.ref_master.pid)

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM if proc is not self.engine else signal.SIGKILL)
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()


# ----- measuring -----

class Bench:
    def __init__(self, args, peers):
        self.args = args
        self.p = peers
        self.rows = []

    # The ways of reaching one target resource.
    WAYS = ["direct", "engine", "reference", "pipe"]

    def ways(self, path):
        """(name, url, body) for direct, engine, reference and the byte pipe."""
        target = f"http://127.0.0.1:{self.p.target_port}{path}"
        body = json.dumps({"method": "GET", "url": target})
        return [("direct", target, None),
                ("engine", f"http://127.0.0.1:{self.p.engine_port}/proxy", body),
                ("reference", f"http://127.0.0.1:{self.p.ref_port}{path}", None),
                ("pipe", f"http://127.0.0.1:{self.p.pipe_port}{path}", None)]

    def envelope_size(self, url, body):
        """Bytes of one whole answer (head and body) through this way; checks the envelope."""
        data = None if body is None else body.encode()
        req = urllib.request.Request(url, data=data, method="POST" if body else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            payload = r.read()
            head = sum(len(k) + len(v) + 4 for k, v in r.getheaders()) + 20
        if body is not None:
            envelope = json.loads(payload)
            if envelope.get("status") != 200:
                raise RuntimeError(f"engine relay failed: {envelope.get('error')}")
        return len(payload) + head

    def wrk(self, url, body, conns, seconds, expect_bytes, check=True, body_file=None,
            content_type=None):
        threads = 1 if conns == 1 else 2
        env = dict(os.environ)
        env["BENCH_BODY"] = body or ""
        env["BENCH_BODY_FILE"] = body_file or ""
        env["BENCH_CONTENT_TYPE"] = content_type or ""
        cmd = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{max(1, round(seconds))}s", "--timeout", "30s",
               "-s", os.path.join(HERE, "report.lua"), url]
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 60)
        line = [l for l in out.stdout.splitlines() if l.startswith("{")]
        if not line:
            raise RuntimeError(f"wrk gave no report: {out.stdout} {out.stderr}")
        r = json.loads(line[-1])
        if not check:
            return r
        if r["requests"] == 0 or r["errors"] or r["non2xx"]:
            raise RuntimeError(f"wrk run failed: {r}")
        per = r["bytes"] / r["requests"]
        # Error envelopes are much smaller than the answers measured here.
        if per < 0.9 * expect_bytes:
            raise RuntimeError(f"answers of {per:.0f} bytes, expected about {expect_bytes}")
        r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
        return r

    def rounds(self, names, run_one):
        """Runs run_one(name) for every name, rotating the order each round; lists per name."""
        results = {n: [] for n in names}
        for i in range(self.args.rounds):
            order = names[i % len(names):] + names[:i % len(names)]
            for n in order:
                results[n].append(run_one(n))
        return results

    def add(self, figure, unit, values, target="", met=None, higher_better=True, note=""):
        """values: dict way -> number (median)."""
        d, e, r = values.get("direct"), values.get("engine"), values.get("reference")
        p = values.get("pipe")
        self.rows.append({"figure": figure, "unit": unit, "direct": d, "engine": e, "reference": r,
                          "engine_ratio": (e / d) if d and e is not None else None,
                          "ref_ratio": (r / d) if d and r is not None else None,
                          "pipe_ratio": (p / d) if d and p is not None else None,
                          "target": target, "met": met, "note": note})

    # --- 1. small answers ---
    def proxy_small(self):
        ways = self.ways("/small.json")
        sizes = {n: self.envelope_size(u, b) for n, u, b in ways}
        for conns in self.args.concurrency:
            log(f"/proxy small, concurrency {conns}")
            for n, u, b in ways:  # warm-up: connections, pools, caches
                self.wrk(u, b, conns, 1, sizes[n], check=False)

            def one(name):
                _, url, body = next(w for w in ways if w[0] == name)
                pids = [self.p.engine.pid] if name == "engine" else self.p.ref_workers() if name == "reference" else []
                before = cpu_ns(pids)
                r = self.wrk(url, body, conns, self.args.seconds, sizes[name])
                r["cpu_us"] = (cpu_ns(pids) - before) / 1000 / r["requests"] if pids else None
                return r

            res = self.rounds(self.WAYS, one)
            med = lambda key: {n: statistics.median(x[key] for x in res[n]) for n in res if res[n][0].get(key) is not None}
            rps, p50, p99, cpu = med("rps"), med("p50_us"), med("p99_us"), med("cpu_us")
            floor = 0.60 if conns >= 32 else 0.50
            met = rps["engine"] / rps["direct"] >= floor if conns <= 32 else None
            self.add(f"/proxy 200 B, c={conns}: requests/s", "req/s", rps,
                     f">= {floor:.2f}x direct" if conns <= 32 else "", met)
            self.add(f"/proxy 200 B, c={conns}: p50", "µs", p50, higher_better=False)
            p99met = p99["engine"] <= 2 * p99["reference"] if conns == 32 else None
            self.add(f"/proxy 200 B, c={conns}: p99", "µs", p99,
                     "<= 2x reference" if conns == 32 else "", p99met, higher_better=False)
            self.add(f"/proxy 200 B, c={conns}: relay CPU per request", "µs", cpu,
                     "engine <= 40 µs", cpu["engine"] <= 40, higher_better=False)

    # --- 2. large binary answers ---
    def proxy_large(self):
        for label, path, size in (("1 MiB", "/1m.bin", MiB), ("10 MiB", "/10m.bin", 10 * MiB)):
            ways = self.ways(path)
            sizes = {n: self.envelope_size(u, b) for n, u, b in ways}
            for conns in (1, 8):
                log(f"/proxy {label}, concurrency {conns}")
                for n, u, b in ways:
                    self.wrk(u, b, conns, 2, sizes[n], check=False)

                def one(name):
                    _, url, body = next(w for w in ways if w[0] == name)
                    r = self.wrk(url, body, conns, 2 * self.args.seconds, sizes[name])
                    r["ms"] = r["mean_us"] / 1000
                    return r

                res = self.rounds(self.WAYS, one)
                ms = {n: statistics.median(x["ms"] for x in res[n]) for n in res}

                def peak_growth(name):
                    """Peak RSS over the RSS before a run, per concurrent relay."""
                    _, url, body = next(w for w in ways if w[0] == name)
                    if name == "engine":
                        # A fresh engine: memory that its allocator kept from earlier figures
                        # would hide the growth. One small relay first, so that the connection
                        # pool exists as in any steady state, but no large answer's memory.
                        self.p.restart_engine()
                        _, small_url, small_body = self.ways("/small.json")[1]
                        self.envelope_size(small_url, small_body)
                    pids = [self.p.engine.pid] if name == "engine" else self.p.ref_workers()
                    base = sum(status_kib(p, "VmRSS") for p in pids)
                    for p in pids:
                        reset_peak(p)
                    self.wrk(url, body, conns, 2 * self.args.seconds, sizes[name])
                    peak = sum(status_kib(p, "VmHWM") for p in pids)
                    return (peak - base) / 1024 / conns

                growth = {n: peak_growth(n) for n in ("engine", "reference")}
                tgt = size == 10 * MiB
                self.add(f"/proxy {label} binary, c={conns}: time per request", "ms", ms,
                         "<= 2.5x direct" if tgt else "", (ms["engine"] / ms["direct"] <= 2.5) if tgt else None,
                         higher_better=False)
                self.add(f"/proxy {label} binary, c={conns}: peak RSS growth per relay", "MiB", growth,
                         "engine <= 30 MiB" if tgt else "", (growth["engine"] <= 30) if tgt else None,
                         higher_better=False)

    # --- 2b. a large multipart upload ---
    def proxy_upload(self):
        """A 10 MiB file posted as multipart/form-data: the direct call, the reference and the
        byte pipe post the form's bytes to the target's upload sink; the engine gets the same
        file as a "multipart" part (base64 in the JSON) and builds the form itself."""
        data = os.urandom(10 * MiB)
        boundary = "benchboundary7MA4YWxkTrZu0gW"
        form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                f"filename=\"10m.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
        target = f"http://127.0.0.1:{self.p.target_port}/upload"
        request = {"url": target, "multipart": [
            {"name": "file", "filename": "10m.bin", "data": base64.b64encode(data).decode()}]}
        files = {}
        for name, content in (("form", form), ("json", json.dumps(request).encode())):
            files[name] = os.path.join(self.p.work, f"upload.{name}")
            with open(files[name], "wb") as f:
                f.write(content)
        form_type = f"multipart/form-data; boundary={boundary}"
        ways = {"direct": (target, files["form"], form_type),
                "engine": (f"http://127.0.0.1:{self.p.engine_port}/proxy", files["json"], None),
                "reference": (f"http://127.0.0.1:{self.p.ref_port}/upload", files["form"], form_type),
                "pipe": (f"http://127.0.0.1:{self.p.pipe_port}/upload", files["form"], form_type)}
        sizes = {}
        for name, (url, path, ctype) in ways.items():
            with open(path, "rb") as f:
                req = urllib.request.Request(url, data=f.read(), method="POST", headers={
                    "Content-Type": ctype or "application/json"})
            with urllib.request.urlopen(req, timeout=60) as r:
                payload = r.read()
                sizes[name] = len(payload) + sum(len(k) + len(v) + 4 for k, v in r.getheaders()) + 20
            if name == "engine" and json.loads(payload).get("status") != 200:
                raise RuntimeError(f"engine upload failed: {json.loads(payload).get('error')}")
        log("/proxy 10 MiB multipart upload, concurrency 1")

        def one(name):
            url, path, ctype = ways[name]
            r = self.wrk(url, None, 1, 2 * self.args.seconds, sizes[name], body_file=path,
                         content_type=ctype)
            r["ms"] = r["mean_us"] / 1000
            return r

        res = self.rounds(self.WAYS, one)
        ms = {n: statistics.median(x["ms"] for x in res[n]) for n in res}
        self.add("/proxy 10 MiB multipart upload, c=1: time per request", "ms", ms,
                 higher_better=False)

    # --- 3. event streams ---
    def sse(self):
        peer = os.path.join(self.args.tools, "bench_peer")
        mib = self.args.sse_mib

        def request(name, path, route):
            if name == "direct":
                return [str(self.p.sse_port), "GET", path, "-"]
            if name == "reference":
                return [str(self.p.ref_port), "GET", "/sse" + path, "-"]
            body = json.dumps({"method": "GET", "url": f"http://127.0.0.1:{self.p.sse_port}{path}"})
            return [str(self.p.engine_port), "POST", route, body]

        def run(name, path, route="/sse"):
            latency = "1" if path.startswith("/timed") else "0"
            out = subprocess.run([peer, "sse-client"] + request(name, path, route) + [latency],
                                 capture_output=True, text=True, timeout=300)
            if out.returncode != 0:
                raise RuntimeError(f"sse client failed: {out.stderr}")
            return json.loads(out.stdout)

        fast = f"/fast?bytes={mib * MiB}&event={self.args.sse_event}"
        log("/sse throughput")
        for n in ("direct", "engine", "reference"):
            run(n, f"/fast?bytes={MiB}&event={self.args.sse_event}")
        res = self.rounds(["direct", "engine", "reference"], lambda n: run(n, fast))
        for n in res:
            if any(r["bytes"] < mib * MiB for r in res[n]):
                raise RuntimeError(f"{n}: event stream cut short")
        mbs = {n: statistics.median(r["mb_per_s"] for r in res[n]) for n in res}
        self.add(f"/sse {self.args.sse_event} B events: throughput", "MB/s", mbs, ">= 0.90x direct",
                 mbs["engine"] / mbs["direct"] >= 0.90)

        log("/sse latency")
        timed = f"/timed?count={self.args.sse_events}&gap=2000"
        res = self.rounds(["direct", "engine", "reference"], lambda n: run(n, timed))
        p50 = {n: statistics.median(r["p50_us"] for r in res[n]) for n in res}
        p99 = {n: statistics.median(r["p99_us"] for r in res[n]) for n in res}
        added = p50["engine"] - p50["direct"]
        self.add("/sse event latency p50", "µs", p50, "<= 150 µs added", added <= 150,
                 higher_better=False, note=f"engine adds {added:.0f} µs, reference {p50['reference'] - p50['direct']:.0f} µs")
        self.add("/sse event latency p99", "µs", p99, higher_better=False)

        # The same events through the streaming relay (POST /stream), next to /sse's figure.
        log("/stream latency")
        res = self.rounds(["direct", "engine"], lambda n: run(n, timed, "/stream"))
        p50s = {n: statistics.median(r["p50_us"] for r in res[n]) for n in res}
        added_stream = p50s["engine"] - p50s["direct"]
        self.add("/stream event latency p50", "µs", p50s, "<= 150 µs added", added_stream <= 150,
                 higher_better=False,
                 note=f"engine adds {added_stream:.0f} µs; through /sse {added:.0f} µs")

    # --- 4. WebSocket tunnels ---
    def ws(self):
        peer = os.path.join(self.args.tools, "bench_peer")
        direct_path = "/"
        engine_path = f"/ws?target=ws://127.0.0.1:{self.p.echo_port}/"

        def where(name):
            if name == "direct":
                return str(self.p.echo_port), direct_path
            if name == "engine":
                return str(self.p.engine_port), engine_path
            if name == "pipe":
                return str(self.p.pipe_echo_port), direct_path
            return str(self.p.ref_port), "/ws"

        def run(mode, name, *extra):
            port, path = where(name)
            out = subprocess.run([peer, mode, port, path, *map(str, extra)], capture_output=True,
                                 text=True, timeout=300)
            if out.returncode != 0:
                raise RuntimeError(f"{mode} via {name} failed: {out.stderr}")
            return json.loads(out.stdout)

        log("/ws round trips")
        for n in self.WAYS:
            run("ws-rtt", n, 1024, 0.5)
        res = self.rounds(self.WAYS, lambda n: run("ws-rtt", n, 1024, self.args.seconds))
        rate = {n: statistics.median(r["rate"] for r in res[n]) for n in res}
        # The target has two halves: 0.60x of the direct rate, and ahead of the reference relay.
        self.add("/ws 1 KiB echo round trips", "per s", rate, ">= 0.60x direct, above reference",
                 rate["engine"] / rate["direct"] >= 0.60 and rate["engine"] > rate["reference"])

        log("/ws 1 MiB messages")
        count = self.args.ws_messages
        res = self.rounds(self.WAYS, lambda n: run("ws-bulk", n, MiB, count))
        mbs = {n: statistics.median(r["mb_per_s"] for r in res[n]) for n in res}
        self.add("/ws 1 MiB messages, echoed", "MB/s", mbs, ">= 0.70x direct",
                 mbs["engine"] / mbs["direct"] >= 0.70)

        log(f"/ws {self.args.idle_tunnels} idle tunnels")
        # A fresh engine: memory that earlier figures left in its allocator would hide the growth.
        self.p.restart_engine()
        run("ws-rtt", "engine", 1024, 0.2)
        per = {}
        for name, pids in (("engine", lambda: [self.p.engine.pid]), ("reference", self.p.ref_workers)):
            port, path = where(name)
            time.sleep(0.5)
            before = sum(status_kib(p, "VmRSS") for p in pids())
            proc = subprocess.Popen([peer, "ws-idle", port, path, str(self.args.idle_tunnels)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            ready = proc.stdout.readline()
            if not ready.startswith("ready"):
                proc.kill()
                raise RuntimeError(f"idle tunnels via {name} failed")
            time.sleep(1.0)
            after = sum(status_kib(p, "VmRSS") for p in pids())
            proc.stdin.close()
            proc.wait(timeout=60)
            per[name] = (after - before) / self.args.idle_tunnels
        self.add(f"/ws RSS per idle tunnel ({self.args.idle_tunnels} open)", "KiB", per,
                 "engine <= 16 KiB", per["engine"] <= 16, higher_better=False)

    # --- 5. start-up ---
    def startup(self):
        peer = os.path.join(self.args.tools, "bench_peer")
        floor = os.path.join(self.args.tools, "link_floor")

        def run(binary):
            out = subprocess.run([peer, "startup", binary, str(self.args.starts)], capture_output=True,
                                 text=True, timeout=300)
            if out.returncode != 0:
                raise RuntimeError(f"start-up run failed: {out.stderr}")
            return json.loads(out.stdout)

        log("start-up and idle memory")
        res = self.rounds(["direct", "engine"], lambda n: run(floor if n == "direct" else self.args.engine))
        start = {n: statistics.median(r["start_ms_p50"] for r in res[n]) for n in res}
        rss = {n: statistics.median(r["idle_rss_kib_p50"] / 1024 for r in res[n]) for n in res}
        note = "direct = an empty program linked with the engine's shared libraries"
        self.add("exec to \"server started\"", "ms", start, "engine <= 20 ms", start["engine"] <= 20,
                 higher_better=False, note=note)
        self.add("idle RSS right after start", "MiB", rss, "engine <= 8 MiB", rss["engine"] <= 8,
                 higher_better=False, note=note)

    def table(self):
        def num(v):
            if v is None:
                return "-"
            if abs(v) >= 100:
                return f"{v:,.0f}"
            return f"{v:.2f}" if abs(v) < 10 else f"{v:.1f}"

        def ratio(v):
            return "-" if v is None else f"{v:.2f}x"

        lines = ["| figure | unit | direct | engine | reference | engine/direct | reference/direct "
                 "| byte pipe/direct | target | met |",
                 "|---|---|---:|---:|---:|---:|---:|---:|---|---|"]
        for r in self.rows:
            met = "" if r["met"] is None else ("yes" if r["met"] else "**no**")
            lines.append(f"| {r['figure']} | {r['unit']} | {num(r['direct'])} | {num(r['engine'])} | "
                         f"{num(r['reference'])} | {ratio(r['engine_ratio'])} | {ratio(r['ref_ratio'])} | "
                         f"{ratio(r['pipe_ratio'])} | {r['target']} | {met} |")
        notes = [f"- {r['figure']}: {r['note']}" for r in self.rows if r["note"]]
        return "\n".join(lines + ([""] + notes if notes else []))


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{os.cpu_count()} cores, {cpu}, {mem:.0f} GiB, Linux {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True, help="the engine binary (a Release build)")
    parser.add_argument("--tools", required=True, help="folder with bench_peer and link_floor")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of A B C per figure")
    parser.add_argument("--seconds", type=float, default=3, help="length of one timed run")
    parser.add_argument("--only", default="small,large,upload,sse,ws,startup",
                        help="comma-separated figures to run: small, large, upload, sse, ws, "
                             "startup")
    parser.add_argument("--out", default="", help="also write the table to this file")
    parser.add_argument("--quick", action="store_true", help="one round, short runs (a smoke test)")
    args = parser.parse_args()
    args.concurrency = [1, 32, 256]
    args.sse_mib, args.sse_event, args.sse_events = 256, 256, 500
    args.ws_messages, args.idle_tunnels, args.starts = 64, 1000, 15
    if args.quick:
        args.rounds, args.seconds = 1, 1
        args.sse_mib, args.sse_events, args.ws_messages, args.idle_tunnels, args.starts = 32, 100, 8, 200, 5

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is missing (bench/run.sh installs it)")

    work = tempfile.mkdtemp(prefix="torvex-bench-")
    peers = Peers(args, work)
    bench = Bench(args, peers)
    started = time.time()
    try:
        peers.start()
        only = args.only.split(",")
        for name, step in (("small", bench.proxy_small), ("large", bench.proxy_large),
                           ("upload", bench.proxy_upload),
                           ("sse", bench.sse), ("ws", bench.ws), ("startup", bench.startup)):
            if name in only:
                step()
    finally:
        peers.stop()
        shutil.rmtree(work, ignore_errors=True)

    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--", "../src"],
                           capture_output=True, text=True).stdout.strip()
    header = (f"Machine: {machine()}  \n"
              f"Date: {time.strftime('%Y-%m-%d %H:%M %Z')}, commit {commit}"
              f"{' with uncommitted changes in src/' if dirty else ''}, "
              f"{args.rounds} rounds of {args.seconds:g} s, {time.time() - started:.0f} s in all  \n"
              f"Load average at the end: {os.getloadavg()[0]:.2f}\n")
    text = header + "\n" + bench.table() + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
