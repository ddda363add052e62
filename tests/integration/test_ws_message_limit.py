"""The bound on one WebSocket message, seen on the wire with raw peers: a message longer than the
bound (the answer cap of /proxy) is not read past the bound; its sender gets a close 1009, and in
the tunnel the other side is dropped without a close frame, as every end of a tunnel does.

The tests lower the bound with the test hook ENGINE_TEST_ANSWER_LIMIT_BYTES; one checks the real
bound of 256 MiB with a frame that only announces its length."""
import struct
import unittest
import urllib.parse

from enginetest.engine import Engine, EngineTest
from enginetest.websocket import (OP_BINARY, OP_CLOSE, OP_CONT, OP_TEXT, ConnectionClosed, WsClient,
                                  frame_head)
from test_ws_raw import open_tunnel
from ws_peers.peers import TargetServer, run_page

LIMIT = 65536
TOO_BIG = struct.pack("!H", 1009)


def announcing(length):
    """The header of a binary frame from a page announcing `length` payload bytes (none follow)."""
    return frame_head(OP_BINARY, length, mask=b"\x00\x00\x00\x00")


class TunnelMessageLimit(EngineTest):
    engine_env = {"ENGINE_TEST_ANSWER_LIMIT_BYTES": str(LIMIT)}

    def tunnel(self):
        return open_tunnel(self, self.engine.port)[:2]

    def read_message(self, peer):
        data = b""
        while True:
            fin, opcode, _, payload = peer.read_frame()
            self.assertIn(opcode, (OP_TEXT, OP_BINARY, OP_CONT))
            data += payload
            if fin:
                return data

    def assert_closed_with_1009(self, offender, other):
        fin, opcode, mask, payload = offender.read_frame()
        self.assertEqual((opcode, payload[:2]), (OP_CLOSE, TOO_BIG))
        self.assertTrue(other.sees_end(), "the other side is dropped without a close frame")
        self.assertTrue(offender.sees_end())
        return mask

    def test_message_at_the_bound_crosses_in_both_directions(self):
        page, target = self.tunnel()
        message = bytes(range(256)) * (LIMIT // 256)
        page.send_frame(OP_BINARY, message[:1000], fin=False)
        page.send_frame(OP_CONT, message[1000:])
        self.assertEqual(self.read_message(target), message)
        target.send_frame(OP_BINARY, message, masked=False)
        self.assertEqual(self.read_message(page), message)

    def test_oversized_messages_close_their_sender_with_1009(self):
        cases = [
            ("page, one frame", "page", [(OP_BINARY, LIMIT + 1, True)]),
            ("page, fragments", "page", [(OP_TEXT, LIMIT // 2, False), (OP_CONT, LIMIT // 2 + 1, True)]),
            ("target, one frame", "target", [(OP_TEXT, LIMIT + 1, True)]),
            ("target, fragments", "target", [(OP_BINARY, LIMIT, False), (OP_CONT, 1, True)]),
        ]
        for name, side, frames in cases:
            with self.subTest(name):
                page, target = self.tunnel()
                sender, other = (page, target) if side == "page" else (target, page)
                for opcode, length, fin in frames:
                    sender.send_frame(opcode, b"z" * length, fin=fin, masked=side == "page")
                mask = self.assert_closed_with_1009(sender, other)
                self.assertEqual(mask is not None, side == "target", "only frames to a target are masked")
        self.engine.wait_log("ws tunnel closed")

    def test_announced_length_is_refused_before_its_bytes_arrive(self):
        page, target = self.tunnel()
        page.sock.sendall(announcing(1 << 40) + b"only a little")
        self.assert_closed_with_1009(page, target)


class LibraryPeers(unittest.TestCase):
    """The same with independent WebSocket peers (Node's `ws`): the page that sends a message far
    past the bound reads the close 1009 (not a reset), and the target is dropped (1006)."""

    def test_page_sending_far_past_the_bound_reads_1009(self):
        with Engine(env={"ENGINE_TEST_ANSWER_LIMIT_BYTES": str(LIMIT)}) as engine:
            echo = TargetServer("echo")
            self.addCleanup(echo.stop)
            url = "ws://127.0.0.1:%d/ws?target=%s" % (engine.port, urllib.parse.quote(echo.url(), safe=""))
            events = run_page(url, [{"sendZeros": LIMIT}, {"await": 1}, {"sendZeros": 32 << 20}])
            self.assertEqual([e["length"] for e in events if e["event"] == "message"], [LIMIT])
            self.assertEqual([e for e in events if e["event"] == "close"],
                             [{"event": "close", "code": 1009, "reason": "message too big"}])
            self.assertEqual(echo.wait_event("close")["code"], 1006)


class DefaultBound(unittest.TestCase):
    def test_bound_is_the_answer_cap_of_proxy(self):
        with Engine() as engine:
            page, tconn, _ = open_tunnel(self, engine.port)
            page.sock.sendall(announcing((256 << 20) + 1))
            fin, opcode, _, payload = page.read_frame()
            self.assertEqual((opcode, payload[:2]), (OP_CLOSE, TOO_BIG))
            self.assertTrue(tconn.sees_end())


class HubMessageLimit(unittest.TestCase):
    def test_oversized_message_to_the_hub_closes_with_1009_and_leaves(self):
        with Engine(env={"ENGINE_TEST_ANSWER_LIMIT_BYTES": str(LIMIT)}) as engine:
            client = WsClient.connect(engine.port, "/watch-spec/ws")
            self.addCleanup(client.abort)
            engine.wait_log("spec watch client joined")
            client.send_text(b"y" * LIMIT)  # at the bound: read and dropped
            client.ping(b"still there")
            self.assertEqual(client.wait_pong(), b"still there")
            client.send_text(b"y" * (LIMIT + 1))
            with self.assertRaises(ConnectionClosed) as closed:
                client.recv(timeout=5)
            self.assertEqual(closed.exception.code, 1009)
            engine.wait_log("spec watch client left")
            self.assertTrue(client.sees_end())


if __name__ == "__main__":
    unittest.main()
