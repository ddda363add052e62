"""POST /proxy end to end: the engine binary against local targets."""
import base64
import gzip
import json
import re
import socket
import time
import unittest

from enginetest.engine import Engine, EngineTest
from enginetest.wire import BufferedSocket, header
from proxy_targets import Origin, RecordingProxy


def relay(engine, payload, timeout=15):
    status, headers, body = engine.request("POST", "/proxy", body=payload, timeout=timeout)
    return status, headers, body


def envelope(engine, payload, timeout=15):
    status, headers, body = relay(engine, payload, timeout)
    assert status == 200, (status, body)
    assert body.endswith(b"\n")
    return json.loads(body), headers, body


def masked(body):
    text = body.decode()
    text = re.sub(r'"timing":\{[^}]*\}', '"timing":{}', text)
    text = re.sub(r'"(timeMs|timestamp)":\d+', r'"\1":0', text)
    return re.sub(r'"requestId":"req-\d+-\d+"', '"requestId":"R"', text)


class ProxyRelay(EngineTest):
    peers = {"origin": Origin}

    def echo(self, payload):
        env, _, _ = envelope(self.engine, payload)
        self.assertEqual(env["status"], 200, env)
        return json.loads(env["body"])

    def test_method_check_and_early_failures(self):
        for method in ("GET", "post"):
            status, headers, body = self.engine.request(method, "/proxy")
            self.assertEqual(status, 405)
            self.assertEqual(body, b'{"error":"Use POST /proxy"}\n')
            self.assertIsNone(header(headers, "X-Request-Id"))
        cases = [
            ("", "Invalid JSON payload: EOF"),
            ({"url": ""}, "Target URL is required"),
            ({"url": self.origin.url("/"), "method": "GE T"}, "Failed to create request: "),
            ({"url": "http://a b/"}, "Failed to create request: "),
            ({"url": "127.0.0.1/echo"}, "Request failed: "),
            ({"url": "ftp://127.0.0.1/"}, "Request failed: "),
            ({"url": "http://127.0.0.1:1/"}, "Request failed: "),
        ]
        for payload, prefix in cases:
            with self.subTest(payload=payload):
                env, headers, _ = envelope(self.engine, payload)
                self.assertEqual(env["status"], 0)
                self.assertTrue(env["error"].startswith(prefix), env["error"])
                self.assertEqual(env["body"], env["error"])
                self.assertEqual(header(headers, "X-Request-Id"), env["requestId"])

    def test_success_envelope_byte_for_byte(self):
        _, headers, body = envelope(self.engine, {"url": self.origin.url("/fixed")})
        self.assertEqual(header(headers, "Content-Type"), "application/json")
        date = re.search(r'"Date":"([^"]*)"', body.decode()).group(1)
        want = ('{"status":200,"statusText":"OK","headers":{"Content-Length":"10",'
                '"Content-Type":"text/plain","Date":"%s","Server":"%s","X-Fixed":"1"},'
                '"body":"fixed body","bodyEncoding":"utf8","sizeBytes":10,"timeMs":0,'
                '"contentType":"text/plain","timing":{},"cookies":null,"timestamp":0,'
                '"engine":"Torvex Go Proxy Engine v2.0","requestId":"R"}\n')
        server = re.search(r'"Server":"([^"]*)"', body.decode()).group(1)
        self.assertEqual(masked(body), want % (date, server))
        env = json.loads(body)
        self.assertEqual(env["timeMs"], env["timing"]["total"])
        self.assertEqual(env["timing"]["tls"], 0)

    def test_error_envelope_byte_for_byte(self):
        _, _, body = envelope(self.engine, {"url": ""})
        self.assertEqual(masked(body),
                         '{"status":0,"statusText":"Network Error","headers":{},'
                         '"body":"Target URL is required","bodyEncoding":"utf8","sizeBytes":22,'
                         '"timeMs":0,"contentType":"text/plain","timing":{},"cookies":[],'
                         '"timestamp":0,"engine":"Torvex Go Proxy Engine v2.0","requestId":"R",'
                         '"error":"Target URL is required"}\n')

    def test_body_rules(self):
        url = self.origin.url("/echo")
        cases = [
            ({"method": "GET", "body": {"a": 1}}, "GET", ""),
            ({"method": "get", "body": {"a": 1}}, "get", ""),
            ({"method": "OPTIONS", "body": "x"}, "OPTIONS", ""),
            ({"method": "POST", "body": "a=1&b=2"}, "POST", "a=1&b=2"),
            ({"method": "POST", "body": {"b": 1, "a": [1, 2]}}, "POST", '{"a":[1,2],"b":1}'),
            ({"method": "PUT", "body": 1.0}, "PUT", "1"),
            ({"method": "POST", "body": {"h": "<&>"}}, "POST", '{"h":"\\u003c\\u0026\\u003e"}'),
            ({"body": "no method"}, "GET", "no method"),
        ]
        for extra, method, body in cases:
            with self.subTest(extra=extra):
                got = self.echo(dict(extra, url=url))
                self.assertEqual(got["method"], method)
                self.assertEqual(got["body"], body)
                names = [k.lower() for k, _ in got["headers"]]
                self.assertNotIn("content-type", names)
                self.assertNotIn("accept", names)
                self.assertNotIn("expect", names)

    def test_headers_and_credentials(self):
        got = self.echo({"url": self.origin.url("/echo"),
                         "headers": {"x-custom": "1", "Host": "evil.test", "Content-Length": "99",
                                     "Proxy-Authorization": "secret", "Connection": "x-drop",
                                     "X-Drop": "gone", "authorization": "page"},
                         "auth": {"type": "bearer", "bearer": {"token": "tok"}}})
        headers = {k: v for k, v in got["headers"]}
        self.assertEqual(headers["X-Custom"], "1")
        self.assertEqual(headers["Host"], "127.0.0.1:%d" % self.origin.port)
        self.assertNotIn("Content-Length", headers)
        self.assertNotIn("Proxy-Authorization", headers)
        self.assertNotIn("X-Drop", headers)
        self.assertEqual(headers["Authorization"], "Bearer tok")
        self.assertTrue(headers["User-Agent"])
        self.assertEqual(headers["Accept-Encoding"], "gzip")

        got = self.echo({"url": self.origin.url("/echo"), "headers": {"User-Agent": ""},
                         "auth": {"type": "basic", "basic": {"username": "u", "password": ""}}})
        headers = {k: v for k, v in got["headers"]}
        self.assertNotIn("User-Agent", headers)
        self.assertEqual(headers["Authorization"], "Basic dTo=")
        for auth in ({"type": "Bearer", "bearer": {"token": "t"}},
                     {"type": "basic", "basic": {"username": "", "password": "p"}},
                     {"type": "apikey", "apiKey": {"key": "", "value": "v", "addTo": "header"}}):
            got = self.echo({"url": self.origin.url("/echo"), "auth": auth})
            self.assertNotIn("Authorization", {k for k, _ in got["headers"]})

    def test_api_key_in_query_never_logged(self):
        got = self.echo({"url": self.origin.url("/echo?b=2&a=1&k=old"),
                         "auth": {"type": "apikey",
                                  "apiKey": {"key": "k", "value": "s3cret", "addTo": "query"}}})
        self.assertEqual(got["path"], "/echo?a=1&b=2&k=s3cret")
        env, _, _ = envelope(self.engine, {
            "url": "http://127.0.0.1:1/x?b=2",
            "auth": {"type": "apikey", "apiKey": {"key": "k", "value": "s3cret", "addTo": "query"}}})
        self.assertIn("s3cret", env["error"])  # the page's own envelope is unchanged
        self.engine.wait_log("proxy request failed", reqId=env["requestId"])
        logged = [l for l in self.engine.lines if "s3cret" in l]
        self.assertEqual(logged, [])
        failed = self.engine.wait_log("proxy request failed", reqId=env["requestId"])
        self.assertIn('"http://127.0.0.1:1/x?b=2"', failed["error"])

    def test_answers_of_every_kind(self):
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/status/204")})
        self.assertEqual((env["status"], env["body"], env["bodyEncoding"], env["sizeBytes"]),
                         (204, "", "base64", 0))
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/png")})
        self.assertEqual((env["body"], env["bodyEncoding"], env["sizeBytes"]),
                         ("iVBORw0KGgo=", "base64", 8))
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/status/500")})
        self.assertEqual((env["status"], env["statusText"]), (500, "Internal Server Error"))
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/cookies")})
        self.assertEqual(env["cookies"], [
            {"name": "a", "value": "1", "path": "/", "httpOnly": True},
            {"name": "b", "value": "2", "secure": True, "sameSite": "Lax"}])
        self.assertEqual(env["headers"]["Set-Cookie"],
                         "a=1; Path=/; HttpOnly, b=2; SameSite=lax; Secure")
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/gzip")})
        self.assertEqual(env["body"], "hello gzip")
        self.assertNotIn("Content-Encoding", env["headers"])
        self.assertNotIn("Content-Length", env["headers"])
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/gzip"),
                                           "headers": {"Accept-Encoding": "gzip"}})
        self.assertEqual(env["headers"]["Content-Encoding"], "gzip")
        # Not inflated by the engine: the gzip bytes themselves, which text would garble.
        self.assertEqual(env["bodyEncoding"], "base64")
        self.assertEqual(gzip.decompress(base64.b64decode(env["body"])), b"hello gzip")

    def test_redirects(self):
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/chain")})
        self.assertEqual(env["status"], 200)
        self.assertEqual(env["redirectChain"], [
            {"status": 301, "location": self.origin.url("/chain2")},
            {"status": 302, "location": self.origin.url("/echo")}])
        self.engine.wait_log("proxy response", reqId=env["requestId"], redirects=2)

        env, _, _ = envelope(self.engine, {"url": self.origin.url("/loop")})
        self.assertTrue(env["error"].startswith("Request failed: "))
        self.assertTrue(env["error"].endswith("stopped after 10 redirects"), env["error"])
        self.assertNotIn("redirectChain", env)

        env, _, _ = envelope(self.engine, {"url": self.origin.url("/chain"),
                                           "settings": {"verifySsl": True}})
        self.assertEqual((env["status"], env["statusText"]), (301, "Moved Permanently"))
        self.assertEqual(env["headers"]["Location"], "/chain2")
        self.assertNotIn("redirectChain", env)

        # Credentials stay on the first host and its subdomains only.
        other = "http://localhost:%d/echo" % self.origin.port
        got = self.echo({"url": self.origin.url("/redirect?code=307&to=" + other),
                         "method": "POST", "body": "b",
                         "headers": {"Authorization": "a", "Cookie": "c", "X-Keep": "k"}})
        names = {k for k, _ in got["headers"]}
        self.assertEqual(got["method"], "POST")
        self.assertEqual(got["body"], "b")
        self.assertNotIn("Authorization", names)
        self.assertNotIn("Cookie", names)
        self.assertIn("X-Keep", names)
        self.assertIn("Referer", names)

    def test_referer_of_a_redirect_never_carries_a_fragment(self):
        # The same hop loop serves every relay route: each one's follow-up request is checked.
        first = self.origin.url("/redirect?code=302&to=%2Fecho")
        for fragment in ("#", "#part", "#a#b"):
            for route in ("/proxy", "/stream", "/sse"):
                with self.subTest(route=route, fragment=fragment):
                    status, _, body = self.engine.request(
                        "POST", route, body={"url": first + fragment}, timeout=15)
                    self.assertEqual(status, 200, body)
                    if route == "/proxy":
                        body = json.loads(body)["body"]
                    got = json.loads(body)
                    self.assertEqual(dict(got["headers"]).get("Referer"), first)

    def test_time_limits(self):
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/slow-body"),
                                           "settings": {"timeoutMs": 300}})
        self.assertTrue(env["error"].startswith("Failed to read response: "), env["error"])
        env, _, _ = envelope(self.engine, {"url": self.origin.url("/slow-head?s=2"),
                                           "settings": {"timeoutMs": 300}})
        self.assertTrue(env["error"].startswith("Request failed: "), env["error"])
        self.engine.wait_log("proxy request failed", reqId=env["requestId"])

    def test_page_going_away_cancels_the_exchange(self):
        for path, logged in (("/slow-head?s=5", True), ("/hold", False)):
            with self.subTest(path=path):
                self.origin.closed.clear()
                body = json.dumps({"url": self.origin.url(path)}).encode()
                s = socket.create_connection(("127.0.0.1", self.engine.port))
                s.sendall(b"POST /proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(body) + body)
                start = self.engine.wait_log("proxy request", url=self.origin.url(path))
                time.sleep(0.3)
                s.close()
                if logged:
                    failed = self.engine.wait_log("proxy request failed", reqId=start["reqId"])
                    self.assertLess(failed["elapsed"], 4000)
                    self.assertIn("the page closed its connection", failed["error"])
                else:
                    self.assertTrue(self.origin.closed.wait(5), "the target kept its connection")

    def test_pipelined_requests_are_answered_in_order(self):
        # The next request arriving while a relay is running (the engine is watching the
        # connection for the page leaving) and arriving together with the first one.
        body = json.dumps({"url": self.origin.url("/slow-head?s=0.5")}).encode()
        relay_request = (b"POST /proxy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
        health = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for name, sends in (("during the relay", [relay_request, health]),
                            ("with the first request", [relay_request + health])):
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.engine.port), timeout=10) as s:
                    for part in sends:
                        s.sendall(part)
                        time.sleep(0.2)
                    reader = BufferedSocket(s)
                    answers = [reader.read_message() for _ in range(2)]
                self.assertEqual([head.split("\r\n")[0] for head, _ in answers],
                                 ["HTTP/1.1 200 OK"] * 2)
                self.assertEqual(json.loads(answers[0][1])["status"], 200)
                self.assertEqual(json.loads(answers[1][1])["status"], "online")


class ProxyFromEnvironment(unittest.TestCase):
    def test_http_proxy_used_except_for_no_proxy_and_loopback(self):
        with Origin() as origin, RecordingProxy() as proxy:
            env = {"HTTP_PROXY": "127.0.0.1:%d" % proxy.port, "NO_PROXY": "skip.example.test"}
            with Engine(env=env) as engine:
                got, _, _ = envelope(engine, {"url": "http://api.example.test/path?q=1"})
                self.assertEqual(got["body"], "via proxy")
                self.assertEqual(proxy.lines, ["GET http://api.example.test/path?q=1 HTTP/1.1"])
                got, _, _ = envelope(engine, {"url": "http://skip.example.test/"})
                self.assertEqual(got["status"], 0)  # direct: the name does not resolve
                self.assertEqual(len(proxy.lines), 1)
                got, _, _ = envelope(engine, {"url": origin.url("/fixed")})
                self.assertEqual(got["body"], "fixed body")
                got, _, _ = envelope(engine, {"url": "http://localhost:%d/fixed" % origin.port})
                self.assertEqual(got["body"], "fixed body")
                self.assertEqual(len(proxy.lines), 1)


if __name__ == "__main__":
    unittest.main()
