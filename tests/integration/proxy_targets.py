"""Local targets for the /proxy tests: a scriptable HTTP origin and a recording forward proxy.

Both are servers of enginetest.origin: on 127.0.0.1, port chosen by the system, used as context
managers.
"""
import gzip
import json
import socketserver
import threading
import time
from urllib.parse import unquote

from enginetest.origin import HTTPOrigin, OriginHandler, ThreadedServer


class _OriginHandler(OriginHandler):
    def _handle(self):
        entry = self.record()
        path, _, query = self.path.partition("?")
        params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        if path == "/echo":
            self.send(200, json.dumps(entry).encode(), "application/json")
        elif path == "/fixed":
            self.send(200, b"fixed body", "text/plain", [("X-Fixed", "1")])
        elif path.startswith("/status/"):
            code = int(path[8:])
            if code in (204, 304):
                self.send(code, ctype=None)
            else:
                self.send(code, b'{"error":"boom"}', "application/json")
        elif path == "/png":
            self.send(200, b"\x89PNG\r\n\x1a\n", "image/png")
        elif path == "/cookies":
            self.send(200, b"ok", "text/plain",
                      [("Set-Cookie", "a=1; Path=/; HttpOnly"),
                       ("Set-Cookie", "b=2; SameSite=lax; Secure")])
        elif path == "/gzip":
            self.send(200, gzip.compress(b"hello gzip"), "text/plain",
                      [("Content-Encoding", "gzip")])
        elif path == "/redirect":
            self.send(int(params.get("code", "302")), b"", "text/plain",
                      [("Location", unquote(params["to"]))])
        elif path == "/chain":
            self.send(301, b"", "text/plain", [("Location", "/chain2")])
        elif path == "/chain2":
            self.send(302, b"", "text/plain", [("Location", "/echo")])
        elif path == "/loop":
            self.send(302, b"", "text/plain", [("Location", "/loop")])
        elif path == "/slow-body":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "50")
            self.end_headers()
            try:
                for _ in range(50):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
        elif path == "/slow-head":
            time.sleep(float(params.get("s", "1")))
            self.send(200, b"late")
        elif path == "/hold":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            self.connection.settimeout(30)
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            self.origin.closed.set()
            self.close_connection = True
        else:
            self.send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = _handle
    do_get = do_delete = _handle  # methods are sent exactly as the page wrote them


class Origin(HTTPOrigin):
    """A scriptable origin. Paths:
      /echo          200 JSON {"method","path","headers","body","line"} of the request received
      /fixed         200 text/plain "fixed body" with one header X-Fixed: 1
      /status/<n>    <n>; 204 and 304 without body or Content-Type
      /png           image/png with 8 bytes
      /cookies       two Set-Cookie lines
      /gzip          gzip-encoded "hello gzip"
      /redirect?code=<n>&to=<url>   <n> with Location <url>
      /chain         301 -> /chain2, 302 -> /echo
      /loop          302 to /loop
      /slow-body     head at once, then one byte every 100 ms for 5 s
      /slow-head?s=<seconds>        waits, then 200
      /hold          head at once, then holds the connection until the client closes it
    Each request is recorded in `requests` (OriginHandler.record); `closed` is set when /hold's
    client goes.
    """

    def __init__(self):
        super().__init__(_OriginHandler)
        self.closed = threading.Event()


class _ProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
        self.server.owner.lines.append(line)
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: 9\r\nConnection: close\r\n\r\nvia proxy")


class RecordingProxy(ThreadedServer):
    """A forward proxy that never forwards: it records each request line in `lines` and answers
    200 with the body "via proxy"."""

    def __init__(self):
        super().__init__(_ProxyHandler)
        self.lines = []
