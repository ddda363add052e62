"""The engine host: start-up output, port choice, router answers, CORS layer, health report and
graceful shutdown, against the real binary."""
import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from enginetest.engine import ENGINE_BIN, Engine, EngineTest
from enginetest.wire import header

OPEN_WARNING = ("engine open to every web site: ALLOWED_ORIGINS is * and ENGINE_TOKEN is unset, "
                "so any page you visit can send requests through the engine")

CORS_HEADERS = [
    ("Access-Control-Allow-Private-Network", "true"),
    ("Access-Control-Allow-Credentials", "true"),
    ("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD"),
    ("Access-Control-Allow-Headers",
     "Content-Type, Authorization, X-Requested-With, X-Torvex-Engine, X-Request-Id"),
    ("Access-Control-Expose-Headers", "X-Request-Id"),
]


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class StartupOutput(unittest.TestCase):
    def test_banner_then_server_started(self):
        with Engine() as engine:
            lines = engine.lines
            started_index = next(i for i, l in enumerate(lines) if '"server started"' in l)
            banner = lines[:started_index]
            self.assertEqual(banner[0], "")
            self.assertTrue(banner[1].startswith("  ╔" + "═" * 58 + "╗"))
            info = [l for l in banner if re.match(r"^   \w+ \.\.", l)]
            port = engine.port
            pid = engine.proc.pid
            self.assertEqual(info[1], "   PID ........ %d" % pid)
            self.assertEqual(info[2], "   Proxy ...... http://localhost:%d/proxy" % port)
            self.assertEqual(info[3], "   WebSocket .. ws://localhost:%d/ws" % port)
            self.assertEqual(info[4], "   SSE ........ http://localhost:%d/sse" % port)
            self.assertEqual(info[5], "   Health ..... http://localhost:%d/health" % port)
            self.assertEqual(banner[-1], "")
            started = json.loads(lines[started_index])
            self.assertEqual(list(started.keys()), ["time", "level", "msg", "port", "pid", "go"])
            self.assertEqual(started["level"], "INFO")
            self.assertEqual(started["port"], str(port))
            self.assertEqual(started["pid"], pid)
            go = info[0]
            self.assertTrue(go.startswith("   Go ......... %s (" % started["go"]), go)
            self.assertRegex(started["time"],
                             r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$")

    def test_port_zero_reports_the_real_port(self):
        with Engine(env={"PORT": "0"}) as engine:
            self.assertNotEqual(engine.port, 0)
            self.assertIn("   Proxy ...... http://localhost:%d/proxy" % engine.port, engine.lines)
            self.assertEqual(engine.request("GET", "/health")[0], 200)


@unittest.skipUnless(os.environ.get("ENGINE_FIXED_PORTS", "1") == "1", "fixed ports disabled")
class PortFallback(unittest.TestCase):
    """These use the fixed candidate ports 10533 and 10534."""

    def test_taken_default_port_falls_back_to_the_next(self):
        if not port_is_free(10534):
            self.skipTest("10534 busy on this machine")
        blocker = socket.socket()
        try:
            blocker.bind(("127.0.0.1", 10533))
            blocker.listen(1)
        except OSError:
            self.skipTest("10533 busy on this machine")
        try:
            with Engine(env={"PORT": ""}) as engine:
                self.assertEqual(engine.port, 10534)
                self.assertIn("   Health ..... http://localhost:10534/health", engine.lines)
        finally:
            blocker.close()

    def test_port_that_is_no_number_falls_back_and_says_so(self):
        if not port_is_free(10533):
            self.skipTest("10533 busy on this machine")
        for value in ("abc", "70000"):
            with self.subTest(value=value), Engine(env={"PORT": value}) as engine:
                self.assertEqual(engine.port, 10533)
                logs = engine.logs()
                self.assertEqual([l["msg"] for l in logs], [
                    "server started", OPEN_WARNING,
                    "PORT is not a port number from 0 to 65535; the next candidate port was taken"])
                self.assertEqual((logs[2]["level"], logs[2]["value"], logs[2]["port"]),
                                 ("WARN", value, "10533"))


class RouterAndCORS(EngineTest):
    def assert_cors(self, headers, origin="*"):
        self.assertEqual(header(headers, "Access-Control-Allow-Origin"), origin)
        for name, value in CORS_HEADERS:
            self.assertEqual(header(headers, name), value, name)

    def test_health_report(self):
        for method in ("GET", "POST", "PUT", "DELETE"):
            status, headers, body = self.engine.request(method, "/health?x=1", body="ignored")
            self.assertEqual(status, 200, method)
            self.assertEqual(header(headers, "Content-Type"), "application/json")
            self.assert_cors(headers)
            text = body.decode()
            self.assertTrue(text.endswith("}\n"))
            report = json.loads(text)
            self.assertGreaterEqual(report["goroutines"], 1)
            self.assertLess(abs(report["timestamp"] - time.time() * 1000), 60000)
            masked = re.sub(r'"goroutines":\d+', '"goroutines":N',
                            re.sub(r'"timestamp":\d+', '"timestamp":T', text))
            self.assertEqual(
                masked,
                '{"arch":"%s","engine":"Torvex Go Proxy Engine v2.0","features":{'
                '"binaryBodies":true,"binaryResponses":true,"connectionFacts":true,'
                '"connectionPool":true,"gracefulShutdown":true,"hopByHopStrip":true,'
                '"httptrace":true,"multipartBodies":true,"redirectCapture":true,'
                '"requestProxy":true,"requestTls":true,"sseStreaming":true,'
                '"statusPage":true,"streamRelay":true,"tlsProfiles":true,'
                '"webSocketRelay":true,"wsCloseCodes":true,"wsSubprotocols":true,'
                '"zeroCORS":true},'
                '"go":"%s","goroutines":N,"os":"linux","status":"online","timestamp":T,'
                '"version":"2.0.0"}\n' % (report["arch"], report["go"]))

    def test_preflight_is_answered_by_the_cors_layer(self):
        logged = len(self.engine.logs())
        status, headers, body = self.engine.request(
            "OPTIONS", "/health", headers={"Origin": "http://page.test",
                                           "Access-Control-Request-Method": "POST"})
        self.assertEqual((status, body), (204, b""))
        self.assert_cors(headers)
        self.assertEqual(header(headers, "Access-Control-Max-Age"), "600")
        self.assertEqual(len(self.engine.logs()), logged)

    def test_lower_case_options_is_no_preflight(self):
        status, headers, body = self.engine.request("options", "/health")
        self.assertEqual(status, 200)
        self.assertIn(b'"status":"online"', body)
        self.assert_cors(headers)

    def test_head_has_headers_and_no_body(self):
        status, headers, body = self.engine.request("HEAD", "/health")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(header(headers, "Content-Type"), "application/json")

    def test_unknown_paths_get_the_plain_404(self):
        for path in ("/nope", "/proxy/", "/Proxy", "/health/"):
            status, headers, body = self.engine.request("GET", path)
            self.assertEqual(status, 404, path)
            self.assertEqual(body, b"404 page not found\n")
            self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
            self.assertEqual(header(headers, "X-Content-Type-Options"), "nosniff")
            self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))

    def test_unclean_paths_redirect_to_the_clean_form(self):
        cases = [("//health", "/health"), ("/a/../health?x=1&y", "/health?x=1&y"),
                 ("/./health", "/health"), ("/x//y/", "/x/y/")]
        for path, location in cases:
            raw = self.engine.raw(("GET %s HTTP/1.1\r\nHost: localhost\r\n"
                                   "Connection: close\r\n\r\n" % path).encode())
            head = raw.split(b"\r\n\r\n")[0].decode()
            self.assertTrue(head.startswith("HTTP/1.1 307 "), head)
            self.assertIn("\r\nLocation: %s\r\n" % location, head)
            self.assertNotIn("Access-Control", head)

    def test_asterisk_target_gets_400_without_body(self):
        raw = self.engine.raw(b"GET * HTTP/1.1\r\nHost: localhost\r\n\r\n")
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 400 "), head)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(body, b"")

    def test_keep_alive_serves_several_requests(self):
        conn = self.engine.connect()
        try:
            for _ in range(3):
                conn.request("GET", "/health")
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                resp.read()
        finally:
            conn.close()

    def test_malformed_and_oversized_heads(self):
        raw = self.engine.raw(b"GARBAGE\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 400 "), raw)
        big = b"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"
        raw = self.engine.raw(big)
        self.assertTrue(raw.startswith(b"HTTP/1.1 431 "), raw[:100])
        self.assertEqual(self.engine.request("GET", "/health")[0], 200)


