"""The protocol reference against the real engine: every kind of answer the engine writes
(envelopes, /stream heads, /health, plain refusals, the status report, the watch hub's change
notice and registration answer, the tunnel's error notice) is produced by real requests to local
targets and validated against its JSON Schema in docs/schemas; the example documents of
docs/protocol.md are validated against the schema their block names; and wrong requests are
refused both by the request schema and by the engine. A member the engine starts writing, or
stops writing, fails here until the reference says so.

Validation is done by ajv (tests/node_modules) through schema_validator.js.
"""
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from enginetest.engine import Engine, EngineTest, free_port
from enginetest.origin import HTTPOrigin, OriginHandler
from enginetest.websocket import ConnectionClosed, HandshakeRefused, WsClient
from enginetest.wire import header
from proxy_targets import Origin
from ws_peers.peers import TargetServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
VALIDATOR = os.path.join(HERE, "schema_validator.js")
PROTOCOL_DOC = os.path.join(ROOT, "docs", "protocol.md")
AJV = os.path.join(ROOT, "tests", "node_modules", "ajv")

REQUEST = "request.schema.json"
ENVELOPE = "envelope.schema.json"
ERROR_ENVELOPE = "error-envelope.schema.json"
STREAM_HEAD = "stream-head.schema.json"
HEALTH = "health.schema.json"
CHANGE_NOTICE = "change-notice.schema.json"
TUNNEL_ERROR = "tunnel-error.schema.json"
ERROR_ANSWER = "error-answer.schema.json"
WATCH_REGISTRATION = "watch-registration.schema.json"
TLS_PROFILE = "tls-profile.schema.json"
TLS_PROFILE_LIST = "tls-profile-list.schema.json"
STATUS = "status.schema.json"


def validate(cases):
    """Validation errors of each (schema file, document) pair, in order ([] when valid)."""
    if not os.path.isdir(AJV):
        raise AssertionError("ajv is not installed: run npm ci --prefix tests")
    payload = json.dumps([{"schema": s, "instance": doc} for s, doc in cases])
    run = subprocess.run(["node", VALIDATOR], input=payload.encode(), capture_output=True,
                         timeout=60)
    if run.returncode != 0:
        raise AssertionError("schema validator failed:\n" + run.stderr.decode(errors="replace"))
    return json.loads(run.stdout)


def closed_port_url(scheme="http"):
    return "%s://127.0.0.1:%d/nothing-listens-here" % (scheme, free_port())


class _CookieHandler(OriginHandler):
    """Sets one cookie with every attribute the envelope describes."""

    def _handle(self):
        self.record()
        self.send(200, b"ok", "text/plain", [(
            "Set-Cookie", "sid=x1; Domain=example.test; Path=/app; "
            "Expires=Wed, 21 Oct 2037 07:28:00 GMT; HttpOnly; Secure; SameSite=Strict")])

    do_GET = _handle


class SchemaCase(unittest.TestCase):
    def assert_valid(self, cases):
        """Each (label, schema, document) is valid. A document of the engine's answers also
        stops being valid with one unknown member added, where its schema closes the object:
        so additionalProperties really guards that answer."""
        results = validate([(schema, doc) for _, schema, doc in cases])
        for (label, schema, doc), errors in zip(cases, results):
            with self.subTest(label):
                self.assertEqual(errors, [], "%s against %s:\n%s" % (label, schema,
                                                                     json.dumps(doc, indent=1)))

    def assert_closed(self, cases):
        """Each answer (label, schema, document) with an extra top-level member is refused."""
        extended = [(label, schema, dict(doc, undocumentedMember=1)) for label, schema, doc in cases]
        results = validate([(schema, doc) for _, schema, doc in extended])
        for (label, schema, _), errors in zip(extended, results):
            with self.subTest(label + " + undocumented member"):
                self.assertNotEqual(errors, [], "%s accepts an undocumented member" % schema)

    def assert_refused(self, cases):
        results = validate([(schema, doc) for _, schema, doc in cases])
        for (label, schema, doc), errors in zip(cases, results):
            with self.subTest(label):
                self.assertNotEqual(errors, [], "%s accepts %s" % (schema, json.dumps(doc)))


