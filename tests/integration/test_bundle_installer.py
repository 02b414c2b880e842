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
# unprivileged user. It hands its arguments and its own standard input, output and error to the
# test's root server (FakePolkit), which runs the command as root on those very descriptors, as
# the real pkexec does, and passes back the exit status. The real pkexec is not installed here
# and needs a desktop session's agent; the stand-in is put over /usr/bin/pkexec only inside a
# private mount namespace, so the program under test uses its one fixed path.
STAND_IN = """#!/usr/bin/python3
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(%r)
socket.send_fds(s, [json.dumps(sys.argv[1:]).encode() + b"\\n"], [0, 1, 2])
answer = json.loads(s.makefile().readline())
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
                message, fds, _, _ = socket.recv_fds(conn, 65536, 3)
                argv = json.loads(message)
                self.commands.append(argv)
                try:
                    answer = self.run(pid, argv, fds)
                finally:
                    for fd in fds:
                        os.close(fd)
                conn.sendall(json.dumps(answer).encode() + b"\n")

    def run(self, pid, argv, fds):
        if argv[:1] != ["--disable-internal-agent"] or len(argv) < 4 or len(fds) != 3:
            os.write(fds[2], b"unexpected pkexec arguments\n") if len(fds) == 3 else None
            return {"status": 126}
        if argv[3] != "--roll-back":
            handover = "/proc/%d/root%s" % (pid, os.path.dirname(argv[3]))
            deadline = time.monotonic() + 60
            while (not os.path.exists(os.path.join(handover, "evil"))
                   and time.monotonic() < deadline):
                time.sleep(0.05)
        done = subprocess.run(["nsenter", "-t", str(pid), "-m", "--"] + argv[1:],
                              stdin=fds[0], stdout=fds[1], stderr=fds[2], timeout=900)
        return {"status": done.returncode}

    def close(self):
        # Wake the accept and wait for the thread before the descriptor is freed: the next
        # test's socket gets the same number, and a thread still serving would take its
        # connections (and record them in this test's list).
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join(60)
        if self.thread.is_alive():
            raise AssertionError("the stand-in's server did not stop")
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
        self.archive, self.signature, self.release_tree = self.make_release("release")
        self.polkit = FakePolkit(os.path.join(self.root, "polkit.sock"))
        self.addCleanup(self.polkit.close)

    def make_release(self, name, executable=None):
        """Release 0.2.0 of the local bundle in <root>/<name>/: its archive, the Base64 of its
        signature and the tree it installs. `executable` replaces the program's executable."""
        local_bundle = os.path.join(BUILD_DIR, "bundle", "local", "Orvel.app")
        key = os.path.join(BUILD_DIR, "local-update-key", "update.key")
        src = os.path.join(self.root, name, "src")
        release = os.path.join(src, "Orvel.app")
        shutil.copytree(local_bundle, release, symlinks=True)
        with open(os.path.join(release, "Contents", "Info"), "a") as f:
            f.write("release=0.2.0\n")
        with open(os.path.join(release, "Contents", "Resources", "notes.txt"), "w") as f:
            f.write("new in 0.2.0\n")
        os.symlink("notes.txt", os.path.join(release, "Contents", "Resources", "latest"))
        if executable is not None:
            exe = os.path.join(release, "Contents", "MacOS", os.path.basename(self.exe))
            os.unlink(exe)
            with open(exe, "w") as f:
                f.write(executable)
            os.chmod(exe, 0o755)
        for dirpath, dirnames, filenames in os.walk(release):
            for entry in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                os.lchown(entry, 1000, 1000)
        released = h.tree_snapshot(release, owners=True)
        tree = {rel: (mode, 0, 0, content) for rel, (mode, _, _, content) in released.items()}
        archive = os.path.join(self.root, name, "Orvel.app.tar.gz")
        subprocess.run(["tar", "-C", src, "-czf", archive, "Orvel.app"], check=True)
        sig = archive + ".minisig"
        subprocess.run(["minisign", "-S", "-s", key, "-m", archive, "-x", sig, "-t",
                        "timestamp:1715000000\tfile:Orvel.app.tar.gz\tversion:0.2.0"],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
        signature = os.path.join(self.root, name, "signature.b64")
        with open(sig, "rb") as f, open(signature, "w") as out:
            out.write(base64.b64encode(f.read()).decode())
        for path in (os.path.join(self.root, name), archive, signature):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        return archive, signature, tree

    def run_update(self, stand_in, archive=None, signature=None, extra=()):
        standin = os.path.join(self.root, "pkexec")
        with open(standin, "w") as f:
            f.write(stand_in)
        os.chmod(standin, 0o755)
        rewriter = os.path.join(self.root, "rewriter.py")
        with open(rewriter, "w") as f:
            f.write(REWRITER)
        overlay = tempfile.mkdtemp(prefix="overlay.", dir=self.root)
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
$as_user env TMPDIR=/tmp HOME=/tmp "$TOOL" "$ARCHIVE" "$BUNDLE" --administrator \
    "$SIGNATURE" 0.2.0 "$EXE" $EXTRA
kill $rewriter
wait $rewriter 2>/dev/null
echo "left in /tmp:" $(find /tmp -mindepth 1 ! -name evil ! -name Contents ! -name MacOS ! -name orvel ! -type d)
echo "root-owned in /tmp:" $(find /tmp -uid 0 ! -path /tmp)
"""
        env = dict(os.environ, OVERLAY=overlay, STANDIN=standin, REWRITER=rewriter,
                   APPS=self.apps, TOOL=self.tool, ARCHIVE=archive or self.archive,
                   BUNDLE=self.bundle, SIGNATURE=signature or self.signature, EXE=self.exe,
                   EXTRA=" ".join(extra))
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
        # No restart follows here, so nobody tells root that the release runs: it keeps the
        # previous bundle in its folder beside the bundle.
        self.assertEqual(sorted(os.listdir(self.apps)),
                         ["Orvel.app", "orvel-update-previous.Orvel.app"])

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

    def reset_bundle(self):
        for entry in os.listdir(self.apps):
            path = os.path.join(self.apps, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        shutil.copytree(os.path.join(BUILD_DIR, "bundle", "local", "Orvel.app"), self.bundle,
                        symlinks=True)
        self.assertEqual(h.tree_snapshot(self.bundle, owners=True), self.old_tree)
        self.polkit.commands.clear()

    def test_a_release_that_does_not_come_up_is_rolled_back_by_root(self):
        # The tool restarts with the program's own restart plan and starts each release with
        # --version: the real previous program, started again, prints its version and ends.
        previous = subprocess.run([self.exe, "--version"], capture_output=True, text=True,
                                  check=True).stdout
        self.assertTrue(previous.startswith("Orvel"), previous)
        kept_exe = os.path.join(self.apps, "orvel-update-previous.Orvel.app", "Orvel.app",
                                "Contents", "MacOS", "orvel")
        roll_back = ["--disable-internal-agent", kept_exe, "--install-update", "--roll-back"]
        health = ('#!/usr/bin/python3\nimport os\n'
                  'os.write(int(os.environ["ORVEL_RESTART_HEALTH_FD"]), b"1")\n')
        cases = (
            # name, executable, watch limit in ms, why it failed (None: it runs)
            ("exits", "#!/bin/sh\nexit 1\n", 30000,
             "it exited with status 1 before it was running"),
            ("silent", "#!/bin/sh\nexec sleep 600\n", 2000,
             "it did not report running within 2 seconds"),
            ("runs", health, 30000, None),
        )
        for name, executable, limit, why in cases:
            with self.subTest(release=name):
                self.reset_bundle()
                archive, signature, tree = self.make_release(name, executable)
                done = self.run_update(STAND_IN % os.path.join(self.root, "polkit.sock"),
                                       archive, signature, ["--restart", str(limit)])
                left = "left in /tmp:\nroot-owned in /tmp:\n"
                if why is None:
                    self.assertEqual(done.stdout, "installed\nrestart: running\n" + left,
                                     done.stderr)
                    self.assertNotIn("rolled back", done.stderr)
                    # Told that the release runs, root removed the previous bundle.
                    self.assertEqual(h.tree_snapshot(self.bundle, owners=True), tree)
                    self.assertEqual(len(self.polkit.commands), 1)
                else:
                    self.assertEqual(
                        done.stdout,
                        "installed\n" + previous + "restart: replacement-started\n" + left,
                        done.stderr)
                    self.assertIn("orvel-update: release 0.2.0 was rolled back: %s\n" % why,
                                  done.stderr)
                    # Root put the previous bundle back, run from the kept release's own
                    # executable, and removed the failed one with the kept folder.
                    self.assertEqual(h.tree_snapshot(self.bundle, owners=True), self.old_tree)
                    self.assertEqual(len(self.polkit.commands), 2,
                                     (self.polkit.commands, done.stdout, done.stderr))
                    self.assertEqual(self.polkit.commands[1], roll_back)
                self.assertEqual(os.listdir(self.apps), ["Orvel.app"])

    def test_a_folder_on_the_way_that_others_can_change_is_refused_on_both_sides(self):
        stand_in = STAND_IN % os.path.join(self.root, "polkit.sock")
        cases = (
            # folder, owner, mode, and whether the user's side is asked: where the user may
            # change the bundle's own folder, the user's installer swaps the bundle itself and
            # never gets as far as root.
            (self.root, 0, 0o775, True),       # writable by the group
            (self.root, 0, 0o757, True),       # writable by others
            (self.root, NOBODY, 0o755, True),  # another user's
            (self.apps, 0, 0o775, True),
            (self.apps, 0, 0o757, False),
            (self.apps, NOBODY, 0o755, False),
        )
        for folder, owner, mode, user_side in cases:
            with self.subTest(folder=folder, owner=owner, mode=oct(mode)):
                self.reset_bundle()
                os.chown(folder, owner, owner)
                os.chmod(folder, mode)
                try:
                    refusal = "%s can be changed by other users than root" % folder
                    if user_side:
                        done = self.run_update(stand_in)
                        self.assertEqual(
                            done.stdout.splitlines()[0],
                            "error: Failed to move the new app into place: " + refusal,
                            done.stderr)
                        self.assertEqual(self.polkit.commands, [], "root was asked all the same")
                    # Root itself refuses too, before it reads anything.
                    done = subprocess.run([self.exe, "--install-update", self.archive,
                                           self.signature, "0.2.0"], stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True, timeout=120)
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (1, "", refusal + "\n"))
                    self.assertEqual(h.tree_snapshot(self.bundle, owners=True), self.old_tree)
                    self.assertEqual(
                        [e for e in os.listdir(self.apps) if e.startswith("orvel-update")], [])
                finally:
                    os.chown(folder, 0, 0)
                    os.chmod(folder, 0o755)

    def test_a_sticky_folder_on_the_way_is_accepted_and_root_keeps_the_previous_bundle(self):
        # A folder anyone may write to but, being sticky, in which nobody may move root's
        # entries. Without a verdict (the tool does not restart) root keeps the previous bundle.
        os.chmod(self.root, 0o1777)
        done = self.run_update(STAND_IN % os.path.join(self.root, "polkit.sock"))
        self.assertEqual(done.stdout, "installed\nleft in /tmp:\nroot-owned in /tmp:\n",
                         done.stderr)
        self.assertEqual(h.tree_snapshot(self.bundle, owners=True), self.release_tree)
        kept = os.path.join(self.apps, "orvel-update-previous.Orvel.app")
        self.assertEqual(sorted(os.listdir(self.apps)),
                         ["Orvel.app", "orvel-update-previous.Orvel.app"])
        self.assertEqual(os.listdir(kept), ["Orvel.app"])
        self.assertEqual(h.tree_snapshot(os.path.join(kept, "Orvel.app"), owners=True),
                         self.old_tree)
        st = os.stat(kept)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (0, 0, 0o755))

    def test_root_reads_no_fifo_link_or_folder_and_quotes_no_file(self):
        odd = os.path.join(self.root, "odd")
        os.mkdir(odd, 0o755)
        os.mkfifo(os.path.join(odd, "fifo"))
        os.symlink(self.archive, os.path.join(odd, "link"))
        os.mkdir(os.path.join(odd, "folder"))
        for name in ("fifo", "link", "folder"):
            for archive_side in (True, False):
                path = os.path.join(odd, name)
                archive, signature = ((path, self.signature) if archive_side
                                      else (self.archive, path))
                with self.subTest(name=name, archive=archive_side):
                    done = subprocess.run([self.exe, "--install-update", archive, signature,
                                           "0.2.0"], stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True, timeout=120)
                    self.assertEqual((done.returncode, done.stderr),
                                     (1, path + ": not a regular file\n"))
        bad = os.path.join(odd, "signature")
        with open(bad, "w") as f:
            f.write("root:SECRET-HASH:19000:0:99999:7:::\n")
        done = subprocess.run([self.exe, "--install-update", self.archive, bad, "0.2.0"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "the signature file does not hold the Base64 text of a signature\n"))
        self.assertEqual(h.tree_snapshot(self.bundle, owners=True), self.old_tree)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
