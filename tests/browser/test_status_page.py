"""Headless Chromium opens the engine's status page http://127.0.0.1:PORT/ the way its user would:
once on an engine without a token (with a page joined to the hub and a refused request, so that
the page has a count and a refusal to show) and once on an engine with a token, which the page
asks for in its form. The screenshots are kept in BROWSER_ARTEFACTS as status-*.png."""
import os
import struct
import tempfile
import unittest
import zlib

from drive_run import run_drive, require_chromium
from enginetest.engine import Engine
from enginetest.websocket import WsClient

TOKEN = "browser-status-token"
PAGE_ORIGIN = "http://localhost:5173"


def png_pixels(path):
    """The distinct pixels of an 8-bit RGB or RGBA PNG (the screenshots Chromium writes)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert depth == 8 and colour in (2, 6), (depth, colour)
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    previous = bytearray(stride)
    pixels = set()
    for y in range(height):
        row_start = y * (stride + 1)
        kind = raw[row_start]
        row = bytearray(raw[row_start + 1:row_start + 1 + stride])
        for i in range(stride):
            left = row[i - bpp] if i >= bpp else 0
            up = previous[i]
            corner = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + left) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + up) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                row[i] = (row[i] + predictor) & 0xFF
        pixels.update(bytes(row[i:i + bpp]) for i in range(0, stride, bpp))
        previous = row
    return pixels


class StatusPageInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        require_chromium()
        cls.open = cls.enterClassContext(Engine(env={"ALLOWED_ORIGINS": PAGE_ORIGIN}))
        cls.locked = cls.enterClassContext(Engine(env={"ENGINE_TOKEN": TOKEN}))
        status, _, _ = cls.open.request("GET", "/health", headers={"Host": "rebind.test"})
        assert status == 403, status
        hub_page = WsClient.connect(cls.open.port, "/watch-spec/ws")
        try:
            folder = cls.enterClassContext(tempfile.TemporaryDirectory())
            visits = [
                {"name": "status-open", "kind": "status",
                 "url": "http://127.0.0.1:%d/" % cls.open.port},
                {"name": "status-token", "kind": "status",
                 "url": "http://127.0.0.1:%d/" % cls.locked.port, "token": TOKEN},
            ]
            report, cls.driver_stderr = run_drive(folder, visits, "rebind.test")
        finally:
            hub_page.abort()
        cls.visits = report["visits"]
        cls.failures = report["failures"]

    def visit(self, name, expected_error=None):
        """The visit's record, checked: no failure, no page error, and no console error but
        `expected_error` (the page's own policy refuses nothing of the page: no CSP complaint)."""
        record = self.visits[name]
        self.assertNotIn("failure", record, self.driver_stderr)
        self.assertEqual(record["pageErrors"], [])
        self.assertEqual([m["text"] for m in record["console"]
                          if m["type"] == "error" and m["text"] != expected_error], [])
        self.assertEqual(record["navigation"]["status"], 200)
        self.assertEqual(record["preflights"], [])  # same origin: nothing to ask first
        return record

    def assert_screenshot(self, record):
        path = record["screenshot"]
        self.assertTrue(os.path.isfile(path), path)
        self.assertGreater(os.path.getsize(path), 10_000)
        self.assertGreater(len(png_pixels(path)), 8, "the screenshot is (nearly) one colour")

    def test_page_shows_the_engine_counts_and_refusals(self):
        record = self.visit("status-open")
        shown = record["shown"]
        _, health = self.open.health()
        self.assertEqual(shown["state"], "online")
        self.assertEqual(shown["version"], health["version"])
        self.assertEqual(shown["engine"], health["engine"])
        self.assertEqual(shown["port"], str(self.open.port))
        self.assertEqual(shown["origins"], PAGE_ORIGIN)
        self.assertEqual(shown["token"], "not required")
        self.assertEqual(shown["counts"]["hubPages"], "1")
        self.assertEqual(shown["counts"]["tunnels"], "0")
        self.assertEqual([row[1:] for row in shown["refusals"]],
                         [["/health", "host not allowed", "(none)"]])
        self.assertTrue(shown["formHidden"])
        self.assert_screenshot(record)

    def test_page_asks_for_the_token_once_and_keeps_it_for_the_tab(self):
        # The report refused the page until it had the token.
        record = self.visit("status-token", "Failed to load resource: the server responded with "
                                            "a status of 401 (Unauthorized)")
        self.assertTrue(record.get("formShown"))
        shown = record["shown"]
        self.assertEqual(shown["state"], "online")
        self.assertEqual(shown["token"], "required")
        self.assertEqual(shown["origins"], "* (every origin)")
        self.assertTrue(shown["formHidden"])
        self.assertTrue(shown["tokenKept"])
        self.assert_screenshot(record)


if __name__ == "__main__":
    unittest.main()
