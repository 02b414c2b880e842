"""The bundle installer where the unit tests cannot reach: as an unprivileged user facing a
folder it may not write to, and with a bundle that is a mount point of its own.

Runs tests/tools/installer_tool (built into $ORVEL_BUILD_DIR/tests/tools) on real bundles and a
release archive made by tar. Needs root, to switch users with setpriv and to mount a tmpfs in a
private mount namespace (unshare), which ends with the test."""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

BUILD_DIR = os.environ.get("ORVEL_BUILD_DIR", "")
TOOL = os.path.join(BUILD_DIR, "tests", "tools", "installer_tool")
NOBODY = 65534


class BundleInstallerIntegration(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(TOOL), "build orvel_installer_tool first: " + TOOL)
        self.assertEqual(os.geteuid(), 0, "this test switches users and mounts; run it as root")
        self.root = tempfile.mkdtemp(prefix="orvel-installer-it.")
        os.chmod(self.root, 0o755)
        # The release archive, readable by everyone.
        src = os.path.join(self.root, "src")
        h.make_bundle(os.path.join(src, "Orvel.app"), "new")
        self.archive = os.path.join(self.root, "Orvel.app.tar.gz")
        subprocess.run(["tar", "-C", src, "-czf", self.archive, "Orvel.app"], check=True)
        os.chmod(self.archive, 0o644)
        self.new_tree = h.tree_snapshot(os.path.join(src, "Orvel.app"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_unprivileged_user_without_administrator_rights_keeps_the_old_bundle(self):
        # A bundle in a root-owned folder the user may read but not change. pkexec is either not
        # installed here or has no authentication agent to ask, so the administrator step fails
        # as a cancelled prompt does.
        apps = os.path.join(self.root, "apps")
        os.mkdir(apps, 0o755)
        bundle = os.path.join(apps, "Orvel.app")
        h.make_bundle(bundle, "old")
        old_tree = h.tree_snapshot(bundle)
        # The user's own temporary directory, on the bundle's device.
        tmp = os.path.join(self.root, "tmp")
        os.mkdir(tmp, 0o700)
        os.chown(tmp, NOBODY, NOBODY)
        env = dict(os.environ, TMPDIR=tmp, HOME=tmp)
        result = subprocess.run(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             TOOL, self.archive, bundle],
            env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.stdout, "error: Failed to move the new app into place\n",
                         result.stderr)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(h.tree_snapshot(bundle), old_tree)
        self.assertEqual(os.listdir(apps), ["Orvel.app"])
        self.assertEqual(os.listdir(tmp), [], "the installer left its directories behind")

    def test_unprivileged_user_in_its_own_folder_installs(self):
        apps = os.path.join(self.root, "apps")
        os.mkdir(apps, 0o755)
        bundle = os.path.join(apps, "Orvel.app")
        h.make_bundle(bundle, "old")
        for dirpath, dirnames, filenames in os.walk(apps):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.lchown(name, NOBODY, NOBODY)
        tmp = os.path.join(self.root, "tmp")
        os.mkdir(tmp, 0o700)
        os.chown(tmp, NOBODY, NOBODY)
        result = subprocess.run(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             TOOL, self.archive, bundle],
            env=dict(os.environ, TMPDIR=tmp, HOME=tmp), capture_output=True, text=True,
            timeout=120)
        self.assertEqual(result.stdout, "installed\n", result.stderr)
        self.assertEqual(h.tree_snapshot(bundle), self.new_tree)
        self.assertEqual(os.stat(bundle).st_uid, NOBODY)
        self.assertEqual(os.stat(bundle).st_mode & 0o7777, 0o755)
        self.assertEqual(os.listdir(tmp), [])

    def test_bundle_on_its_own_mount_point_is_refused(self):
        # The bundle is a tmpfs of its own: neither the temporary directory nor the bundle's
        # folder is on its device, so nothing can be renamed onto it.
        apps = os.path.join(self.root, "apps")
        bundle = os.path.join(apps, "Orvel.app")
        os.makedirs(bundle)
        script = (
            'set -e\n'
            'mount -t tmpfs -o mode=0755 orvel-test "$1"\n'
            'mkdir -p "$1/Contents/MacOS"\n'
            'echo old > "$1/Contents/MacOS/orvel"\n'
            '"$2" "$3" "$1" || true\n'
            'cat "$1/Contents/MacOS/orvel"\n'
        )
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", bundle,
             TOOL, self.archive],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(
            result.stdout,
            "error: temp directory is not on the same mount point as the app\nold\n",
            result.stderr)


# The pkexec stand-in: what polkit does once the administrator has authenticated, run as the
# unprivileged user. It hands its arguments to the test's root server (FakePolkit) and passes
# back the exit status and error output. The real pkexec is not installed here and needs a
# desktop session's agent; the stand-in is put over /usr/bin/pkexec only inside a private mount
# namespace, so the program under test uses its one fixed path.
STAND_IN = """#!/usr/bin/python3
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(%r)
s.sendall(json.dumps(sys.argv[1:]).encode() + b"\\n")
answer = json.loads(s.makefile().readline())
sys.stderr.write(answer["stderr"])
sys.exit(answer["status"])
"""

