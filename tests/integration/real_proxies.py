"""Real proxy servers from Debian's packages for the tests of a page's own proxy: `TinyProxy`
(an HTTP forward proxy, package tinyproxy) and `MicroSocks` (a SOCKS5 server, package
microsocks). Each runs as the current user on a free 127.0.0.1 port with its configuration and
log in a temporary folder, started when entered as a context manager and killed when left.
"""
import os
import socket
import subprocess
import tempfile
import time

from enginetest.engine import free_port


class _ProxyProcess:
    def __init__(self):
        self.port = free_port()
        self.folder = tempfile.TemporaryDirectory(prefix="engine-proxy-")
        self.log_path = os.path.join(self.folder.name, "proxy.log")
        self.proc = None

    def command(self):
        raise NotImplementedError

    def __enter__(self):
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(self.command(), stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.__exit__()
                    raise AssertionError("%s did not start; its log:\n%s"
                                         % (self.command()[0], self.log()))
                time.sleep(0.05)

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.folder.cleanup()
        return False

    def url(self, scheme, user=None, password=None):
        auth = "" if user is None else "%s:%s@" % (user, password)
        return "%s://%s127.0.0.1:%d" % (scheme, auth, self.port)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class TinyProxy(_ProxyProcess):
    """tinyproxy in the foreground. With `user`, clients must give that user and `password`
    (Basic proxy authentication; tinyproxy's configuration takes letters and digits there).
    Adds "Via: 1.1 tinyproxy ..." to each request it forwards; logs each request line."""

    def __init__(self, user=None, password=None):
        super().__init__()
        self.config = os.path.join(self.folder.name, "tinyproxy.conf")
        lines = ["Port %d" % self.port, "Listen 127.0.0.1", "Timeout 30", "MaxClients 64",
                 'LogFile "%s"' % self.log_path, "LogLevel Info"]
        if user is not None:
            lines.append("BasicAuth %s %s" % (user, password))
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def command(self):
        return ["tinyproxy", "-d", "-c", self.config]

    def requests(self):
        """The request lines tinyproxy received, in order ("GET http://... HTTP/1.1")."""
        out = []
        for line in self.log().splitlines():
            marker = "): "
            if line.startswith("CONNECT") and "Request (file descriptor" in line:
                out.append(line.split(marker, 1)[1])
        return out


class MicroSocks(_ProxyProcess):
    """microsocks; with `user`, clients must give that user and `password` (any bytes). Logs one
    line per connection: "client[N] 127.0.0.1: connected to <host as the client sent it>:<port>"."""

    def __init__(self, user=None, password=None):
        super().__init__()
        self.auth = [] if user is None else ["-u", user, "-P", password]

    def command(self):
        return ["microsocks", "-i", "127.0.0.1", "-p", str(self.port)] + self.auth

    def connections(self):
        """The "host:port" each client connection asked for, in order."""
        return [line.split("connected to ", 1)[1] for line in self.log().splitlines()
                if "connected to " in line]
