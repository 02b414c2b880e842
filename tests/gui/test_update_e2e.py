"""Self-update end to end: the real local bundle at 0.1.2 finds the next release on a local
HTTPS update server, asks in its dialog, and on a real click installs the release that the
maker's release script built and signed, and restarts into it; the other roads leave the
bundle alone."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import base64
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
DMG = "/partners/orvel/dmg/"


def build_path(*parts):
    return os.path.join(h.build_dir(), *parts)


def publish_release(version, directory):
    """Builds, signs and describes release `version` of the local build with the maker's
    script, signed with the key the local build trusts. Returns the output directory."""
    out = os.path.join(directory, "publish")
    subprocess.run([os.path.join(h.source_dir(), "scripts", "release.sh"),
                    "--key", build_path("local-update-key", "update.key"), "--variant", "local",
                    "--version", version, "--build-dir", build_path("release-script-test"),
                    "--out", out, "--base-url", "https://localhost:8443" + DMG.rstrip("/")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=3000)
    return out


def sign_release(archive_path, version):
    """The Base64 minisign signature the manifest carries, made with the local build's key."""
    sig = archive_path + ".minisig"
    subprocess.run(["minisign", "-S", "-s", build_path("local-update-key", "update.key"),
                    "-m", archive_path, "-x", sig, "-t",
                    f"timestamp:1715000000\tfile:Orvel.app.tar.gz\tversion:{version}"],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)
    with open(sig, "rb") as f:
        return base64.b64encode(f.read()).decode()


def update_leftovers(*dirs):
    return [name for d in dirs for name in os.listdir(d) if name.startswith("orvel-update-")]


class UpdateServer:
    """A manifest and an archive under the local build's update path."""

    def __init__(self, server, manifest, archive_bytes):
        self.archive_requests = 0

        def serve_manifest(handler):
            h.respond_json(handler, manifest)

        def serve_archive(handler):
            self.archive_requests += 1
            h.respond(handler, 200, archive_bytes, "application/octet-stream")

        server.add_route(DMG + "latest.json", serve_manifest)
        server.add_route(DMG + "Orvel.app.tar.gz", serve_archive)


class SelfUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        paths = h.enter_sandbox()
        cls.release_dir = publish_release("0.2.0", paths["dir"])
        with open(os.path.join(cls.release_dir, "latest.json")) as f:
            cls.manifest = json.load(f)
        with open(os.path.join(cls.release_dir, "Orvel.app.tar.gz"), "rb") as f:
            cls.next_archive = f.read()

    def setUp(self):
        self.desk_cm = h.desktop(wm=True)
        self.desk = self.desk_cm.__enter__()
        self.addCleanup(self.desk_cm.__exit__, None, None, None)
        self.server = h.HttpsServer(PAGES)
        self.server.__enter__()
        self.addCleanup(self.server.stop)
        work = os.path.join(self.desk.sandbox["dir"], f"update-{self.id().rsplit('.', 1)[-1]}")
        os.makedirs(work)
        self.work = work
        self.apps = os.path.join(work, "Applications")
        os.makedirs(self.apps)
        self.bundle = os.path.join(self.apps, "Orvel.app")
        shutil.copytree(build_path("bundle", "local", "Orvel.app"), self.bundle, symlinks=True)
        self.old_tree = h.tree_snapshot(self.bundle)

    def launch(self):
        orvel = h.OrvelProcess(exe=os.path.join(self.bundle, "Contents", "MacOS", "orvel"),
                               display=self.desk.display)
        self.addCleanup(orvel.terminate)
        return orvel

    def dialog(self):
        windows = h.wait_until(lambda: self.desk.display.search_windows(
            name="^Orvel update$", only_visible=True), timeout=30, what="the update dialog")
        return windows[0]

    def click_in_dialog(self, label):
        dialog = self.dialog()
        time.sleep(2)  # let it paint before clicking its buttons
        g = self.desk.display.window_geometry(dialog)
        # Buttons sit bottom right: "Later", then "Install and restart" at the far right.
        x = g["width"] - 24 - 70 if label == "Install and restart" else g["width"] - 24 - 190
        self.desk.display.click_in(dialog, x, g["height"] - 18 - 16)

    def update_lines(self, orvel):
        return [line for line in orvel.stderr_lines if line.startswith("orvel-update: ")]

    def running_from_bundle(self, *not_pids):
        """The pid of a process whose executable is the bundle's, other than not_pids."""
        exe = os.path.join(self.bundle, "Contents", "MacOS", "orvel")
        for pid in os.listdir("/proc"):
            if pid.isdigit() and int(pid) not in not_pids:
                try:
                    if os.readlink(f"/proc/{pid}/exe") == exe:
                        return int(pid)
                except OSError:
                    pass
        return None

    def test_install_and_restart_into_the_new_release(self):
        UpdateServer(self.server, self.manifest, self.next_archive)
        orvel = self.launch()
        orvel.wait_for_stderr("orvel-update: 0.1.2 -> 0.2.0 available", timeout=60)
        # The program opened libcurl for the check itself; it does not link it.
        with open(f"/proc/{orvel.pid}/maps") as maps:
            self.assertRegex(maps.read(), r"/libcurl\.so\.4")
        self.click_in_dialog("Install and restart")
        orvel.wait_for_stderr("orvel-update: downloaded", timeout=60)
        orvel.wait_for_stderr("orvel-update: signature verified, installed, restarting",
                              timeout=60)
        # The old process stays until the new one runs, so this may take a while.
        self.assertEqual(orvel.wait_exit(timeout=90), 0)
        self.assertEqual(self.update_lines(orvel), [
            "orvel-update: 0.1.2 -> 0.2.0 available",
            "orvel-update: downloaded",
            "orvel-update: signature verified, installed, restarting"])
        # The bundle path now holds the new release, and a fresh process runs from it.
        with open(os.path.join(self.bundle, "Contents", "Info")) as f:
            self.assertIn("version=0.2.0", f.read())
        self.assertEqual(oct(os.stat(self.bundle).st_mode & 0o777), "0o755")
        exe = os.path.join(self.bundle, "Contents", "MacOS", "orvel")

        def restarted():
            for pid in os.listdir("/proc"):
                if pid.isdigit() and int(pid) != orvel.process.pid:
                    try:
                        if os.readlink(f"/proc/{pid}/exe") == exe:
                            return int(pid)
                    except OSError:
                        pass
            return None

        pid = h.wait_until(restarted, timeout=30, what="the restarted instance")
        with tarfile.open(fileobj=io.BytesIO(self.next_archive)) as archive:
            released = archive.extractfile("Orvel.app/Contents/MacOS/orvel").read()
        with open(f"/proc/{pid}/exe", "rb") as running:
            self.assertEqual(hashlib.sha256(running.read()).digest(),
                             hashlib.sha256(released).digest())
        h.wait_until(lambda: self.desk.display.search_windows(name="^Orvel$", pid=pid,
                                                              only_visible=True),
                     timeout=60, what="the new release's window")
        # The new release runs, so the previous one was not kept.
        self.assertEqual(update_leftovers(tempfile.gettempdir(), self.apps), [])
        self.assertEqual(os.listdir(self.apps), ["Orvel.app"])
        os.kill(pid, 15)

    def test_a_release_that_cannot_start_is_rolled_back(self):
        # A signed 0.2.0 whose program exits with status 1 at once.
        src = os.path.join(self.work, "broken")
        shutil.copytree(build_path("bundle", "local", "Orvel.app"),
                        os.path.join(src, "Orvel.app"), symlinks=True)
        exe = os.path.join(src, "Orvel.app", "Contents", "MacOS", "orvel")
        with open(exe, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(exe, 0o755)
        archive = os.path.join(self.work, "Orvel.app.tar.gz")
        subprocess.run(["tar", "-C", src, "-czf", archive, "Orvel.app"], check=True)
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        manifest = json.loads(json.dumps(self.manifest))
        for entry in manifest["platforms"].values():
            entry["signature"] = sign_release(archive, "0.2.0")
        UpdateServer(self.server, manifest, archive_bytes)
        orvel = self.launch()
        orvel.wait_for_stderr("orvel-update: 0.1.2 -> 0.2.0 available", timeout=60)
        self.click_in_dialog("Install and restart")
        orvel.wait_for_stderr("orvel-update: release 0.2.0 was rolled back", timeout=120)
        self.assertEqual(orvel.wait_exit(timeout=60), 0)
        self.assertEqual(self.update_lines(orvel), [
            "orvel-update: 0.1.2 -> 0.2.0 available",
            "orvel-update: downloaded",
            "orvel-update: signature verified, installed, restarting",
            "orvel-update: release 0.2.0 was rolled back: it exited with status 1 before it "
            "was running"])
        # 0.1.2 is back in place, whole, and running again with its window.
        self.assertEqual(h.tree_snapshot(self.bundle), self.old_tree)
        self.assertEqual(os.listdir(self.apps), ["Orvel.app"])
        self.assertEqual(update_leftovers(tempfile.gettempdir(), self.apps), [])
        pid = h.wait_until(lambda: self.running_from_bundle(orvel.process.pid), timeout=60,
                           what="the previous release running again")
        self.addCleanup(lambda: os.kill(pid, 15))
        h.wait_until(lambda: self.desk.display.search_windows(name="^Orvel$", pid=pid,
                                                              only_visible=True),
                     timeout=60, what="the previous release's window")

    def test_a_copy_outside_a_bundle_only_reports_the_release(self):
        updates = UpdateServer(self.server, self.manifest, self.next_archive)
        # The program as an installed package has it: bin/orvel, no bundle around it.
        orvel = h.OrvelProcess(exe=h.local_executable(), display=self.desk.display)
        self.addCleanup(orvel.terminate)
        orvel.wait_for_stderr("orvel-update: this copy is not an application bundle; update it "
                              "the way it was installed", timeout=60)
        time.sleep(3)  # nothing else happens: no dialog, no download
        self.assertEqual(self.update_lines(orvel), [
            "orvel-update: 0.1.2 -> 0.2.0 available",
            "orvel-update: this copy is not an application bundle; update it the way it was "
            "installed"])
        self.assertEqual(self.desk.display.search_windows(name="^Orvel update$"), [])
        self.assertEqual(updates.archive_requests, 0)
        self.assertIsNone(orvel.poll())

    def test_return_answers_the_dialog_only_after_its_first_second(self):
        updates = UpdateServer(self.server, self.manifest, self.next_archive)
        orvel = self.launch()
        orvel.wait_for_stderr("orvel-update: 0.1.2 -> 0.2.0 available", timeout=60)
        # The dialog takes the focus as it appears; a Return typed at once (the end of a chat
        # message) must not answer it.
        dialog = h.wait_until(lambda: self.desk.display.search_windows(
            name="^Orvel update$", only_visible=True), interval=0.01, timeout=30,
            what="the update dialog")[0]
        self.desk.display.key("Return space")
        time.sleep(2)  # nothing happens
        self.assertEqual(self.desk.display.search_windows(name="^Orvel update$",
                                                          only_visible=True), [dialog])
        self.assertEqual(self.update_lines(orvel), ["orvel-update: 0.1.2 -> 0.2.0 available"])
        self.assertEqual(updates.archive_requests, 0)
        # Now it has been on screen for more than a second: Return chooses the default button.
        self.desk.display.key("Return", window=dialog)
        orvel.wait_for_stderr("orvel-update: downloaded", timeout=60)
        orvel.wait_for_stderr("orvel-update: signature verified, installed, restarting",
                              timeout=60)
        self.assertEqual(orvel.wait_exit(timeout=60), 0)
        pid = h.wait_until(lambda: self.running_from_bundle(orvel.process.pid), timeout=60,
                           what="the restarted instance")
        os.kill(pid, 15)

    def test_later_writes_nothing_more(self):
        updates = UpdateServer(self.server, self.manifest, self.next_archive)
        orvel = self.launch()
        orvel.wait_for_stderr("orvel-update: 0.1.2 -> 0.2.0 available", timeout=60)
        self.click_in_dialog("Later")
        h.wait_until(lambda: not self.desk.display.search_windows(name="^Orvel update$",
                                                                  only_visible=True),
                     timeout=15, what="the dialog to close")
        time.sleep(3)
        self.assertEqual(self.update_lines(orvel), ["orvel-update: 0.1.2 -> 0.2.0 available"])
        self.assertEqual(updates.archive_requests, 0)
        self.assertIsNone(orvel.poll())
        self.assertEqual(h.tree_snapshot(self.bundle), self.old_tree)

    def test_tampered_archive_is_refused(self):
        tampered = bytearray(self.next_archive)
        tampered[len(tampered) // 2] ^= 0x01
        UpdateServer(self.server, self.manifest, bytes(tampered))
        orvel = self.launch()
        orvel.wait_for_stderr("orvel-update: 0.1.2 -> 0.2.0 available", timeout=60)
        self.click_in_dialog("Install and restart")
        orvel.wait_for_stderr("orvel-update: check failed: ", timeout=60)
        self.assertEqual(self.update_lines(orvel), [
            "orvel-update: 0.1.2 -> 0.2.0 available",
            "orvel-update: downloaded",
            "orvel-update: check failed: The signature verification failed"])
        self.assertIsNone(orvel.poll())
        self.assertEqual(h.tree_snapshot(self.bundle), self.old_tree)

    def test_same_version_writes_nothing(self):
        same = dict(self.manifest, version="0.1.2")
        UpdateServer(self.server, same, self.next_archive)
        orvel = self.launch()
        self.server.wait_for_request(lambda r: r["url_path"] == DMG + "latest.json", timeout=60)
        time.sleep(3)
        self.assertEqual(self.update_lines(orvel), [])
        self.assertEqual(h.tree_snapshot(self.bundle), self.old_tree)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