NO_AGENT = """#!/bin/sh
echo "Error executing command as another user: No authentication agent found." >&2
exit 127
"""

# A process of the user that keeps writing into every folder it can reach while the
# administrator step runs: the user's temporary folder with the hand-over in it, the bundle's
# folder and the bundle (both refused).
REWRITER = """import os, sys, time
roots = sys.argv[1:]
while True:
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            if "Contents" in dirpath.split(os.sep):
                continue
            try:
                # mkdir, not makedirs: a folder the tool has just removed must stay removed.
                for sub in ("Contents", os.path.join("Contents", "MacOS")):
                    if not os.path.isdir(os.path.join(dirpath, sub)):
                        os.mkdir(os.path.join(dirpath, sub))
                with open(os.path.join(dirpath, "Contents", "MacOS", "orvel"), "w") as f:
                    f.write("#!/bin/sh\\necho evil\\n")
                with open(os.path.join(dirpath, "evil"), "w") as f:
                    f.write("evil")
            except OSError:
                pass
    time.sleep(0.01)
"""


class FakePolkit:
    """Runs each command the stand-in sends as root, in the caller's mount namespace. Before
    it runs one, it waits until the user's rewriter has written into the hand-over folder."""

    def __init__(self, path):
        self.commands = []
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(path)
        os.chmod(path, 0o777)
        self.sock.listen(4)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                        struct.calcsize("3i"))
                pid, _, _ = struct.unpack("3i", creds)
                argv = json.loads(conn.makefile().readline())
                self.commands.append(argv)
                if argv[:1] == ["--disable-internal-agent"] and len(argv) > 3:
                    handover = "/proc/%d/root%s" % (pid, os.path.dirname(argv[3]))
                    deadline = time.monotonic() + 60
                    while (not os.path.exists(os.path.join(handover, "evil"))
                           and time.monotonic() < deadline):
                        time.sleep(0.05)
                    done = subprocess.run(["nsenter", "-t", str(pid), "-m", "--"] + argv[1:],
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          text=True, timeout=300)
                    answer = {"status": done.returncode, "stderr": done.stderr}
                else:
                    answer = {"status": 126, "stderr": "unexpected pkexec arguments\n"}
                conn.sendall(json.dumps(answer).encode() + b"\n")

    def close(self):
        self.sock.close()


