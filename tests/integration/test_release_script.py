"""scripts/release.sh end to end: it builds the local variant for a version of its own in a
build tree beside the test's, signs the archive with keys made here by minisign (one without
a password, one with a password typed on standard input) and writes latest.json. The results
are checked with minisign itself and by unpacking the archive.

The release build tree ($ORVEL_BUILD_DIR/release-script-test) is kept between runs, so only
the first run compiles everything.
"""

import base64
import datetime
import functools
import json
import os
import re
import stat
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVEL_SOURCE_DIR", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "fixtures"))
import orvel_harness as h  # noqa: E402

SOURCE_DIR = os.environ.get("ORVEL_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("ORVEL_BUILD_DIR", os.getcwd())
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "release.sh")
RELEASE_BUILD = os.path.join(BUILD_DIR, "release-script-test")
UPDATE_CLIENT_PROBE = os.path.join(BUILD_DIR, "tests", "tools", "update_client_probe")
ARCHIVE = "Orvel.app.tar.gz"
PLATFORM_KEYS = {"linux-x86_64-app", "linux-x86_64"}
BASE_URL = "https://updates.example.test/partners/orvel/dmg"


run = functools.partial(h.run, check=False)


def make_key(directory, password=None):
    """A minisign key pair; returns (secret key path, public key path)."""
    secret = os.path.join(directory, "release.key")
    public = os.path.join(directory, "release.pub")
    if password is None:
        result = run(["minisign", "-G", "-W", "-s", secret, "-p", public])
    else:
        result = run(["minisign", "-G", "-s", secret, "-p", public],
                     input=f"{password}\n{password}\n")
    if result.returncode != 0:
        raise AssertionError(f"minisign -G failed: {result.stderr}")
    return secret, public


def release(key, out, *extra, input="", env_extra=None, timeout=120):
    env = dict(os.environ)
    env.pop("ORVEL_UPDATE_BASE_URL", None)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    env.update(env_extra or {})
    argv = [SCRIPT, "--key", key, "--out", out, "--variant", "local",
            "--build-dir", RELEASE_BUILD, *extra]
    return run(argv, input=input, env=env, timeout=timeout)


class ReleaseScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="orvel-release-test-")
        # A version this tree has not been built with before, so a script that ignored
        # --version would announce something else.
        cls.version = f"0.2.{int(time.time()) % 100000}"
        cls.key, cls.pub = make_key(cls.mkdir("plain-key"))
        cls.out = os.path.join(cls.tmp.name, "out")
        cls.notes = 'First line\nsecond "line"\twith a tab'
        cls.result = release(cls.key, cls.out, "--version", cls.version, "--base-url",
                             BASE_URL + "/", "--notes", cls.notes, timeout=3000)
        if cls.result.returncode != 0:
            raise AssertionError(f"release.sh failed ({cls.result.returncode}):\n"
                                 f"{cls.result.stderr[-6000:]}")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def mkdir(cls, name):
        path = os.path.join(cls.tmp.name, name)
        os.makedirs(path)
        return path

    def manifest(self, out=None):
        with open(os.path.join(out or self.out, "latest.json"), encoding="utf-8") as f:
            return json.load(f)

    def verify(self, out, public):
        """minisign's verdict on the published archive and signature; returns the trusted
        comment's fields."""
        result = run(["minisign", "-V", "-p", public, "-m", os.path.join(out, ARCHIVE),
                      "-x", os.path.join(out, ARCHIVE + ".minisig")])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(out, ARCHIVE + ".minisig"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertTrue(lines[2].startswith("trusted comment: "), lines)
        return lines[2][len("trusted comment: "):].split("\t")

    def test_manifest_has_the_keyed_form(self):
        manifest = self.manifest()
        self.assertEqual(set(manifest), {"version", "notes", "pub_date", "platforms"})
        self.assertEqual(manifest["version"], self.version)
        self.assertEqual(manifest["notes"], self.notes)
        self.assertRegex(manifest["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        published = datetime.datetime.fromisoformat(manifest["pub_date"].replace("Z", "+00:00"))
        age = datetime.datetime.now(datetime.timezone.utc) - published
        self.assertLess(abs(age.total_seconds()), 3600)
        self.assertEqual(set(manifest["platforms"]), PLATFORM_KEYS)
        with open(os.path.join(self.out, ARCHIVE + ".minisig"), "rb") as f:
            signature_file = f.read()
        for key in PLATFORM_KEYS:
            with self.subTest(platform=key):
                entry = manifest["platforms"][key]
                self.assertEqual(set(entry), {"url", "signature"})
                self.assertEqual(entry["url"], f"{BASE_URL}/{ARCHIVE}")
                self.assertEqual(base64.b64decode(entry["signature"], validate=True),
                                 signature_file)

    def test_signature_verifies_and_names_the_version(self):
        fields = self.verify(self.out, self.pub)
        self.assertRegex(fields[0], r"^timestamp:\d+$")
        self.assertIn(f"file:{ARCHIVE}", fields)
        self.assertEqual([f for f in fields if f.startswith("version:")],
                         [f"version:{self.version}"])

    def test_archive_holds_one_bundle(self):
        with tarfile.open(os.path.join(self.out, ARCHIVE), "r:gz") as archive:
            members = archive.getmembers()
            self.assertEqual({m.name.split("/")[0] for m in members}, {"Orvel.app"})
            executable = archive.getmember("Orvel.app/Contents/MacOS/orvel")
            self.assertTrue(executable.isfile())
            self.assertTrue(executable.mode & stat.S_IXUSR)
            info = archive.extractfile("Orvel.app/Contents/Info").read().decode()
        self.assertIn(f"version={self.version}\n", info)

    def test_update_client_accepts_the_release(self):
        # The published folder served over HTTPS as the update server would, read by Orvel's
        # own update client from the release before.
        root = self.mkdir("www")
        out = os.path.join(root, "partners", "orvel", "dmg")
        result = release(self.key, out, "--base-url", h.LOCAL_ORIGIN + "/partners/orvel/dmg")
        self.assertEqual(result.returncode, 0, result.stderr[-4000:])
        with open(self.pub, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        with h.HttpsServer(root_dir=root) as server:
            result = run([UPDATE_CLIENT_PROBE, "update",
                          server.url("/partners/orvel/dmg/latest.json"), "0.1.2", pubkey])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        report = json.loads(result.stdout)
        self.assertEqual(report["events"], ["offer", "finished", "downloaded", "verified"])
        self.assertEqual(report["offer"]["version"], self.version)

    def test_output_holds_only_what_is_published(self):
        self.assertEqual(sorted(os.listdir(self.out)),
                         sorted([ARCHIVE, ARCHIVE + ".minisig", "latest.json"]))
        with open(self.key, "rb") as f:
            secret = f.read()
        for name in os.listdir(self.out):
            with open(os.path.join(self.out, name), "rb") as f:
                self.assertNotIn(secret, f.read())

    def test_key_with_password_and_default_base_url(self):
        password = "correct horse"
        secret, public = make_key(self.mkdir("password-key"), password)
        cases = [
            # (name, base URL setting in the environment, expected archive URL)
            ("from the environment", "https://mirror.example.test/partners/orvel",
             f"https://mirror.example.test/partners/orvel/dmg/{ARCHIVE}"),
            ("from the build", None, None),
        ]
        for name, env_base, expected_url in cases:
            with self.subTest(base_url=name):
                out = self.mkdir("out-" + name.replace(" ", "-"))
                env = {"ORVEL_UPDATE_BASE_URL": env_base} if env_base else {}
                # minisign reads the password from standard input, here as from a terminal.
                result = release(secret, out, input=f"{password}\n", env_extra=env)
                self.assertEqual(result.returncode, 0, result.stderr[-4000:])
                manifest = self.manifest(out)
                if expected_url is None:
                    with open(os.path.join(RELEASE_BUILD, "CMakeCache.txt")) as f:
                        base = re.search(r"^ORVEL_LOCAL_UPDATE_BASE_URL:\w+=(.*)$", f.read(),
                                         re.M).group(1)
                    expected_url = f"{base}/dmg/{ARCHIVE}"
                self.assertEqual(manifest["version"], self.version)
                self.assertEqual(manifest["platforms"]["linux-x86_64"]["url"], expected_url)
                self.assertIn(f"version:{self.version}", self.verify(out, public))

    def test_refusals(self):
        wrong_password_key, _ = make_key(self.mkdir("refusal-key"), "right")
        out_with_key = self.mkdir("out-with-key")
        key_in_out = os.path.join(out_with_key, "release.key")
        with open(self.key, "rb") as src, open(key_in_out, "wb") as dst:
            dst.write(src.read())
        cases = [
            ("no key", [SCRIPT, "--out", self.mkdir("out-no-key"), "--variant", "local",
                        "--build-dir", RELEASE_BUILD], "", "--key is required"),
            ("key in the output", [SCRIPT, "--key", key_in_out, "--out", out_with_key,
                                   "--variant", "local", "--build-dir", RELEASE_BUILD], "",
             "must not lie in the output directory"),
            ("bad version", [SCRIPT, "--key", self.key, "--out", self.mkdir("out-bad-version"),
                             "--variant", "local", "--build-dir", RELEASE_BUILD,
                             "--version", "0.2"], "", "semantic version"),
            ("wrong password", [SCRIPT, "--key", wrong_password_key, "--out",
                                self.mkdir("out-wrong-password"), "--variant", "local",
                                "--build-dir", RELEASE_BUILD], "wrong\n", "could not sign"),
        ]
        for name, argv, stdin, message in cases:
            with self.subTest(case=name):
                result = run(argv, input=stdin, timeout=120)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                out = argv[argv.index("--out") + 1]
                self.assertFalse(os.path.exists(os.path.join(out, "latest.json")))


if __name__ == "__main__":
    # The update client test needs a private loopback with a test CA.
    h.enter_sandbox()
    unittest.main(argv=[sys.argv[0], "-v"])
