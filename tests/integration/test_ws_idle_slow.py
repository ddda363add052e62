"""An idle tunnel outlives every time-out of the HTTP server (read 30 s, write and idle 120 s):
after more than two minutes without a byte, messages still cross in both directions."""
import time
import unittest

from enginetest.engine import Engine
from enginetest.websocket import OP_TEXT
from test_ws_raw import open_tunnel


class IdleTunnelTest(unittest.TestCase):
    def test_tunnel_without_traffic_stays_open(self):
        with Engine() as engine:
            page, tconn, _ = open_tunnel(self, engine.port)
            engine.wait_log("ws tunnel established")
            time.sleep(125)
            page.send_frame(OP_TEXT, b"still here")
            self.assertEqual(tconn.read_frame()[3], b"still here")
            tconn.send_frame(OP_TEXT, b"me too", masked=False)
            self.assertEqual(page.read_frame(), (True, OP_TEXT, None, b"me too"))
            self.assertFalse([l for l in engine.logs() if l.get("msg") == "ws tunnel closed"])


if __name__ == "__main__":
    unittest.main()
