"""The local servers around the browser test: the page's own origin (static page, its settings and
a hook that changes the watched spec file) and an HTTP target for the relayed requests.

Standard library only. Both listen on 127.0.0.1 on a port chosen by the system, run in daemon
threads and are used as context managers.
"""
import gzip
import http.server
import json
import os
import socket
import socketserver
import struct
import threading
import zlib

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


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a browser that drops a connection is not a failure of the test


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", ctype="text/plain", extra=()):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, socket.timeout):
            self.close_connection = True


class _Background:
    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


class PageServer(_Background):
    """The page's origin. Paths:
      /index.html, /page.js   the static page of tests/browser/page
      /config.json            `config` (set it before the browser comes)
      /change-spec (POST)     calls `on_change_spec()`, then answers 204; the page calls it once it
                              has joined the change hub, so the file changes at the right moment
    Every request path is recorded in `paths`.
    """

    def __init__(self, on_change_spec=None):
        self.config = {}
        self.paths = []
        self.on_change_spec = on_change_spec
        page = self

        class Handler(_Handler):
            def do_GET(self):
                page.paths.append(self.path)
                path = self.path.partition("?")[0]
                no_store = [("Cache-Control", "no-store")]
                if path == "/config.json":
                    self._send(200, json.dumps(page.config).encode(), "application/json", no_store)
                    return
                files = {"/": "index.html", "/index.html": "index.html", "/page.js": "page.js"}
                if path not in files:
                    self._send(404, b"not found")
                    return
                name = files[path]
                with open(os.path.join(PAGE_FOLDER, name), "rb") as f:
                    data = f.read()
                ctype = "text/html; charset=utf-8" if name.endswith(".html") else "text/javascript"
                self._send(200, data, ctype, no_store)

            def do_POST(self):
                page.paths.append(self.path)
                self._body()
                if self.path == "/change-spec" and page.on_change_spec:
                    page.on_change_spec()
                    self._send(204)
                else:
                    self._send(404, b"not found")

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]

    def origin(self, host="127.0.0.1"):
        return "http://%s:%d" % (host, self.port)


class RelayTarget(_Background):
    """The target of the page's relayed requests. Paths:
      /start        307 to /final (method, body and headers carry over)
      /final        gzip-encoded JSON echo {"method","path","headers","body"} of the request, with
                    two Set-Cookie lines and X-Target: final
      /image.png    `PNG`, a real image
    Every request is recorded in `requests` as a dict.
    """

    PNG = tiny_png()
    COOKIES = ["session=abc123; Path=/; HttpOnly",
               "theme=dark; SameSite=lax; Expires=Wed, 21 Oct 2026 07:28:00 GMT"]

    def __init__(self):
        self.requests = []
        target = self

        class Handler(_Handler):
            def _handle(self):
                body = self._body()
                entry = {"method": self.command, "path": self.path,
                         "headers": {k: v for k, v in self.headers.items()},
                         "body": body.decode("utf-8", "replace")}
                target.requests.append(entry)
                if self.path == "/start":
                    self._send(307, b"", "text/plain", [("Location", "/final")])
                elif self.path == "/final":
                    extra = [("Content-Encoding", "gzip"), ("X-Target", "final")]
                    extra += [("Set-Cookie", c) for c in RelayTarget.COOKIES]
                    self._send(200, gzip.compress(json.dumps(entry).encode()), "application/json",
                               extra)
                elif self.path == "/image.png":
                    self._send(200, RelayTarget.PNG, "image/png")
                else:
                    self._send(404, b"not found")

            do_GET = do_POST = do_DELETE = _handle

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)
