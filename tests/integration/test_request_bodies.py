"""Request bodies sent as base64 ("bodyEncoding") and as multipart forms ("multipart") through
POST /proxy: the target parses what arrives with the standard library's MIME parser and answers
what it found, so every byte of every part is compared."""
import base64
import email.parser
import email.policy
import json
import unittest

from enginetest.engine import EngineTest
from enginetest.origin import HTTPOrigin, OriginHandler

ALL_BYTES = bytes(range(256))


def b64(data):
    return base64.b64encode(data).decode()


class _FormHandler(OriginHandler):
    """/form: the body parsed as multipart/form-data; /raw: the body as base64; /to?code=N: a
    redirect with status N to /form. Every answer names the method and the Content-Type."""

    def _handle(self):
        body = self.read_body()
        self.origin.requests.append((self.command, self.path))
        answer = {"method": self.command, "contentType": self.headers.get("Content-Type"),
                  "contentLength": self.headers.get("Content-Length"),
                  "chunked": self.headers.get("Transfer-Encoding") is not None}
        if self.path.startswith("/to"):
            code = int(self.path.split("code=")[1])
            self.send(code, b"", "text/plain", [("Location", "/form")])
            return
        if self.path == "/raw":
            answer["body"] = b64(body)
        elif self.path == "/form":
            answer["parts"] = self.parts(body)
        self.send(200, json.dumps(answer).encode(), "application/json")

    def parts(self, body):
        ctype = self.headers.get("Content-Type") or ""
        if not ctype.startswith("multipart/form-data") or not body:
            return None
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
        out = []
        for part in message.iter_parts():
            out.append({"name": part.get_param("name", header="content-disposition"),
                        "filename": part.get_filename(),
                        "contentType": part["Content-Type"],
                        "data": b64(part.get_payload(decode=True))})
        return out

    do_GET = do_POST = do_PUT = do_PATCH = do_patch = _handle


def FormOrigin():
    return HTTPOrigin(_FormHandler)


