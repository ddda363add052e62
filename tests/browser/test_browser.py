"""A real browser drives every route of the engine from a page of another origin.

One run of headless Chromium (drive.js, on playwright-core) visits a small static page served from
a second loopback origin. The page calls three engines with fetch() and WebSocket, as an
API-client page would: one whose ALLOWED_ORIGINS lists the page's origin, one on the default "*"
and one that lists another origin only. The browser then reaches the engine under a host name that
resolves to 127.0.0.1 but is not a loopback name (a DNS-rebinding attack), and under localhost.
The visits run once for the class; each test checks what one part of them saw. The screenshots of
the result tables are kept in BROWSER_ARTEFACTS.
"""
import base64
import hashlib
import json
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

from browser_peers import PageServer, RelayTarget, write_spec
from drive_run import run_drive, require_chromium
from enginetest.engine import Engine
from sse_targets import StreamOrigin
from ws_peers.peers import GraphQLTarget, TargetServer

REBOUND_HOST = "rebind.test"
OTHER_ORIGIN = "http://other.example:8000"
ENGINE_NAME = "Torvex Go Proxy Engine v2.0"
FEATURES = {name: True for name in [
    "binaryBodies", "binaryResponses", "connectionFacts", "connectionPool", "gracefulShutdown",
    "hopByHopStrip", "httptrace", "multipartBodies", "redirectCapture", "requestProxy",
    "requestTls", "sseStreaming", "statusPage", "streamRelay", "tlsProfiles", "webSocketRelay",
    "wsCloseCodes", "wsSubprotocols", "zeroCORS"]}
HOST_REFUSED = '{"error":"Host not allowed"}\n'
SPEC_BEFORE = "openapi: 3.0.0\n"
SPEC_AFTER = 'openapi: 3.0.0\ninfo: {title: "changed <by> the page"}\n'
OLD_MTIME_NS = 1_600_000_000 * 1_000_000_000
REQUEST_ID = re.compile(r"^req-\d+-\d+$")


def page_url(page, engine, checks, host="127.0.0.1"):
    return "%s/index.html?engine=%s&checks=%s" % (page.origin(host), engine, ",".join(checks))


def ws_target(url):
    return "/ws?target=" + urllib.parse.quote(url, safe="")


def lower_keys(headers):
    return {k.lower(): v for k, v in (headers or {}).items()}


