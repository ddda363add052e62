"""The engine never makes itself its own client: a relay, a redirect hop, an event stream or a
tunnel whose destination is the engine's own listener fails as a refused connection would, with
a text that says so, and the engine's routes never see the request. Also: passwords in target
URLs are masked in the log lines that name the target."""
import json
import unittest
import urllib.parse

from enginetest.engine import EngineTest
from enginetest.websocket import WsClient
from fault_targets import ScriptedTarget


def refusal(port):
    return ("the target 127.0.0.1:%d is this engine's own listening address; "
            "the engine does not relay to itself" % port)


class SelfTarget(EngineTest):
    peers = {"target": lambda: ScriptedTarget({})}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        port = cls.engine.port
        for name, host in (("/to-engine", "127.0.0.1"), ("/to-engine-by-name", "localhost")):
            cls.target.answers[name] = (
                "HTTP/1.1 302 Found\r\nLocation: http://%s:%d/health\r\nContent-Length: 0\r\n\r\n"
                % (host, port)).encode()

    def own_urls(self, path):
        port = self.engine.port
        return ["http://%s:%d%s" % (host, port, path)
                for host in ("127.0.0.1", "localhost", "0.0.0.0", "[::ffff:127.0.0.1]")]

    def test_relays_to_the_engine_fail_like_a_refused_connection(self):
        reason = refusal(self.engine.port)
        for url in self.own_urls("/health"):
            with self.subTest(url=url):
                status, _, body = self.engine.request("POST", "/proxy", body={"url": url})
                env = json.loads(body)
                self.assertEqual((status, env["status"], env["statusText"]), (200, 0, "Network Error"), env)
                self.assertEqual(env["error"], 'Request failed: Get "%s": %s' % (url, reason))
        # A port nobody listens on gives the same envelope with the connection's own error.
        env = json.loads(self.engine.request("POST", "/proxy", body={"url": "http://127.0.0.1:1/"})[2])
        self.assertEqual((env["status"], env["statusText"]), (0, "Network Error"))
        self.assertTrue(env["error"].startswith('Request failed: Get "http://127.0.0.1:1/": '), env)

    def test_redirect_hops_to_the_engine_fail(self):
        reason = refusal(self.engine.port)
        for path, host in (("/to-engine", "127.0.0.1"), ("/to-engine-by-name", "localhost")):
            with self.subTest(path=path):
                env = json.loads(self.engine.request(
                    "POST", "/proxy", body={"url": self.target.url(path)})[2])
                self.assertEqual(env["status"], 0, env)
                self.assertEqual(env["error"], 'Request failed: Get "http://%s:%d/health": %s'
                                 % (host, self.engine.port, reason))

    def test_event_streams_to_the_engine_fail(self):
        # The way a page once reached the change hub: POST /sse to the engine's own
        # /watch-spec/ws with upgrade headers of its choosing.
        headers = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        for url in self.own_urls("/watch-spec/ws"):
            with self.subTest(url=url):
                status, _, body = self.engine.request(
                    "POST", "/sse", body={"url": url, "headers": headers})
                self.assertEqual(status, 502, body)
                self.assertIn(refusal(self.engine.port), json.loads(body)["error"])

    def test_tunnels_to_the_engine_fail(self):
        port = self.engine.port
        for host in ("127.0.0.1", "localhost", "0.0.0.0"):
            with self.subTest(host=host):
                target = "ws://%s:%d/watch-spec/ws" % (host, port)
                client = WsClient.connect(port, "/ws?target=" + urllib.parse.quote(target, safe=""))
                message = json.loads(client.recv_text(timeout=10))
                client.close()
                self.assertEqual(message["type"], "error")
                self.assertEqual(message["message"], "Failed to connect to target WebSocket: dial tcp %s:%d: %s"
                                 % (host, port, refusal(port)))

    def test_passwords_are_masked_in_log_lines(self):
        url = "http://user:secret@127.0.0.1:%d/x" % self.target.port
        self.engine.request("POST", "/proxy", body={"url": url})
        self.engine.request("POST", "/sse", body={"url": url})
        ws = "ws://user:secret@127.0.0.1:%d/" % self.target.port
        client = WsClient.connect(self.engine.port, "/ws?target=" + urllib.parse.quote(ws, safe=""))
        client.recv_text(timeout=10)
        client.close()
        masked = url.replace("secret", "xxxxx")
        self.assertEqual(self.engine.wait_log("proxy request", url=masked)["url"], masked)
        self.assertEqual(self.engine.wait_log("sse relay start", url=masked)["url"], masked)
        ws_masked = ws.replace("secret", "xxxxx")
        self.engine.wait_log("ws proxy upgrade request", target=ws_masked)
        self.engine.wait_log("ws target dial failed", target=ws_masked)
        self.assertNotIn("secret", "\n".join(json.dumps(line) for line in self.engine.logs()))


if __name__ == "__main__":
    unittest.main()
