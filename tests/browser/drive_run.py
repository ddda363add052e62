"""Runs drive.js: headless Chromium visits the planned pages and reports what each saw.

Shared by the browser tests. Only the rebound host name and the loopback names resolve in the
browser, so nothing leaves the machine.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = os.environ.get("CHROMIUM_BIN") or "/usr/bin/chromium"
ARTEFACTS = (os.environ.get("BROWSER_ARTEFACTS")
             or os.path.join(tempfile.gettempdir(), "engine-browser-artefacts"))
DRIVER_TIMEOUT = 240  # seconds; the driver gives up by itself after 200


def require_chromium():
    if not os.access(CHROMIUM, os.X_OK):
        raise RuntimeError("no browser at %s (scripts/setup.sh installs Debian's chromium)" % CHROMIUM)


def run_drive(folder, visits, rebound_host):
    """Runs drive.js on `visits` (see drive.js) with a fresh profile; the plan is written to
    `folder`. Returns (report, stderr of the driver): report is {"visits": {name: record},
    "failures": [...]}. Raises RuntimeError when the driver could not run the browser at all."""
    profile = tempfile.mkdtemp(prefix="chromium-profile-")
    try:
        plan_file = os.path.join(folder, "plan.json")
        with open(plan_file, "w") as f:
            json.dump({
                "chromium": CHROMIUM,
                "userDataDir": profile,
                "screenshotDir": ARTEFACTS,
                "hostResolverRules": "MAP %s 127.0.0.1, EXCLUDE localhost, EXCLUDE 127.0.0.1, "
                                     "MAP * ~NOTFOUND" % rebound_host,
                "visits": visits,
            }, f)
        env = dict(os.environ)
        for key in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(key, None)
        # The driver and the browser it starts share a process group of their own, so that
        # nothing of them outlives the run, whatever way it ends.
        driver = subprocess.Popen(["node", os.path.join(HERE, "drive.js"), plan_file], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = driver.communicate(timeout=DRIVER_TIMEOUT)
        except subprocess.TimeoutExpired:
            out, err = b"", b"drive.js did not end within %d s" % DRIVER_TIMEOUT
        finally:
            try:
                os.killpg(driver.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            driver.wait()
    finally:
        shutil.rmtree(profile, True)
    stderr = err.decode("utf-8", "replace")
    lines = out.decode("utf-8", "replace").strip().splitlines()
    if driver.returncode not in (0, 1) or not lines:
        raise RuntimeError("drive.js exited %s:\n%s" % (driver.returncode, stderr))
    return json.loads(lines[-1]), stderr
