"""The WebSocket wire (RFC 6455): the one frame codec of the tests (`frame_bytes` writes a frame,
`FrameSocket.read_frame` reads one), the opening handshake's texts, and `WsClient`, a client that
joins the engine's WebSocket routes the way a page does."""
import base64
import hashlib
import os
import socket
import struct
import time

from .wire import BufferedSocket, content_length, header, parse_head, status_of

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


def new_key():
    """A fresh Sec-WebSocket-Key."""
    return base64.b64encode(os.urandom(16)).decode()


def accept_key(key):
    """The Sec-WebSocket-Accept value that answers `key`."""
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def upgrade_request(path, host, key, headers=(), method="GET"):
    """The bytes of an opening handshake for `path`: the standard lines, then the (name, value)
    pairs of `headers` in order."""
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: " + host, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    lines += ["%s: %s" % (name, value) for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def switching_answer(key):
    """The 101 answer's head, blank line included, to a handshake that sent `key`."""
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_key(key)).encode()


def frame_head(opcode, length, fin=True, mask=None, rsv=0):
    """A frame's header announcing `length` payload bytes, with the masking key `mask` (4 bytes)
    when given."""
    bit = 0x80 if mask is not None else 0
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    if length < 126:
        head += bytes([bit | length])
    elif length < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", length)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", length)
    return head + (mask or b"")


def frame_bytes(opcode, payload, fin=True, masked=True, rsv=0):
    """One whole frame; a masked one gets a fresh random key, as a client's must."""
    if not masked:
        return frame_head(opcode, len(payload), fin, None, rsv) + payload
    mask = os.urandom(4)
    return (frame_head(opcode, len(payload), fin, mask, rsv)
            + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


class FrameSocket(BufferedSocket):
    """A socket carrying frames, on either side of a connection. `timeout`: the socket's time-out
    for each read, when given."""

    def __init__(self, sock, timeout=None):
        super().__init__(sock)
        if timeout is not None:
            sock.settimeout(timeout)

    def read_frame(self):
        """(fin, opcode, mask or None, unmasked payload) of the next frame."""
        b0, b1 = self.read_exact(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack("!H", self.read_exact(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self.read_exact(8))[0]
        mask = self.read_exact(4) if b1 & 0x80 else None
        payload = self.read_exact(length)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, mask, payload

    def send_frame(self, opcode, payload, fin=True, masked=True, rsv=0):
        self.sock.sendall(frame_bytes(opcode, payload, fin, masked, rsv))

    def sees_end(self, timeout=5):
        """True when the peer closes the connection (no more bytes) within `timeout`."""
        self.sock.settimeout(timeout)
        try:
            while not self.buf:
                if not self.fill():
                    return True
            return False
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class HandshakeRefused(Exception):
    """The server answered the opening handshake with something other than 101."""

    def __init__(self, status, headers, body):
        super().__init__("handshake refused with status %d" % status)
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body


class ConnectionClosed(Exception):
    """The connection ended (close frame received or the socket closed)."""

    def __init__(self, code=None, reason=b""):
        super().__init__("connection closed (code %r)" % (code,))
        self.code = code
        self.reason = reason


class WsClient(FrameSocket):
    """A client's side of one WebSocket: `connect` performs the opening handshake (or reports the
    refusal), `recv` returns one whole message, `send_text`, `ping` and `close` write masked
    frames as a client must."""

    def closed(self):
        return ConnectionClosed()

    @classmethod
    def connect(cls, port, path, headers=None, timeout=10, host="127.0.0.1"):
        """Opens a WebSocket to ws://host:port/path. `headers`: extra handshake headers (dict);
        an "Origin" is sent only when given there. Raises HandshakeRefused on a non-101 answer."""
        sock = socket.create_connection((host, port), timeout=timeout)
        key = new_key()
        sock.sendall(upgrade_request(path, "%s:%d" % (host, port), key, (headers or {}).items()))
        client = cls(sock)
        status_line, answer_headers = parse_head(client.read_head())
        status = status_of(status_line)
        if status != 101:
            if header(answer_headers, "Content-Length") is not None:
                body = client.read_exact(content_length(answer_headers))
            else:
                body = client.buf
            sock.close()
            raise HandshakeRefused(status, answer_headers, body)
        accept = [v for k, v in answer_headers if k.lower() == "sec-websocket-accept"]
        if accept != [accept_key(key)]:
            sock.close()
            raise AssertionError("bad Sec-WebSocket-Accept: %r" % accept)
        return client

    # ---- reading ---------------------------------------------------------------------------
    def recv(self, timeout=None):
        """Returns (opcode, payload bytes) of the next data message; answers pings; raises
        ConnectionClosed on a close frame or a closed socket, socket.timeout after `timeout`."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        message_opcode, parts = None, []
        while True:
            fin, opcode, mask, payload = self.read_frame()
            if mask is not None:
                raise AssertionError("server frames must not be masked")
            if opcode == OP_PING:
                self.send_frame(OP_PONG, payload)
                continue
            if opcode == OP_PONG:
                self.last_pong = payload
                continue
            if opcode == OP_CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                raise ConnectionClosed(code, payload[2:])
            if opcode != OP_CONT:
                message_opcode = opcode
            parts.append(payload)
            if fin:
                return message_opcode, b"".join(parts)

    def recv_text(self, timeout=None):
        opcode, payload = self.recv(timeout)
        if opcode != OP_TEXT:
            raise AssertionError("expected a text message, got opcode %d" % opcode)
        return payload

    def messages_within(self, seconds):
        """Yields (opcode, payload) of each data message that arrives within `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                message = self.recv(timeout=left)
            except socket.timeout:
                return
            yield message

    def expect_nothing(self, seconds):
        """Asserts that no data message arrives within `seconds`."""
        for _, payload in self.messages_within(seconds):
            raise AssertionError("unexpected message: %r" % payload[:200])

    def wait_pong(self, timeout=5):
        """Reads until a pong arrives (a data message first is an error); returns its payload."""
        self.sock.settimeout(timeout)
        while True:
            _, opcode, _, payload = self.read_frame()
            if opcode == OP_PONG:
                return payload
            if opcode == OP_PING:
                self.send_frame(OP_PONG, payload)
                continue
            raise AssertionError("expected a pong, got opcode %d" % opcode)

    # ---- writing ---------------------------------------------------------------------------
    def send_text(self, text):
        self.send_frame(OP_TEXT, text.encode("utf-8") if isinstance(text, str) else text)

    def ping(self, payload=b"hi"):
        self.send_frame(OP_PING, payload)

    def close(self, code=1000):
        """Sends a close frame and shuts the socket."""
        try:
            self.send_frame(OP_CLOSE, struct.pack("!H", code))
        except OSError:
            pass
        self.abort()

    def abort(self):
        """Closes the socket without a close frame."""
        try:
            self.sock.close()
        except OSError:
            pass
