"""The /ws tunnel seen byte for byte: a page and a target written with raw sockets, so that
frame sizes, masks, control replies, handshake texts and protocol violations are visible (a
WebSocket library would hide them). Standard library only."""
import base64
import os
import socket
import struct
import threading
import time
import unittest
import urllib.parse

from enginetest.engine import EngineTest
from enginetest.websocket import (OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT,
                                  FrameSocket, frame_bytes, new_key, switching_answer,
                                  upgrade_request)
from enginetest.wire import header, parse_head


def open_page(port, target, headers=None, extra=b"", method="GET"):
    """Sends the page's handshake for /ws?target=...; returns (FrameSocket, status, head text)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = new_key()
    path = "/ws?target=%s" % urllib.parse.quote(target, safe="")
    sock.sendall(upgrade_request(path, "127.0.0.1:%d" % port, key, headers or [], method) + extra)
    fs = FrameSocket(sock, timeout=10)
    try:
        head = fs.read_head().decode("latin-1")
    except EOFError:
        sock.close()
        raise
    status = int(head.split(" ")[1])
    if status == 101:
        assert (head + "\r\n\r\n").encode() == switching_answer(key), head
    return fs, status, head


class RawTarget:
    """A target that accepts one WebSocket by hand and then exposes the raw frames. `answer`: the
    bytes to answer the handshake with (None: a correct 101); `gate`: an event the target waits
    for before answering."""

    def __init__(self, answer=None, gate=None):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.url = "ws://127.0.0.1:%d/raw?x=1" % self.port
        self.answer = answer
        self.gate = gate
        self.request = None
        self.conn = None
        self.ready = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        fs = FrameSocket(sock, timeout=10)
        self.request = fs.read_head().decode("latin-1")
        key = header(parse_head(self.request)[1], "Sec-WebSocket-Key")
        if self.gate is not None:
            self.gate.wait(5)
        sock.sendall(switching_answer(key) if self.answer is None else self.answer.encode())
        self.conn = fs
        self.ready.set()

    def wait(self, timeout=10):
        assert self.ready.wait(timeout), "target never got the handshake"
        return self.conn

    def close(self):
        self.listener.close()
        if self.conn:
            self.conn.close()


def open_tunnel(test, port, headers=None):
    """A tunnel through the engine on `port` between a raw page and a RawTarget, both closed when
    `test` ends; returns (page, target's connection, target)."""
    target = RawTarget()
    test.addCleanup(target.close)
    page, status, head = open_page(port, target.url, headers=headers)
    test.addCleanup(page.close)
    test.assertEqual(status, 101, head)
    return page, target.wait(), target


class RawTunnelTest(EngineTest):
    def tunnel(self, headers=None):
        return open_tunnel(self, self.engine.port, headers)

    def test_handshake_towards_target_carries_the_right_headers(self):
        page, tconn, target = self.tunnel(headers=[
            ("Origin", "http://localhost:3000"), ("Cookie", "a=1"), ("User-Agent", "raw-page"),
            ("TE", "trailers"), ("Proxy-Connection", "keep-alive"),
            ("Sec-WebSocket-Extensions", "permessage-deflate"), ("Sec-WebSocket-Protocol", "chat"),
            ("x-lower-case", "kept")])
        lines = target.request.split("\r\n")
        self.assertEqual(lines[0], "GET /raw?x=1 HTTP/1.1")
        self.assertEqual(lines[1], "Host: 127.0.0.1:%d" % target.port)
        self.assertEqual(lines[2:4], ["Upgrade: websocket", "Connection: Upgrade"])
        self.assertTrue(lines[4].startswith("Sec-WebSocket-Key: "))
        self.assertEqual(len(base64.b64decode(lines[4].split(": ")[1])), 16)
        self.assertEqual(lines[5], "Sec-WebSocket-Version: 13")
        self.assertEqual(lines[6:], ["Origin: http://localhost:3000", "Cookie: a=1",
                                     "User-Agent: raw-page", "X-Lower-Case: kept"])

    def test_large_message_towards_target_is_masked_4096_byte_frames(self):
        page, tconn, _ = self.tunnel()
        message = os.urandom(100000)
        page.send_frame(OP_BINARY, message)
        sizes, masks, data = [], set(), b""
        while True:
            fin, opcode, mask, payload = tconn.read_frame()
            self.assertIsNotNone(mask, "frames towards the target must be masked")
            self.assertEqual(opcode, OP_BINARY if not sizes else OP_CONT)
            masks.add(mask)
            sizes.append(len(payload))
            data += payload
            if fin:
                break
        self.assertEqual(sizes, [4096] * 24 + [1696])
        self.assertEqual(data, message)
        self.assertGreater(len(masks), 20)

    def test_large_message_towards_page_is_one_unmasked_frame(self):
        page, tconn, _ = self.tunnel()
        message = b"t" * 100000
        tconn.send_frame(OP_TEXT, message, masked=False)
        fin, opcode, mask, payload = page.read_frame()
        self.assertTrue(fin)
        self.assertEqual(opcode, OP_TEXT)
        self.assertIsNone(mask)
        self.assertEqual(payload, message)

    def test_fragmented_text_with_bad_utf8_is_relayed_as_bytes(self):
        page, tconn, _ = self.tunnel()
        page.send_frame(OP_TEXT, b"\xc0\xaf half ", fin=False)
        page.send_frame(OP_CONT, b"\xff end")
        fin, opcode, _, payload = tconn.read_frame()
        self.assertEqual((fin, opcode, payload), (True, OP_TEXT, b"\xc0\xaf half \xff end"))
        tconn.send_frame(OP_BINARY, b"", masked=False)
        self.assertEqual(page.read_frame(), (True, OP_BINARY, None, b""))

    def test_pings_are_answered_and_never_relayed(self):
        page, tconn, _ = self.tunnel()
        page.send_frame(OP_PING, b"page-ping")
        self.assertEqual(page.read_frame(), (True, OP_PONG, None, b"page-ping"))
        tconn.send_frame(OP_PING, b"target-ping", masked=False)
        fin, opcode, mask, payload = tconn.read_frame()
        self.assertEqual((opcode, payload), (OP_PONG, b"target-ping"))
        self.assertIsNotNone(mask)
        # A data message after the pings shows that neither ping crossed the tunnel.
        page.send_frame(OP_TEXT, b"after")
        self.assertEqual(tconn.read_frame()[1:][0], OP_TEXT)
        tconn.send_frame(OP_TEXT, b"back", masked=False)
        self.assertEqual(page.read_frame(), (True, OP_TEXT, None, b"back"))

    def test_page_close_1000_is_answered_and_target_dropped_without_close(self):
        page, tconn, _ = self.tunnel()
        page.send_frame(OP_CLOSE, struct.pack("!H", 1000) + b"done")
        self.assertEqual(page.read_frame(), (True, OP_CLOSE, None, struct.pack("!H", 1000)))
        self.assertTrue(tconn.sees_end(), "target should see its connection closed")
        self.assertTrue(page.sees_end())

    def test_target_close_without_code_gets_an_empty_close(self):
        page, tconn, _ = self.tunnel()
        tconn.send_frame(OP_CLOSE, b"", masked=False)
        fin, opcode, mask, payload = tconn.read_frame()
        self.assertEqual((opcode, payload), (OP_CLOSE, b""))
        self.assertTrue(page.sees_end(), "page should be dropped without a close frame")

    def test_protocol_violations_close_with_1002_and_the_faults(self):
        cases = [
            ("unmasked page frame", lambda p, t: p.send_frame(OP_TEXT, b"x", masked=False), "page",
             b"frame from client not masked"),
            ("reserved bits", lambda p, t: p.send_frame(OP_TEXT, b"x", rsv=4), "page", b"reserved bits set"),
            ("bad close code", lambda p, t: p.send_frame(OP_CLOSE, struct.pack("!H", 1006)), "page",
             b"invalid close code 1006"),
            ("masked target frame", lambda p, t: t.send_frame(OP_TEXT, b"x", masked=True), "target",
             b"frame from server masked"),
            ("unknown opcode from target", lambda p, t: t.send_frame(0x5, b"", masked=False), "target",
             b"unknown opcode 5"),
        ]
        for name, act, side, reason in cases:
            with self.subTest(name):
                page, tconn, _ = self.tunnel()
                act(page, tconn)
                offender, other = (page, tconn) if side == "page" else (tconn, page)
                fin, opcode, mask, payload = offender.read_frame()
                self.assertEqual(opcode, OP_CLOSE)
                self.assertEqual(payload, struct.pack("!H", 1002) + reason)
                self.assertEqual(mask is not None, side == "target")
                self.assertTrue(other.sees_end())

    def test_data_sent_with_the_handshake_closes_without_answer(self):
        target = RawTarget()
        self.addCleanup(target.close)
        with self.assertRaises(EOFError):
            open_page(self.engine.port, target.url, extra=frame_bytes(OP_TEXT, b"too early"))
        self.engine.wait_log("ws client upgrade failed",
                             error="websocket: client sent data before handshake is complete")
        self.assertFalse(target.ready.wait(0.5), "nothing may reach the target")

    def test_failed_dial_sends_notice_then_close_1011(self):
        # A URL with user information is refused by the dialer.
        page, status, _ = open_page(self.engine.port, "ws://user@127.0.0.1:9/")
        self.addCleanup(page.close)
        self.assertEqual(status, 101)
        self.assertEqual(page.read_frame(), (
            True, OP_TEXT, None,
            b'{"type":"error","message":"Failed to connect to target WebSocket: malformed ws or wss URL"}'))
        fin, opcode, mask, payload = page.read_frame()
        self.assertEqual((opcode, payload), (OP_CLOSE, b"\x03\xf3Target connection failed"))
        self.assertEqual(len(payload), 26)
        self.assertTrue(page.sees_end())

    def test_target_answering_101_badly_is_a_rejection_with_its_status(self):
        target = RawTarget(answer="HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Accept: wrong\r\n\r\n")
        self.addCleanup(target.close)
        page, status, _ = open_page(self.engine.port, target.url)
        self.addCleanup(page.close)
        self.assertEqual(page.read_frame()[3],
                         b'{"type":"error","message":"Target rejected connection with status: 101"}')

    def test_messages_sent_while_dialling_are_relayed_after(self):
        # The target answers the handshake only after the page has already sent a message.
        gate = threading.Event()
        target = RawTarget(gate=gate)
        self.addCleanup(target.close)
        page, status, _ = open_page(self.engine.port, target.url)
        self.addCleanup(page.close)
        page.send_frame(OP_TEXT, b"sent while dialling")
        time.sleep(0.2)
        gate.set()
        self.assertEqual(target.wait().read_frame()[3], b"sent while dialling")

if __name__ == "__main__":
    unittest.main()
