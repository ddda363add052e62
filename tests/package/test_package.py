"""The Debian package made from this build folder, checked as a user would get it.

The class builds the package once (cpack with CPACK_CONFIG, into PACKAGE_WORK_DIR/deb) and
extracts it to PACKAGE_WORK_DIR/root, where ENGINE_BIN names the packaged binary. Then: the
control fields and the file list (dpkg-deb), lintian (errors fail, warnings are printed), the
systemd user unit (systemd-analyze verify), the manual page against the README's settings table,
and the packaged binary started on its PORT setting, answering /health and stopping cleanly.
"""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from enginetest.engine import Engine, free_port

WORK = os.environ.get("PACKAGE_WORK_DIR", "")
VERSION = os.environ.get("PACKAGE_VERSION", "")
ROOT = os.path.join(WORK, "root")
BINARY = "usr/bin/torvex-engine"
UNIT = "usr/lib/systemd/user/torvex-engine.service"
MAN_PAGE = "usr/share/man/man1/torvex-engine.1.gz"
DOC = "usr/share/doc/torvex-engine/"

# Every file the package holds, with its mode as dpkg-deb lists it.
EXPECTED_FILES = {
    BINARY: "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    MAN_PAGE: "-rw-r--r--",
    DOC + "copyright": "-rw-r--r--",
    DOC + "changelog.gz": "-rw-r--r--",
    DOC + "examples/engine.env": "-rw-r--r--",
}


def run(*cmd, check=True, **kwargs):
    """Runs a command; its standard output and error, merged, as text."""
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)
    if check and proc.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s" % (" ".join(cmd), proc.returncode,
                                                         proc.stdout))
    return proc.stdout


def readme_settings():
    """The variable names of the README's settings table (first column, in backticks)."""
    with open(os.environ["README"], encoding="utf-8") as f:
        text = f.read()
    settings = text.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    names = []
    for row in re.findall(r"^\|(.*)$", settings, re.M):
        first = row.split("|")[0]
        names += re.findall(r"`([A-Z_][A-Z0-9_]*)`", first)
    return names


