"""The answer-head limit: a target that sends its head after 40 s fails the exchange after 30 s,
even when "timeoutMs" allows a minute. Slow by nature (about 30 s). And gzip bombs against the
engine's own 256 MiB answer cap, which take a few hundred megabytes and seconds to reach it."""
import struct
import time
import unittest
import zlib

from enginetest.engine import Engine
from enginetest.origin import HTTPOrigin, OriginHandler
from proxy_targets import Origin
from test_proxy import envelope

MIB = 1 << 20


def gzip_of_zeros(mib):
    """`mib` MiB of zeros as gzip: one raw deflate block of a MiB repeated (each refers back to
    zeros only), so a gigabyte takes a moment to build."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = packer.compress(bytes(MIB)) + packer.flush(zlib.Z_SYNC_FLUSH)
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(bytes(MIB), crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + block * mib + b"\x03\x00" +
            struct.pack("<II", crc, (mib * MIB) & 0xFFFFFFFF))


class _BombHandler(OriginHandler):
    def do_GET(self):
        # /<type>/<MiB>: that many MiB of zeros, gzip-encoded, as <type> ("+" for "/").
        _, ctype, mib = self.path.split("/")
        try:
            self.send(200, gzip_of_zeros(int(mib)), ctype.replace("+", "/"),
                      [("Content-Encoding", "gzip")])
        except OSError:
            pass  # the engine stopped reading


class AnswerHeadLimit(unittest.TestCase):
    def test_head_after_forty_seconds_fails_after_thirty(self):
        with Origin() as origin, Engine() as engine:
            started = time.monotonic()
            env, _, _ = envelope(engine, {"url": origin.url("/slow-head?s=40"),
                                          "settings": {"timeoutMs": 60000}}, timeout=60)
            elapsed = time.monotonic() - started
            self.assertTrue(env["error"].startswith("Request failed: "), env)
            self.assertIn("timeout awaiting response headers", env["error"])
            self.assertGreaterEqual(elapsed, 29)
            self.assertLess(elapsed, 38)



class GzipBombs(unittest.TestCase):
    def test_bombs_reach_the_cap_and_nothing_else(self):
        limit_text = ("Failed to read response: answer body larger than the engine's limit of "
                      "268435456 bytes")
        cases = [
            # 48 MiB of zeros as text escape to 288 MiB; the larger ones overflowed libcurl's
            # own buffer for a paused transfer ("Out of memory").
            "/text+plain/48",
            "/text+plain/1024",
            "/application+octet-stream/1024",
        ]
        with HTTPOrigin(_BombHandler) as target, Engine() as engine:
            for path in cases:
                with self.subTest(path=path):
                    env, _, _ = envelope(engine, {"url": target.url(path),
                                                  "settings": {"timeoutMs": 60000}}, timeout=90)
                    self.assertEqual((env["status"], env.get("error")), (0, limit_text))
            # The engine goes on relaying.
            env, _, _ = envelope(engine, {"url": target.url("/text+plain/0")})
            self.assertEqual((env["status"], env["body"]), (200, ""))


if __name__ == "__main__":
    unittest.main()
