"""A minimal WebSocket client (RFC 6455) over a plain socket, standard library only.

Used by the integration tests to join the engine's WebSocket routes the way a page does:
`WsClient.connect` performs the opening handshake (or reports the refusal), `recv` returns one
whole message, `send_text`, `ping` and `close` write masked frames as a client must.
"""
import base64
import hashlib
import os
import socket
import struct
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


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


class WsClient:
    def __init__(self, sock):
        self.sock = sock
        self._buf = b""

    @classmethod
    def connect(cls, port, path, headers=None, timeout=10, host="127.0.0.1"):
        """Opens a WebSocket to ws://host:port/path. `headers`: extra handshake headers (dict);
        an "Origin" is sent only when given there. Raises HandshakeRefused on a non-101 answer."""
        sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET %s HTTP/1.1" % path, "Host: %s:%d" % (host, port), "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        for name, value in (headers or {}).items():
            lines.append("%s: %s" % (name, value))
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        client = cls(sock)
        head = client._read_until(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        status = int(status_line.split(" ")[1])
        answer_headers = []
        for line in header_lines:
            if line:
                name, _, value = line.partition(":")
                answer_headers.append((name.strip(), value.strip()))
        if status != 101:
            body = client._read_body(answer_headers)
            sock.close()
            raise HandshakeRefused(status, answer_headers, body)
        expected = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        accept = [v for k, v in answer_headers if k.lower() == "sec-websocket-accept"]
        if accept != [expected]:
            sock.close()
            raise AssertionError("bad Sec-WebSocket-Accept: %r" % accept)
        return client

    # ---- reading ---------------------------------------------------------------------------
    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionClosed()
        self._buf += chunk

    def _read_until(self, marker):
        while marker not in self._buf:
            self._fill()
        head, _, self._buf = self._buf.partition(marker)
        return head

    def _read_exact(self, n):
        while len(self._buf) < n:
            self._fill()
        data, self._buf = self._buf[:n], self._buf[n:]
        return data

    def _read_body(self, headers):
        length = [v for k, v in headers if k.lower() == "content-length"]
        if length:
            return self._read_exact(int(length[0]))
        return self._buf

    def _read_frame(self):
        b0, b1 = self._read_exact(2)
        fin, opcode = bool(b0 & 0x80), b0 & 0x0F
        masked, length = bool(b1 & 0x80), b1 & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._read_exact(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._read_exact(8))[0]
        mask = self._read_exact(4) if masked else None
        payload = self._read_exact(length)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return fin, opcode, masked, payload

    def recv(self, timeout=None):
        """Returns (opcode, payload bytes) of the next data message; answers pings; raises
        ConnectionClosed on a close frame or a closed socket, socket.timeout after `timeout`."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        message_opcode, parts = None, []
        while True:
            fin, opcode, masked, payload = self._read_frame()
            if masked:
                raise AssertionError("server frames must not be masked")
            if opcode == OP_PING:
                self._send_frame(OP_PONG, payload)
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

    def expect_nothing(self, seconds):
        """Asserts that no data message arrives within `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                opcode, payload = self.recv(timeout=left)
            except socket.timeout:
                return
            raise AssertionError("unexpected message: %r" % payload[:200])

    # ---- writing ---------------------------------------------------------------------------
    def _send_frame(self, opcode, payload, fin=True):
        header = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send_text(self, text):
        self._send_frame(OP_TEXT, text.encode("utf-8") if isinstance(text, str) else text)

    def ping(self, payload=b"hi"):
        self._send_frame(OP_PING, payload)

    def wait_pong(self, timeout=5):
        """Reads until a pong arrives (data messages in between are an error); returns its payload."""
        self.sock.settimeout(timeout)
        while True:
            fin, opcode, masked, payload = self._read_frame()
            if opcode == OP_PONG:
                return payload
            if opcode == OP_PING:
                self._send_frame(OP_PONG, payload)
                continue
            raise AssertionError("expected a pong, got opcode %d" % opcode)

    def close(self, code=1000):
        """Sends a close frame and shuts the socket."""
        try:
            self._send_frame(OP_CLOSE, struct.pack("!H", code))
        except OSError:
            pass
        self.abort()

    def abort(self):
        """Closes the socket without a close frame."""
        try:
            self.sock.close()
        except OSError:
            pass