class PackageTest(unittest.TestCase):
    deb = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not WORK:
            raise RuntimeError("PACKAGE_WORK_DIR is not set")
        shutil.rmtree(WORK, ignore_errors=True)
        out_dir = os.path.join(WORK, "deb")
        run(os.environ["CPACK_COMMAND"], "--config", os.environ["CPACK_CONFIG"], "-B", out_dir)
        debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("cpack made %r, not one .deb" % debs)
        cls.deb = os.path.join(out_dir, debs[0])
        run("dpkg-deb", "-x", cls.deb, ROOT)

    def field(self, name):
        return run("dpkg-deb", "--field", self.deb, name).strip()

    def test_control_fields(self):
        arch = run("dpkg", "--print-architecture").strip()
        cases = [
            ("Package", r"torvex-engine"),
            ("Version", re.escape(VERSION)),
            ("Architecture", re.escape(arch)),
            ("Maintainer", r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>"),
            ("Section", r"net"),
            ("Priority", r"optional"),
            ("Installed-Size", r"[0-9]+"),
            # A synopsis line, then a long description.
            ("Description", r"\S.*\n .+(\n .+)*"),
        ]
        for name, pattern in cases:
            with self.subTest(field=name):
                self.assertRegex(self.field(name), re.compile(r"\A(?:%s)\Z" % pattern))
        self.assertEqual(os.path.basename(self.deb), "torvex-engine_%s_%s.deb" % (VERSION, arch))

    def test_depends_on_the_package_of_every_linked_library(self):
        """Depends is computed from the binary: every shared library it links comes from a
        package that Depends names."""
        depends = {re.split(r"[\s(:]", d.strip())[0] for d in self.field("Depends").split(",")}
        dynamic = run("readelf", "-d", os.path.join(ROOT, BINARY))
        needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
        self.assertIn("libc.so.6", needed)
        for lib in needed:
            with self.subTest(library=lib):
                owners = set()
                search = subprocess.run(["dpkg", "-S", "*/" + lib], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
                for line in search.stdout.splitlines():
                    packages, _, path = line.partition(": ")
                    if os.path.basename(path) == lib:
                        owners |= {p.strip().split(":")[0] for p in packages.split(",")}
                self.assertTrue(owners, "no installed package holds %s" % lib)
                self.assertTrue(owners & depends, "%s comes from %s; Depends: %s"
                                % (lib, sorted(owners), sorted(depends)))

    def test_contents(self):
        files, dirs = {}, {}
        for line in run("dpkg-deb", "--contents", self.deb).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
            path = path.removeprefix("./")
            (dirs if mode.startswith("d") else files)[path.rstrip("/")] = mode
        self.assertEqual(files, EXPECTED_FILES)
        for path, mode in dirs.items():
            with self.subTest(directory=path):
                self.assertEqual(mode, "drwxr-xr-x")

    def test_lintian(self):
        # --fail-on error: warnings and notes are reported, not failed on.
        proc = subprocess.run(["lintian", "--fail-on", "error", "--display-info", self.deb],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if proc.stdout.strip():
            sys.stderr.write("lintian:\n" + proc.stdout)
        self.assertEqual(proc.returncode, 0, "lintian found errors:\n" + proc.stdout)

    def test_built_with_the_hardening_flags(self):
        proc = subprocess.run(["lintian", "--pedantic", "--display-info", "--tags",
                               "hardening-no-bindnow,hardening-no-fortify-functions,"
                               "hardening-no-relro,hardening-no-pie", self.deb],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        tags = [line for line in proc.stdout.splitlines() if re.match(r"[EWIPXO]: ", line)]
        self.assertEqual(tags, [])

    def test_packaged_binary_serves_health(self):
        port = free_port()
        with Engine(env={"PORT": str(port)}) as engine:
            self.assertEqual(engine.port, port)
            status, headers, body = engine.request("GET", "/health",
                                                   headers={"Host": "127.0.0.1"})
            self.assertEqual(status, 200, body)
            report = json.loads(body)
            self.assertEqual(report["status"], "online")
            self.assertEqual(report["version"], VERSION)
            engine.signal()
            self.assertEqual(engine.wait_exit(), 0)

    def test_user_unit_verifies(self):
        """systemd-analyze checks the unit as shipped, with ExecStart pointed at the extracted
        binary (the packaged path does not exist where the package is not installed)."""
        with open(os.path.join(ROOT, UNIT), encoding="utf-8") as f:
            unit = f.read()
        exec_start = re.search(r"^ExecStart=(\S+)", unit, re.M)
        self.assertIsNotNone(exec_start)
        self.assertEqual(exec_start.group(1), "/" + BINARY)
        # Without an [Install] target, `systemctl --user enable` has nothing to do.
        self.assertRegex(unit, r"(?m)^\[Install\]\n(?:.*\n)*?WantedBy=default\.target$")
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "torvex-engine.service")
            with open(copy, "w", encoding="utf-8") as f:
                f.write(unit.replace(exec_start.group(0),
                                     "ExecStart=" + os.path.join(ROOT, BINARY)))
            # A user manager's check; it wants a runtime folder, which a container lacks.
            runtime = os.path.join(tmp, "run")
            os.mkdir(runtime, 0o700)
            out = run("systemd-analyze", "verify", "--user", "--man=no", copy,
                      env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
            # Unknown keys and bad values are only reported, never fail the command.
            self.assertEqual(out.strip(), "")

    def test_man_page_describes_every_setting(self):
        with gzip.open(os.path.join(ROOT, MAN_PAGE), "rt", encoding="utf-8") as f:
            page = f.read()
        environment = page.split("\n.SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0]
        # The tag line of each entry (the line after .TP) names its variables in bold.
        tags = "\n".join(re.findall(r"^\.TP\n(.*)$", environment, re.M))
        names = readme_settings()
        self.assertIn("PORT", names)
        for name in names:
            with self.subTest(variable=name):
                self.assertIn("\\fB\\%" + name + "\\fR", tags)
        proc = subprocess.run(["man", "--warnings", "-l", os.path.join(ROOT, MAN_PAGE)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
