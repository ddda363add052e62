"""The /ws tunnel against independent WebSocket peers (the `ws` package for Node): relaying in
both directions, closes, failed dials and their notices, the answers before the handshake, the
origin policy, wss targets with a test certificate, and the tunnel outliving the server's care."""
import base64
import json
import os
import shutil
import tempfile
import time
import unittest
import urllib.parse

from enginetest.engine import Engine, EngineTest
from enginetest.wire import header
from ws_peers.peers import TargetServer, make_certificate, run_page

USAGE = b'{"error":"Target WebSocket URL is required (e.g. ?target=wss://echo.websocket.org)"}\n'
INVALID = b'{"error":"Invalid target WebSocket URL (must start with ws:// or wss://)"}\n'


def ws_path(target):
    return "/ws?target=" + urllib.parse.quote(target, safe="")


def of(events, name):
    return [e for e in events if e["event"] == name]


class TunnelTest(EngineTest):
    def target(self, mode, tls=None):
        server = TargetServer(mode, tls)
        self.addCleanup(server.stop)
        return server

    def page_url(self, target):
        return "ws://127.0.0.1:%d%s" % (self.engine.port, ws_path(target))

    def assert_failed_dial(self, events, message):
        self.assertEqual(of(events, "open"), [{"event": "open"}])
        notices = of(events, "message")
        self.assertEqual(len(notices), 1, events)
        self.assertFalse(notices[0]["binary"])
        self.assertEqual(base64.b64decode(notices[0]["data"]).decode(),
                         '{"type":"error","message":"%s"}' % message)
        self.assertEqual(of(events, "close"), [{"event": "close", "code": 1011, "reason": "Target connection failed"}])

    def test_messages_cross_in_both_directions_with_their_type(self):
        echo = self.target("echo")
        binary = bytes(range(256)) * 4
        events = run_page(self.page_url(echo.url()), [
            {"send": "héllo \u2028 <&>"}, {"sendBinary": base64.b64encode(binary).decode()},
            {"await": 2}, {"close": 1000}])
        messages = of(events, "message")
        self.assertEqual([m["binary"] for m in messages], [False, True])
        self.assertEqual(base64.b64decode(messages[0]["data"]).decode(), "héllo \u2028 <&>")
        self.assertEqual(base64.b64decode(messages[1]["data"]), binary)
        received = echo.wait_events("message", 2)
        self.assertEqual([m["binary"] for m in received], [False, True])

    def test_binary_from_target_arrives_as_binary(self):
        server = self.target("binary")
        events = run_page(self.page_url(server.url()), [{"await": 1}, {"close": 1000}])
        message = of(events, "message")[0]
        self.assertTrue(message["binary"])
        self.assertEqual(base64.b64decode(message["data"]), bytes(range(256)))

    def test_page_close_1000_drops_target_without_close_frame(self):
        echo = self.target("echo")
        events = run_page(self.page_url(echo.url()), [{"send": "x"}, {"await": 1}, {"close": 1000}])
        self.assertEqual(of(events, "close"), [{"event": "close", "code": 1000, "reason": ""}])
        self.assertEqual(echo.wait_event("close")["code"], 1006)
        established = self.engine.wait_log("ws tunnel established", target=echo.url())
        self.engine.wait_log("ws tunnel closed", reqId=established["reqId"])

    def test_target_close_1001_drops_page_without_close_frame(self):
        server = self.target("close1001")
        events = run_page(self.page_url(server.url()), [{"send": "bye please"}])
        self.assertEqual(of(events, "close"), [{"event": "close", "code": 1006, "reason": ""}])
        close = server.wait_event("close")
        self.assertEqual(close["code"], 1001)  # the engine's answer carries the same code
        self.assertEqual(of(events, "message"), [])

    def test_target_refusing_with_404(self):
        server = self.target("reject404")
        target = server.url()
        events = run_page(self.page_url(target), [])
        self.assert_failed_dial(events, "Target rejected connection with status: 404")
        line = self.engine.wait_log("ws target dial failed", target=target)
        self.assertEqual(list(line)[3:], ["reqId", "target", "error"])

    def test_scheme_beginning_with_ws_but_not_dialable(self):
        for target in ("wsx://127.0.0.1:9/", "ws://user:secret@127.0.0.1:9/"):
            with self.subTest(target):
                events = run_page(self.page_url(target), [])
                self.assert_failed_dial(events, "Failed to connect to target WebSocket: malformed ws or wss URL")

    def test_unreachable_target(self):
        events = run_page(self.page_url("ws://127.0.0.1:1/"), [])
        self.assertEqual(len(of(events, "message")), 1)
        message = base64.b64decode(of(events, "message")[0]["data"]).decode()
        self.assertTrue(message.startswith('{"type":"error","message":"Failed to connect to target WebSocket: '),
                        message)
        self.assertEqual(of(events, "close")[0]["code"], 1011)

    def test_silent_target_fails_after_ten_seconds(self):
        server = self.target("silent")
        started = time.monotonic()
        events = run_page(self.page_url(server.url()), [])
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(elapsed, 9.5)
        self.assertLess(elapsed, 15)
        self.assertEqual(of(events, "close")[0]["code"], 1011)
        self.assertTrue(base64.b64decode(of(events, "message")[0]["data"]).startswith(
            b'{"type":"error","message":"Failed to connect to target WebSocket: '))

    def test_answers_before_the_handshake(self):
        cases = [
            ("/ws", 400, USAGE),
            ("/ws?target=", 400, USAGE),
            ("/ws?other=ws://x", 400, USAGE),
            (ws_path("http://127.0.0.1/"), 400, INVALID),
            (ws_path("not a url"), 400, INVALID),
        ]
        for path, status, body in cases:
            with self.subTest(path):
                got_status, headers, got_body = self.engine.request("GET", path)
                self.assertEqual((got_status, got_body), (status, body))
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
                self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))
        self.assertFalse([l for l in self.engine.logs() if l.get("msg") == "ws proxy upgrade request"
                          and l.get("target") in ("http://127.0.0.1/", "not a url")])

    def test_ordinary_get_is_refused_by_the_handshake(self):
        target = "WS://127.0.0.1:9/refused-by-handshake"  # capitals pass the scheme check
        status, headers, body = self.engine.request("GET", ws_path(target))
        self.assertEqual((status, body), (400, b"Bad Request\n"))
        self.assertEqual(header(headers, "Sec-Websocket-Version"), "13")
        self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))
        info = self.engine.wait_log("ws proxy upgrade request", target=target)
        warn = self.engine.wait_log("ws client upgrade failed", reqId=info["reqId"])
        self.assertEqual(warn["error"], "websocket: the client is not using the websocket protocol: "
                                        "'upgrade' token not found in 'Connection' header")

    def test_options_reaches_the_handshake_and_gets_405(self):
        status, headers, body = self.engine.request("OPTIONS", ws_path("ws://127.0.0.1:9/opt"), headers={
            "Connection": "Upgrade", "Upgrade": "websocket", "Origin": "http://localhost:3000"})
        self.assertEqual((status, body), (405, b"Method Not Allowed\n"))
        self.assertEqual(header(headers, "Sec-Websocket-Version"), "13")
        self.assertIsNone(header(headers, "Access-Control-Allow-Origin"))


