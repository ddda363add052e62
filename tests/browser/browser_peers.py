"""The local servers around the browser test: the page's own origin (static page, its settings and
a hook that changes the watched spec file) and an HTTP target for the relayed requests.

Both are servers of enginetest.origin: on 127.0.0.1, port chosen by the system, used as context
managers.
"""
import gzip
import json
import os
import struct
import zlib

from enginetest.origin import HTTPOrigin, OriginHandler, ThreadedServer

PAGE_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")


def tiny_png(width=6, height=4):
    """A real PNG image (8-bit RGB, a colour per pixel) that a browser can decode."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + b"".join(bytes(((40 * x) % 256, (60 * y) % 256, 200))
                                       for x in range(width))
                    for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


class _PageHandler(OriginHandler):
    def do_GET(self):
        page = self.origin
        page.paths.append(self.path)
        path = self.path.partition("?")[0]
        no_store = [("Cache-Control", "no-store")]
        if path == "/config.json":
            self.send(200, json.dumps(page.config).encode(), "application/json", no_store)
            return
        files = {"/": "index.html", "/index.html": "index.html", "/page.js": "page.js"}
        if path not in files:
            self.send(404, b"not found")
            return
        name = files[path]
        with open(os.path.join(PAGE_FOLDER, name), "rb") as f:
            data = f.read()
        ctype = "text/html; charset=utf-8" if name.endswith(".html") else "text/javascript"
        self.send(200, data, ctype, no_store)

    def do_POST(self):
        page = self.origin
        page.paths.append(self.path)
        self.read_body()
        if self.path == "/change-spec" and page.on_change_spec:
            page.on_change_spec()
            self.send(204)
        else:
            self.send(404, b"not found")


class PageServer(ThreadedServer):
    """The page's origin. Paths:
      /index.html, /page.js   the static page of tests/browser/page
      /config.json            `config` (set it before the browser comes)
      /change-spec (POST)     calls `on_change_spec()`, then answers 204; the page calls it once it
                              has joined the change hub, so the file changes at the right moment
    Every request path is recorded in `paths`.
    """

    def __init__(self, on_change_spec=None):
        super().__init__(_PageHandler)
        self.config = {}
        self.paths = []
        self.on_change_spec = on_change_spec

    def origin(self, host="127.0.0.1"):
        return "http://%s:%d" % (host, self.port)


class _RelayHandler(OriginHandler):
    def _handle(self):
        # /upload keeps the body's bytes as they came (one character per byte).
        path = self.path.partition("?")[0]  # a query only tells requests apart
        entry = self.record(encoding="latin-1" if path == "/upload" else "utf-8")
        entry["headers"] = dict(entry["headers"])
        if path == "/upload":
            self.send(200, json.dumps({"size": len(entry["body"])}).encode(), "application/json")
        elif path == "/start":
            self.send(307, b"", "text/plain", [("Location", "/final")])
        elif path == "/final":
            extra = [("Content-Encoding", "gzip"), ("X-Target", "final")]
            extra += [("Set-Cookie", c) for c in RelayTarget.COOKIES]
            self.send(200, gzip.compress(json.dumps(entry).encode()), "application/json", extra)
        elif path == "/image.png":
            self.send(200, RelayTarget.PNG, "image/png")
        else:
            self.send(404, b"not found")

    do_GET = do_POST = do_DELETE = _handle


class RelayTarget(HTTPOrigin):
    """The target of the page's relayed requests. Paths (a query is allowed and ignored):
      /start        307 to /final (method, body and headers carry over)
      /final        gzip-encoded JSON echo {"method","path","headers","body","line"} of the
                    request (headers as an object), with two Set-Cookie lines and X-Target: final
      /image.png    `PNG`, a real image
      /upload       {"size": <bytes of the request body>}; the request is recorded with its body
                    decoded as latin-1, so body.encode("latin-1") gives its bytes back
    Every request is recorded in `requests` as a dict.
    """

    PNG = tiny_png()
    COOKIES = ["session=abc123; Path=/; HttpOnly",
               "theme=dark; SameSite=lax; Expires=Wed, 21 Oct 2026 07:28:00 GMT"]

    def __init__(self):
        super().__init__(_RelayHandler)


def write_spec(path, text, mtime_ns):
    """Writes the watched spec file as an editor saves it: a scratch file with its modification
    time set, then renamed over `path` in one step."""
    scratch = path + ".saving"
    with open(scratch, "w") as f:
        f.write(text)
    os.utime(scratch, ns=(mtime_ns, mtime_ns))
    os.replace(scratch, path)
