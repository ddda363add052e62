"""Spec file watching against the real binary: POST /watch-spec, the watcher loops polling real
files in a temporary folder, and the change notices received by real WebSocket clients joined
through /watch-spec/ws.

File changes are made the way editors save: the new content goes to a scratch file whose
modification time is set exactly (os.utime with nanoseconds), which is then renamed over the
watched path. So a poll never sees the content with an intermediate "now" time.
"""
import json
import os
import shutil
import tempfile
import time
import unittest

from enginetest.engine import Engine, EngineTest
from enginetest.websocket import OP_CLOSE, OP_TEXT, ConnectionClosed, HandshakeRefused, WsClient
from enginetest.wire import header

BASE_NS = 1_600_000_000 * 1_000_000_000  # an old, fixed modification time to count from
NOTICE_WAIT = 4.0      # a notice is due within about 1 s of a change; leave room on a busy machine
SILENCE_WAIT = 2.5     # more than two polls


def seconds_ns(k):
    return BASE_NS + k * 1_000_000_000


class WatchFixture(EngineTest):
    """One engine (default settings) for the class; one temporary folder per test."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="watch-it-")
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.abort()
        shutil.rmtree(self.folder, ignore_errors=True)

    # ---- helpers ---------------------------------------------------------------------------
    def path(self, name):
        return os.path.join(self.folder, name)

    def save(self, path, content, mtime_ns):
        """Replaces the file at `path` at once with `content` and the given modification time."""
        scratch = path + ".saving"
        with open(scratch, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("utf-8"))
        os.utime(scratch, ns=(mtime_ns, mtime_ns))
        os.replace(scratch, path)

    def register(self, path, collection="col-1"):
        body = {"filePath": path}
        if collection is not None:
            body["collectionId"] = collection
        return self.engine.request("POST", "/watch-spec", body=body)

    def register_ok(self, path, collection="col-1"):
        count = self.count_logs("local file watcher started", file=path)
        status, _, body = self.register(path, collection)
        self.assertEqual(status, 200, body)
        self.wait_count("local file watcher started", count + 1, file=path)
        return json.loads(body)

    def join(self, headers=None):
        """A WebSocket client joined to the hub (it has joined when this returns)."""
        count = self.count_logs("spec watch client joined")
        client = WsClient.connect(self.engine.port, "/watch-spec/ws", headers=headers)
        self.clients.append(client)
        self.wait_count("spec watch client joined", count + 1)
        return client

    def count_logs(self, msg, **attrs):
        return sum(1 for e in self.engine.logs()
                   if e.get("msg") == msg and all(e.get(k) == v for k, v in attrs.items()))

    def wait_count(self, msg, count, timeout=10, **attrs):
        deadline = time.monotonic() + timeout
        while self.count_logs(msg, **attrs) < count:
            if time.monotonic() > deadline:
                self.fail("fewer than %d lines %r; output:\n%s"
                          % (count, msg, "\n".join(self.engine.lines[-40:])))
            time.sleep(0.02)

    def notice_for(self, client, path):
        """The next notice for `path` (notices for other tests' files are skipped), raw bytes."""
        deadline = time.monotonic() + NOTICE_WAIT
        while True:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "no notice for %s" % path)
            raw = client.recv_text(timeout=left)
            if json.loads(raw)["filePath"] == path:
                return raw

    def assert_no_notice_for(self, client, path, seconds=SILENCE_WAIT):
        for opcode, raw in client.messages_within(seconds):
            self.assertEqual(opcode, OP_TEXT, raw)
            self.assertNotEqual(json.loads(raw)["filePath"], path, raw)


