"""The demo's server (scripts/demo_server.py) as the local build's update server: with nothing
published it announces the running version, so the real program's update check finds itself
current and writes nothing (no failure line); with a release folder it serves that folder's
manifest, which the program then offers."""

import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

SERVER = os.path.join(h.source_dir(), "scripts", "demo_server.py")


def local_version():
    with open(os.path.join(h.build_dir(), "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^ORVEL_LOCAL_VERSION:\w+=(.*)$", f.read(), re.M).group(1)


class DemoServer:
    """demo_server.py run as the demo runs it, its output lines collected."""

    def __init__(self, pki_dir, *extra):
        self.lines = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--cert-dir", pki_dir, "--port", "8443",
             "--version", local_version(), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for("ready")

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def wait_for(self, line, timeout=90):
        with self._changed:
            if not self._changed.wait_for(lambda: line in self.lines, timeout):
                raise TimeoutError(f"the demo server printed no {line!r}: {self.lines}")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class DemoUpdateServer(unittest.TestCase):
    def setUp(self):
        self.desk_cm = h.desktop(notifications=False, opener=False)
        self.desk = self.desk_cm.__enter__()
        self.addCleanup(self.desk_cm.__exit__, None, None, None)
        # The sandbox's certificate files, which the sandbox already trusts.
        self.pki = os.path.join(self.desk.sandbox["dir"], "pki")

    def start(self, *server_args):
        server = DemoServer(self.pki, *server_args)
        self.addCleanup(server.stop)
        orvel = h.OrvelProcess(display=self.desk.display)
        self.addCleanup(orvel.terminate)
        return server, orvel

    def update_lines(self, orvel):
        return [line for line in orvel.stderr_lines if line.startswith("orvel-update: ")]

    def test_nothing_published_means_up_to_date(self):
        server, orvel = self.start()
        server.wait_for(f"manifest {local_version()}")
        time.sleep(3)  # the answer has been read; nothing may follow
        self.assertEqual(self.update_lines(orvel), [])
        self.assertIsNone(orvel.poll())

    def test_published_release_is_offered(self):
        folder = os.path.join(self.desk.sandbox["dir"], "published")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "latest.json"), "w") as f:
            json.dump({"version": "99.0.0", "notes": "the next one",
                       "pub_date": "2026-01-02T03:04:05Z",
                       "platforms": {"linux-x86_64": {
                           "url": h.LOCAL_ORIGIN + "/partners/orvel/dmg/Orvel.app.tar.gz",
                           "signature": "c2lnbmF0dXJl"}}}, f)
        server, orvel = self.start("--updates", folder)
        server.wait_for("manifest 99.0.0")
        orvel.wait_for_stderr(f"orvel-update: {local_version()} -> 99.0.0 available", timeout=60)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main(argv=[sys.argv[0], "-v"])
