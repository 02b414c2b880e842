"""The configure step judges the application origin settings with Orvel's own URL parser: an
origin passes only when the parser serialises it back to exactly the same text.

Each case configures a scratch build tree (the same tree for all, so the check tool is built
once) and looks at the result of the configure step alone; nothing is compiled beyond the tool.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("ORVEL_SOURCE_DIR", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

# (origin, accepted, a word the refusal must contain)
CASES = [
    ("https://app.ostrelia.org", True, None),
    ("https://localhost:8443", True, None),
    ("https://xn--bcher-kva.example", True, None),
    ("https://1.2.3", False, "'https://1.2.0.3'"),
    ("https://app.1", False, "does not parse"),
    ("https://app.ostrelia.org/", False, "'https://app.ostrelia.org'"),
    ("https://app.ostrelia.org/chat", False, "'https://app.ostrelia.org'"),
    ("https://app.ostrelia.org:443", False, "'https://app.ostrelia.org'"),
    ("https://App.Ostrelia.org", False, "'https://app.ostrelia.org'"),
    ("https://user@app.ostrelia.org", False, "'https://app.ostrelia.org'"),
    ("http://app.ostrelia.org", False, "scheme is not https"),
    ("app.ostrelia.org", False, "does not parse"),
]


class ConfigureOriginCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="orvel-origin-check-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree, ignore_errors=True)

    def configure(self, setting, origin):
        return subprocess.run(
            ["cmake", "-S", SOURCE_DIR, "-B", self.tree, "-G", "Ninja",
             "-DORVEL_BUILD_TESTS=OFF", f"-D{setting}={origin}"],
            capture_output=True, text=True, timeout=600)

    def test_origins_of_the_table(self):
        for origin, accepted, word in CASES:
            for setting in ("ORVEL_APP_ORIGIN", "ORVEL_LOCAL_APP_ORIGIN"):
                with self.subTest(origin=origin, setting=setting):
                    result = self.configure(setting, origin)
                    # CMake folds long messages; compare with the folds undone.
                    output = " ".join((result.stdout + result.stderr).split())
                    if accepted:
                        self.assertEqual(result.returncode, 0, output)
                    else:
                        self.assertNotEqual(result.returncode, 0, output)
                        self.assertIn(f"{setting}: '{origin}' is not an https origin", output)
                        self.assertIn(word, output)
                # Leave the tree configured with a good setting for the next case.
                self.configure(setting, "https://app.ostrelia.org")

if __name__ == "__main__":
    if shutil.which("cmake") is None:
        sys.exit("cmake is not installed")
    unittest.main(argv=[sys.argv[0], "-v"])