class OriginList(unittest.TestCase):
    def test_list_setting_echoes_listed_origins_only(self):
        with Engine(env={"ALLOWED_ORIGINS": "http://a.test, http://b.test ,,"}) as engine:
            status, headers, _ = engine.request("GET", "/health", headers={"Origin": "http://b.test"})
            self.assertEqual(status, 200)
            self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "http://b.test")
            self.assertEqual(header(headers, "Vary"), "Origin")
            for origin in ("http://c.test", "HTTP://B.TEST", "http://b.test/", None):
                h = {"Origin": origin} if origin else {}
                status, headers, _ = engine.request("GET", "/health", headers=h)
                self.assertEqual(status, 200)
                self.assertIsNone(header(headers, "Access-Control-Allow-Origin"), origin)
                self.assertEqual(header(headers, "Access-Control-Allow-Credentials"), "true")
            status, headers, _ = engine.request("OPTIONS", "/health", headers={"Origin": "http://c.test"})
            self.assertEqual(status, 204)
            self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))

    def test_entries_are_read_as_browsers_write_origins_and_said_so(self):
        setting = "http://127.0.0.1:21080/, HTTPS://App.Example:443, localhost:5173, http://ok.test"
        with Engine(env={"ALLOWED_ORIGINS": setting}) as engine:
            for origin in ("http://127.0.0.1:21080", "https://app.example", "http://ok.test"):
                status, headers, _ = engine.request("GET", "/health", headers={"Origin": origin})
                self.assertEqual(header(headers, "Access-Control-Allow-Origin"), origin)
            warnings = [(l["msg"], l.get("value"), l.get("origin")) for l in engine.logs()
                        if l["level"] == "WARN"]
            self.assertEqual(warnings, [
                ("ALLOWED_ORIGINS entry read as the origin a browser sends",
                 "http://127.0.0.1:21080/", "http://127.0.0.1:21080"),
                ("ALLOWED_ORIGINS entry read as the origin a browser sends",
                 "HTTPS://App.Example:443", "https://app.example"),
                ("ALLOWED_ORIGINS entry has no scheme (such as https://) and matches no page",
                 "localhost:5173", None),
            ])


