"""Local targets and a page-side reader for the /sse tests.

`StreamOrigin` is an event-stream origin with scripted streams; `PageStream` is the page: it posts
to /sse over a raw socket and reads the chunked answer chunk by chunk, recording when each chunk
arrived. Both sides take their times from time.monotonic() of this process, so a chunk's arrival
can be compared with the moment the target sent it. Standard library only.
"""
import contextlib
import gzip
import json
import socket
import struct
import threading
import time
import zlib
from urllib.parse import parse_qs, unquote

from enginetest.origin import HTTPOrigin, OriginHandler
from enginetest.wire import BufferedSocket, parse_head, status_of

PATTERN = bytes(range(256)) * 256  # 64 KiB of a known pattern for the bulk stream


def event(seq, sent):
    """One server-sent event carrying its number and its send time."""
    return ('id: %d\ndata: {"seq":%d,"sent":%.6f}\n\n' % (seq, seq, sent)).encode()


def parse_events(data):
    """The data objects of the events in a stream body, in order."""
    out = []
    for block in data.decode().split("\n\n"):
        for line in block.split("\n"):
            if line.startswith("data: "):
                out.append(json.loads(line[6:]))
    return out


class _StreamHandler(OriginHandler):
    def _head(self, status=200, ctype="text/event-stream", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Cache-Control", "max-age=60")
        self.send_header("X-Target", "1")
        self.send_header("Set-Cookie", "t=1")
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def _end(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _handle(self):
        entry = self.record()
        path, _, query = self.path.partition("?")
        params = {k: v[0] for k, v in parse_qs(query).items()}
        n = int(params.get("n", "3"))
        interval = float(params.get("interval", "0"))
        try:
            if path == "/events":
                self._head()
                for i in range(n):
                    if i:
                        time.sleep(interval)
                    self._chunk(event(i, time.monotonic()))
                self._end()
            elif path == "/bulk":
                self._bulk(int(params.get("total", str(1 << 20))))
            elif path == "/break":
                self._head()
                for i in range(n):
                    self._chunk(event(i, time.monotonic()))
                time.sleep(0.2)  # the events are read before the connection breaks
                mode = params.get("mode")
                if mode == "reset":
                    # Close with linger 0 and no FIN first: the engine sees a reset.
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               struct.pack("ii", 1, 0))
                    self.rfile.close()
                    self.connection.close()
                elif mode == "midchunk":
                    self.wfile.write(b"100\r\npartial")
                    self.wfile.flush()
                self.close_connection = True
            elif path == "/drip":
                self._head()
                i = 0
                while True:
                    self._chunk(event(i, time.monotonic()))
                    i += 1
                    time.sleep(interval or 0.1)
            elif path == "/gzip-events":
                self._head(extra=[("Content-Encoding", "gzip")])
                packer = zlib.compressobj(wbits=31)
                for i in range(n):
                    if i:
                        time.sleep(interval)
                    self._chunk(packer.compress(event(i, time.monotonic())) +
                                packer.flush(zlib.Z_SYNC_FLUSH))
                self._chunk(packer.flush())
                self._end()
            elif path == "/slow-head":
                # Waits before the head, watching for the client to go away meanwhile.
                deadline = time.monotonic() + float(params.get("s", "5"))
                self.connection.settimeout(0.05)
                while time.monotonic() < deadline:
                    try:
                        if self.connection.recv(1, socket.MSG_PEEK) == b"":
                            self.origin.head_wait_closed.set()
                            self.close_connection = True
                            return
                    except socket.timeout:
                        pass
                self.connection.settimeout(None)
                self._head()
                self._chunk(event(0, time.monotonic()))
                self._end()
            elif path == "/missing":
                self.send(404, b'{"error":"no such stream"}', "application/json",
                          [("X-Target", "1")])
            elif path == "/redirect-once":
                self.send(302, b"", "text/plain", [("Location", unquote(params["to"]))])
            elif path == "/loop":
                self.send(302, b"", "text/plain", [("Location", "/loop")])
            elif path == "/echo":
                self._head()
                self._chunk(b"data: %s\n\n" % json.dumps(entry).encode())
                self._end()
            elif path == "/echo-events":
                self._head()
                self._chunk(b"data: %s\n\n" % json.dumps(entry).encode())
                for i in range(int(params.get("count", "0"))):
                    time.sleep(interval)
                    self._chunk(event(i, time.monotonic()))
                self._end()
            else:
                self.send(404, b"not found", "text/plain")
        except OSError:
            self.close_connection = True
            if path == "/drip":
                self.origin.closed.set()

    def _bulk(self, total):
        self._head(ctype="application/octet-stream")
        self.origin.bulk_sent = 0
        self.origin.bulk_done.clear()
        try:
            while self.origin.bulk_sent < total:
                piece = PATTERN[:min(len(PATTERN), total - self.origin.bulk_sent)]
                self._chunk(piece)
                self.origin.bulk_sent += len(piece)
            self._end()
        finally:
            self.origin.bulk_done.set()

    def __getattr__(self, name):
        # Every method, in any letter case, is answered the same way ("delete" included).
        if name.startswith("do_"):
            return self._handle
        raise AttributeError(name)


class StreamOrigin(HTTPOrigin):
    """A scriptable event-stream origin on 127.0.0.1, port chosen by the system. Paths:
      /events?n=<n>&interval=<s>   n events, one every <s> seconds, in chunked coding, then the end
      /bulk?total=<bytes>          the known pattern as fast as possible in 64 KiB writes; the bytes
                                   written so far are in `bulk_sent`
      /break?n=<n>&mode=close|midchunk|reset   n events, then the connection is closed without
                                   the last chunk, closed half-way through a chunk that announced
                                   256 bytes and brought 7 ("partial"), or reset (RST)
      /drip?interval=<s>           one event every <s> seconds until the client goes; `closed` is
                                   set then
      /gzip-events?n=<n>&interval=<s>  like /events, gzip-encoded, each event flushed on its own
      /slow-head?s=<s>             waits <s> seconds before the head of a one-event stream;
                                   `head_wait_closed` is set when the client goes meanwhile
      /missing                     404 with a JSON body
      /redirect-once?to=<path>     302 to <path>
      /loop                        302 to /loop
      /echo                        one event holding the request as JSON (method, path, headers,
                                   body), then the end
      /echo-events?count=<n>&interval=<s>  that event, then n numbered events, one every <s>
                                   seconds, then the end
    Every request is recorded in `requests`. Every stream answer also carries the headers
    X-Target and Set-Cookie, which the engine must not pass on. `ssl_context` makes it HTTPS.
    """

    def __init__(self, ssl_context=None):
        super().__init__(_StreamHandler, ssl_context)
        self.closed = threading.Event()
        self.head_wait_closed = threading.Event()
        self.bulk_sent = 0
        self.bulk_done = threading.Event()


class PageStream(BufferedSocket):
    """The page's side of one POST /sse (or another streaming route, `path`), over a raw socket.

    read_head() gives the status and the header list; next_chunk() gives (arrival time, bytes)
    for each chunk of a chunked answer, and None at its proper end (the last chunk) or when the
    engine closes the connection (or resets it) first; `ended` then tells which of the two it was.
    `rcvbuf` makes the page's receive buffer small, for a page that reads slowly.
    """

    def __init__(self, port, payload, headers=(), timeout=10, rcvbuf=None, path="/sse"):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        super().__init__(sock)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.settimeout(timeout)
        sock.connect(("127.0.0.1", port))
        body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        head = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port,
                "Content-Type: application/json", "Content-Length: %d" % len(body)]
        head += ["%s: %s" % kv for kv in headers]
        sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        self.ended = None   # True: last chunk seen; False: closed before it
        self.status = None
        self.headers = []

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def fill(self):
        try:
            return super().fill()
        except ConnectionResetError:
            self.eof = True
            return False

    def read_head(self):
        try:
            status_line, self.headers = parse_head(super().read_head())
        except EOFError:
            raise AssertionError("connection closed before the answer head")
        self.status = status_of(status_line)
        return self.status, self.headers

    def next_chunk(self):
        try:
            size = int(self.read_until(b"\r\n").split(b";")[0], 16)
            data = self.read_exact(size + 2) if size else None
        except EOFError:
            self.ended = False
            return None
        if data is None:
            with contextlib.suppress(EOFError):
                self.read_until(b"\r\n")  # the blank line after the last chunk
            self.ended = True
            return None
        return time.monotonic(), data[:-2]

    def chunks(self):
        """Every remaining chunk as (arrival time, bytes)."""
        out = []
        while True:
            chunk = self.next_chunk()
            if chunk is None:
                return out
            out.append(chunk)


def gunzip(data):
    return gzip.decompress(data)
