"""The launcher: the `orvel` executable does the single-instance hand-over before the toolkit
and the web engine are loaded, and loads the program library only in the first instance."""

import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
HEAVY = re.compile(r"lib(gtk-4|webkitgtk-6\.0|javascriptcoregtk|gio-2\.0|glib-2\.0|"
                   r"gobject-2\.0|curl|soup)")


def needed_libraries(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def loaded_objects(ld_debug_output):
    """Every shared object the dynamic loader opened, from LD_DEBUG=files output."""
    return re.findall(r"file=(\S+) \[\d+\];\s+needed by", ld_debug_output) + \
        re.findall(r"file=(\S+) \[\d+\];\s+dynamically loaded by", ld_debug_output)


class Relaunch(unittest.TestCase):
    def test_the_launcher_needs_no_toolkit(self):
        launcher = h.local_executable()
        needed = needed_libraries(launcher)
        self.assertTrue(needed, "readelf found no dependencies")
        self.assertEqual([n for n in needed if HEAVY.search(n)], [], needed)
        core = os.path.join(os.path.dirname(launcher), "liborvel-local-core.so")
        # The toolkit is there, in the library the first instance loads.
        self.assertTrue([n for n in needed_libraries(core) if n.startswith("libwebkitgtk")])

    def test_a_second_launch_hands_over_without_loading_the_toolkit(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server:
            with h.OrvelProcess(display=desk.display,
                                env_extra={"ORVEL_START_HIDDEN": "1"}) as orvel:
                server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
                self.assertEqual(orvel.windows(only_visible=True), [])
                # The first instance runs the program library under the launcher's name.
                with open(f"/proc/{orvel.pid}/maps") as maps:
                    self.assertIn("liborvel-local-core.so", maps.read())
                self.assertEqual(os.readlink(f"/proc/{orvel.pid}/exe"),
                                 os.path.realpath(h.local_executable()))

                env = dict(orvel.env, LD_DEBUG="files")
                second = subprocess.run([h.local_executable(), "--from-the-dock"], env=env,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(second.returncode, 0, second.stderr[-3000:])
                objects = loaded_objects(second.stderr)
                self.assertTrue(objects, second.stderr[-3000:])
                self.assertEqual([o for o in objects if HEAVY.search(o)], [], objects)
                self.assertFalse([o for o in objects if "core.so" in o], objects)

                # The hand-over still brings the window back.
                window = orvel.find_window(timeout=30)
                self.assertTrue(desk.display.is_visible(window))
                self.assertIsNone(orvel.poll())

    def test_a_missing_program_library_fails_and_leaves_no_socket(self):
        paths = h.enter_sandbox()
        lonely = os.path.join(paths["dir"], "lonely")
        os.makedirs(lonely, exist_ok=True)
        copy = os.path.join(lonely, "orvel")
        shutil.copy(h.local_executable(), copy)
        result = subprocess.run([copy], capture_output=True, text=True, timeout=60)
        self.assertLess(result.returncode, 0)  # aborted, as any failed build does
        self.assertIn("error while building Orvel: the program library liborvel-local-core.so "
                      "is missing", result.stderr)
        self.assertIn(os.path.join(lonely, "liborvel-local-core.so"), result.stderr)
        # The rendezvous it claimed was given up, so the next launch starts afresh.
        self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