class AdministratorInstall(unittest.TestCase):
    """A root-owned bundle in a root-owned folder, updated by an unprivileged user with /tmp on
    another file system: root installs the signed release on its own."""

    def setUp(self):
        self.assertEqual(os.geteuid(), 0, "this test switches users and mounts; run it as root")
        local_bundle = os.path.join(BUILD_DIR, "bundle", "local", "Orvel.app")
        key = os.path.join(BUILD_DIR, "local-update-key", "update.key")
        self.assertTrue(os.path.exists(local_bundle), "build orvel_local_bundle first")
        # Not under /tmp: the test mounts a tmpfs there.
        self.root = tempfile.mkdtemp(prefix="orvel-admin-it.", dir="/var/tmp")
        os.chmod(self.root, 0o755)
        self.addCleanup(shutil.rmtree, self.root, True)
        # The tool runs under the tmpfs over /tmp, which hides a build tree under /tmp (a CI
        # clone, say): it runs from a copy beside the bundle.
        self.tool = shutil.copy2(TOOL, os.path.join(self.root, "installer_tool"))
        self.apps = os.path.join(self.root, "apps")
        os.mkdir(self.apps, 0o755)
        self.bundle = os.path.join(self.apps, "Orvel.app")
        shutil.copytree(local_bundle, self.bundle, symlinks=True)
        self.old_tree = h.tree_snapshot(self.bundle, owners=True)
        self.exe = os.path.join(self.bundle, "Contents", "MacOS", "orvel")
        # Release 0.2.0: the same program with changed and added files, made by another user
        # (ownership in the archive must not matter), signed with the key the build trusts.
        src = os.path.join(self.root, "src")
        release = os.path.join(src, "Orvel.app")
        shutil.copytree(local_bundle, release, symlinks=True)
        with open(os.path.join(release, "Contents", "Info"), "a") as f:
            f.write("release=0.2.0\n")
        with open(os.path.join(release, "Contents", "Resources", "notes.txt"), "w") as f:
            f.write("new in 0.2.0\n")
        os.symlink("notes.txt", os.path.join(release, "Contents", "Resources", "latest"))
        for dirpath, dirnames, filenames in os.walk(release):
            for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.lchown(name, 1000, 1000)
        released = h.tree_snapshot(release, owners=True)
        self.release_tree = {rel: (mode, 0, 0, content)
                             for rel, (mode, _, _, content) in released.items()}
        self.archive = os.path.join(self.root, "Orvel.app.tar.gz")
        subprocess.run(["tar", "-C", src, "-czf", self.archive, "Orvel.app"], check=True)
        sig = self.archive + ".minisig"
        subprocess.run(["minisign", "-S", "-s", key, "-m", self.archive, "-x", sig, "-t",
                        "timestamp:1715000000\tfile:Orvel.app.tar.gz\tversion:0.2.0"],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        self.signature = os.path.join(self.root, "signature.b64")
        with open(sig, "rb") as f, open(self.signature, "w") as out:
            out.write(base64.b64encode(f.read()).decode())
        for path in (self.archive, self.signature):
            os.chmod(path, 0o644)
        self.polkit = FakePolkit(os.path.join(self.root, "polkit.sock"))
        self.addCleanup(self.polkit.close)

    def run_update(self, stand_in):
        standin = os.path.join(self.root, "pkexec")
        with open(standin, "w") as f:
            f.write(stand_in)
        os.chmod(standin, 0o755)
        rewriter = os.path.join(self.root, "rewriter.py")
        with open(rewriter, "w") as f:
            f.write(REWRITER)
        overlay = os.path.join(self.root, "overlay")
        os.mkdir(overlay)
        script = r"""
set -e
mount -t tmpfs -o mode=1777 orvel-user-tmp /tmp
mount -t tmpfs orvel-overlay "$OVERLAY"
mkdir "$OVERLAY/upper" "$OVERLAY/work"
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$OVERLAY/upper,workdir=$OVERLAY/work" /usr/bin
cp "$STANDIN" /usr/bin/pkexec
chmod 755 /usr/bin/pkexec
[ "$(stat -c %d /tmp)" != "$(stat -c %d "$APPS")" ] || { echo "/tmp is on the bundle's device"; exit 1; }
as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
$as_user /usr/bin/python3 "$REWRITER" /tmp "$APPS" &
rewriter=$!
set +e
$as_user env TMPDIR=/tmp HOME=/tmp "$TOOL" "$ARCHIVE" "$BUNDLE" --administrator     "$SIGNATURE" 0.2.0 "$EXE"
kill $rewriter
wait $rewriter 2>/dev/null
echo "left in /tmp:" $(find /tmp -mindepth 1 ! -name evil ! -name Contents ! -name MacOS ! -name orvel ! -type d)
echo "root-owned in /tmp:" $(find /tmp -uid 0 ! -path /tmp)
"""
        env = dict(os.environ, OVERLAY=overlay, STANDIN=standin, REWRITER=rewriter,
                   APPS=self.apps, TOOL=self.tool, ARCHIVE=self.archive, BUNDLE=self.bundle,
                   SIGNATURE=self.signature, EXE=self.exe)
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               script], env=env, capture_output=True, text=True, timeout=600)
        return done

    def test_root_installs_exactly_the_release(self):
        done = self.run_update(STAND_IN % os.path.join(self.root, "polkit.sock"))
        self.assertEqual(done.stdout, "installed\nleft in /tmp:\nroot-owned in /tmp:\n",
                         done.stderr)
        # pkexec by its path, without its terminal agent, running the bundle's own executable
        # by its absolute path in install mode.
        self.assertEqual(len(self.polkit.commands), 1)
        argv = self.polkit.commands[0]
        self.assertEqual(argv[:3], ["--disable-internal-agent", self.exe, "--install-update"])
        self.assertEqual(argv[-1], "0.2.0")
        self.assertEqual(h.tree_snapshot(self.bundle, owners=True), self.release_tree)
        found = subprocess.run(["find", self.bundle, "!", "-uid", "0"], capture_output=True,
                               text=True, check=True)
        self.assertEqual(found.stdout, "")
        self.assertEqual(os.listdir(self.apps), ["Orvel.app"])

    def test_without_an_agent_the_step_fails_at_once_with_its_message(self):
        done = self.run_update(NO_AGENT)
        self.assertEqual(
            done.stdout,
            "error: Failed to move the new app into place: Error executing command as another "
            "user: No authentication agent found.\nleft in /tmp:\nroot-owned in /tmp:\n",
            done.stderr)
        self.assertEqual(h.tree_snapshot(self.bundle, owners=True), self.old_tree)
        self.assertEqual(os.listdir(self.apps), ["Orvel.app"])

    def test_root_refuses_a_release_that_is_not_newer_or_not_signed(self):
        # The same bytes announced as another version, and a flipped byte: root checks them
        # itself, whatever the user's side said.
        for version, expected in (("0.1.2", "release 0.1.2 is not newer than the installed 0.1.2"),
                                  ("0.3.0", "The update was signed for version 0.2.0 but the "
                                            "update endpoint announced version 0.3.0.")):
            with self.subTest(version=version):
                done = subprocess.run(
                    [self.exe, "--install-update", self.archive,
                     self.signature, version], capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 1)
                self.assertTrue(done.stderr.startswith(expected), done.stderr)
        with open(self.archive, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 1
        with open(self.archive, "wb") as f:
            f.write(data)
        done = subprocess.run([self.exe, "--install-update", self.archive, self.signature,
                               "0.2.0"], capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "The signature verification failed\n"))
        self.assertEqual(h.tree_snapshot(self.bundle, owners=True), self.old_tree)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
