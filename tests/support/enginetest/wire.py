"""HTTP/1.1 on a plain socket, for tests that must see or send exact bytes: a buffered reader
that takes whole heads, lines and exact byte counts; head parsing; one raw exchange with the
engine; one answer framed by Content-Length."""
import socket
import time

HEAD_END = b"\r\n\r\n"


def header(headers, name):
    """First value of a header in a (name, value) list, letter case ignored; None when absent."""
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def parse_head(head):
    """(first line, [(name, value)]) of an HTTP head given as bytes or text, without its blank
    line."""
    text = head.decode("latin-1") if isinstance(head, bytes) else head
    first, *lines = text.split("\r\n")
    fields = (line.partition(":") for line in lines if line)
    return first, [(name.strip(), value.strip()) for name, _, value in fields]


def status_of(first_line):
    """The status code of an answer's status line."""
    return int(first_line.split(" ")[1])


def content_length(headers):
    """The body length a head announces (0 when it announces none)."""
    return int(header(headers, "Content-Length") or 0)


class BufferedSocket:
    """A blocking socket read through a buffer: a head, a line or an exact count of bytes is
    taken from it and whatever follows stays for the next read. A read that meets the end of the
    stream raises what `closed()` returns."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.eof = False

    def closed(self):
        return EOFError("connection closed")

    def fill(self):
        """Reads what the socket has into the buffer; False at the end of the stream."""
        if self.eof:
            return False
        chunk = self.sock.recv(65536)
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def read_until(self, marker):
        """The bytes before `marker`; the marker itself is consumed."""
        while marker not in self.buf:
            if not self.fill():
                raise self.closed()
        head, _, self.buf = self.buf.partition(marker)
        return head

    def read_exact(self, n):
        while len(self.buf) < n:
            if not self.fill():
                raise self.closed()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_head(self):
        """The next HTTP head (start line and header lines) as bytes, without its blank line."""
        return self.read_until(HEAD_END)

    def read_message(self):
        """The next HTTP message whose body is framed by Content-Length (none: no body):
        (head text, body bytes)."""
        text = self.read_head().decode("latin-1")
        return text, self.read_exact(content_length(parse_head(text)[1]))


def read_response(sock, buf=b""):
    """Reads one answer framed by Content-Length from a blocking socket; `buf` holds bytes already
    read from it. Returns (status, head text, body bytes, bytes read beyond the answer)."""
    reader = BufferedSocket(sock)
    reader.buf = buf
    try:
        text, body = reader.read_message()
    except EOFError:
        raise ConnectionError("closed before the end of the answer: %r" % reader.buf[:200])
    return status_of(text), text, body, reader.buf


def send_raw(port, data, timeout=5, until=None, strict=False):
    """Sends `data` on a fresh connection to 127.0.0.1:`port` and returns the bytes that come
    back until the peer closes the connection, `timeout` seconds pass, or `until(received)` holds
    after a read. `strict`: the time passing first is an error (socket.timeout)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        received = b""
        deadline = time.monotonic() + timeout
        while True:
            if time.monotonic() >= deadline:
                if strict:
                    raise socket.timeout("no end of the answer within %s s" % timeout)
                break
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                if strict:
                    raise
                break
            if not chunk:
                break
            received += chunk
            if until is not None and until(received):
                break
        return received
    finally:
        s.close()
