"""The Debian package that scripts/package-deb.sh makes from this build tree (the product
program, as the release script packages it): lintian's verdict, the control fields, the files
against what `cmake --install` installs, the dependencies against the program's shared
libraries, and a real `dpkg -i` into a throwaway copy of the system, after which the installed
`orvel` starts, shows its window and reports a newer release without offering to replace
itself.

The throwaway copy: overlay file systems over /usr and /var in the test's private mount
namespace, with their upper layers in the sandbox's /tmp, so dpkg, its database and its
triggers run for real while the machine itself stays untouched.
"""

import base64
import functools
import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ.get("ORVEL_SOURCE_DIR", os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))), "tests", "fixtures"))
import orvel_harness as h  # noqa: E402

SCRIPT = os.path.join(h.source_dir(), "scripts", "package-deb.sh")
DMG = "/partners/orvel/dmg/"
ANNOUNCED = "0.2.0"
NOT_A_BUNDLE = ("orvel-update: this copy is not an application bundle; "
                "update it the way it was installed")
CORE_LIBRARY = "usr/lib/orvel/liborvel-core.so"
DOC_FILES = {"usr/share/doc/orvel/copyright", "usr/share/doc/orvel/changelog.gz"}
# Informational lintian tags the package keeps on purpose; each is explained in docs/building.md.
ACCEPTED_INFO_TAGS = {"hardening-no-bindnow", "hardening-no-fortify-functions"}


run = functools.partial(h.run, check=False, timeout=300)


def cmake_cache(name):
    return h.cmake_cache()[name]


_package = None


def package():
    """Runs the packaging script (which runs lintian itself) once and returns the package's
    path."""
    global _package
    if _package is None:
        out = os.path.join(h.enter_sandbox()["dir"], "deb")
        result = run([SCRIPT, "--build-dir", h.build_dir(), "--out", out], timeout=1200)
        if result.returncode != 0:
            raise AssertionError(f"package-deb.sh failed:\n{result.stderr[-6000:]}")
        _package = result.stdout.strip().splitlines()[-1]
    return _package


def depends_names(field):
    """Package names of a Depends field (alternatives included), without versions."""
    names = set()
    for clause in field.split(","):
        for alternative in clause.split("|"):
            names.add(re.sub(r"\s*\(.*\)", "", alternative).strip().split(":")[0])
    return names