class Registration(WatchFixture):
    def test_method_and_body_refusals(self):
        path = self.path("spec.yaml")
        self.save(path, "x", seconds_ns(0))
        invalid = b"{\"error\":\"Invalid request. Provide 'filePath' and 'collectionId'\"}\n"
        cases = [
            ("GET", json.dumps({"filePath": path}), 405, b'{"error":"Use POST /watch-spec"}\n'),
            ("post", json.dumps({"filePath": path}), 405, b'{"error":"Use POST /watch-spec"}\n'),
            ("POST", "", 400, invalid),
            ("POST", "not json", 400, invalid),
            ("POST", json.dumps([path]), 400, invalid),
            ("POST", "null", 400, invalid),
            ("POST", json.dumps({"collectionId": "c"}), 400, invalid),
            ("POST", json.dumps({"filePath": 7}), 400, invalid),
            ("POST", json.dumps({"filePath": path, "pad": "x" * (1024 * 1024)}), 400, invalid),
        ]
        for method, body, status, text in cases:
            with self.subTest(method=method, body=body[:40]):
                got, headers, data = self.engine.request(method, "/watch-spec", body=body)
                self.assertEqual(got, status)
                self.assertEqual(data, text)
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(header(headers, "Access-Control-Allow-Origin"), "*")
        self.assertEqual(self.count_logs("local file watcher started", file=path), 0)

    def test_missing_file_gives_json_404_even_with_quotes_and_backslashes(self):
        for name in ["missing.yaml", 'C:\\Users\\"me"\\spec.yaml']:
            path = self.path(name)
            status, headers, data = self.register(path)
            self.assertEqual(status, 404)
            self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
            self.assertTrue(data.endswith(b"\n"))
            self.assertEqual(json.loads(data), {
                "error": "File not found on local disk: stat %s: no such file or directory" % path})

    def test_registration_answer_and_log_line(self):
        path = self.path("api spec.yaml")
        mtime_ns = seconds_ns(5) + 123_456_789
        self.save(path, "openapi: 3.0.0", mtime_ns)
        status, headers, data = self.engine.request(
            "POST", "/watch-spec", body={"FILEPATH": path, "collectionid": "c-9", "other": 1})
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Type"), "application/json")
        self.assertEqual(data, json.dumps({
            "collectionId": "c-9", "filePath": path, "lastModTime": mtime_ns // 1_000_000,
            "message": "Actively watching %s for live updates" % path, "success": True,
        }, separators=(",", ":")).encode() + b"\n")
        line = self.engine.wait_log("local file watcher started", file=path)
        self.assertEqual(list(line.keys()), ["time", "level", "msg", "file", "colId"])
        self.assertEqual(line["colId"], "c-9")

    def test_request_without_collection_is_accepted(self):
        path = self.path("nocol.yaml")
        self.save(path, "x", seconds_ns(0))
        self.assertEqual(self.register_ok(path, collection=None)["collectionId"], "")


