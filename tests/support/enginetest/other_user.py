"""A client run as another operating-system user: it sends raw bytes to a loopback port and
returns what comes back until the engine closes the connection (or 5 seconds pass: an accepted
WebSocket stays open). Switching users needs root and setpriv; `can_switch_user` says whether
the tests that need it can run."""
import os
import shutil
import subprocess
import sys

NOBODY = 65534

CLIENT = r"""
import socket, sys
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
sock.sendall(bytes.fromhex(sys.argv[2]))
answer = b""
try:
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        answer += chunk
except OSError:
    pass
sys.stdout.buffer.write(answer)
"""


def can_switch_user():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def start_as(uid, port, data):
    """The client as a running process (its answer comes on its standard output)."""
    command = [sys.executable, "-c", CLIENT, str(port), data.hex()]
    if uid != os.geteuid():
        command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"] + command
    return subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd="/")


def exchange_as(uid, port, data, timeout=30):
    """The raw answer to `data` sent by a process running as `uid`."""
    client = start_as(uid, port, data)
    try:
        answer, _ = client.communicate(timeout=timeout)
    finally:
        client.kill()
    if client.returncode != 0:
        raise RuntimeError("the client as uid %d failed (%d)" % (uid, client.returncode))
    return answer
