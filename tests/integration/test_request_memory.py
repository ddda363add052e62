"""Memory that one request can take, against the real engine binary.

A request body is read straight into the relay's record: a 5 MiB body of `[0,0,...]` used to
become a tree of 96-byte values (546 MB of peak RSS); now the engine's peak grows by about twice
the body. The free-form "body" is still sent as the same compact JSON, byte for byte.

The answer cap bounds the envelope the engine builds: a text answer is JSON-escaped (up to six
bytes per byte), and an answer whose escaped text passes the cap gets the same error envelope as
one whose raw bytes do.
Standard library only.
"""
import functools
import json
import unittest
import zlib

from enginetest.engine import EngineTest
from enginetest.origin import HTTPOrigin, OriginHandler

ANSWER_LIMIT = 100000  # the answer-body cap, lowered through the engine's test hook
MIB = 1 << 20


@functools.lru_cache(maxsize=None)
def gzipped(byte, count):
    """`count` bytes `byte`, gzip-compressed (a thousandth of the size for one repeated byte)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = byte * min(count, MIB)
    pieces = [packer.compress(block) for _ in range(count // len(block))]
    pieces.append(packer.compress(byte * (count % len(block))))
    pieces.append(packer.flush())
    return b"".join(pieces)


class _TargetHandler(OriginHandler):
    def do_GET(self):
        parts = self.path.split("/")
        if parts[1] == "gzip":
            # /gzip/<kind>/<n>: n bytes of <kind>, sent gzip-encoded.
            _, _, kind, ctype, count = parts
            byte = {"zeros": b"\x00", "plain": b"a"}[kind]
            body = gzipped(byte, int(count))
            try:
                self.send(200, body, ctype.replace("+", "/"), [("Content-Encoding", "gzip")])
            except OSError:
                pass  # the engine stopped reading
            return
        _, _, kind, count = parts
        byte = {"controls": b"\x01", "plain": b"a"}[kind]
        self.send(200, byte * int(count), "text/plain")

    def do_POST(self):
        self.origin.received = self.read_body()
        self.send(200, b"ok", "text/plain")


class Target(HTTPOrigin):
    """Loopback target: GET /text/<kind>/<n> answers n bytes of text/plain, GET
    /gzip/<kind>/<type>/<n> n bytes (zeros or "a") gzip-encoded as <type> ("+" for "/"), POST
    /sink keeps the last body it was sent (`received`)."""

    def __init__(self):
        super().__init__(_TargetHandler)
        self.received = None


def proc_status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def is_sanitizer_build(pid):
    """Sanitizer runtimes keep freed memory in quarantine and add shadow memory: RSS says little
    about the engine's own use there."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps or "libubsan" in maps