class Shutdown(unittest.TestCase):
    def test_interrupt_with_nothing_open_stops_gracefully(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            engine = Engine()
            engine.start()
            try:
                self.assertEqual(engine.request("GET", "/health")[0], 200)
                engine.signal(sig)
                self.assertEqual(engine.wait_exit(20), 0)
                msgs = [l["msg"] for l in engine.logs()]
                self.assertEqual(msgs[-2:], ["shutdown signal received, draining connections...",
                                             "server stopped gracefully"])
                drain = engine.logs()[-2]
                self.assertEqual(drain["grace"], "15s")
                self.assertEqual(drain["level"], "INFO")
            finally:
                engine.kill()

    def test_idle_keep_alive_connection_does_not_delay_shutdown(self):
        with Engine() as engine:
            conn = engine.connect()
            conn.request("GET", "/health")
            conn.getresponse().read()
            started = time.monotonic()
            engine.signal(signal.SIGINT)
            self.assertEqual(engine.wait_exit(20), 0)
            self.assertLess(time.monotonic() - started, 5)
            conn.close()


class CommandLine(unittest.TestCase):
    """Arguments only ask questions: none of them starts an engine."""

    def run_engine(self, *arguments):
        return subprocess.run([ENGINE_BIN, *arguments], capture_output=True, timeout=10,
                              stdin=subprocess.DEVNULL)

    def test_questions_are_answered_and_misuse_refused_without_binding(self):
        cases = [
            (["--help"], 0, "Usage: torvex-engine [-h | --help | -V | --version]\n", ""),
            (["-h"], 0, "Usage: torvex-engine", ""),
            (["--version"], 0, "torvex-engine 2.0.0 (", ""),
            (["-V"], 0, "torvex-engine 2.0.0 (", ""),
            (["--port", "1"], 2, "", "torvex-engine: argument not understood: --port\nUsage: "),
            (["--help", "x"], 2, "", "torvex-engine: argument not understood: x\n"),
        ]
        for arguments, status, out, err in cases:
            with self.subTest(arguments=arguments):
                done = self.run_engine(*arguments)
                self.assertEqual(done.returncode, status, done)
                self.assertTrue(done.stdout.decode().startswith(out), done.stdout)
                self.assertTrue(done.stderr.decode().startswith(err), done.stderr)
                self.assertNotIn(b"server started", done.stdout)
                if status == 0:
                    self.assertTrue(done.stdout.endswith(b"\n"))


if __name__ == "__main__":
    unittest.main()


class LoopbackHostRule(unittest.TestCase):
    def test_foreign_host_is_refused_on_every_path(self):
        with Engine(env={"ALLOWED_ORIGINS": "http://page.test"}) as engine:
            for path in ("/health", "/proxy", "/ws?target=ws://x", "/nope", "//health"):
                raw = engine.raw(("GET %s HTTP/1.1\r\nHost: attacker.example:%d\r\n"
                                  "Origin: http://page.test\r\nConnection: close\r\n\r\n"
                                  % (path, engine.port)).encode())
                head, _, body = raw.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 403 "), (path, head))
                self.assertEqual(body, b'{"error":"Host not allowed"}\n')
            for host in ("localhost:%d" % engine.port, "127.0.0.1", "[::1]:1"):
                raw = engine.raw(("GET /health HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                  % host).encode())
                self.assertTrue(raw.startswith(b"HTTP/1.1 200 "), host)
            raw = engine.raw(b"GET /health HTTP/1.0\r\n\r\n")
            self.assertTrue(raw.startswith(b"HTTP/1.0 200 "), raw[:40])
