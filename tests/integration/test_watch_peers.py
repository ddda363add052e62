"""The change hub and engines as peers, against two real engines of one user: /watch-spec/ws
refuses a connection made by an engine process (a tunnel or an event stream of another
instance, dialling for its page), whoever drives that engine, while a plain client of the user
still joins. A page cannot use one engine to reach another's hub and read the user's files.
"""
import json
import os
import shutil
import tempfile
import unittest
import urllib.parse

from enginetest.engine import Engine
from enginetest.other_user import NOBODY, can_switch_user, start_as
from enginetest.websocket import ConnectionClosed, WsClient, new_key, upgrade_request

BASE_NS = 1_600_000_000 * 1_000_000_000
NOTICE_WAIT = 4.0


def logs_with(engine, msg):
    return [e for e in engine.logs() if e.get("msg") == msg]


def spec_file(test, name, content):
    """A file of the engine's user, readable by it alone, in a folder removed after the test."""
    folder = tempfile.mkdtemp(prefix="watch-peers-")
    test.addCleanup(shutil.rmtree, folder, True)
    os.chmod(folder, 0o755)
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, 0o600)
    os.utime(path, ns=(BASE_NS, BASE_NS))
    return path


def change(path, content, step):
    with open(path, "wb") as f:
        f.write(content)
    os.utime(path, ns=(BASE_NS + step * 10**9, BASE_NS + step * 10**9))


class EnginePeers(unittest.TestCase):
    """Two engines of one user: the hub of the second refuses what the first dials for its page."""

    def setUp(self):
        self.first = self.enterContext(Engine())
        self.second = self.enterContext(Engine())

    def assert_refused_as_engine(self):
        warning = self.second.wait_log("spec watch client upgrade failed")
        self.assertEqual(warning["level"], "WARN")
        self.assertEqual(warning["error"], "the peer is an engine process (pid %d)" % self.first.proc.pid)
        self.assertEqual(logs_with(self.second, "spec watch client joined"), [])

    def test_tunnel_of_another_engine_is_refused_and_a_plain_client_joins(self):
        path = spec_file(self, "private.yaml", b"v1")
        status, _, body = self.second.request("POST", "/watch-spec", body={"filePath": path})
        self.assertEqual(status, 200, body)

        target = urllib.parse.quote("ws://127.0.0.1:%d/watch-spec/ws" % self.second.port, safe="")
        page = WsClient.connect(self.first.port, "/ws?target=" + target)
        self.addCleanup(page.abort)
        message = json.loads(page.recv_text(timeout=10))
        self.assertEqual(message["type"], "error")
        self.assertEqual(message["message"], "Target rejected connection with status: 403")
        with self.assertRaises(ConnectionClosed) as closed:
            page.recv(timeout=5)
        self.assertEqual(closed.exception.code, 1011)
        self.assert_refused_as_engine()

        direct = WsClient.connect(self.second.port, "/watch-spec/ws")
        self.addCleanup(direct.abort)
        self.second.wait_log("spec watch client joined")
        change(path, b"v2", 1)
        self.assertEqual(json.loads(direct.recv_text(timeout=NOTICE_WAIT))["content"], "v2")

    def test_event_stream_of_another_engine_is_refused(self):
        headers = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": new_key()}
        url = "http://127.0.0.1:%d/watch-spec/ws" % self.second.port
        self.first.request("POST", "/sse", body={"url": url, "headers": headers})
        self.assert_refused_as_engine()


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another user")
class AnotherUserThroughAnEngine(unittest.TestCase):
    def test_other_user_gets_no_file_content_through_a_tunnel(self):
        path = spec_file(self, "private.yaml", b"v1")
        with Engine() as first, Engine() as second:
            status, _, body = second.request("POST", "/watch-spec", body={"filePath": path})
            self.assertEqual(status, 200, body)
            target = urllib.parse.quote("ws://127.0.0.1:%d/watch-spec/ws" % second.port, safe="")
            request = upgrade_request("/ws?target=" + target, "127.0.0.1", new_key())
            client = start_as(NOBODY, first.port, request)
            self.addCleanup(client.kill)
            second.wait_log("spec watch client upgrade failed")
            change(path, b"secret v2", 1)
            answer, _ = client.communicate(timeout=30)
            self.assertTrue(answer.startswith(b"HTTP/1.1 101 "), answer[:100])
            self.assertIn(b"Target rejected connection with status: 403", answer)
            self.assertNotIn(b"secret v2", answer)
            self.assertNotIn(b"spec_file_changed", answer)
            self.assertEqual(logs_with(second, "spec watch client joined"), [])


if __name__ == "__main__":
    unittest.main()