def kinds(events):
    return [e["event"] for e in events]


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Whatever was started is stopped after the class, or at once when starting fails.
        require_chromium()
        folder = tempfile.mkdtemp(prefix="engine-browser-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        cls.spec_file = os.path.join(folder, "spec.yaml")
        write_spec(cls.spec_file, SPEC_BEFORE, OLD_MTIME_NS)

        cls.page = cls.enterClassContext(PageServer(on_change_spec=cls._change_spec))
        cls.relay = cls.enterClassContext(RelayTarget())
        cls.events = cls.enterClassContext(StreamOrigin())
        cls.echo = TargetServer("echo")
        cls.addClassCleanup(cls.echo.stop)
        cls.reject = TargetServer("reject404")
        cls.addClassCleanup(cls.reject.stop)
        cls.graphql = GraphQLTarget()
        cls.addClassCleanup(cls.graphql.stop)

        cls.listed = cls.enterClassContext(Engine(env={"ALLOWED_ORIGINS": cls.page.origin()}))
        cls.star = cls.enterClassContext(Engine())
        cls.other = cls.enterClassContext(Engine(env={"ALLOWED_ORIGINS": OTHER_ORIGIN}))

        cls.page.config = {
            "engines": {
                "listed": {"port": cls.listed.port, "allowedOrigins": cls.page.origin()},
                "star": {"port": cls.star.port, "allowedOrigins": "* (the default)"},
                "other": {"port": cls.other.port, "allowedOrigins": OTHER_ORIGIN},
            },
            "targets": {
                "redirect": cls.relay.url("/start"),
                "png": cls.relay.url("/image.png"),
                "events": cls.events.url("/events?n=2&interval=1.5"),
                "breaking": cls.events.url("/break?n=1&mode=close"),
                "echo": cls.echo.url(),
                "reject": cls.reject.url(),
                "graphql": cls.graphql.url(path="/graphql"),
                "simpleDelete": cls.relay.url("/delete-from-unlisted-page"),
            },
            "specFile": cls.spec_file,
        }
        rebound = "http://%s:%d" % (REBOUND_HOST, cls.star.port)
        visits = [
            {"name": "listed-origin", "kind": "page", "url": page_url(
                cls.page, "listed", ["health", "proxy", "png", "sse", "stream", "wsEcho", "wsRefused",
                                     "watch", "wsGraphQL", "wsCloseCode", "wsNoSubprotocol"])},
            {"name": "default-setting", "kind": "page",
             "url": page_url(cls.page, "star", ["health", "watchJoin"])},
            {"name": "other-origin-listed", "kind": "page",
             "url": page_url(cls.page, "other", ["health", "proxy", "simpleProxy", "wsEcho"])},
            {"name": "localhost-page", "kind": "page",
             "url": page_url(cls.page, "star", ["health", "proxy"], host="localhost")},
            {"name": "rebound-host", "kind": "direct", "url": rebound + "/health",
             "fetches": [{"path": "/health"},
                         {"path": "/proxy", "method": "POST", "body": {"url": cls.relay.url("/image.png")}},
                         {"path": "/watch-spec", "method": "POST", "body": {"filePath": cls.spec_file}}],
             "sockets": [ws_target(cls.echo.url(path="/from-rebound-host"))]},
            {"name": "localhost-host", "kind": "direct",
             "url": "http://localhost:%d/health" % cls.star.port,
             "fetches": [{"path": "/health"}],
             "sockets": [ws_target(cls.echo.url(path="/from-localhost"))]},
        ]
        cls.page_visits = [v["name"] for v in visits if v["kind"] == "page"]
        report, cls.driver_stderr = run_drive(folder, visits, REBOUND_HOST)
        cls.visits = report["visits"]
        cls.driver_failures = report["failures"]

    @classmethod
    def _change_spec(cls):
        write_spec(cls.spec_file, SPEC_AFTER, OLD_MTIME_NS + 10**10)

    # ---- helpers ---------------------------------------------------------------------------
    def observed(self, visit, check):
        results = self.visits[visit].get("results") or {}
        self.assertIn(check, results, "%s: no result for %s" % (visit, check))
        return results[check]

    def seen(self, visit, check):
        """What a check of the page saw; the check must have run to its end without an error."""
        seen = self.observed(visit, check)
        self.assertNotIn("error", seen, "%s: %s threw" % (visit, check))
        return seen

    def thrown(self, visit, check):
        """The error that a check of the page threw (name and message)."""
        seen = self.observed(visit, check)
        self.assertIn("error", seen, "%s: %s did not throw: %s" % (visit, check, seen))
        return seen["error"]

    def preflight(self, visit, engine, path):
        """The first CORS preflight that the browser sent for `path` of `engine`."""
        url = "http://127.0.0.1:%d%s" % (engine.port, path)
        sent = [p for p in self.visits[visit]["preflights"] if p["url"] == url]
        self.assertTrue(sent, "no preflight for %s in %s" % (url, self.visits[visit]["preflights"]))
        return sent[0]

    def logs(self, engine, msg):
        return [e for e in engine.logs() if e.get("msg") == msg]

    def echo_connections(self, path):
        return [e for e in self.echo.events if e["event"] == "connection" and e["url"] == path]

    def assert_refused_socket(self, events):
        """The browser's view of a refused handshake: never open, an error, then 1006."""
        self.assertNotIn("open", kinds(events), events)
        self.assertEqual(kinds(events), ["error", "close"], events)
        self.assertEqual(events[-1]["code"], 1006)

    def assert_handshake_403_in_console(self, visit):
        texts = [m["text"] for m in self.visits[visit]["console"]]
        self.assertTrue(any("WebSocket" in t and "403" in t for t in texts), texts)

    # ---- the browser run as a whole --------------------------------------------------------
    def test_every_page_finished_with_a_screenshot_and_no_page_error(self):
        self.assertEqual(self.driver_failures, [], self.driver_stderr)
        for name, visit in self.visits.items():
            with self.subTest(visit=name):
                self.assertEqual(visit["pageErrors"], [])
                if name in self.page_visits:
                    self.assertGreater(os.path.getsize(visit["screenshot"]), 1000)

    # ---- the listed origin: every route works ----------------------------------------------
    def test_health_report_is_read_by_pages_of_allowed_origins(self):
        for visit in ["listed-origin", "default-setting", "localhost-page"]:
            with self.subTest(visit=visit):
                seen = self.seen(visit, "health")
                self.assertEqual(seen["status"], 200)
                self.assertEqual(seen["contentType"], "application/json")
                body = seen["body"]
                self.assertEqual((body["engine"], body["version"], body["status"]),
                                 (ENGINE_NAME, "2.0.0", "online"))
                self.assertEqual(body["features"], FEATURES)

    def test_proxy_after_preflight_reports_redirect_cookies_and_gzip_body(self):
        seen = self.seen("listed-origin", "proxy")
        self.assertEqual(seen["status"], 200)
        envelope = seen["envelope"]
        self.assertRegex(seen["requestIdHeader"] or "", REQUEST_ID)  # exposed to the page by CORS
        self.assertEqual(seen["requestIdHeader"], envelope["requestId"])
        self.assertEqual((envelope["status"], envelope["statusText"]), (200, "OK"))
        self.assertEqual(envelope["redirectChain"], [{"status": 307, "location": self.relay.url("/final")}])
        self.assertEqual(envelope["cookies"], [
            {"name": "session", "value": "abc123", "path": "/", "httpOnly": True},
            {"name": "theme", "value": "dark", "expires": "Wed, 21 Oct 2026 07:28:00 UTC", "sameSite": "Lax"},
        ])
        headers = envelope["headers"]
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(headers["X-Target"], "final")
        self.assertEqual(headers["Set-Cookie"], ", ".join(RelayTarget.COOKIES))
        self.assertNotIn("Content-Encoding", headers)  # inflated by the engine
        self.assertNotIn("Content-Length", headers)
        self.assertEqual((envelope["bodyEncoding"], envelope["contentType"]), ("utf8", "application/json"))
        self.assertEqual(envelope["sizeBytes"], len(envelope["body"].encode("utf-8")))
        self.assertEqual(list(envelope["timing"]), ["dns", "tcp", "tls", "ttfb", "download", "total"])
        self.assertEqual(envelope["timing"]["total"], envelope["timeMs"])
        self.assertEqual(envelope["engine"], ENGINE_NAME)
        # What the target received after the 307: the page's method, headers and JSON body.
        echo = json.loads(envelope["body"])
        self.assertEqual((echo["method"], echo["path"]), ("POST", "/final"))
        self.assertEqual(json.loads(echo["body"]), {"greeting": "h\u00e9llo <&>", "list": [1, 2.5, True]})
        self.assertEqual(echo["headers"].get("X-Page-Check"), "from-the-page")
        self.assertNotIn("X-Torvex-Engine", echo["headers"])  # a header to the engine, not the target
        # The browser asked first, with the page's custom headers, and was let through.
        preflight = self.preflight("listed-origin", self.listed, "/proxy")
        asked = lower_keys(preflight["headers"])
        self.assertEqual(asked["access-control-request-method"], "POST")
        self.assertIn("x-torvex-engine", asked["access-control-request-headers"])
        self.assertEqual(preflight["status"], 204)
        answered = lower_keys(preflight["responseHeaders"])
        self.assertEqual(answered["access-control-allow-origin"], self.page.origin())
        self.assertEqual(answered["vary"], "Origin")
        logged = [e["reqId"] for e in self.logs(self.listed, "proxy request")]
        self.assertIn(envelope["requestId"], logged)

    def test_binary_body_decodes_to_the_image(self):
        seen = self.seen("listed-origin", "png")
        png = RelayTarget.PNG
        self.assertEqual(seen["status"], 200)
        self.assertEqual((seen["bodyEncoding"], seen["contentType"]), ("base64", "image/png"))
        self.assertEqual((seen["sizeBytes"], seen["byteLength"]), (len(png), len(png)))
        self.assertEqual(seen["sha256"], hashlib.sha256(png).hexdigest())
        self.assertEqual((seen["width"], seen["height"]), (6, 4))

    def test_event_stream_first_event_arrives_before_the_stream_ends(self):
        seen = self.seen("listed-origin", "sse")
        self.assertEqual(seen["status"], 200)
        self.assertTrue(seen["contentType"].startswith("text/event-stream"), seen["contentType"])
        self.assertRegex(seen["requestIdHeader"] or "", REQUEST_ID)
        self.assertEqual([e["seq"] for e in seen["events"]], [0, 1])
        self.assertIsNotNone(seen["firstEventAt"])
        # The target waits 1.5 s between its two events: a page that got the first one only with
        # the end would see them together.
        self.assertGreater(seen["endAt"] - seen["firstEventAt"], 1000, seen)

    def test_stream_relay_head_then_body_and_a_cut_stream_fails(self):
        seen = self.seen("listed-origin", "stream")
        self.assertEqual(seen["status"], 200)
        head = seen["head"]  # null when the page could not read the header
        self.assertEqual((head["status"], head["contentType"]), (200, "text/event-stream"))
        self.assertRegex(head["requestId"], REQUEST_ID)
        self.assertNotIn("body", head)
        self.assertEqual(seen["events"], 2)
        self.assertGreater(seen["endAt"] - seen["firstEventAt"], 1000, seen)
        self.assertEqual(seen["cutStatus"], 200)
        self.assertIsNotNone(seen["cutError"], "the cut stream read as complete")

    def test_websocket_tunnel_echoes_text_and_binary(self):
        seen = self.seen("listed-origin", "wsEcho")
        events = seen["events"]
        self.assertEqual(kinds(events), ["open", "message", "message", "close"], events)
        self.assertEqual(events[1],
                         {"event": "message", "binary": False, "text": "h\u00e9llo from the page <&>"})
        self.assertEqual(events[2], {"event": "message", "binary": True, "base64": seen["sentBinary"]})
        self.assertEqual(len(base64.b64decode(seen["sentBinary"])), 1000)
        self.assertEqual(events[3]["code"], 1000)
        connections = self.echo_connections("/echo")
        self.assertTrue(connections)
        self.assertEqual(connections[0]["headers"].get("origin"), self.page.origin())

    def test_refusing_target_gives_error_notice_and_1011(self):
        events = self.seen("listed-origin", "wsRefused")["events"]
        # The engine drops the connection right after its close frame, without waiting for the
        # page's answer, so whether the browser calls the close clean is left open.
        for event in events:
            event.pop("wasClean", None)
        self.assertEqual(events, [
            {"event": "open"},
            {"event": "message", "binary": False,
             "text": '{"type":"error","message":"Target rejected connection with status: 404"}'},
            {"event": "close", "code": 1011, "reason": "Target connection failed"},
        ])

    def test_graphql_subscription_through_the_tunnel_with_its_subprotocol(self):
        events = self.seen("listed-origin", "wsGraphQL")["events"]
        self.assertEqual(events[0], {"event": "open", "protocol": "graphql-transport-ws"})
        messages = [json.loads(e["text"]) for e in events if e["event"] == "message"]
        self.assertEqual(messages, [{"type": "connection_ack"}] + [
            {"id": "countdown-1", "type": "next", "payload": {"data": {"countdown": n}}} for n in (3, 2, 1)
        ] + [{"id": "countdown-1", "type": "complete"}])
        self.assertEqual(events[-1], {"event": "close", "code": 1000, "reason": "", "wasClean": True})
        connection = [e for e in self.graphql.events if e["event"] == "connection"][0]
        self.assertEqual(connection["protocol"], "graphql-transport-ws")
        self.assertEqual(connection["headers"]["sec-websocket-protocol"], "graphql-transport-ws")
        received = [e["message"] for e in self.graphql.events if e["event"] == "message"]
        self.assertIn({"id": "countdown-1", "type": "subscribe",
                       "payload": {"query": "subscription { countdown(from: 3) }"}}, received)

    def test_target_close_code_and_reason_reach_the_page(self):
        events = self.seen("listed-origin", "wsCloseCode")["events"]
        self.assertEqual(events, [
            {"event": "open", "protocol": "graphql-transport-ws"},
            {"event": "close", "code": 4400, "reason": "bad init", "wasClean": True},
        ])

    def test_target_without_the_subprotocol_gives_error_notice_and_1011(self):
        events = self.seen("listed-origin", "wsNoSubprotocol")["events"]
        for event in events:
            event.pop("wasClean", None)
        self.assertEqual(events, [
            {"event": "open", "protocol": "graphql-ws"},
            {"event": "message", "binary": False,
             "text": '{"type":"error","message":"Target accepted none of the offered subprotocols (graphql-ws)"}'},
            {"event": "close", "code": 1011, "reason": "No subprotocol agreed"},
        ])

    def test_listed_page_joins_the_hub_and_receives_the_change_notice(self):
        seen = self.seen("listed-origin", "watch")
        self.assertEqual(seen["registration"]["status"], 200)
        self.assertEqual(seen["registration"]["body"], {
            "collectionId": "col-browser", "filePath": self.spec_file,
            "lastModTime": OLD_MTIME_NS // 1_000_000,
            "message": "Actively watching %s for live updates" % self.spec_file, "success": True})
        self.assertEqual(kinds(seen["events"])[:2], ["open", "message"], seen["events"])
        notice = seen["notice"]
        self.assertEqual((notice["type"], notice["collectionId"], notice["filePath"], notice["content"]),
                         ("spec_file_changed", "col-browser", self.spec_file, SPEC_AFTER))
        self.assertIn("/change-spec", self.page.paths)

    # ---- the default "*" -------------------------------------------------------------------
    def test_default_setting_refuses_the_page_join_to_the_hub(self):
        self.assert_refused_socket(self.seen("default-setting", "watchJoin")["events"])
        self.assertTrue(self.logs(self.star, "spec watch client upgrade failed"))
        self.assert_handshake_403_in_console("default-setting")

    # ---- an origin that is not listed ------------------------------------------------------
    def test_unlisted_origin_is_blocked_by_the_browser_and_refused_by_the_handshake(self):
        for check in ["health", "proxy"]:
            with self.subTest(check=check):
                self.assertEqual(self.thrown("other-origin-listed", check)["name"], "TypeError")
        # The preflight was answered without an allowed origin, so the POST never left the browser.
        preflight = self.preflight("other-origin-listed", self.other, "/proxy")
        self.assertEqual(preflight["status"], 204)
        self.assertNotIn("access-control-allow-origin", lower_keys(preflight["responseHeaders"]))
        self.assertEqual(self.logs(self.other, "proxy request"), [])
        # The tunnel's handshake was refused by the engine (403), not just dropped.
        self.assert_refused_socket(self.seen("other-origin-listed", "wsEcho")["events"])
        refused = self.logs(self.other, "ws client upgrade failed")
        self.assertEqual(len(refused), 1, self.other.lines[-20:])
        self.assert_handshake_403_in_console("other-origin-listed")
        self.assertEqual(self.logs(self.other, "ws tunnel established"), [])

    def test_unlisted_origin_simple_request_reaches_no_target(self):
        # The browser sent it without a preflight; the engine refused it before relaying.
        self.assertEqual(self.seen("other-origin-listed", "simpleProxy"), {"type": "opaque"})
        self.assertEqual([r for r in self.relay.requests
                          if r["path"] == "/delete-from-unlisted-page"], [])
        self.assertEqual(self.logs(self.other, "proxy request"), [])

    # ---- host names ------------------------------------------------------------------------
    def test_rebound_host_name_is_refused_and_localhost_works(self):
        rebound = self.visits["rebound-host"]
        self.assertEqual(rebound["navigation"], {"status": 403, "body": HOST_REFUSED})
        for fetched in rebound["fetches"]:
            with self.subTest(path=fetched["path"]):
                self.assertEqual((fetched["status"], fetched["body"]), (403, HOST_REFUSED))
        self.assert_refused_socket(rebound["sockets"][0])
        self.assertEqual(self.echo_connections("/from-rebound-host"), [])

        local = self.visits["localhost-host"]
        self.assertEqual(local["navigation"]["status"], 200)
        self.assertEqual(json.loads(local["navigation"]["body"])["engine"], ENGINE_NAME)
        self.assertEqual(local["fetches"][0]["status"], 200)
        self.assertEqual(kinds(local["sockets"][0]), ["open", "close"])
        self.assertEqual(len(self.echo_connections("/from-localhost")), 1)

        proxied = self.seen("localhost-page", "proxy")
        self.assertEqual((proxied["status"], proxied["envelope"]["status"]), (200, 200))


if __name__ == "__main__":
    unittest.main()