class RequestBodies(EngineTest):
    peers = {"origin": FormOrigin}
    check_exit_status = True

    def relay(self, payload):
        status, _, body = self.engine.request("POST", "/proxy", body=payload, timeout=30)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def answer(self, payload):
        env = self.relay(payload)
        self.assertEqual(env["status"], 200, env)
        return json.loads(env["body"])

    def test_base64_body_arrives_byte_exact(self):
        cases = [
            # (page members, method seen, Content-Type seen, bytes seen)
            ({"body": b64(ALL_BYTES), "bodyEncoding": "base64", "method": "POST"},
             "POST", "application/octet-stream", ALL_BYTES),
            ({"body": b64(ALL_BYTES * 4096), "bodyEncoding": "base64", "method": "PUT",
              "headers": {"content-type": "image/png"}},
             "PUT", "image/png", ALL_BYTES * 4096),
            ({"body": "", "bodyEncoding": "base64", "method": "PATCH"},
             "PATCH", "application/octet-stream", b""),
            ({"body": "h\u00e9 \u2713", "bodyEncoding": "utf8", "method": "POST"},
             "POST", None, "h\u00e9 \u2713".encode()),
        ]
        for members, method, ctype, data in cases:
            with self.subTest(method=method, size=len(data)):
                got = self.answer(dict(members, url=self.origin.url("/raw")))
                self.assertEqual(got["method"], method)
                self.assertEqual(got["contentType"], ctype)
                self.assertEqual(base64.b64decode(got["body"]), data)
                self.assertFalse(got["chunked"])

    def test_multipart_parts_arrive_byte_exact(self):
        big = ALL_BYTES * 8192  # 2 MiB: read by libcurl in many pieces
        cases = [
            # (method given, method seen, page headers)
            (None, "POST", {"Content-Type": "application/json"}),
            ("PUT", "PUT", {}),
            ("patch", "patch", {"content-type": "text/plain"}),
        ]
        parts = [
            {"name": "title", "value": "h\u00e9llo \"quoted\"\r\nline"},
            {"name": "empty", "value": ""},
            {"name": "file", "filename": "all.bin", "contentType": "image/png",
             "data": b64(ALL_BYTES)},
            {"name": "blob", "filename": "big.dat", "data": b64(big)},
            {"name": "inline", "data": b64(b"\x00\r\n--\r\n")},
        ]
        want = [
            {"name": "title", "filename": None, "contentType": None,
             "data": b64("h\u00e9llo \"quoted\"\r\nline".encode())},
            {"name": "empty", "filename": None, "contentType": None, "data": ""},
            {"name": "file", "filename": "all.bin", "contentType": "image/png",
             "data": b64(ALL_BYTES)},
            {"name": "blob", "filename": "big.dat", "contentType": "application/octet-stream",
             "data": b64(big)},
            {"name": "inline", "filename": None, "contentType": None,
             "data": b64(b"\x00\r\n--\r\n")},
        ]
        for method, seen, headers in cases:
            with self.subTest(method=method):
                payload = {"url": self.origin.url("/form"), "multipart": parts,
                           "headers": headers, "body": "ignored"}
                if method:
                    payload["method"] = method
                got = self.answer(payload)
                self.assertEqual(got["method"], seen)
                self.assertRegex(got["contentType"], r"^multipart/form-data; boundary=\S+$")
                self.assertFalse(got["chunked"])
                self.assertEqual(got["parts"], want)

    def test_redirects_resend_the_form_only_when_they_keep_the_body(self):
        parts = [{"name": "a", "value": "1"},
                 {"name": "f", "filename": "x.bin", "data": b64(ALL_BYTES)}]
        cases = [
            # (redirect status, method seen after it, form seen again)
            (307, "POST", True),
            (308, "POST", True),
            (303, "GET", False),
            (302, "GET", False),
        ]
        for code, method, resent in cases:
            with self.subTest(code=code):
                env = self.relay({"url": self.origin.url("/to?code=%d" % code),
                                  "multipart": parts})
                self.assertEqual(env["status"], 200, env)
                self.assertEqual([hop["status"] for hop in env["redirectChain"]], [code])
                got = json.loads(env["body"])
                self.assertEqual(got["method"], method)
                if resent:
                    self.assertEqual([p["name"] for p in got["parts"]], ["a", "f"])
                    self.assertEqual(got["parts"][1]["data"], b64(ALL_BYTES))
                else:
                    self.assertIsNone(got["parts"])
                    self.assertIsNone(got["contentType"])

    def test_bad_bodies_get_the_error_envelope_and_nothing_is_sent(self):
        url = self.origin.url("/raw")
        part = {"name": "a", "value": "x"}
        cases = [
            ({"body": "Zm9v!A==", "bodyEncoding": "base64"},
             'bodyEncoding "base64": body is not valid base64 '
             "(byte '!' at offset 4 is not a base64 character)"),
            ({"body": "Zm9", "bodyEncoding": "base64"},
             'bodyEncoding "base64": body is not valid base64 (length 3 is not a multiple of 4)'),
            ({"body": "Zm9v\nYmFy", "bodyEncoding": "base64", "method": "GET"},
             'bodyEncoding "base64": body is not valid base64 '
             "(byte 0x0A at offset 4 is not a base64 character)"),
            ({"body": {"a": 1}, "bodyEncoding": "base64"},
             'bodyEncoding "base64": body must be a JSON string of base64 text'),
            ({"body": "x", "bodyEncoding": "gzip"},
             'bodyEncoding "gzip" is not supported (use "base64", or "utf8" for text)'),
            ({"bodyEncoding": 64},
             "json: cannot unmarshal number into field ProxyRequest.bodyEncoding of type string"),
            ({"multipart": {"name": "a"}},
             "json: cannot unmarshal object into field ProxyRequest.multipart of type "
             "[]MultipartField"),
            ({"multipart": ["a"]},
             "json: cannot unmarshal string into field ProxyRequest.multipart of type "
             "MultipartField"),
            ({"multipart": [part, {"value": "x"}]}, 'multipart[1]: a part needs a "name"'),
            ({"multipart": [{"name": "a", "value": "x", "data": "eA=="}]},
             'multipart[0] ("a"): a part has "value" or "data", not both'),
            ({"multipart": [{"name": "a", "filename": "f"}]},
             'multipart[0] ("a"): a part needs "value" (text) or "data" (base64)'),
            ({"multipart": [{"name": "a", "data": "eA="}]},
             'multipart[0] ("a"): "data" is not valid base64 (length 3 is not a multiple of 4)'),
            ({"multipart": [{"name": "a", "data": 12}]},
             "json: cannot unmarshal number into field ProxyRequest.multipart.data of type "
             "string"),
            ({"multipart": [{"name": "a", "value": ["x"]}]},
             "json: cannot unmarshal array into field ProxyRequest.multipart.value of type "
             "string"),
            ({"multipart": [part] * 10001},
             "json: cannot unmarshal array of more than 10000 elements into field "
             "ProxyRequest.multipart of type []MultipartField"),
            ({"multipart": [{"name": "a", "value": "x", "contentType": "text/plain\r\nX: 1"}]},
             'multipart[0] ("a"): "contentType" holds a control character'),
            ({"multipart": [{"name": "a", "value": "x", "filename": "a\u0000b"}]},
             'multipart[0] ("a"): "filename" holds a control character'),
            ({"multipart": [part], "method": "GET"},
             "multipart: a GET request sends no body "
             "(use POST, PUT or PATCH, or no method for POST)"),
            ({"multipart": [part], "method": "head"},
             "multipart: a head request sends no body "
             "(use POST, PUT or PATCH, or no method for POST)"),
        ]
        before = len(self.origin.requests)
        for members, reason in cases:
            with self.subTest(members=members):
                env = self.relay(dict(members, url=url))
                self.assertEqual(env["status"], 0)
                self.assertEqual(env["error"], "Invalid JSON payload: " + reason)
                self.assertEqual(env["body"], env["error"])
        self.assertEqual(len(self.origin.requests), before)

    def test_earlier_faults_keep_their_texts(self):
        # The URL and method checks come before the body members are read.
        cases = [
            ({"url": "", "multipart": "x"},
             "Invalid JSON payload: json: cannot unmarshal string into field "
             "ProxyRequest.multipart of type []MultipartField"),
            ({"url": "", "multipart": [{}]}, "Target URL is required"),
            ({"url": self.origin.url("/raw"), "method": "GE T", "bodyEncoding": "x"},
             'Failed to create request: net/http: invalid method "GE T"'),
        ]
        for payload, error in cases:
            with self.subTest(payload=payload):
                self.assertEqual(self.relay(payload)["error"], error)

    def test_base64_body_is_dropped_with_bodyless_methods(self):
        got = self.answer({"url": self.origin.url("/raw"), "method": "GET",
                           "body": b64(b"xyz"), "bodyEncoding": "base64"})
        self.assertEqual((got["method"], got["body"], got["contentType"]), ("GET", "", None))


if __name__ == "__main__":
    unittest.main()
