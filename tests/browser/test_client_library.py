"""The browser client library (clients/js) used by a page of another origin in headless Chromium.

The page (client_page/) imports the library as plain ES modules served by its own origin, the way a
page developer would ship it, and calls real engines through it: one whose ALLOWED_ORIGINS lists
the page's origin, one that also requires a token, one that lists another origin only and one on
the default "*" that sits on a candidate port other than the first (a server that is not the
engine holds the first). Targets are the shared local peers. The browser runs once for the class
(drive.js); each test checks what one part of the page saw. The screenshot of the result table is
kept in BROWSER_ARTEFACTS.
"""
import base64
import email.parser
import email.policy
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import tempfile
import threading
import time
import unittest
import urllib.parse

from browser_peers import RelayTarget, write_spec
from drive_run import require_chromium, run_drive
from enginetest.certs import Authority
from enginetest.engine import Engine, free_port
from enginetest.origin import OriginHandler, ThreadedServer
from sse_targets import StreamOrigin
from ws_peers.peers import TargetServer

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_FOLDER = os.path.join(HERE, "client_page")
LIBRARY_FOLDER = os.path.join(HERE, "..", "..", "clients", "js")

ENGINE_NAME = "Torvex Go Proxy Engine v2.0"
REBOUND_HOST = "rebind.test"
OTHER_ORIGIN = "http://other.example:8000"
TOKEN = "client-library-secret-7f3a"
FIRST_CANDIDATE = 10533
LATER_CANDIDATES = [10534, 10535, 8080, 8081]
SPEC_BEFORE = "openapi: 3.0.0\n"
SPEC_AFTER = 'openapi: 3.0.0\ninfo: {title: "changed for the client library"}\n'
OLD_MTIME_NS = 1_600_000_000 * 1_000_000_000
REQUEST_ID = re.compile(r"^req-\d+-\d+$")
CHECKS = ["discovery", "proxyJson", "proxyBinary", "targetFailure", "sse", "sseAbort", "stream",
          "wsTunnel", "watch", "refusals", "fetchApi", "tunnelOptions", "malformed", "verifyDefault",
          "eventsOverStream"]
# The file the page uploads in a FormData: every byte value, so nothing may be lost on the way.
UPLOAD_BYTES = bytes(range(256)) + b"\r\n--\r\n\x00\xff"


class _ClientPageHandler(OriginHandler):
    """The page's origin: the page, the library under /lib/, the settings and the change hook."""

    def do_GET(self):
        page = self.origin
        page.paths.append(self.path)
        path = self.path.partition("?")[0]
        if path == "/config.json":
            self.send(200, json.dumps(page.config).encode(), "application/json",
                      [("Cache-Control", "no-store")])
            return
        file = page.file_for(path)
        if file is None:
            self.send(404, b"not found")
            return
        with open(file, "rb") as f:
            data = f.read()
        ctype = "text/html; charset=utf-8" if file.endswith(".html") else "text/javascript"
        self.send(200, data, ctype, [("Cache-Control", "no-store")])

    def do_POST(self):
        page = self.origin
        page.paths.append(self.path)
        self.read_body()
        path, _, query = self.path.partition("?")
        if path == "/change-spec" and page.on_change_spec:
            page.on_change_spec()
            self.send(204)
        elif path == "/relays-done" and page.relays_done:
            count = int(urllib.parse.parse_qs(query)["count"][0])
            self.send(200, json.dumps(page.relays_done(count)).encode(), "application/json")
        else:
            self.send(404, b"not found")