class OriginTest(unittest.TestCase):
    def test_origin_list_refuses_others_and_admits_no_origin(self):
        with Engine(env={"ALLOWED_ORIGINS": "http://good.example, http://other.example"}) as engine:
            echo = TargetServer("echo")
            self.addCleanup(echo.stop)
            url = "ws://127.0.0.1:%d%s" % (engine.port, ws_path(echo.url()))
            refused = run_page(url, [], origin="http://evil.example")
            self.assertEqual(refused[0]["event"], "unexpected")
            self.assertEqual(refused[0]["status"], 403)
            self.assertEqual(refused[0]["headers"].get("sec-websocket-version"), "13")
            for origin in ("http://good.example", None):
                events = run_page(url, [{"send": "hi"}, {"await": 1}, {"close": 1000}], origin=origin)
                self.assertEqual(len(of(events, "message")), 1, (origin, events))


class SecureTargetTest(EngineTest):
    @classmethod
    def setUpClass(cls):
        cls.dir = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="ws-tls-"))
        cls.good = make_certificate(cls.dir, "localhost", "DNS:localhost,IP:127.0.0.1")
        cls.wrong = make_certificate(cls.dir, "elsewhere", "DNS:elsewhere.example")
        bundle = os.path.join(cls.dir, "trusted.pem")
        with open(bundle, "w") as out:
            for cert in (cls.good[0], cls.wrong[0]):
                with open(cert) as f:
                    out.write(f.read())
        cls.engine_env = {"SSL_CERT_FILE": bundle, "SSL_CERT_DIR": cls.dir + "/none"}
        super().setUpClass()

    def run_secure(self, cert, host):
        server = TargetServer("echo", tls=cert)
        self.addCleanup(server.stop)
        url = "ws://127.0.0.1:%d%s" % (self.engine.port, ws_path(server.url("wss", host)))
        return run_page(url, [{"send": "over tls"}, {"await": 1}, {"close": 1000}]), server

    def test_trusted_certificate_by_name_and_by_address(self):
        for host in ("localhost", "127.0.0.1"):
            with self.subTest(host):
                events, server = self.run_secure(self.good, host)
                self.assertEqual(base64.b64decode(of(events, "message")[0]["data"]), b"over tls")
                self.assertEqual(server.wait_event("connection")["headers"]["host"], "%s:%d" % (host, server.port))

    def test_certificate_for_another_host_fails_the_dial(self):
        events, _ = self.run_secure(self.wrong, "127.0.0.1")
        self.assertEqual(of(events, "close")[0]["code"], 1011)
        self.assertIn(b"Failed to connect to target WebSocket: ", base64.b64decode(of(events, "message")[0]["data"]))


