"""Which files spec file watching opens, against the real binary: /watch-spec takes only regular
API description files of bounded size (by the name given and by the name its links lead to,
never under /proc, /sys or /dev), WATCH_EXTENSIONS widens the accepted endings, and a watched file
that grows past the cap, or turns into a link to another kind of file, is not read.
"""
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from enginetest.engine import Engine, EngineTest
from enginetest.websocket import WsClient

CAP = 64 * 1024 * 1024
DEFAULT_ENDINGS = ".json, .yaml, .yml, .raml, .graphql, .gql, .proto or .wsdl"
NOT_API = ("Only API description files can be watched: the file's name, and the name of the "
           "file that its symbolic links lead to, must end in %s")
SYSTEM_TREE = "Files under /proc, /sys and /dev cannot be watched"
NOT_REGULAR = "Only regular files can be watched, not directories, devices, FIFOs or sockets"
TOO_LARGE = "File too large to watch: %d bytes (limit %d)"
BASE_NS = 1_600_000_000 * 1_000_000_000
NOTICE_WAIT = 4.0


def error_body(text):
    return json.dumps({"error": text}, separators=(",", ":")).encode() + b"\n"


def logs_with(engine, msg):
    return [e for e in engine.logs() if e.get("msg") == msg]


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class Folder:
    """A temporary folder with helpers to make the files the tests register."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="watch-trust-")
        test.addCleanup(shutil.rmtree, self.root, True)

    def path(self, name):
        return os.path.join(self.root, name)

    def file(self, name, content=b"openapi: 3.0.0\n", size=None, mtime_ns=BASE_NS):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(content)
            if size is not None:
                f.truncate(size)  # sparse: no disk space, the size the engine sees
        os.utime(path, ns=(mtime_ns, mtime_ns))
        return path

    def link(self, name, target):
        path = self.path(name)
        os.symlink(target, path)
        return path


class OpenedFiles(EngineTest):
    """Which paths POST /watch-spec accepts: 400 with a clear text before anything is watched."""

    def register(self, path):
        return self.engine.request("POST", "/watch-spec", body={"filePath": path, "collectionId": "c"})

    def join(self):
        joined = len(logs_with(self.engine, "spec watch client joined"))
        client = WsClient.connect(self.engine.port, "/watch-spec/ws")
        self.addCleanup(client.abort)
        self.assertTrue(wait_for(lambda: len(logs_with(self.engine, "spec watch client joined")) > joined))
        return client

    def test_only_regular_api_description_files_are_watched(self):
        folder = Folder(self)
        secret = folder.file("secret.txt", b"token=abc\n")
        spec = folder.file("openapi.json", b"{}")
        fifo = folder.path("pipe.yaml")
        os.mkfifo(fifo)
        os.mkdir(folder.path("folder.json"))
        unix = socket.socket(socket.AF_UNIX)
        self.addCleanup(unix.close)
        unix.bind(folder.path("socket.yml"))
        home = os.path.expanduser("~")
        refused = [
            ("dot file of the home folder", os.path.join(home, ".bashrc"), NOT_API % DEFAULT_ENDINGS),
            ("no ending", folder.path("secret"), NOT_API % DEFAULT_ENDINGS),
            ("other ending", secret, NOT_API % DEFAULT_ENDINGS),
            ("ending not at the end", folder.file("spec.yaml.bak"), NOT_API % DEFAULT_ENDINGS),
            ("device", "/dev/zero", NOT_API % DEFAULT_ENDINGS),
            ("process environment", "/proc/self/environ", NOT_API % DEFAULT_ENDINGS),
            ("link to a file of another kind", folder.link("innocent.json", secret),
             NOT_API % DEFAULT_ENDINGS),
            ("link into /proc", folder.link("environ.json", "/proc/self/environ"), SYSTEM_TREE),
            ("link into /sys", folder.link("kernel.yaml", "/sys/kernel/uevent_seqnum"), SYSTEM_TREE),
            ("link to a device", folder.link("zero.json", "/dev/zero"), SYSTEM_TREE),
            ("folder", folder.path("folder.json"), NOT_REGULAR),
            ("FIFO", fifo, NOT_REGULAR),
            ("socket", folder.path("socket.yml"), NOT_REGULAR),
            ("one byte over the cap", folder.file("huge.json", b"{", size=CAP + 1),
             TOO_LARGE % (CAP + 1, CAP)),
        ]
        for label, path, text in refused:
            with self.subTest(label):
                status, _, body = self.register(path)
                self.assertEqual((status, body), (400, error_body(text)))
        started = [e["file"] for e in logs_with(self.engine, "local file watcher started")]
        self.assertEqual([path for _, path, _ in refused if path in started], [])

        accepted = [
            ("each default ending", [folder.file("api" + ending) for ending in
                                     (".json", ".yaml", ".yml", ".raml", ".graphql", ".gql", ".proto", ".wsdl")]),
            ("endings in any letter case", [folder.file("API.YAML"), folder.file("Schema.GraphQL")]),
            ("link to a spec file", [folder.link("current.yaml", spec)]),
            ("exactly the cap", [folder.file("large.json", b"{", size=CAP)]),
        ]
        for label, paths in accepted:
            for path in paths:
                with self.subTest(label, path=path):
                    status, _, body = self.register(path)
                    self.assertEqual(status, 200, body)
        # A missing spec file is still reported as missing.
        status, _, body = self.register(folder.path("missing.yaml"))
        self.assertEqual(status, 404, body)

    def test_file_grown_past_the_cap_is_skipped_with_a_warning(self):
        folder = Folder(self)
        path = folder.file("growing.json", b'{"v":1}')
        client = self.join()
        status, _, body = self.register(path)
        self.assertEqual(status, 200, body)

        os.truncate(path, CAP + 1)
        os.utime(path, ns=(BASE_NS + 10**9, BASE_NS + 10**9))
        warning = self.engine.wait_log("spec file too large, change not broadcast", file=path)
        self.assertEqual(warning["level"], "WARN")
        self.assertEqual(warning["error"], "the file holds %d bytes (limit %d)" % (CAP + 1, CAP))
        self.assertEqual(list(client.messages_within(1.5)), [])

        # Within the cap as a file, but its content as JSON text would pass twice the cap: skipped.
        with open(path, "wb") as f:
            f.truncate(CAP // 2)  # zero bytes only, six bytes each as JSON text
        os.utime(path, ns=(BASE_NS + 2 * 10**9, BASE_NS + 2 * 10**9))
        self.assertTrue(wait_for(lambda: len(logs_with(self.engine, "spec file too large, change not broadcast")) == 2))
        self.assertEqual(logs_with(self.engine, "spec file too large, change not broadcast")[-1]["error"],
                         "its content takes %d bytes as JSON text (limit %d)" % (3 * CAP, 2 * CAP))
        self.assertEqual(list(client.messages_within(1.5)), [])

        with open(path, "wb") as f:
            f.write(b'{"v":2}')
        os.utime(path, ns=(BASE_NS + 3 * 10**9, BASE_NS + 3 * 10**9))
        notice = json.loads(client.recv_text(timeout=NOTICE_WAIT))
        self.assertEqual((notice["filePath"], notice["content"]), (path, '{"v":2}'))

    def test_file_replaced_by_a_link_to_another_kind_of_file_is_not_read(self):
        folder = Folder(self)
        secret = folder.file("secret.txt", b"token=abc\n")
        path = folder.file("spec.yaml", b"v1")
        client = self.join()
        status, _, body = self.register(path)
        self.assertEqual(status, 200, body)
        warnings = len(logs_with(self.engine, "error reading updated spec file"))
        os.remove(path)
        os.symlink(secret, path)
        os.utime(secret, ns=(BASE_NS + 10**9, BASE_NS + 10**9))
        self.assertTrue(wait_for(
            lambda: len(logs_with(self.engine, "error reading updated spec file")) > warnings))
        warning = logs_with(self.engine, "error reading updated spec file")[-1]
        self.assertEqual(warning["error"], "open %s: it leads to %s, whose name has no accepted ending"
                         % (path, secret))
        self.assertEqual(list(client.messages_within(1.5)), [])


class WidenedEndings(unittest.TestCase):
    def test_setting_adds_endings_and_ignores_bad_items(self):
        folder = Folder(self)
        notes = folder.file("notes.txt")
        schema = folder.file("event.AVSC")
        env = {"WATCH_EXTENSIONS": " .txt, avsc,, bad/item, .. "}
        with Engine(env=env) as engine:
            warning = engine.wait_log("WATCH_EXTENSIONS items ignored")
            self.assertEqual(warning["level"], "WARN")
            self.assertEqual(warning["items"], "bad/item, ..")
            for path in (notes, schema, folder.file("spec.yaml")):
                with self.subTest(path=path):
                    status, _, body = engine.request("POST", "/watch-spec", body={"filePath": path})
                    self.assertEqual(status, 200, body)
            status, _, body = engine.request("POST", "/watch-spec", body={"filePath": folder.file("a.md")})
            self.assertEqual((status, body), (400, error_body(
                NOT_API % ".json, .yaml, .yml, .raml, .graphql, .gql, .proto, .wsdl, .txt or .avsc")))


if __name__ == "__main__":
    unittest.main()
