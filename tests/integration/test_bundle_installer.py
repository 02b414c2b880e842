"""The bundle installer where the unit tests cannot reach: as an unprivileged user facing a
folder it may not write to, and with a bundle that is a mount point of its own.

Runs tests/tools/installer_tool (built into $ORVEL_BUILD_DIR/tests/tools) on real bundles and a
release archive made by tar. Needs root, to switch users with setpriv and to mount a tmpfs in a
private mount namespace (unshare), which ends with the test."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.environ.get("ORVEL_BUILD_DIR", "")
TOOL = os.path.join(BUILD_DIR, "tests", "tools", "installer_tool")
NOBODY = 65534


def make_bundle(bundle, variant):
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    os.makedirs(os.path.join(bundle, "Contents", "Resources", "icons"))
    exe = os.path.join(bundle, "Contents", "MacOS", "orvel")
    with open(exe, "w") as f:
        f.write("#!/bin/sh\necho %s\n" % variant)
    os.chmod(exe, 0o755)
    with open(os.path.join(bundle, "Contents", "Info"), "w") as f:
        f.write("identifier=org.ostrelia.orvel\nversion=%s\n" % variant)
    with open(os.path.join(bundle, "Contents", "Resources", "icons", "32x32.png"), "wb") as f:
        f.write(variant.encode() * 1000)
    os.symlink("icons/32x32.png", os.path.join(bundle, "Contents", "Resources", "icon.png"))


def digest(tree):
    """Names, kinds, modes and contents of everything under tree."""
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in sorted(os.walk(tree)):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            h.update(("%s %o\n" % (os.path.relpath(path, tree), st.st_mode)).encode())
            if os.path.islink(path):
                h.update(os.readlink(path).encode())
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    h.update(f.read())
    return h.hexdigest()


class BundleInstallerIntegration(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(TOOL), "build orvel_installer_tool first: " + TOOL)
        self.assertEqual(os.geteuid(), 0, "this test switches users and mounts; run it as root")
        self.root = tempfile.mkdtemp(prefix="orvel-installer-it.")
        os.chmod(self.root, 0o755)
        # The release archive, readable by everyone.
        src = os.path.join(self.root, "src")
        make_bundle(os.path.join(src, "Orvel.app"), "new")
        self.archive = os.path.join(self.root, "Orvel.app.tar.gz")
        subprocess.run(["tar", "-C", src, "-czf", self.archive, "Orvel.app"], check=True)
        os.chmod(self.archive, 0o644)
        self.new_digest = digest(os.path.join(src, "Orvel.app"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_unprivileged_user_without_administrator_rights_keeps_the_old_bundle(self):
        # A bundle in a root-owned folder the user may read but not change. pkexec is either not
        # installed here or has no authentication agent to ask, so the administrator step fails
        # as a cancelled prompt does.
        apps = os.path.join(self.root, "apps")
        os.mkdir(apps, 0o755)
        bundle = os.path.join(apps, "Orvel.app")
        make_bundle(bundle, "old")
        old_digest = digest(bundle)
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
        self.assertEqual(digest(bundle), old_digest)
        self.assertEqual(os.listdir(apps), ["Orvel.app"])
        self.assertEqual(os.listdir(tmp), [], "the installer left its directories behind")

    def test_unprivileged_user_in_its_own_folder_installs(self):
        apps = os.path.join(self.root, "apps")
        os.mkdir(apps, 0o755)
        bundle = os.path.join(apps, "Orvel.app")
        make_bundle(bundle, "old")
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
        self.assertEqual(digest(bundle), self.new_digest)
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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