class UntrustedTargetTest(unittest.TestCase):
    def test_certificate_not_in_the_trust_store_fails_the_dial(self):
        directory = tempfile.mkdtemp(prefix="ws-tls-")
        self.addCleanup(shutil.rmtree, directory, True)
        cert = make_certificate(directory, "localhost", "DNS:localhost,IP:127.0.0.1")
        empty = os.path.join(directory, "empty.pem")
        open(empty, "w").close()
        with Engine(env={"SSL_CERT_FILE": empty, "SSL_CERT_DIR": directory + "/none"}) as engine:
            server = TargetServer("echo", tls=cert)
            self.addCleanup(server.stop)
            events = run_page("ws://127.0.0.1:%d%s" % (engine.port, ws_path(server.url("wss"))), [])
            self.assertEqual(of(events, "close")[0]["code"], 1011)
            line = engine.wait_log("ws target dial failed")
            self.assertIn("certificate", line["error"])


class ShutdownTest(unittest.TestCase):
    def test_shutdown_closes_an_open_tunnel_with_1001_on_both_sides_at_once(self):
        engine = Engine()
        engine.start()
        self.addCleanup(engine.kill)
        echo = TargetServer("echo")
        self.addCleanup(echo.stop)
        import subprocess
        page = subprocess.Popen(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "ws_peers",
                                                      "page_client.js"),
                                 "ws://127.0.0.1:%d%s" % (engine.port, ws_path(echo.url())),
                                 '[{"send": "hold"}, {"await": 1}, {"sleep": 60000}]'],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(page.kill)
        engine.wait_log("ws tunnel established")
        echo.wait_event("message")
        started = time.monotonic()
        engine.signal()
        self.assertEqual(engine.wait_exit(timeout=20), 0)
        self.assertLess(time.monotonic() - started, 3, "shutdown waited for the tunnel")
        out, _ = page.communicate(timeout=10)
        events = [json.loads(line) for line in out.decode().splitlines() if line.startswith("{")]
        self.assertEqual(of(events, "close"),
                         [{"event": "close", "code": 1001, "reason": "Engine shutting down"}])
        closed = echo.wait_event("close")
        self.assertEqual((closed["code"], closed.get("reason")), (1001, "Engine shutting down"))


if __name__ == "__main__":
    unittest.main()
