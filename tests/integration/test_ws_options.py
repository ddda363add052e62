"""The /ws tunnel's opt-in parameters against independent WebSocket peers (the `ws` package for
Node): subprotocols offered with "protocol" and the target's choice reaching the page's answer,
the refusals of a choice, and close frames passed on with their code and reason with
"closeCodes=1"; without the parameters the tunnel stays as it was."""
import base64
import unittest
import urllib.parse

from enginetest.engine import EngineTest
from enginetest.wire import header
from ws_peers.peers import TargetServer, run_page

NO_CHOICE = "No subprotocol agreed"


def of(events, name):
    return [e for e in events if e["event"] == name]


def texts(events):
    return [base64.b64decode(m["data"]).decode() for m in of(events, "message")]


class OptionsTest(EngineTest):
    def target(self, mode, protocol=None):
        server = TargetServer(mode, protocol=protocol)
        self.addCleanup(server.stop)
        return server

    def page_url(self, target, **params):
        query = [("target", target)]
        for name, value in params.items():
            query += [(name, v) for v in (value if isinstance(value, list) else [value])]
        return "ws://127.0.0.1:%d/ws?%s" % (self.engine.port, urllib.parse.urlencode(query))

    # ---- subprotocols ----------------------------------------------------------------------
    def test_target_choice_reaches_the_page_when_the_page_offered_it(self):
        cases = [
            # (parameters, the page's offer, the target's rule, chosen, what the page's answer names)
            (["graphql-transport-ws", "graphql-ws"], ["graphql-transport-ws", "graphql-ws"], None,
             "graphql-transport-ws", "graphql-transport-ws"),
            (["graphql-transport-ws", "graphql-ws"], ["graphql-ws"], "graphql-ws",
             "graphql-ws", "graphql-ws"),
            (["chat"], None, None, "chat", None),  # a page that offers none learns nothing
        ]
        for params, offer, rule, chosen, answered in cases:
            with self.subTest(params=params, offer=offer):
                server = self.target("echo", protocol=rule)
                events = run_page(self.page_url(server.url(), protocol=params),
                                  [{"send": "over " + chosen}, {"await": 1}, {"close": 1000}],
                                  protocols=offer)
                expected_open = {"event": "open"} if offer is None else {"event": "open", "protocol": answered}
                self.assertEqual(of(events, "open"), [expected_open], events)
                self.assertEqual(texts(events), ["over " + chosen])
                connection = server.wait_event("connection")
                self.assertEqual(connection["headers"]["sec-websocket-protocol"], ", ".join(params))

    def test_page_offer_alone_changes_nothing(self):
        # Without the parameters the target is offered nothing and the answer names nothing:
        # a page that offered a subprotocol fails its own handshake, as before.
        server = self.target("echo")
        events = run_page(self.page_url(server.url()), [], protocols=["graphql-transport-ws"])
        self.assertEqual(of(events, "open"), [])
        self.assertEqual(of(events, "error"), [{"event": "error", "message": "Server sent no subprotocol"}])
        self.assertNotIn("sec-websocket-protocol", server.wait_event("connection")["headers"])

    def test_refused_choices_open_the_page_socket_to_tell_why(self):
        # Some applications carry a credential as a subprotocol name: no log line names one.
        secret = "bearer.secret-token-1234"
        cases = [
            # (the target's rule, the page's offer, notice, logged error)
            ("none", ["a"], "Target accepted none of the offered subprotocols (a, %s)" % secret,
             "websocket: the target accepted none of the offered subprotocols"),
            ("zzz", ["a"], "Target chose subprotocol zzz, which was not offered (a, %s)" % secret,
             "websocket: the target chose a subprotocol not offered"),
            (secret, ["a"],
             "Target chose subprotocol %s, which the page's WebSocket did not offer (a)" % secret,
             "websocket: the target chose a subprotocol the page did not offer"),
            ("zzz", None, "Target chose subprotocol zzz, which was not offered (a, %s)" % secret,
             "websocket: the target chose a subprotocol not offered"),
        ]
        for i, (rule, offer, notice, logged) in enumerate(cases):
            with self.subTest(rule=rule, offer=offer):
                server = self.target("echo", protocol=rule)
                target = server.url(path="/refused-%d" % i)
                events = run_page(self.page_url(target, protocol=["a", secret]), [], protocols=offer)
                # The answer names the page's first offer, so that the page reads the notice.
                expected_open = {"event": "open"} if offer is None else {"event": "open", "protocol": offer[0]}
                self.assertEqual(of(events, "open"), [expected_open], events)
                self.assertEqual(texts(events), ['{"type":"error","message":"%s"}' % notice])
                self.assertEqual(of(events, "close"), [{"event": "close", "code": 1011, "reason": NO_CHOICE}])
                line = self.engine.wait_log("ws target dial failed", target=target)
                self.assertEqual(line["error"], logged)
                self.assertEqual(server.wait_event("close")["code"], 1006)  # dropped, never relayed to
                self.assertEqual(of(server.events, "message"), [])
        self.assertFalse([l for l in self.engine.lines if secret in l])

    def test_dial_failure_with_subprotocols_is_told_as_without(self):
        server = self.target("reject404")
        events = run_page(self.page_url(server.url(), protocol="a"), [], protocols=["a"])
        self.assertEqual(of(events, "open"), [{"event": "open", "protocol": "a"}])
        self.assertEqual(texts(events),
                         ['{"type":"error","message":"Target rejected connection with status: 404"}'])
        self.assertEqual(of(events, "close"), [{"event": "close", "code": 1011, "reason": "Target connection failed"}])
        self.assertEqual(server.wait_event("upgrade")["headers"]["sec-websocket-protocol"], "a")

    def test_page_refused_by_its_own_checks_dials_nothing(self):
        server = self.target("echo")
        path = "/ws?" + urllib.parse.urlencode([("target", server.url()), ("protocol", "a")])
        status, headers, body = self.engine.request("GET", path)  # not an upgrade request
        self.assertEqual((status, body), (400, b"Bad Request\n"))
        self.assertEqual(header(headers, "Sec-Websocket-Version"), "13")
        self.assertEqual(of(server.events, "connection"), [])

    def test_unusable_parameters_get_a_400_before_the_handshake(self):
        token_rule = "a subprotocol name is one token, without blanks, commas or other separators"
        cases = [
            ("protocol=a+b", 'Invalid protocol parameter \\"a b\\" (%s)' % token_rule),
            ("protocol=", 'Invalid protocol parameter \\"\\" (%s)' % token_rule),
            ("protocol=x&protocol=x", 'Duplicate protocol parameter \\"x\\"'),
            ("closeCodes=yes", 'Invalid closeCodes parameter \\"yes\\" (must be 1 or 0)'),
        ]
        for query, message in cases:
            with self.subTest(query):
                path = "/ws?target=ws%3A%2F%2F127.0.0.1%3A9%2Fnever&" + query
                status, headers, body = self.engine.request("GET", path, headers={
                    "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
                self.assertEqual((status, body), (400, ('{"error":"%s"}\n' % message).encode()))
                self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
        self.assertFalse([l for l in self.engine.logs() if l.get("msg") == "ws proxy upgrade request"
                          and l.get("target") == "ws://127.0.0.1:9/never"])

    # ---- close codes -----------------------------------------------------------------------
    def test_target_close_reaches_the_page_with_its_code_and_reason(self):
        cases = [
            # (closeCodes, the target's command, what the page sees)
            ("1", "close 4400 bad init", (4400, "bad init")),
            ("1", "close 1000", (1000, "")),
            ("1", "close 3001 r\u00e9sum\u00e9 \u2728", (3001, "r\u00e9sum\u00e9 \u2728")),
            ("1", "close", (1005, "")),  # an empty close frame stays empty
            ("0", "close 4400 bad init", (1006, "")),  # off: the page is dropped, as before
            (None, "close 4400 bad init", (1006, "")),
        ]
        for close_codes, command, seen in cases:
            with self.subTest(closeCodes=close_codes, command=command):
                server = self.target("closer")
                params = {} if close_codes is None else {"closeCodes": close_codes}
                events = run_page(self.page_url(server.url(), **params), [{"send": command}])
                self.assertEqual(texts(events), ["closing"])
                self.assertEqual(of(events, "close"), [{"event": "close", "code": seen[0], "reason": seen[1]}])
                # The target's close is answered with its own code, as always.
                answered = server.wait_event("close")
                expected = int(command.split()[1]) if len(command.split()) > 1 else 1005
                self.assertEqual(answered["code"], expected)

    def test_page_close_reaches_the_target_with_its_code_and_reason(self):
        cases = [
            # (closeCodes, the page's close, what the target sees)
            ("1", {"close": 4000, "reason": "page done"}, (4000, "page done")),
            ("1", {"close": 1000}, (1000, "")),
            (None, {"close": 4000, "reason": "page done"}, (1006, "")),
        ]
        for close_codes, close, seen in cases:
            with self.subTest(closeCodes=close_codes, close=close):
                server = self.target("echo")
                params = {} if close_codes is None else {"closeCodes": close_codes}
                events = run_page(self.page_url(server.url(), **params),
                                  [{"send": "x"}, {"await": 1}, close])
                # The page's close is answered by the engine with the same code.
                self.assertEqual(of(events, "close"), [{"event": "close", "code": close["close"], "reason": ""}])
                got = server.wait_event("close")
                self.assertEqual((got["code"], got["reason"]), seen)
                established = self.engine.wait_log("ws tunnel established", target=server.url())
                self.engine.wait_log("ws tunnel closed", reqId=established["reqId"])

    def test_subprotocol_and_close_codes_together(self):
        server = self.target("closer")
        events = run_page(self.page_url(server.url(), protocol="graphql-transport-ws", closeCodes="1"),
                          [{"send": "close 4403 Forbidden"}], protocols=["graphql-transport-ws"])
        self.assertEqual(of(events, "open"), [{"event": "open", "protocol": "graphql-transport-ws"}])
        self.assertEqual(texts(events), ["closing"])
        self.assertEqual(of(events, "close"), [{"event": "close", "code": 4403, "reason": "Forbidden"}])


if __name__ == "__main__":
    unittest.main()
