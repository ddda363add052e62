"""Runs the Node WebSocket peers of ws_peers/ (page client and target server, on the `ws`
package installed by `npm ci --prefix tests`) and makes the test certificates for wss targets."""
import json
import os
import queue
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class TargetServer:
    """node target_server.js MODE; `events` collects its JSON lines."""

    def __init__(self, mode, tls=None, protocol=None, client_ca=None):
        args = ["node", os.path.join(HERE, "target_server.js"), mode]
        if tls:
            args += ["--tls", tls[0], tls[1]]
        if client_ca:
            args += ["--client-ca", client_ca]
        if protocol:
            args += ["--protocol", protocol]
        self._start(args)

    def _start(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.events = []
        self._lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        first = self._lines.get(timeout=20)
        if not first or not first.startswith("LISTENING "):
            raise RuntimeError("target server did not start: %r" % first)
        self.port = int(first.split()[1])

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode().strip()
            if line.startswith("{"):
                self.events.append(json.loads(line))
            self._lines.put(line)
        self._lines.put(None)

    def url(self, scheme="ws", host="127.0.0.1", path="/echo"):
        return "%s://%s:%d%s" % (scheme, host, self.port, path)

    def wait_event(self, name, timeout=10, **attrs):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for event in list(self.events):
                if event.get("event") == name and all(event.get(k) == v for k, v in attrs.items()):
                    return event
            time.sleep(0.02)
        raise AssertionError("target event %r not seen; events: %r" % (name, self.events))

    def wait_events(self, name, count, timeout=10):
        """Waits until `count` events named `name` were seen (the peer's output arrives
        asynchronously); returns them."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in list(self.events) if e.get("event") == name]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class GraphQLTarget(TargetServer):
    """node graphql_target.js: a graphql-transport-ws target; `events` collects its JSON lines."""

    def __init__(self):
        self._start(["node", os.path.join(HERE, "graphql_target.js")])


def run_page(url, actions, origin=None, timeout=40, protocols=None):
    """Runs node page_client.js to its end; returns its events (dicts) in order. `protocols`: the
    subprotocols the page's socket offers."""
    args = ["node", os.path.join(HERE, "page_client.js"), url, json.dumps(actions)]
    if origin or protocols is not None:
        args.append(origin or "")
    if protocols is not None:
        args.append(json.dumps(protocols))
    out = subprocess.run(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout, check=False)
    return [json.loads(line) for line in out.stdout.decode().splitlines() if line.startswith("{")]


def make_certificate(directory, name, san):
    """A self-signed certificate (usable as its own trust anchor) and key made by the openssl
    command for the subjectAltName `san`; returns (cert file, key file)."""
    cert = os.path.join(directory, name + ".crt")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key