class PackageContents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = h.enter_sandbox()["dir"]
        cls.deb = package()

    def field(self, name):
        result = run(["dpkg-deb", "--field", self.deb, name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_file_name_and_control_fields(self):
        version = cmake_cache("ORVEL_VERSION")
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"orvel_{version}_{arch}.deb")
        self.assertEqual(self.field("Package"), "orvel")
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertEqual(self.field("Homepage"), cmake_cache("ORVEL_APP_ORIGIN"))
        installed_kib = int(self.field("Installed-Size"))
        program_kib = os.path.getsize(os.path.join(self.unpacked(), "usr/bin/orvel")) // 1024
        self.assertGreaterEqual(installed_kib, program_kib)

    def unpacked(self):
        target = os.path.join(self.work, "unpacked")
        if not os.path.isdir(target):
            result = run(["dpkg-deb", "--extract", self.deb, target])
            self.assertEqual(result.returncode, 0, result.stderr)
        return target

    def test_files_are_those_of_cmake_install_under_usr(self):
        prefix = os.path.join(self.work, "cmake-install")
        result = run(["cmake", "--install", h.build_dir(), "--prefix", prefix])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        expected = set(DOC_FILES)
        for top, _dirs, files in os.walk(prefix):
            for name in files:
                relative = os.path.relpath(os.path.join(top, name), prefix)
                # Debian ships manual pages compressed.
                if relative.startswith("share/man/"):
                    relative += ".gz"
                expected.add("usr/" + relative)
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            path = path[2:] if path.startswith("./") else path
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
            else:
                files[path] = mode
        self.assertEqual(set(files), expected)
        # Only a user's Start at Login puts Orvel in a session's autostart.
        self.assertEqual([path for path in files if "autostart" in path], [])
        for path, mode in files.items():
            with self.subTest(path=path):
                self.assertEqual(mode, "-rwxr-xr-x" if path == "usr/bin/orvel" else "-rw-r--r--")
        # The program (the launcher and the library it loads) is the product build, stripped
        # of its debugging symbols.
        program = os.path.join(self.unpacked(), CORE_LIBRARY)
        with open(program, "rb") as f:
            image = f.read()
        self.assertIn(cmake_cache("ORVEL_APP_ORIGIN").encode(), image)
        self.assertNotIn(cmake_cache("ORVEL_LOCAL_APP_ORIGIN").encode(), image)
        for path in ("usr/bin/orvel", CORE_LIBRARY):
            sections = run(["objdump", "--section-headers",
                            os.path.join(self.unpacked(), path)]).stdout
            self.assertNotIn(".debug_info", sections)
            self.assertNotIn(".symtab", sections)

    def test_depends_covers_every_library_the_program_needs(self):
        depends = depends_names(self.field("Depends"))
        self.assertTrue({"ca-certificates", "xdg-utils"} <= depends, depends)
        needed = []
        for path in ("usr/bin/orvel", CORE_LIBRARY):
            program = os.path.join(self.unpacked(), path)
            needed += re.findall(r"^\s*NEEDED\s+(\S+)$",
                                 run(["objdump", "-p", program]).stdout, re.M)
        self.assertIn("libwebkitgtk-6.0.so.4", needed)
        # The libraries the program opens itself when the update work needs them are named
        # only as strings in the program library; the package must depend on them all the same.
        with open(os.path.join(self.unpacked(), CORE_LIBRARY), "rb") as f:
            opened = set(re.findall(rb"\blib[A-Za-z0-9_+-]+\.so\.[0-9]+(?=\x00)", f.read()))
        opened = sorted(name.decode() for name in opened)
        self.assertTrue({"libcurl.so.4", "libarchive.so.13", "libsodium.so.23"} <= set(opened),
                        opened)
        needed += opened
        cache = run(["ldconfig", "-p"]).stdout
        for soname in needed:
            with self.subTest(library=soname):
                match = re.search(rf"^\s*{re.escape(soname)} \(libc6,x86-64[^)]*\) => (\S+)$",
                                  cache, re.M)
                self.assertIsNotNone(match, f"{soname} is not in the linker cache")
                owner = run(["dpkg-query", "--search", os.path.realpath(match.group(1))])
                if owner.returncode != 0:
                    owner = run(["dpkg-query", "--search", match.group(1)])
                self.assertEqual(owner.returncode, 0, owner.stderr)
                package = owner.stdout.split(":")[0]
                self.assertIn(package, depends)
        # Versioned, as dpkg-shlibdeps writes them from the libraries' symbols files.
        self.assertRegex(self.field("Depends"), r"\blibc6 \(>= [0-9.]+\)")

    def test_lintian_is_clean(self):
        result = run(["lintian", "--display-info", "--fail-on", "error,warning", self.deb],
                     timeout=600)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        tags = re.findall(r"^([EWIXP]): orvel(?: \w+)?: (\S+)", output, re.M)
        self.assertEqual([t for t in tags if t[0] in "EW"], [], output)
        # An unoptimised (sanitizer) build keeps a misspelt message of nlohmann-json's binary
        # reader, which is not our text; any other spelling finding still counts.
        info = {tag for kind, tag in tags if kind == "I"}
        if re.search(r"spelling-error-in-binary dimentional dimensional", output) and not re.search(
                r"spelling-error-in-binary (?!dimentional )", output):
            info.discard("spelling-error-in-binary")
        self.assertLessEqual(info, ACCEPTED_INFO_TAGS, output)


class InstalledPackage(unittest.TestCase):
    """dpkg -i of the package, then the installed program at work."""

    @classmethod
    def setUpClass(cls):
        work = h.enter_sandbox()["dir"]
        deb = package()
        for top in ("/usr", "/var"):
            layer = os.path.join(work, "overlay" + top.replace("/", "-"))
            os.makedirs(layer + "/upper")
            os.makedirs(layer + "/work")
            result = run(["mount", "-t", "overlay", "overlay", "-o",
                          f"lowerdir={top},upperdir={layer}/upper,workdir={layer}/work", top])
            if result.returncode != 0:
                raise AssertionError(f"overlay over {top}: {result.stderr}")
        cls.dpkg = run(["dpkg", "--install", deb], timeout=600,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if cls.dpkg.returncode != 0:
            raise AssertionError(f"dpkg --install failed:\n{cls.dpkg.stdout}{cls.dpkg.stderr}")

        cls.desk_cm = h.desktop(notifications=False, opener=False)
        cls.desk = cls.desk_cm.__enter__()
        cls.server = h.HttpsServer()
        cls.archive_requests = []
        manifest = {
            "version": ANNOUNCED,
            "notes": "The next release",
            "pub_date": "2026-01-02T03:04:05Z",
            "platforms": {key: {"url": h.LOCAL_ORIGIN + DMG + "Orvel.app.tar.gz",
                                "signature": base64.b64encode(b"not read before a download")
                                .decode()}
                          for key in ("linux-x86_64-app", "linux-x86_64")},
        }
        cls.server.add_route(DMG + "latest.json", lambda r: h.respond_json(r, manifest))

        def archive(handler):
            cls.archive_requests.append(handler.url_path)
            h.respond(handler, 404, "not here")
        cls.server.add_route(DMG + "Orvel.app.tar.gz", archive)
        cls.orvel = h.OrvelProcess(exe="/usr/bin/orvel", display=cls.desk.display, env_extra={
            "ORVEL_UPDATE_ENDPOINT": h.LOCAL_ORIGIN + DMG + "latest.json"})

    @classmethod
    def tearDownClass(cls):
        cls.orvel.terminate()
        cls.server.stop()
        cls.desk_cm.__exit__(None, None, None)

    def update_lines(self):
        return [line for line in self.orvel.stderr_lines if line.startswith("orvel-update: ")]

    def test_dpkg_installed_it(self):
        status = run(["dpkg-query", "--show", "--showformat", "${Status} ${Version}", "orvel"])
        self.assertEqual(status.stdout, "install ok installed " + cmake_cache("ORVEL_VERSION"))
        owned = set(run(["dpkg-query", "--listfiles", "orvel"]).stdout.split())
        self.assertIn("/usr/bin/orvel", owned)
        self.assertIn("/usr/share/applications/org.ostrelia.orvel.desktop", owned)
        # The installed entry is what the desktop's menu finds.
        result = run(["desktop-file-validate",
                      "/usr/share/applications/org.ostrelia.orvel.desktop"])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_installed_program_shows_its_window(self):
        window = self.orvel.find_window(timeout=90)
        self.assertTrue(self.desk.display.is_visible(window))
        self.assertEqual(os.readlink(f"/proc/{self.orvel.pid}/exe"), "/usr/bin/orvel")

    def test_update_check_reports_the_newer_release(self):
        current = cmake_cache("ORVEL_VERSION")
        self.orvel.wait_for_stderr(f"orvel-update: {current} -> {ANNOUNCED} available",
                                   timeout=120)
        self.server.wait_for_request(lambda r: r["url_path"] == DMG + "latest.json")

    def test_update_check_says_a_packaged_copy_is_not_replaced(self):
        current = cmake_cache("ORVEL_VERSION")
        self.orvel.wait_for_stderr(NOT_A_BUNDLE, timeout=120)
        self.assertEqual(self.update_lines()[:2],
                         [f"orvel-update: {current} -> {ANNOUNCED} available", NOT_A_BUNDLE])
        # Nothing is offered and nothing fetched: no dialog, no archive request.
        time.sleep(3)
        self.assertEqual(self.desk.display.search_windows(name="^Orvel update$"), [])
        self.assertEqual(self.archive_requests, [])
        self.assertIsNone(self.orvel.poll())


if __name__ == "__main__":
    h.enter_sandbox()
    for tool in ("dpkg-deb", "dpkg-shlibdeps", "lintian", "objdump", "desktop-file-validate"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    unittest.main(argv=[sys.argv[0], "-v"])
