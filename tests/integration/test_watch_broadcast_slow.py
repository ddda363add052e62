"""A member of the change hub that stops reading must not stall the broadcast: its write has a
deadline (10 s), it is dropped when it misses it, and the other members keep getting their
notices. Against the real binary, with a large file so that a notice cannot fit into the socket
buffers of the member that never reads."""
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from enginetest.engine import Engine
from enginetest.websocket import WsClient, new_key, upgrade_request

BASE_NS = 1_600_000_000 * 1_000_000_000
CONTENT_BYTES = 10 << 20  # more than the engine's send buffer (4 MiB at most) and the reader's
WRITE_DEADLINE = 10.0
SLACK = 8.0               # a poll, the read of a large file and a busy machine


def stuck_member(port):
    """Joins /watch-spec/ws with a tiny receive buffer and never reads after the handshake."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(upgrade_request("/watch-spec/ws", "127.0.0.1", new_key()))
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)  # byte by byte: nothing past the answer's head is taken
    assert head.startswith(b"HTTP/1.1 101 "), head
    return sock


class StuckMember(unittest.TestCase):
    def test_member_that_never_reads_is_dropped_and_others_still_get_notices(self):
        folder = tempfile.mkdtemp(prefix="watch-stuck-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "big.json")

        def save(k):
            scratch = path + ".saving"
            with open(scratch, "wb") as f:
                f.write(bytes([ord("a") + k]) * CONTENT_BYTES)
            os.utime(scratch, ns=(BASE_NS + k * 10**9, BASE_NS + k * 10**9))
            os.replace(scratch, path)

        save(0)
        with Engine() as engine:
            stuck = stuck_member(engine.port)
            self.addCleanup(stuck.close)
            engine.wait_log("spec watch client joined")
            reader = WsClient.connect(engine.port, "/watch-spec/ws")
            self.addCleanup(reader.abort)
            status, _, body = engine.request("POST", "/watch-spec", body={"filePath": path})
            self.assertEqual(status, 200, body)

            # The first change: the stuck member holds the broadcast for its write deadline at
            # most, then it is dropped.
            save(1)
            started = time.monotonic()
            notice = json.loads(reader.recv_text(timeout=WRITE_DEADLINE + SLACK))
            self.assertEqual(notice["content"][:1], "b")
            dropped = engine.wait_log("spec watch client dropped", timeout=WRITE_DEADLINE + SLACK)
            self.assertEqual(dropped["level"], "WARN")
            self.assertLess(time.monotonic() - started, WRITE_DEADLINE + SLACK)

            # Later changes reach the reader promptly.
            for k in (2, 3):
                save(k)
                notice = json.loads(reader.recv_text(timeout=SLACK))
                self.assertEqual(notice["content"][:1], chr(ord("a") + k))
                self.assertEqual(len(notice["content"]), CONTENT_BYTES)


if __name__ == "__main__":
    unittest.main()