class ClientPageServer(ThreadedServer):
    """Serves /index.html and /page.js of client_page/, and /lib/index.js and /lib/src/*.js of the
    library; /config.json is `config`; POST /change-spec calls `on_change_spec()`; POST
    /relays-done?count=N answers `relays_done(N)` as JSON."""

    def __init__(self, on_change_spec, relays_done=None):
        super().__init__(_ClientPageHandler)
        self.config = {}
        self.paths = []
        self.on_change_spec = on_change_spec
        self.relays_done = relays_done

    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    @staticmethod
    def file_for(path):
        if path in ("/", "/index.html"):
            return os.path.join(PAGE_FOLDER, "index.html")
        if path == "/page.js":
            return os.path.join(PAGE_FOLDER, "page.js")
        match = re.fullmatch(r"/lib/(index\.js|src/[a-z0-9_]+\.js)", path)
        if match:
            file = os.path.join(LIBRARY_FOLDER, match.group(1))
            return file if os.path.isfile(file) else None
        return None


class _NotTheEngine(http.server.BaseHTTPRequestHandler):
    """Any HTTP server that is not the engine: 404 to every path."""

    def do_GET(self):
        self.server.paths.append(self.path)
        body = b"not the engine"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def hold_first_candidate():
    """A server that is not the engine on the first candidate port, or None when the port is busy."""
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", FIRST_CANDIDATE), _NotTheEngine)
    except OSError:
        return None
    server.daemon_threads = True
    server.paths = []
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def release(server):
    server.shutdown()
    server.server_close()


def without_elapsed(text):
    """A client error text with the connect attempt's duration ("after 7 ms") taken out."""
    return re.sub(r"after \d+ ms", "after N ms", text)


class ClientLibraryBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_chromium()
        folder = tempfile.mkdtemp(prefix="engine-client-library-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        cls.spec_file = os.path.join(folder, "spec.yaml")
        write_spec(cls.spec_file, SPEC_BEFORE, OLD_MTIME_NS)

        cls.page = cls.enterClassContext(ClientPageServer(on_change_spec=cls._change_spec,
                                                            relays_done=cls._relays_done))
        cls.relay = cls.enterClassContext(RelayTarget())
        cls.events = cls.enterClassContext(StreamOrigin())
        cls.echo = TargetServer("echo")
        cls.addClassCleanup(cls.echo.stop)
        # An authority that the engine does not trust, and a server certificate of it for a wss
        # echo target (reached with a TLS profile) and an https event-stream origin.
        cls.authority = Authority(folder, "Client Library Test CA")
        server_cert = cls.authority.issue("localhost")
        cls.secure_echo = TargetServer("echo", tls=(server_cert.cert_path, server_cert.key_path))
        cls.addClassCleanup(cls.secure_echo.stop)
        server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_tls.load_cert_chain(server_cert.cert_path, server_cert.key_path)
        cls.untrusted = cls.enterClassContext(StreamOrigin(server_tls))

        cls.placeholder = hold_first_candidate()
        if cls.placeholder:
            cls.addClassCleanup(release, cls.placeholder)
        page_origin = cls.page.origin()
        cls.listed = cls.enterClassContext(Engine(env={"ALLOWED_ORIGINS": page_origin}))
        cls.token = cls.enterClassContext(Engine(env={"ALLOWED_ORIGINS": page_origin, "ENGINE_TOKEN": TOKEN}))
        cls.other = cls.enterClassContext(Engine(env={"ALLOWED_ORIGINS": OTHER_ORIGIN}))
        cls.star = cls.enterClassContext(Engine(port=LATER_CANDIDATES[0]))
        # Discovery is checked when the first candidate holds the stand-in and the default engine
        # found a later candidate (other programs may hold those ports).
        cls.discovery = bool(cls.placeholder) and cls.star.port in LATER_CANDIDATES
        cls.closed_port = free_port()

        cls.page.config = {
            "engines": {"listed": cls.listed.port, "token": cls.token.port, "other": cls.other.port,
                        "star": cls.star.port},
            "token": TOKEN,
            "targets": {
                "redirect": cls.relay.url("/start"),
                "png": cls.relay.url("/image.png"),
                "events": cls.events.url("/events?n=3&interval=0.1"),
                "drip": cls.events.url("/drip?interval=0.1"),
                "cut": cls.events.url("/break?n=1&mode=close"),
                "echo": cls.echo.url(path=""),
                "upload": cls.relay.url("/upload"),
                "pngByFetch": cls.relay.url("/image.png?fetch"),
                "pngMalformed": cls.relay.url("/image.png?malformed"),
                "secureEcho": cls.secure_echo.url("wss", "localhost", ""),
                "untrusted": cls.untrusted.url("/events?n=1"),
                "eventsEcho": cls.events.url("/echo?over-stream"),
                "twoEvents": cls.events.url("/events?n=2&resume"),
            },
            "uploadBytes": list(UPLOAD_BYTES),
            "tlsCa": cls.authority.cert_pem,
            "specFile": cls.spec_file,
            "closedPort": cls.closed_port,
            "reboundHost": REBOUND_HOST,
            "discovery": cls.discovery,
            "checks": CHECKS,
        }
        visits = [{"name": "client-library", "kind": "page", "url": "%s/index.html" % page_origin}]
        report, cls.driver_stderr = run_drive(folder, visits, REBOUND_HOST)
        cls.visit = report["visits"]["client-library"]
        cls.driver_failures = report["failures"]

    @classmethod
    def _change_spec(cls):
        write_spec(cls.spec_file, SPEC_AFTER, OLD_MTIME_NS + 10**10)

    @classmethod
    def _relays_done(cls, count):
        """The number of event-stream relays that the listed engine has ended, once it reaches
        `count` or after 5 s."""
        deadline = time.monotonic() + 5
        while True:
            done = len([e for e in cls.listed.logs() if e.get("msg") == "sse relay done"])
            if done >= count or time.monotonic() > deadline:
                return done
            time.sleep(0.05)

    def seen(self, check):
        results = self.visit.get("results") or {}
        self.assertIn(check, results, "no result for %s: %s" % (check, results.get("setup")))
        seen = results[check]
        self.assertNotIn("error", seen, "%s threw" % check)
        return seen

    def logs(self, engine, msg):
        return [e for e in engine.logs() if e.get("msg") == msg]

    def echo_connections(self, path):
        return [e for e in self.echo.events if e["event"] == "connection" and e["url"] == path]

    def test_page_finished_without_page_errors(self):
        self.assertEqual(self.driver_failures, [], "%s\nconsole: %s\npaths: %s" % (self.driver_stderr, self.visit["console"], self.page.paths))
        self.assertEqual(self.visit["pageErrors"], [])
        self.assertGreater(os.path.getsize(self.visit["screenshot"]), 1000)
        # The library was loaded as modules from the page's origin, every file of it.
        loaded = {p for p in self.page.paths if p.startswith("/lib/")}
        self.assertIn("/lib/index.js", loaded)
        self.assertIn("/lib/src/client.js", loaded)

    def test_discovery(self):
        seen = self.seen("discovery")
        self.assertEqual(seen["tokenEngine"]["port"], self.token.port)
        self.assertIs(seen["tokenEngine"]["tokenRequired"], True)
        self.assertIs(seen["tokenEngine"]["features"]["tokenRequired"], True)
        nothing = seen["nothing"]
        self.assertEqual((nothing["name"], nothing["kind"]), ("EngineUnreachableError", "unreachable"))
        self.assertEqual([(a["port"], a["outcome"]) for a in nothing["attempts"]],
                         [(self.closed_port, "no-answer")])
        # An engine that refuses the page's origin is told from no engine, with the fix.
        refused = seen["refused"]
        self.assertEqual((refused["name"], refused["kind"], refused["port"]),
                         ("OriginNotAllowedError", "origin-not-allowed", self.other.port))
        self.assertEqual([(a["port"], a["outcome"]) for a in refused["attempts"]],
                         [(self.closed_port, "no-answer"), (self.other.port, "origin-refused")])
        self.assertIn("ALLOWED_ORIGINS=" + self.page.origin(), refused["message"])
        self.assertIn("~/.config/torvex-engine/engine.env", refused["message"])
        if not self.discovery:
            self.skipTest("port %d is busy, or the default engine did not bind a later candidate "
                          "(it bound %d)" % (FIRST_CANDIDATE, self.star.port))
        found = seen["found"]
        self.assertEqual(found["port"], self.star.port)
        self.assertNotEqual(found["port"], FIRST_CANDIDATE)
        self.assertEqual(found["baseUrl"], "http://127.0.0.1:%d" % self.star.port)
        self.assertEqual((found["engine"], found["version"]), (ENGINE_NAME, "2.0.0"))
        self.assertIs(found["tokenRequired"], False)
        self.assertNotIn("tokenRequired", found["features"])
        self.assertIs(found["features"]["sseStreaming"], True)
        # The first candidate was asked and passed over.
        self.assertIn("/health", self.placeholder.paths)

    def test_proxy_json_and_text_helpers(self):
        seen = self.seen("proxyJson")
        self.assertLessEqual({"status", "statusText", "headers", "body", "bodyEncoding", "sizeBytes",
                              "timeMs", "contentType", "timing", "cookies", "redirectChain",
                              "timestamp", "engine", "requestId"}, set(seen["members"]))
        self.assertNotIn("text", seen["members"])  # the helpers are not envelope members
        self.assertEqual((seen["status"], seen["bodyEncoding"]), (200, "utf8"))
        self.assertEqual(seen["redirectChain"], [{"status": 307, "location": self.relay.url("/final")}])
        self.assertEqual([c["name"] for c in seen["cookies"]], ["session", "theme"])
        self.assertEqual(json.loads(seen["text"]), seen["json"])
        echoed = seen["json"]
        self.assertEqual((echoed["method"], echoed["path"]), ("POST", "/final"))
        self.assertEqual(json.loads(echoed["body"]), {"greeting": "h\u00e9llo <&>", "list": [1, 2.5, True]})
        self.assertEqual(echoed["headers"].get("X-Page-Check"), "client-library")
        self.assertRegex(seen["requestId"], REQUEST_ID)

    def test_proxy_binary_bytes_helper(self):
        seen = self.seen("proxyBinary")
        self.assertEqual(seen, {
            "status": 200, "bodyEncoding": "base64", "contentType": "image/png",
            "byteLength": len(RelayTarget.PNG), "isUint8Array": True,
            "sha256": hashlib.sha256(RelayTarget.PNG).hexdigest(), "width": 6, "height": 4,
        })

    def test_target_failure_is_not_an_engine_refusal(self):
        seen = self.seen("targetFailure")
        thrown = seen["thrown"]
        self.assertEqual((thrown["name"], thrown["kind"], thrown["isEngineError"]),
                         ("TargetError", "target-failed", True))
        self.assertEqual(seen["envelope"]["status"], 0)
        self.assertTrue(seen["envelope"]["error"].startswith("Request failed:"), seen["envelope"])
        # Two relays to the same closed port: their texts differ only in the time they took.
        self.assertEqual(without_elapsed(thrown["message"]), without_elapsed(seen["envelope"]["error"]))
        self.assertEqual(seen["returned"], {"status": 0, "hasError": True})
        stream = seen["stream"]
        self.assertEqual((stream["name"], stream["kind"], stream["status"]), ("TargetError", "target-failed", 502))
        self.assertIn("127.0.0.1:%d" % self.closed_port, stream["message"])

    def test_event_stream(self):
        seen = self.seen("sse")
        self.assertEqual(seen["status"], 200)
        self.assertRegex(seen["requestId"], REQUEST_ID)
        self.assertEqual([(e["id"], e["event"]) for e in seen["events"]],
                         [("0", "message"), ("1", "message"), ("2", "message")])
        self.assertEqual([json.loads(e["data"])["seq"] for e in seen["events"]], [0, 1, 2])
        self.assertEqual(seen["again"], ["0", "1", "2"])

    def test_event_stream_abort_and_break_end_the_relay(self):
        seen = self.seen("sseAbort")
        self.assertEqual(seen["events"], [0, 1])
        self.assertEqual(seen["thrown"], {"name": "AbortError"})
        self.assertEqual(seen["broken"], [0])
        # Each stream that never ends was ended at the engine while the page was still open:
        # after the abort three relays were done (the two of the sse check and this one), after
        # the break four.
        self.assertEqual((seen["doneAfterAbort"], seen["doneAfterBreak"]), (3, 4))
        self.assertTrue(self.events.closed.wait(10))
        drips = [r for r in self.events.requests if r["path"].startswith("/drip")]
        self.assertEqual(len(drips), 2)

    def test_streaming_route_head_body_and_cut(self):
        seen = self.seen("stream")
        self.assertEqual(seen["head"]["status"], 200)
        self.assertEqual(seen["head"]["contentType"], "text/event-stream")
        self.assertNotIn("body", seen["head"])
        self.assertRegex(seen["requestId"], REQUEST_ID)
        self.assertEqual([json.loads(line[len("data: "):])["seq"]
                          for line in seen["text"].splitlines() if line.startswith("data: ")],
                         [0, 1, 2])
        # A target that breaks off after its first event: the page reads that event, then the
        # body rejects with the typed error instead of ending as if complete.
        self.assertEqual(seen["cutStatus"], 200)
        self.assertIn("data: ", seen["cutText"])
        self.assertEqual((seen["cutEnd"]["name"], seen["cutEnd"]["kind"]),
                         ("StreamCutError", "stream-cut"))
        # A target that cannot be reached: the error envelope in the head, no exception.
        self.assertEqual(seen["failedHead"]["status"], 0)
        self.assertTrue(seen["failedHead"]["error"].startswith("Request failed:"), seen["failedHead"])
        thrown = seen["thrown"]
        self.assertEqual((thrown["name"], thrown["kind"]), ("TargetError", "target-failed"))
        self.assertEqual(without_elapsed(thrown["message"]), without_elapsed(seen["failedHead"]["error"]))

    def test_tunnel_through_the_url_helper(self):
        seen = self.seen("wsTunnel")
        for name in ["listed", "token"]:
            with self.subTest(engine=name):
                tunnel = seen[name]
                self.assertEqual(tunnel["text"], "h\u00e9llo through the tunnel")
                self.assertEqual(tunnel["binary"], [0, 1, 2, 254, 255])
                self.assertEqual(tunnel["closeCode"], 1000)
                self.assertEqual(len(self.echo_connections("/from-%s" % name)), 1)
        # The token travels in the query to the engine and no further.
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(seen["token"]["url"]).query)
        self.assertEqual(query["token"], [TOKEN])
        self.assertEqual(query["target"], [self.echo.url(path="/from-token")])
        helper = urllib.parse.urlsplit(seen["helperUrl"])
        self.assertEqual((helper.scheme, helper.netloc, helper.path),
                         ("ws", "127.0.0.1:%d" % self.listed.port, "/ws"))
        self.assertEqual(urllib.parse.parse_qs(helper.query),
                         {"target": [self.echo.url(path="")], "protocol": ["p1", "p2"], "token": ["t"]})

    def test_spec_watch(self):
        seen = self.seen("watch")
        registration = seen["registration"]
        self.assertIs(registration["success"], True)
        self.assertEqual((registration["filePath"], registration["collectionId"]),
                         (self.spec_file, "col-client"))
        notice = seen["notice"]
        self.assertEqual((notice["type"], notice["filePath"], notice["collectionId"], notice["content"]),
                         ("spec_file_changed", self.spec_file, "col-client", SPEC_AFTER))
        self.assertEqual(seen["callbackErrors"], [])

    def test_each_refusal_is_a_typed_error(self):
        seen = self.seen("refusals")
        # [what the page did, error class, kind, status]
        cases = [
            ("tokenMissing", "TokenRequiredError", "token-required", 401),
            ("tokenWrong", "TokenRequiredError", "token-required", 401),
            ("tokenMissingTunnel", "TokenRequiredError", "token-required", 401),
            ("originRefused", "OriginNotAllowedError", "origin-not-allowed", 403),
            ("originRefusedEvents", "OriginNotAllowedError", "origin-not-allowed", 403),
            ("originRefusedTunnel", "OriginNotAllowedError", "origin-not-allowed", 403),
            ("hostRefused", "HostNotAllowedError", "host-not-allowed", 403),
            ("methodNotAllowed", "MethodNotAllowedError", "method-not-allowed", 405),
            ("unreachable", "EngineUnreachableError", "unreachable", None),
            ("hubUnderStar", "SocketRefusedError", "socket-refused", None),
            ("badWatch", "EngineRequestError", "request-refused", 404),
        ]
        for key, name, kind, status in cases:
            with self.subTest(key):
                got = seen[key]
                self.assertEqual((got.get("name"), got.get("kind"), got.get("status"), got.get("isEngineError")),
                                 (name, kind, status, True), got)
        self.assertEqual(seen["methodNotAllowed"]["message"], "Use POST /proxy")
        self.assertIn("ALLOWED_ORIGINS", seen["hubUnderStar"]["message"])
        self.assertTrue(seen["badWatch"]["message"].startswith("File not found on local disk"))
        # Nothing refused reached a target or the relay.
        self.assertEqual(self.logs(self.other, "proxy request"), [])
        self.assertEqual(self.echo_connections("/no-token"), [])
        self.assertEqual(self.echo_connections("/other-origin"), [])
        self.assertEqual(len([r for r in self.relay.requests if r["path"] == "/image.png"]), 1)
        # The token is never written to a log line.
        for engine in (self.listed, self.token, self.other, self.star):
            self.assertFalse([line for line in engine.lines if TOKEN in line])

    def requests_to(self, origin, path):
        return [r for r in origin.requests if r["path"] == path]

    def test_fetch_returns_a_response_and_sends_each_body_intact(self):
        seen = self.seen("fetchApi")
        # The FormData arrived as a multipart form: its text field and its file byte for byte.
        self.assertEqual(seen["form"]["status"], 200)
        self.assertIs(seen["form"]["isResponse"], True)
        form, params = self.requests_to(self.relay, "/upload")
        self.assertEqual(form["method"], "POST")
        content_type = form["headers"]["Content-Type"]
        self.assertTrue(content_type.startswith("multipart/form-data; boundary="), content_type)
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + form["body"].encode("latin-1"))
        parts = {part.get_param("name", header="content-disposition"): part for part in message.iter_parts()}
        self.assertEqual(parts["description"].get_payload(decode=True).decode(), "quarterly r\u00e9port")
        self.assertEqual(parts["file"].get_filename(), "report.bin")
        self.assertEqual(parts["file"].get_content_type(), "application/x-report")
        self.assertEqual(parts["file"].get_payload(decode=True), UPLOAD_BYTES)
        self.assertEqual(seen["form"]["json"], {"size": len(form["body"])})
        # URLSearchParams: its form-urlencoded text with its type.
        self.assertEqual(params["body"], "q=a+b%26c&lang=fr")
        self.assertEqual(params["headers"]["Content-Type"], "application/x-www-form-urlencoded;charset=UTF-8")
        # A binary answer is a standard Response with the bytes.
        self.assertEqual(seen["png"], {
            "isResponse": True, "status": 200, "statusText": "OK", "ok": True, "contentType": "image/png",
            "sha256": hashlib.sha256(RelayTarget.PNG).hexdigest()})
        redirected = seen["redirected"]
        self.assertEqual((redirected["status"], redirected["url"], redirected["redirected"]),
                         (200, self.relay.url("/final"), True))
        self.assertEqual((redirected["echoed"]["method"], json.loads(redirected["echoed"]["body"])),
                         ("POST", {"via": "fetch"}))
        self.assertRegex(redirected["requestId"], REQUEST_ID)
        self.assertEqual(seen["aborted"]["name"], "AbortError")
        self.assertEqual((seen["unreachable"]["name"], seen["unreachable"]["kind"]), ("TargetError", "target-failed"))

    def test_tunnel_subprotocols_and_tls_profiles(self):
        seen = self.seen("tunnelOptions")
        # The page's own socket offered the subprotocols too, so it holds the target's choice.
        self.assertEqual(seen["protocol"], "chat.v2")
        self.assertEqual(seen["chatEcho"], "agreed?")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(seen["chatUrl"]).query)
        self.assertEqual(query["protocol"], ["chat.v2", "chat.v1"])
        [connection] = self.echo_connections("/subprotocols")
        self.assertEqual(connection["headers"].get("sec-websocket-protocol"), "chat.v2, chat.v1")
        # The wss target's authority is known to the profile alone.
        self.assertEqual(seen["secureEcho"], "over wss")
        self.assertEqual(len([e for e in self.secure_echo.events
                              if e["event"] == "connection" and e["url"] == "/with-profile"]), 1)
        profile = seen["profile"]
        self.assertEqual((profile["authorities"], profile["hasCertificate"]), (1, False))
        self.assertEqual(seen["listed"], [profile["id"]])
        self.assertEqual(seen["afterDelete"], 0)
        self.assertEqual((seen["deletedAgain"]["name"], seen["deletedAgain"]["status"]), ("EngineRequestError", 404))
        self.assertEqual((seen["badProfile"]["name"], seen["badProfile"]["status"]), ("EngineRequestError", 400))
        self.assertTrue(seen["badProfile"]["message"].startswith('tls "ca"'), seen["badProfile"])

    def test_a_malformed_request_is_a_request_error(self):
        seen = self.seen("malformed")
        # [what the page sent, the start of the engine's text, status]
        cases = [
            ("badMethod", "Failed to create request: ", None),
            ("badPart", "Invalid JSON payload: multipart[0]", None),
            ("badProxyReturn", "Failed to create request: invalid proxy URL", None),
            ("noUrl", "Target URL is required", None),
            ("badTlsStream", 'Invalid JSON payload: tls "ca"', None),
            ("badUrlEvents", "Bad request", 400),
            ("badFetchMethod", "Failed to create request: ", None),
        ]
        for key, start, status in cases:
            with self.subTest(key):
                got = seen[key]
                self.assertEqual((got.get("name"), got.get("kind"), got.get("status"), got.get("isEngineError")),
                                 ("RequestError", "invalid-request", status, True), got)
                self.assertTrue(got["message"].startswith(start), got)
        self.assertEqual(self.requests_to(self.relay, "/image.png?malformed"), [])

    def test_settings_without_verify_ssl_still_verify(self):
        seen = self.seen("verifyDefault")
        for key in ("proxy", "stream", "events", "fetch"):
            with self.subTest(key):
                got = seen[key]
                self.assertEqual((got.get("name"), got.get("kind")), ("TargetError", "target-failed"), got)
                self.assertIn("certificate", got["message"])
        # The target answers when the page itself turns the checks off.
        self.assertEqual(seen["explicitlyOff"], {"status": 200})

    def test_events_with_a_body_go_over_stream_and_resume(self):
        seen = self.seen("eventsOverStream")
        [echoed] = seen["echoed"]
        self.assertEqual((echoed["method"], json.loads(echoed["body"])), ("POST", {"query": "subscription { ticks }"}))
        self.assertIn(["Authorization", "Bearer page-secret"], echoed["headers"])
        # It went through /stream: /sse would have sent neither the body nor the credentials.
        self.assertEqual([e for e in self.logs(self.listed, "sse relay start") if "over-stream" in e.get("url", "")], [])
        # The stream of two events ended and was opened again with the last id it gave.
        self.assertEqual(seen["resumed"], ["0", "1", "0"])
        resumed = [{k.lower(): v for k, v in r["headers"]} for r in self.events.requests if r["path"].endswith("&resume")]
        self.assertEqual([h.get("last-event-id") for h in resumed[:2]], [None, "1"])


if __name__ == "__main__":
    unittest.main()