class ChangeNotices(WatchFixture):
    def test_content_change_reaches_client_in_time_as_exact_json(self):
        path = self.path("spec.yaml")
        self.save(path, "v1", seconds_ns(0))
        client = self.join()
        self.register_ok(path, "col-A")
        content = "openapi: 3.0.0\ninfo: {title: \"<b>&</b>\"}\n"
        before_ms = int(time.time() * 1000)
        self.save(path, content, seconds_ns(1))
        changed = time.monotonic()
        raw = self.notice_for(client, path)
        self.assertLess(time.monotonic() - changed, 2.5)
        after_ms = int(time.time() * 1000)
        self.assertFalse(raw.endswith(b"\n"))
        self.assertIn(b"\\u003cb\\u003e\\u0026\\u003c/b\\u003e", raw)
        notice = json.loads(raw)
        self.assertEqual(list(notice.keys()), ["collectionId", "content", "filePath", "timestamp", "type"])
        self.assertEqual(notice["collectionId"], "col-A")
        self.assertEqual(notice["content"], content)
        self.assertEqual(notice["type"], "spec_file_changed")
        self.assertTrue(before_ms <= notice["timestamp"] <= after_ms, notice["timestamp"])
        line = self.engine.wait_log("spec file modified! Broadcasting to WebSocket clients", file=path)
        self.assertEqual(list(line.keys()), ["time", "level", "msg", "file"])

    def test_touch_same_time_older_time(self):
        path = self.path("touch.yaml")
        self.save(path, "same", seconds_ns(0))
        client = self.join()
        self.register_ok(path)
        # A touch: later time, same content.
        os.utime(path, ns=(seconds_ns(1), seconds_ns(1)))
        self.assertEqual(json.loads(self.notice_for(client, path))["content"], "same")
        # New content, same time: nothing. Then an older copy: nothing either.
        self.save(path, "changed quietly", seconds_ns(1))
        self.assert_no_notice_for(client, path)
        self.save(path, "older copy", seconds_ns(0))
        self.assert_no_notice_for(client, path)
        # One nanosecond past the last time seen: announced.
        self.save(path, "newer", seconds_ns(1) + 1)
        self.assertEqual(json.loads(self.notice_for(client, path))["content"], "newer")

    def test_several_saves_between_polls_give_one_notice(self):
        path = self.path("burst.yaml")
        self.save(path, "v0", seconds_ns(0))
        client = self.join()
        self.register_ok(path)
        count = self.count_logs("spec file modified! Broadcasting to WebSocket clients", file=path)
        for k in range(1, 4):
            self.save(path, "v%d" % k, seconds_ns(k))
        self.assertEqual(json.loads(self.notice_for(client, path))["content"], "v3")
        self.assert_no_notice_for(client, path)
        self.assertEqual(self.count_logs("spec file modified! Broadcasting to WebSocket clients",
                                         file=path), count + 1)

    def test_deleted_file_is_silent_and_recreated_file_is_announced(self):
        path = self.path("gone.yaml")
        self.save(path, "v1", seconds_ns(0))
        client = self.join()
        self.register_ok(path)
        os.remove(path)
        self.assert_no_notice_for(client, path)
        self.save(path, "back again", seconds_ns(10))
        self.assertEqual(json.loads(self.notice_for(client, path))["content"], "back again")
        self.assert_no_notice_for(client, path)

    def test_unreadable_change_warns_once_and_is_not_retried(self):
        # The tests may run as root, for whom chmod 000 does not stop reading. A folder put in
        # place of the file fails the read the same way: its status is fine, its content is not.
        path = self.path("unreadable.yaml")
        self.save(path, "v1", seconds_ns(0))
        client = self.join()
        self.register_ok(path)
        warnings = self.count_logs("error reading updated spec file")
        os.remove(path)
        os.mkdir(path)
        os.utime(path, ns=(seconds_ns(3), seconds_ns(3)))
        self.wait_count("error reading updated spec file", warnings + 1)
        warn = [e for e in self.engine.logs() if e.get("msg") == "error reading updated spec file"][-1]
        self.assertEqual(warn["level"], "WARN")
        self.assertEqual(list(warn.keys()), ["time", "level", "msg", "error"])
        self.assertEqual(warn["error"], "read %s: is a directory" % path)
        self.assert_no_notice_for(client, path)
        self.assertEqual(self.count_logs("error reading updated spec file"), warnings + 1)  # no retry
        os.rmdir(path)
        self.save(path, "readable", seconds_ns(4))
        self.assertEqual(json.loads(self.notice_for(client, path))["content"], "readable")

    def test_invalid_utf8_content_still_gives_valid_json(self):
        path = self.path("binary.yaml")
        self.save(path, b"ok", seconds_ns(0))
        client = self.join()
        self.register_ok(path)
        self.save(path, b"a\xff\xfeb \xe2\x80\xa8 <&>", seconds_ns(1))
        raw = self.notice_for(client, path)
        raw.decode("utf-8")  # valid UTF-8
        self.assertIn(b'"content":"a\\ufffd\\ufffdb \\u2028 \\u003c\\u0026\\u003e"', raw)
        self.assertEqual(json.loads(raw)["content"], "a\ufffd\ufffdb \u2028 <&>")

    def test_reregistration_replaces_the_watch(self):
        path = self.path("again.yaml")
        self.save(path, "v1", seconds_ns(0))
        client = self.join()
        self.register_ok(path, "first")
        stopped = self.count_logs("file watcher stopped", file=path)
        self.register_ok(path, "second")
        self.wait_count("file watcher stopped", stopped + 1, file=path)
        self.save(path, "v2", seconds_ns(1))
        notice = json.loads(self.notice_for(client, path))
        self.assertEqual(notice["collectionId"], "second")
        self.assert_no_notice_for(client, path)  # one loop only