class RequestMemory(EngineTest):
    peers = {"target": Target}
    engine_env = {"ENGINE_TEST_ANSWER_LIMIT_BYTES": str(ANSWER_LIMIT)}
    check_exit_status = True

    def relay(self, payload):
        status, _, body = self.engine.request("POST", "/proxy", body=payload, timeout=120)
        self.assertEqual(status, 200, body[:200])
        return json.loads(body)

    def test_large_body_is_sent_as_compact_json_without_a_tree(self):
        pid = self.engine.proc.pid
        self.relay({"method": "GET", "url": self.target.url("/text/plain/1")})  # pools set up
        sanitizer = is_sanitizer_build(pid)
        cases = [
            # the request body as sent by the page, what the target must receive
            ("[" + ",".join(["0"] * (5 * MIB // 2)) + "]", None),
            ('{"z": [1.50, 2e2], "a": "<x>", "a": {"k": true, "b": null}}',
             b'{"a":{"b":null,"k":true},"z":[1.5,200]}'),
        ]
        for body_json, expected in cases:
            with self.subTest(size=len(body_json)):
                text = '{"method":"POST","url":%s,"extra":[{"skipped":1}],"body":%s}' % (
                    json.dumps(self.target.url("/sink")), body_json)
                rss_before = proc_status_kib(pid, "VmRSS")
                with open("/proc/%d/clear_refs" % pid, "w") as f:
                    f.write("5")  # resets VmHWM to the current RSS
                envelope = self.relay(text)
                self.assertEqual(envelope["status"], 200, envelope.get("error"))
                want = expected if expected is not None else body_json.encode()
                self.assertEqual(self.target.received, want)
                growth_kib = proc_status_kib(pid, "VmHWM") - rss_before
                if not sanitizer:
                    # The request's text and the body to send, with room for the rest of the
                    # relay; a tree of the body took more than a hundred times its size.
                    bound_kib = (2 * len(text) + 8 * MIB) // 1024
                    self.assertLess(growth_kib, bound_kib)

    def test_answer_cap_bounds_the_escaped_text(self):
        limit_text = "answer body larger than the engine's limit of %d bytes" % ANSWER_LIMIT
        cases = [
            # path, error expected (None: the answer comes through)
            ("/text/controls/20000", "Failed to read response: " + limit_text),  # 120000 escaped
            ("/text/controls/16666", None),                                      # 99996 escaped
            ("/text/plain/%d" % ANSWER_LIMIT, None),
            ("/text/plain/%d" % (ANSWER_LIMIT + 1), "Failed to read response: " + limit_text),
        ]
        for path, error in cases:
            with self.subTest(path=path):
                envelope = self.relay({"method": "GET", "url": self.target.url(path)})
                if error is None:
                    self.assertEqual(envelope["status"], 200, envelope.get("error"))
                    self.assertEqual(len(envelope["body"]), int(path.rsplit("/", 1)[1]))
                else:
                    self.assertEqual((envelope["status"], envelope["error"]), (0, error))

    def test_answer_cap_counts_an_inflated_body_as_it_is_inflated(self):
        # A few hundred kilobytes of gzip inflate to 200 MiB: the cap stops the read as soon as
        # the inflated bytes (or their escaped text) pass it, with memory to match the cap.
        pid = self.engine.proc.pid
        sanitizer = is_sanitizer_build(pid)
        limit_text = "answer body larger than the engine's limit of %d bytes" % ANSWER_LIMIT
        bomb = 200 * MIB
        cases = [
            # path, error expected (None: the answer comes through)
            ("/gzip/zeros/text+plain/%d" % bomb, "Failed to read response: " + limit_text),
            ("/gzip/zeros/application+octet-stream/%d" % bomb,
             "Failed to read response: " + limit_text),
            ("/gzip/zeros/text+plain/16666", None),   # 99996 escaped
            ("/gzip/zeros/text+plain/16667", "Failed to read response: " + limit_text),
            ("/gzip/plain/text+plain/%d" % ANSWER_LIMIT, None),
            ("/gzip/plain/application+octet-stream/%d" % (ANSWER_LIMIT + 1),
             "Failed to read response: " + limit_text),
        ]
        for path, error in cases:
            gzipped({"zeros": b"\x00", "plain": b"a"}[path.split("/")[2]],
                    int(path.rsplit("/", 1)[1]))  # made before the measure
            with self.subTest(path=path):
                rss_before = proc_status_kib(pid, "VmRSS")
                with open("/proc/%d/clear_refs" % pid, "w") as f:
                    f.write("5")
                envelope = self.relay({"method": "GET", "url": self.target.url(path),
                                       "settings": {"timeoutMs": 20000}})
                if error is None:
                    self.assertEqual(envelope["status"], 200, envelope.get("error"))
                    self.assertEqual(envelope["sizeBytes"], int(path.rsplit("/", 1)[1]))
                else:
                    self.assertEqual((envelope["status"], envelope["error"]), (0, error))
                growth_kib = proc_status_kib(pid, "VmHWM") - rss_before
                if not sanitizer:
                    self.assertLess(growth_kib, 24 * MIB // 1024)


if __name__ == "__main__":
    unittest.main()
