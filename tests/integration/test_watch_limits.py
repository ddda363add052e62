"""Protective limits of spec file watching against the real binary: only the engine's own OS user
may join /watch-spec/ws (a client run as another user is refused), and the watch registry holds
a bounded number of files.

The refused client runs as the user "nobody" through setpriv, so the peer-owner tests need root
(tests and CI run as root); elsewhere they are skipped.
"""
import json
import os
import shutil
import tempfile
import unittest

from enginetest.engine import Engine
from enginetest.other_user import NOBODY, can_switch_user, exchange_as
from enginetest.websocket import new_key, upgrade_request
from enginetest.wire import HEAD_END, header, parse_head, status_of


def handshake_as(uid, port):
    """The raw answer to a /watch-spec/ws handshake sent by a process running as `uid`."""
    return exchange_as(uid, port, upgrade_request("/watch-spec/ws", "127.0.0.1", new_key()))


def split_answer(raw):
    head, _, body = raw.partition(HEAD_END)
    status_line, headers = parse_head(head)
    return status_of(status_line), headers, body


@unittest.skipUnless(can_switch_user(), "needs root and setpriv to run a client as another user")
class PeerOwner(unittest.TestCase):
    def test_client_of_another_user_is_refused_and_the_engine_user_admitted(self):
        with Engine() as engine:
            status, headers, body = split_answer(handshake_as(NOBODY, engine.port))
            self.assertEqual(status, 403)
            self.assertEqual(body, b'{"error":"Forbidden"}\n')
            self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")
            warning = engine.wait_log("spec watch client upgrade failed")
            self.assertEqual(warning["level"], "WARN")
            self.assertIn("uid %d" % NOBODY, warning["error"])
            self.assertNotIn("spec watch client joined", [e.get("msg") for e in engine.logs()])

            status, _, _ = split_answer(handshake_as(os.geteuid(), engine.port))
            self.assertEqual(status, 101)
            engine.wait_log("spec watch client joined")

    def test_refused_client_gets_no_notice(self):
        # The attack of the report: another user registers a file of the engine's user and
        # listens for its content. The registration itself still works (it reveals nothing).
        folder = tempfile.mkdtemp(prefix="watch-owner-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "secret.yaml")
        with open(path, "w") as f:
            f.write("v1")
        with Engine() as engine:
            status, _, body = engine.request("POST", "/watch-spec", body={"filePath": path})
            self.assertEqual(status, 200, body)
            status, _, _ = split_answer(handshake_as(NOBODY, engine.port))
            self.assertEqual(status, 403)
            self.assertEqual([e for e in engine.logs() if e.get("msg") == "spec watch client joined"], [])


class RegistryLimit(unittest.TestCase):
    LIMIT = 1000

    def test_registry_is_capped_and_known_paths_can_still_be_registered(self):
        folder = tempfile.mkdtemp(prefix="watch-cap-")
        self.addCleanup(shutil.rmtree, folder, True)
        paths = []
        for i in range(self.LIMIT + 1):
            path = os.path.join(folder, "f%04d.yaml" % i)
            with open(path, "w") as f:
                f.write("x")
            paths.append(path)
        with Engine() as engine:
            conn = engine.connect()
            self.addCleanup(conn.close)

            def register(path, collection="c"):
                conn.request("POST", "/watch-spec", body=json.dumps({"filePath": path, "collectionId": collection}),
                             headers={"Content-Type": "application/json"})
                answer = conn.getresponse()
                return answer.status, answer.getheader("Content-Type"), answer.read()

            for path in paths[:self.LIMIT]:
                status, _, body = register(path)
                self.assertEqual(status, 200, body)

            status, content_type, body = register(paths[self.LIMIT])
            self.assertEqual(status, 429)
            self.assertEqual(body, b'{"error":"Too many watched files (limit 1000)"}\n')
            self.assertEqual(content_type, "text/plain; charset=utf-8")

            # Replacing a watch does not grow the registry.
            status, _, body = register(paths[7], "again")
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["collectionId"], "again")
            # A missing file is still reported as missing.
            status, _, body = register(os.path.join(folder, "missing.yaml"))
            self.assertEqual(status, 404, body)
            self.assertEqual(engine.wait_log("local file watcher started", file=paths[7], colId="again")["colId"],
                             "again")
            self.assertEqual(
                [e for e in engine.logs() if e.get("msg") == "local file watcher started"
                 and e.get("file") == paths[self.LIMIT]], [])


if __name__ == "__main__":
    unittest.main()