class EngineAnswers(SchemaCase, EngineTest):
    """Answers of one engine on its defaults, relaying to a local origin."""

    peers = {"origin": Origin, "cookie_origin": lambda: HTTPOrigin(_CookieHandler)}

    def post(self, path, payload):
        body = payload if isinstance(payload, (str, bytes)) else json.dumps(payload)
        return self.engine.request("POST", path, body=body,
                                   headers={"Content-Type": "application/json"})

    def proxy(self, payload):
        status, headers, body = self.post("/proxy", payload)
        self.assertEqual(status, 200, body)
        self.assertEqual(header(headers, "Content-Type"), "application/json")
        self.assertTrue(body.endswith(b"\n"), body)
        envelope = json.loads(body)
        self.assertEqual(header(headers, "X-Request-Id"), envelope["requestId"])
        return envelope

    def stream(self, payload):
        status, headers, body = self.post("/stream", payload)
        self.assertEqual(status, 200, body)
        text = header(headers, "X-Relay-Head")
        self.assertTrue(all(0x20 <= ord(c) < 0x7F for c in text), text)
        self.assertIn("X-Relay-Head", header(headers, "Access-Control-Expose-Headers"))
        head = json.loads(text)
        self.assertEqual(header(headers, "X-Request-Id"), head["requestId"])
        return head, body

    # ---- the success envelope ------------------------------------------------------------------
    def success_requests(self):
        """(label, request, what the envelope must show) for each kind of success answer."""
        o = self.origin
        png = base64.b64encode(b"\x89PNG\r\n\x1a\n\x00\xff").decode()
        return [
            ("text body", {"url": o.url("/fixed")},
             lambda e: e["bodyEncoding"] == "utf8" and e["body"] == "fixed body"),
            ("binary body as base64", {"url": o.url("/png")},
             lambda e: e["bodyEncoding"] == "base64"),
            ("redirects followed", {"url": o.url("/chain"), "settings": {"followRedirects": True}},
             lambda e: [h["status"] for h in e["redirectChain"]] == [301, 302]),
            ("redirect not followed", {"url": o.url("/chain"),
                                       "settings": {"followRedirects": False}},
             lambda e: e["status"] == 301 and "redirectChain" not in e),
            ("cookies", {"url": o.url("/cookies")},
             lambda e: {c["name"] for c in e["cookies"]} == {"a", "b"}),
            ("no cookies", {"url": o.url("/fixed")}, lambda e: e["cookies"] is None),
            ("cookie with every attribute", {"url": self.cookie_origin.url("/")},
             lambda e: e["cookies"] == [{
                 "name": "sid", "value": "x1", "domain": "example.test", "path": "/app",
                 "expires": "Wed, 21 Oct 2037 07:28:00 UTC", "httpOnly": True, "secure": True,
                 "sameSite": "Strict"}]),
            ("target's 404", {"url": o.url("/status/404")}, lambda e: e["status"] == 404),
            ("target's 204", {"url": o.url("/status/204")},
             lambda e: e["status"] == 204 and e["body"] == ""),
            ("gzip inflated", {"url": o.url("/gzip")}, lambda e: e["body"] == "hello gzip"),
            ("JSON body, auth and settings",
             {"method": "POST", "url": o.url("/echo"), "headers": {"X-Trace": "1"},
              "body": {"a": [1, 2]}, "auth": {"type": "bearer", "bearer": {"token": "t0k"}},
              "settings": {"timeoutMs": 5000, "verifySsl": True}},
             lambda e: '"Bearer t0k"' in e["body"]),
            ("base64 request body",
             {"method": "PUT", "url": o.url("/echo"), "bodyEncoding": "base64", "body": png},
             lambda e: e["status"] == 200),
            ("multipart form",
             {"url": o.url("/echo"), "multipart": [
                 {"name": "note", "value": "hi"},
                 {"name": "file", "filename": "a.png", "contentType": "image/png", "data": png}]},
             lambda e: "multipart/form-data" in e["body"]),
            ("direct despite the environment", {"url": o.url("/fixed"), "proxy": ""},
             lambda e: e["status"] == 200),
            ("connection facts", {"url": o.url("/chain"), "include": ["connection"]},
             lambda e: [h["status"] for h in e["connection"]["hops"]] == [301, 302, 200]
             and e["connection"]["tls"] is None),
            ("own TLS material, unused over http",
             {"url": o.url("/fixed"), "tls": {"serverName": "api.internal", "caOnly": False}},
             lambda e: e["status"] == 200),
        ]

    def test_success_envelopes_match_their_schema(self):
        answers = []
        for label, request, shows in self.success_requests():
            envelope = self.proxy(request)
            with self.subTest(label):
                self.assertTrue(shows(envelope), json.dumps(envelope))
            answers.append((label, ENVELOPE, envelope))
        self.assert_valid(answers)
        self.assert_closed(answers)
        # The requests themselves are what the request schema describes.
        self.assert_valid([(label, REQUEST, request)
                           for label, request, _ in self.success_requests()])
        # A success is never mistaken for a failure.
        self.assert_refused([(label, ERROR_ENVELOPE, doc) for label, _, doc in answers])

    # ---- the error envelope --------------------------------------------------------------------
    def failing_requests(self):
        """(label, request body) for each way a relay fails, and the start of its error."""
        o = self.origin
        return [
            ("bad JSON", "{", "Invalid JSON payload: "),
            ("empty body", "", "Invalid JSON payload: "),
            ("no url", {"method": "GET"}, "Target URL is required"),
            ("unreachable target", {"url": closed_port_url()}, "Request failed: "),
            ("unknown bodyEncoding", {"url": o.url("/echo"), "bodyEncoding": "hex", "body": "00"},
             "Invalid JSON payload: "),
            ("bad proxy URL", {"url": o.url("/fixed"), "proxy": "ftp://127.0.0.1:21"},
             "Failed to create request: "),
            ("unreachable proxy", {"url": o.url("/fixed"),
                                   "proxy": "http://127.0.0.1:%d" % free_port()},
             "Request failed: "),
            ("bad header value", {"url": o.url("/fixed"), "headers": {"X-A": "a\r\nb"}}, ""),
            ("unusable tls", {"url": o.url("/fixed"), "tls": {"cert": "x"}},
             "Invalid JSON payload: tls"),
        ]

    def test_error_envelopes_match_their_schema(self):
        answers = []
        for label, request, prefix in self.failing_requests():
            envelope = self.proxy(request)
            with self.subTest(label):
                self.assertTrue(envelope.get("error", "").startswith(prefix), envelope)
                self.assertEqual(envelope["body"], envelope["error"])
                self.assertEqual(envelope["sizeBytes"], len(envelope["error"].encode()))
            answers.append((label, ERROR_ENVELOPE, envelope))
        self.assert_valid(answers)
        self.assert_closed(answers)
        self.assert_refused([(label, ENVELOPE, doc) for label, _, doc in answers])

    # ---- /stream heads -------------------------------------------------------------------------
    def test_stream_heads_match_their_schema(self):
        o = self.origin
        heads = []
        for label, request in [("text", {"url": o.url("/fixed")}),
                               ("binary", {"url": o.url("/png")}),
                               ("redirects", {"url": o.url("/chain"),
                                              "settings": {"followRedirects": True}}),
                               ("cookies", {"url": o.url("/cookies")}),
                               ("target's 404", {"url": o.url("/status/404")}),
                               ("connection facts", {"url": o.url("/chain"),
                                                     "include": ["connection"]})]:
            head, body = self.stream(request)
            with self.subTest(label):
                self.assertNotIn("error", head)
                self.assertEqual(head["timing"]["download"], 0)
            heads.append(("success head: " + label, STREAM_HEAD, head))
        for label, request, _ in self.failing_requests():
            head, body = self.stream(request)
            with self.subTest(label):
                self.assertEqual(body, b"")
                self.assertIn("error", head)
            heads.append(("error head: " + label, STREAM_HEAD, head))
        self.assert_valid(heads)
        self.assert_closed(heads)
        # The head is the envelope without what describes the body: the whole envelope's members
        # are not a head.
        whole = self.proxy({"url": o.url("/fixed")})
        self.assert_refused([("whole envelope as a head", STREAM_HEAD, whole)])

    # ---- plain refusals and the watch registration ---------------------------------------------
    def test_plain_error_answers_match_their_schema(self):
        cases = [
            ("GET /proxy", ("GET", "/proxy", None), 405),
            ("GET /stream", ("GET", "/stream", None), 405),
            ("/sse bad JSON", ("POST", "/sse", "{"), 400),
            ("/sse no url", ("POST", "/sse", "{}"), 400),
            ("/sse bad proxy", ("POST", "/sse", json.dumps(
                {"url": self.origin.url("/fixed"), "proxy": "ftp://x"})), 400),
            ("/sse unreachable", ("POST", "/sse", json.dumps({"url": closed_port_url()})), 502),
            ("/ws without target", ("GET", "/ws", None), 400),
            ("/ws bad target", ("GET", "/ws?target=http://x", None), 400),
            ("/ws bad closeCodes", ("GET", "/ws?target=ws://x&closeCodes=2", None), 400),
            ("/watch-spec without a path", ("POST", "/watch-spec", "{}"), 400),
            ("/watch-spec missing file", ("POST", "/watch-spec", json.dumps(
                {"filePath": "/nonexistent/spec.yaml", "collectionId": "c"})), 404),
            ("/watch-spec not an API description file", ("POST", "/watch-spec", json.dumps(
                {"filePath": "/nonexistent/notes.txt", "collectionId": "c"})), 400),
        ]
        answers = []
        for label, (method, path, body), want in cases:
            status, headers, data = self.engine.request(method, path, body=body)
            with self.subTest(label):
                self.assertEqual(status, want, data)
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
                self.assertTrue(data.endswith(b"\n"), data)
            answers.append((label, ERROR_ANSWER, json.loads(data)))
        status, _, data = self.engine.request("GET", "/health", headers={"Host": "evil.example"})
        self.assertEqual(status, 403)
        answers.append(("foreign Host", ERROR_ANSWER, json.loads(data)))
        self.assert_valid(answers)
        self.assert_closed(answers)

    def test_health_without_a_token(self):
        status, report = self.engine.health()
        self.assertEqual(status, 200)
        self.assertNotIn("tokenRequired", report["features"])
        self.assert_valid([("health", HEALTH, report)])
        self.assert_closed([("health", HEALTH, report)])
        # The report is closed for members but open for feature flags: a reader written against
        # this schema keeps accepting an engine that can do one more thing. A flag is still a
        # lowerCamelCase name that is true.
        with_flag = lambda name, value: dict(report, features=dict(report["features"], **{name: value}))
        self.assert_valid([("health with one more feature", HEALTH, with_flag("newerAbility", True))])
        self.assert_refused([
            ("health with a feature that is false", HEALTH, with_flag("newerAbility", False)),
            ("health with a feature that is not a flag", HEALTH, with_flag("newerAbility", "yes")),
            ("health with a feature name that is not a name", HEALTH, with_flag("newer ability", True)),
            ("health with a documented feature false", HEALTH, with_flag("streamRelay", False)),
        ])

    # ---- the watch hub -------------------------------------------------------------------------
    def test_watch_registration_and_change_notice(self):
        folder = tempfile.mkdtemp(prefix="protocol-watch-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "openapi.yaml")
        with open(path, "w") as f:
            f.write("openapi: 3.0.0\n")
        old = 1_600_000_000
        os.utime(path, (old, old))
        joined = len([e for e in self.engine.logs() if e.get("msg") == "spec watch client joined"])
        client = WsClient.connect(self.engine.port, "/watch-spec/ws")
        self.addCleanup(client.abort)
        self.engine_wait_count("spec watch client joined", joined + 1)
        status, _, body = self.post("/watch-spec", {"filePath": path, "collectionId": "col-7"})
        self.assertEqual(status, 200, body)
        registration = json.loads(body)
        with open(path, "w") as f:
            f.write("openapi: 3.1.0\ninfo: {title: \"<changed>\"}\n")
        os.utime(path, (old + 60, old + 60))
        raw = client.recv_text(timeout=10)
        self.assertIn(b"\\u003cchanged\\u003e", raw)  # <, > and & are written escaped
        notice = json.loads(raw)
        self.assertEqual(notice["content"], "openapi: 3.1.0\ninfo: {title: \"<changed>\"}\n")
        answers = [("registration", WATCH_REGISTRATION, registration),
                   ("change notice", CHANGE_NOTICE, notice)]
        self.assert_valid(answers)
        self.assert_closed(answers)

    def engine_wait_count(self, msg, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len([e for e in self.engine.logs() if e.get("msg") == msg]) < count:
            if time.monotonic() > deadline:
                raise AssertionError("%d log lines %r not seen" % (count, msg))
            time.sleep(0.02)

    # ---- the tunnel's error notice -------------------------------------------------------------
    def test_tunnel_error_notices_match_their_schema(self):
        chooser = TargetServer("echo")  # names the first subprotocol offered to it
        self.addCleanup(chooser.stop)
        cases = [  # (label, path, page's offered subprotocols, message, close reason)
            ("unreachable target", "/ws?target=" + closed_port_url("ws"), None,
             "Failed to connect to target WebSocket: ", b"Target connection failed"),
            ("target refuses the upgrade", "/ws?target=" + self.origin.url("/fixed").replace(
                "http://", "ws://"), None, "Target rejected connection with status: 200",
             b"Target connection failed"),
            ("subprotocol offered to a target that cannot be reached",
             "/ws?protocol=chat&target=" + closed_port_url("ws"), None,
             "Failed to connect to target WebSocket: ", b"Target connection failed"),
            ("target's choice not offered by the page",
             "/ws?protocol=chat&target=" + chooser.url(), "other",
             "Target chose subprotocol chat, which the page's WebSocket did not offer (other)",
             b"No subprotocol agreed"),
        ]
        for choice, message in [("none", "Target accepted none of the offered subprotocols (chat)"),
                                ("x", "Target chose subprotocol x, which was not offered (chat)")]:
            target = TargetServer("echo", protocol=choice)
            self.addCleanup(target.stop)
            cases.append(("target's subprotocol choice " + choice,
                          "/ws?protocol=chat&target=" + target.url(), None, message,
                          b"No subprotocol agreed"))
        notices = []
        for label, path, offered, message, reason in cases:
            headers = {"Sec-WebSocket-Protocol": offered} if offered else None
            client = WsClient.connect(self.engine.port, path, headers=headers)
            try:
                notice = json.loads(client.recv_text(timeout=10))
                with self.assertRaises(ConnectionClosed) as closed:
                    client.recv(timeout=10)
            finally:
                client.abort()
            with self.subTest(label):
                self.assertTrue(notice["message"].startswith(message), notice)
                self.assertEqual((closed.exception.code, closed.exception.reason), (1011, reason))
            notices.append((label, TUNNEL_ERROR, notice))
        self.assert_valid(notices)
        self.assert_closed(notices)


class LockedEngine(SchemaCase):
    """An engine with a token and a list of origins: /health announces the token, and the
    refusals it causes are plain error answers."""

    def test_health_and_refusals_with_a_token(self):
        env = {"ENGINE_TOKEN": "s3cret-token", "ALLOWED_ORIGINS": "http://page.example"}
        with Engine(env=env) as engine:
            status, report = engine.health()
            self.assertEqual(status, 200)
            self.assertIs(report["features"].get("tokenRequired"), True)
            refusals = []
            for label, headers, want in [
                    ("no token", {}, 401),
                    ("wrong token", {"X-Torvex-Engine": "nope"}, 401),
                    ("foreign origin", {"Origin": "http://other.example",
                                        "X-Torvex-Engine": "s3cret-token"}, 403)]:
                status, _, data = engine.request("POST", "/proxy", body="{}", headers=headers)
                with self.subTest(label):
                    self.assertEqual(status, want, data)
                refusals.append((label, ERROR_ANSWER, json.loads(data)))
            with self.assertRaises(HandshakeRefused) as refused:
                WsClient.connect(engine.port, "/ws?target=ws://127.0.0.1:9")
            self.assertEqual(refused.exception.status, 401)
            refusals.append(("/ws without token", ERROR_ANSWER, json.loads(refused.exception.body)))
            status, _, data = engine.request("POST", "/proxy", body="{}", headers={
                "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Site": "cross-site"})
            self.assertEqual(status, 403, data)
            refusals.append(("navigation", ERROR_ANSWER, json.loads(data)))
            # The status report lists them all.
            status, _, data = engine.request("GET", "/status.json",
                                             headers={"X-Torvex-Engine": "s3cret-token"})
            self.assertEqual(status, 200, data)
            status_report = json.loads(data)
        self.assertEqual([(r["route"], r["reason"]) for r in status_report["refusals"]], [
            ("/proxy", "navigation not allowed"), ("/ws", "token missing"),
            ("/proxy", "origin not allowed"), ("/proxy", "token wrong"),
            ("/proxy", "token missing")])
        self.assert_valid([("health with a token", HEALTH, report),
                           ("status report with refusals", STATUS, status_report)] + refusals)
        self.assert_closed([("health with a token", HEALTH, report),
                            ("status report with refusals", STATUS, status_report)])
        row = dict(status_report["refusals"][0], undocumentedMember=1)
        self.assert_refused([("a refusal row with an undocumented member", STATUS,
                              dict(status_report, refusals=[row]))])


def documented_examples():
    """(line, schema file, document) of each fenced example in docs/protocol.md whose info string
    names a schema: ```json request``` holds a document for request.schema.json."""
    with open(PROTOCOL_DOC, encoding="utf-8") as f:
        text = f.read()
    out = []
    for match in re.finditer(r"^```json ([a-z-]+)\n(.*?)^```$", text, re.M | re.S):
        line = text.count("\n", 0, match.start()) + 1
        out.append(("docs/protocol.md:%d" % line, match.group(1) + ".schema.json",
                    json.loads(match.group(2))))
    return out


class DocumentedExamples(SchemaCase):
    def test_examples_of_the_reference_match_their_schemas(self):
        examples = documented_examples()
        named = {schema for _, schema, _ in examples}
        # Every answer schema and the request schema has at least one example in the reference.
        self.assertEqual(named, {REQUEST, ENVELOPE, ERROR_ENVELOPE, STREAM_HEAD, HEALTH,
                                 CHANGE_NOTICE, TUNNEL_ERROR, ERROR_ANSWER, WATCH_REGISTRATION,
                                 TLS_PROFILE, TLS_PROFILE_LIST, STATUS})
        self.assert_valid(examples)


class WrongRequests(SchemaCase, EngineTest):
    """Requests that the request schema refuses, and that the engine refuses too: each gets the
    error envelope, and nothing reaches the target."""

    peers = {"origin": Origin}

    def test_wrong_requests_are_refused_by_schema_and_engine(self):
        target = self.origin.url("/echo")
        part = {"name": "f", "value": "v"}
        cases = [
            ("no url", {"method": "POST"}),
            ("url not a string", {"url": 42}),
            ("method not a string", {"url": target, "method": 1}),
            ("header value not a string", {"url": target, "headers": {"X-A": 1}}),
            ("headers not an object", {"url": target, "headers": ["X-A: 1"]}),
            ("unknown bodyEncoding", {"url": target, "bodyEncoding": "hex", "body": "00"}),
            ("base64 body with a bad character", {"url": target, "method": "POST",
                                                  "bodyEncoding": "base64", "body": "aGk!"}),
            ("base64 body without padding", {"url": target, "method": "POST",
                                             "bodyEncoding": "base64", "body": "aGk"}),
            ("base64 body not a string", {"url": target, "method": "POST",
                                          "bodyEncoding": "base64", "body": {"a": 1}}),
            ("timeoutMs with a fraction", {"url": target, "settings": {"timeoutMs": 1.5}}),
            ("followRedirects as text", {"url": target, "settings": {"followRedirects": "yes"}}),
            ("multipart not an array", {"url": target, "multipart": {"name": "f"}}),
            ("part without a name", {"url": target, "multipart": [{"value": "v"}]}),
            ("part with an empty name", {"url": target, "multipart": [{"name": "", "value": "v"}]}),
            ("part with value and data", {"url": target, "multipart": [
                {"name": "f", "value": "v", "data": "aGk="}]}),
            ("part with neither value nor data", {"url": target, "multipart": [{"name": "f"}]}),
            ("part with bad base64", {"url": target, "multipart": [{"name": "f", "data": "a"}]}),
            ("part filename with a line break", {"url": target, "multipart": [
                dict(part, filename="a\nb")]}),
            ("part type with DEL", {"url": target, "multipart": [
                dict(part, contentType="text/plain\x7f")]}),
            ("form with GET", {"url": target, "method": "GET", "multipart": [part]}),
            ("form with head", {"url": target, "method": "head", "multipart": [part]}),
            ("form of 10001 parts", {"url": target, "multipart": [part] * 10001}),
            ("proxy not a string", {"url": target, "proxy": 8080}),
            ("auth not an object", {"url": target, "auth": "bearer"}),
            ("include not an array", {"url": target, "include": "connection"}),
            ("include item not a string", {"url": target, "include": [1]}),
            ("unknown include name", {"url": target, "include": ["connection", "tls"]}),
            ("tls not an object", {"url": target, "tls": "mine"}),
            ("tls caOnly without ca", {"url": target, "tls": {"caOnly": True}}),
            ("tls cert without key", {"url": target, "tls": {"cert": "-----BEGIN CERTIFICATE"}}),
            ("tls key without cert", {"url": target, "tls": {"key": "-----BEGIN PRIVATE KEY"}}),
            ("tls pkcs12 and cert", {"url": target, "tls": {"pkcs12": "aGk=", "cert": "c",
                                                            "key": "k"}}),
            ("tls pkcs12 not base64", {"url": target, "tls": {"pkcs12": "not base64!"}}),
            ("tls serverName with a blank", {"url": target, "tls": {"serverName": "a b"}}),
        ]
        self.assert_refused([(label, REQUEST, doc) for label, doc in cases])
        before = len(self.origin.requests)
        for label, doc in cases:
            status, _, body = self.engine.request("POST", "/proxy", body=json.dumps(doc))
            with self.subTest(label):
                self.assertEqual(status, 200)
                self.assertIn("error", json.loads(body), body)
        self.assertEqual(len(self.origin.requests), before)


if __name__ == "__main__":
    unittest.main()
