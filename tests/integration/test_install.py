"""`cmake --install` of a configured build tree into a scratch prefix, checked as a Linux
desktop would see it: the validators of the desktop entry, the AppStream metadata and the
manual page, the icon sizes, and the window of the installed program, whose window class and
application id must lead the desktop to the installed entry.

Runs in the test sandbox (private /tmp, display and session bus) because it starts the
installed program.
"""

import configparser
import functools
import os
import re
import shutil
import stat
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.environ.get("ORVEL_SOURCE_DIR", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "fixtures"))
import orvel_harness as h  # noqa: E402

IDENTIFIER = "org.ostrelia.orvel"
DESKTOP_ID = IDENTIFIER + ".desktop"
ICON_SIZES = (32, 128, 256)
EXPECTED_FILES = {
    "bin/orvel",
    "lib/orvel/liborvel-core.so",
    f"share/applications/{DESKTOP_ID}",
    f"share/metainfo/{IDENTIFIER}.metainfo.xml",
    "share/man/man1/orvel.1",
    *(f"share/icons/hicolor/{n}x{n}/apps/{IDENTIFIER}.png" for n in ICON_SIZES),
}


run = functools.partial(h.run, check=False, timeout=120)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG file")
    return struct.unpack(">II", head[16:24])


def read_desktop_entry(path, group="Desktop Entry"):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding="utf-8")
    return parser[group]


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build_dir = h.build_dir()
        cls.cache = h.cmake_cache(cls.build_dir)
        cls.prefix = os.path.join(h.enter_sandbox()["dir"], "prefix")
        result = run(["cmake", "--install", cls.build_dir, "--prefix", cls.prefix])
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}{result.stderr}")
        cls.install_log = result.stdout

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_installs_exactly_the_desktop_files(self):
        installed = set()
        for root, _dirs, files in os.walk(self.prefix):
            for name in files:
                installed.add(os.path.relpath(os.path.join(root, name), self.prefix))
        self.assertEqual(installed, EXPECTED_FILES)

    def test_program_is_the_product_build(self):
        program = self.path("bin/orvel")
        mode = os.stat(program).st_mode
        self.assertTrue(mode & stat.S_IXUSR and mode & stat.S_IXOTH, oct(mode))
        with open(program, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")
        # bin/orvel is the launcher; the program it loads holds the configuration.
        with open(self.path("lib/orvel/liborvel-core.so"), "rb") as f:
            image = f.read()
        self.assertEqual(image[:4], b"\x7fELF")
        # The page scripts carry the origin literally, so it tells the two builds apart.
        self.assertIn(self.cache["ORVEL_APP_ORIGIN"].encode(), image)
        self.assertNotIn(self.cache["ORVEL_LOCAL_APP_ORIGIN"].encode(), image)

    def test_desktop_entry(self):
        path = self.path(f"share/applications/{DESKTOP_ID}")
        result = run(["desktop-file-validate", path])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        entry = read_desktop_entry(path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Orvel")
        self.assertEqual(entry["Icon"], IDENTIFIER)
        self.assertEqual(entry["Exec"].split()[0], "orvel")
        self.assertTrue(os.access(self.path("bin/" + entry["Exec"].split()[0]), os.X_OK))
        self.assertEqual(entry.get("Terminal"), "false")
        self.assertTrue({"Network", "InstantMessaging"} <= set(entry["Categories"].split(";")))
        # The desktop does not start the program over D-Bus: a launch runs Exec, which hands
        # over to a running instance itself.
        self.assertNotEqual(entry.get("DBusActivatable"), "true")
        # Quit without a window: the dock's menu offers the entry's one action, which hands the
        # request to the running instance through the same program.
        self.assertEqual(entry["Actions"], "Quit;")
        action = read_desktop_entry(path, "Desktop Action Quit")
        self.assertEqual(action["Name"], "Quit Orvel")
        self.assertEqual(action["Exec"], "orvel --quit")

    def test_icons_have_their_theme_sizes(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                path = self.path(f"share/icons/hicolor/{size}x{size}/apps/{IDENTIFIER}.png")
                self.assertEqual(png_size(path), (size, size))

    def test_appstream_metadata(self):
        path = self.path(f"share/metainfo/{IDENTIFIER}.metainfo.xml")
        for argv in (["appstreamcli", "validate", "--no-net", "--pedantic", path],
                     ["appstreamcli", "validate-tree", "--no-net", self.prefix]):
            with self.subTest(argv=argv[1]):
                result = run(argv)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 0, output)
                # Warnings and errors are lines "W: ..." and "E: ...".
                self.assertNotRegex(output, r"(?m)^\s*[WE]: ")
        root = ET.parse(path).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), IDENTIFIER)
        self.assertEqual(root.findtext("name"), "Orvel")
        launchable = root.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", DESKTOP_ID))
        self.assertEqual([b.text for b in root.iterfind("provides/binary")], ["orvel"])
        releases = root.findall("releases/release")
        self.assertEqual(releases[0].get("version"), self.cache["ORVEL_VERSION"])
        self.assertRegex(releases[0].get("date"), r"^\d{4}-\d{2}-\d{2}$")

    def test_manual_page(self):
        path = self.path("share/man/man1/orvel.1")
        socket_path = "/tmp/" + IDENTIFIER.replace(".", "_").replace("-", "_") + "_si.sock"
        renders = {
            "groff": ["groff", "-man", "-Tutf8", "-ww", path],
            "man": ["man", "--warnings", "-l", "-Tutf8", path],
        }
        for name, argv in renders.items():
            with self.subTest(render=name):
                result = run(argv, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                # Strip overstriking so the words can be searched.
                text = re.sub(r".\x08", "", result.stdout)
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES",
                                "EXIT STATUS", "SEE ALSO"):
                    self.assertRegex(text, rf"(?m)^{heading}$")
                for word in ("ORVEL_START_HIDDEN", "ORVEL_UPDATE_ENDPOINT", socket_path, "101"):
                    self.assertIn(word, text)
        # The NAME line is what whatis and apropos index.
        result = run(["lexgrog", path])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r'"orvel - \S')

    def test_window_belongs_to_the_desktop_entry(self):
        entry = read_desktop_entry(self.path(f"share/applications/{DESKTOP_ID}"))
        with h.desktop(notifications=False, opener=False) as desk:
            with h.OrvelProcess(exe=self.path("bin/orvel"), display=desk.display) as orvel:
                window = orvel.find_window(timeout=60)
                out = run(["xprop", "-id", str(window), "WM_CLASS", "_GTK_APPLICATION_ID"],
                          env=dict(os.environ, DISPLAY=desk.display.name)).stdout
        wm_class = re.search(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', out)
        app_id = re.search(r'_GTK_APPLICATION_ID\(UTF8_STRING\) = "([^"]*)"', out)
        self.assertIsNotNone(wm_class, out)
        # X11 desktops match the window's class against StartupWMClass; those that read the
        # application id (and Wayland's app_id) match it against the entry's file name.
        self.assertEqual(wm_class.group(2), entry["StartupWMClass"])
        self.assertIsNotNone(app_id, out)
        self.assertEqual(app_id.group(1) + ".desktop", DESKTOP_ID)


if __name__ == "__main__":
    h.enter_sandbox()
    for tool in ("desktop-file-validate", "appstreamcli", "groff", "man", "lexgrog", "xprop"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    unittest.main(argv=[sys.argv[0], "-v"])
