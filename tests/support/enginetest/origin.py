"""Local peers the engine relays to, all on 127.0.0.1 on a port chosen by the system and running
in daemon threads while entered as context managers.

`ThreadedServer` serves a socketserver handler class (HTTPS with `tls`, an ssl.SSLContext);
`OriginHandler` is the base of the scripted HTTP origins' handlers: HTTP/1.1 keep-alive, no log
output, each request noted in the server's `requests`, one way to send an answer. `HTTPOrigin` is
a ThreadedServer with that list. `RawOrigin` is the raw-socket counterpart for targets whose
answers must be exact bytes or must break in ways an HTTP library would not allow.
"""
import contextlib
import http.server
import socket
import socketserver
import threading

from .wire import BufferedSocket


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def __init__(self, owner, handler, tls):
        self.owner = owner
        self.tls = tls
        super().__init__(("127.0.0.1", 0), handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls is None:
            return sock, addr
        sock.settimeout(5)  # a client that never finishes its handshake
        conn = self.tls.wrap_socket(sock, server_side=True)
        conn.settimeout(None)
        return conn, addr

    def handle_error(self, request, client_address):
        pass  # refused handshakes and clients that went away are expected in these tests


class ThreadedServer:
    """Serves `handler` (a socketserver request handler class); the handler reaches this object
    as `self.server.owner`."""

    def __init__(self, handler, tls=None):
        self.server = _Server(self, handler, tls)
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls else "http"

    def url(self, path, host="127.0.0.1"):
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def __enter__(self):
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False


class HTTPOrigin(ThreadedServer):
    """A ThreadedServer whose handler notes each request in `requests` (OriginHandler.record)."""

    def __init__(self, handler, tls=None):
        super().__init__(handler, tls)
        self.requests = []


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    @property
    def origin(self):
        return self.server.owner

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, socket.timeout):
            self.close_connection = True

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def record(self, encoding="latin-1"):
        """Reads the body and notes the request in the origin's `requests`. Returns the note:
        method, path (with the query), headers as [name, value] pairs in order, body decoded,
        request line."""
        body = self.read_body()
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode(encoding, "replace"), "line": self.requestline}
        self.origin.requests.append(entry)
        return entry

    def send(self, status, body=b"", ctype="text/plain", extra=()):
        """One whole answer: Content-Type (none when `ctype` is None), the `extra` (name, value)
        headers, Content-Length (not on 204 and 304, which have no body), then the body (not to
        HEAD)."""
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        for name, value in extra:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)


class RawOrigin:
    """A raw-socket server: each connection is served by `serve(conn, number)` (number: 1 for the
    first connection accepted) in a thread of its own, and closed when that returns or fails.
    `accepted` counts connections; `close_all()` shuts every open one from this side, as a target
    that drops idle keep-alive connections does."""

    def __init__(self, backlog=64):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.conns = set()
        self.accepted = 0
        self.stopping = False

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def __enter__(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.listener.close()
        self.close_all()
        return False

    def close_all(self):
        with self.lock:
            conns = list(self.conns)
        for conn in conns:
            with contextlib.suppress(OSError):
                conn.shutdown(socket.SHUT_RDWR)

    def open_connections(self):
        with self.lock:
            return len(self.conns)

    def serve(self, conn, number):
        raise NotImplementedError

    @staticmethod
    def requests_on(conn):
        """Each request read on `conn` as (head text, body bytes), until the peer closes."""
        reader = BufferedSocket(conn)
        while True:
            try:
                yield reader.read_message()
            except EOFError:
                return

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.add(conn)
                self.accepted += 1
                number = self.accepted
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        try:
            self.serve(conn, number)
        except OSError:
            pass
        finally:
            with self.lock:
                self.conns.discard(conn)
            with contextlib.suppress(OSError):
                conn.close()
