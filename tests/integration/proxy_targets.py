"""Local targets for the /proxy tests: a scriptable HTTP origin and a recording forward proxy.

Standard library only. Every server listens on 127.0.0.1 on a port chosen by the system and runs
in a daemon thread; use them as context managers.
"""
import gzip
import http.server
import json
import socket
import socketserver
import threading
import time


class Origin:
    """A scriptable origin. Paths:
      /echo          200 JSON {"method","path","headers","body"} of the request received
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
    Each request is recorded in `requests` as a dict; `closed` is set when /hold's client goes.
    """

    def __init__(self):
        self.requests = []
        self.closed = threading.Event()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _record(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                entry = {"method": self.command, "path": self.path,
                         "headers": [[k, v] for k, v in self.headers.items()],
                         "body": body.decode("latin-1"), "line": self.requestline}
                origin.requests.append(entry)
                return entry

            def _send(self, status, body=b"", ctype="text/plain", extra=()):
                self.send_response(status)
                if ctype is not None:
                    self.send_header("Content-Type", ctype)
                for k, v in extra:
                    self.send_header(k, v)
                if status not in (204, 304):
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if body and self.command != "HEAD":
                    self.wfile.write(body)

            def _handle(self):
                entry = self._record()
                path, _, query = self.path.partition("?")
                params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
                if path == "/echo":
                    self._send(200, json.dumps(entry).encode(), "application/json")
                elif path == "/fixed":
                    self._send(200, b"fixed body", "text/plain", [("X-Fixed", "1")])
                elif path.startswith("/status/"):
                    code = int(path[8:])
                    if code in (204, 304):
                        self._send(code, ctype=None)
                    else:
                        self._send(code, b'{"error":"boom"}', "application/json")
                elif path == "/png":
                    self._send(200, b"\x89PNG\r\n\x1a\n", "image/png")
                elif path == "/cookies":
                    self._send(200, b"ok", "text/plain",
                               [("Set-Cookie", "a=1; Path=/; HttpOnly"),
                                ("Set-Cookie", "b=2; SameSite=lax; Secure")])
                elif path == "/gzip":
                    self._send(200, gzip.compress(b"hello gzip"), "text/plain",
                               [("Content-Encoding", "gzip")])
                elif path == "/redirect":
                    from urllib.parse import unquote
                    self._send(int(params.get("code", "302")), b"", "text/plain",
                               [("Location", unquote(params["to"]))])
                elif path == "/chain":
                    self._send(301, b"", "text/plain", [("Location", "/chain2")])
                elif path == "/chain2":
                    self._send(302, b"", "text/plain", [("Location", "/echo")])
                elif path == "/loop":
                    self._send(302, b"", "text/plain", [("Location", "/loop")])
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
                    self._send(200, b"late")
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
                    origin.closed.set()
                    self.close_connection = True
                else:
                    self._send(404, b"not found")

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _handle
            do_get = do_delete = _handle  # methods are sent exactly as the page wrote them

            def do_HEAD(self):
                self._handle()

            def handle_one_request(self):
                try:
                    super().handle_one_request()
                except (ConnectionError, socket.timeout):
                    self.close_connection = True

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True
            request_queue_size = 1024

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


class RecordingProxy:
    """A forward proxy that never forwards: it records each request line and answers 200 with
    the body "via proxy"."""

    def __init__(self):
        self.lines = []
        proxy = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
                proxy.lines.append(line)
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                 b"Content-Length: 9\r\nConnection: close\r\n\r\nvia proxy")

        class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False