class HubMembership(WatchFixture):
    def test_two_members_then_one_leaves(self):
        path = self.path("shared.yaml")
        self.save(path, "v1", seconds_ns(0))
        first = self.join()
        second = self.join()
        self.register_ok(path)
        self.save(path, "v2", seconds_ns(1))
        self.assertEqual(json.loads(self.notice_for(first, path))["content"], "v2")
        self.assertEqual(json.loads(self.notice_for(second, path))["content"], "v2")

        left = self.count_logs("spec watch client left")
        second.abort()  # gone without a close frame
        self.wait_count("spec watch client left", left + 1)
        self.save(path, "v3", seconds_ns(2))
        self.assertEqual(json.loads(self.notice_for(first, path))["content"], "v3")

        left = self.count_logs("spec watch client left")
        first.close(1000)
        self.wait_count("spec watch client left", left + 1)

    def test_messages_from_the_page_are_ignored_and_pings_answered(self):
        client = self.join()
        client.send_text("hello engine")
        client.ping(b"are you there")
        self.assertEqual(client.wait_pong(), b"are you there")

    def test_close_frame_is_answered(self):
        client = self.join()
        client.send_frame(OP_CLOSE, b"\x03\xe8")  # close 1000
        with self.assertRaises(ConnectionClosed) as closed:
            client.recv(timeout=5)
        self.assertEqual(closed.exception.code, 1000)


class Shutdown(unittest.TestCase):
    def test_stop_signal_with_watches_and_joined_pages_exits_cleanly(self):
        folder = tempfile.mkdtemp(prefix="watch-it-")
        self.addCleanup(shutil.rmtree, folder, True)
        with Engine() as engine:
            client = WsClient.connect(engine.port, "/watch-spec/ws")
            engine.wait_log("spec watch client joined")
            for i in range(3):
                path = os.path.join(folder, "f%d.yaml" % i)
                with open(path, "w") as f:
                    f.write("x")
                status, _, body = engine.request("POST", "/watch-spec", body={"filePath": path})
                self.assertEqual(status, 200, body)
            started = time.monotonic()
            engine.signal()
            # The joined page is told that the engine goes away, at once.
            with self.assertRaises(ConnectionClosed) as closed:
                client.recv(timeout=5)
            self.assertEqual((closed.exception.code, closed.exception.reason),
                             (1001, b"Engine shutting down"))
            self.assertEqual(engine.wait_exit(), 0)
            self.assertLess(time.monotonic() - started, 3)
            client.abort()
            # The loops end with the process: no "file watcher stopped" lines.
            self.assertEqual([e for e in engine.logs() if e.get("msg") == "file watcher stopped"], [])


class HubHandshake(unittest.TestCase):
    """The handshake checks of the tunnel, with the stricter origin rule."""

    def refusal(self, engine, headers):
        with self.assertRaises(HandshakeRefused) as refused:
            WsClient.connect(engine.port, "/watch-spec/ws", headers=headers).abort()
        return refused.exception

    def test_default_setting_admits_tools_but_no_browser_page(self):
        with Engine() as engine:
            WsClient.connect(engine.port, "/watch-spec/ws").close()
            for origin in ["http://localhost:3000", "https://evil.example", "null"]:
                with self.subTest(origin=origin):
                    refused = self.refusal(engine, {"Origin": origin})
                    self.assertEqual(refused.status, 403)
                    self.assertEqual(refused.body, b"Forbidden\n")
                    self.assertEqual(header(refused.headers, "Sec-Websocket-Version"), "13")
                    self.assertIsNone(header(refused.headers, "Access-Control-Allow-Origin"))

    def test_list_setting_admits_listed_origins_only(self):
        env = {"ALLOWED_ORIGINS": "http://localhost:3000, https://app.example"}
        with Engine(env=env) as engine:
            WsClient.connect(engine.port, "/watch-spec/ws",
                             headers={"Origin": "https://app.example"}).close()
            WsClient.connect(engine.port, "/watch-spec/ws").close()
            self.assertEqual(self.refusal(engine, {"Origin": "https://other.example"}).status, 403)
            self.assertEqual(self.refusal(engine, {"Origin": "HTTP://LOCALHOST:3000"}).status, 403)

    def test_plain_get_is_refused_like_the_tunnel(self):
        with Engine() as engine:
            status, headers, body = engine.request("GET", "/watch-spec/ws")
            self.assertEqual(status, 400)
            self.assertEqual(body, b"Bad Request\n")
            self.assertEqual(header(headers, "Sec-Websocket-Version"), "13")
            engine.wait_log("spec watch client upgrade failed")


if __name__ == "__main__":
    unittest.main()
