"""The launcher: the `orvel` executable does the single-instance hand-over before the toolkit
and the web engine are loaded, and loads the program library only in the first instance."""

import json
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
# Only the update work uses these; the program opens them when that work first needs them.
UPDATE_ONLY = re.compile(r"lib(curl|archive|sodium)\b")


def needed_libraries(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def tool(name):
    return os.path.join(h.build_dir(), "tests", "tools", name)


def build_tag():
    """The build tag of the local program that this build tree made."""
    with open(os.path.join(h.build_dir(), "src", "main", "orvel-local.build-tag")) as f:
        return f.read()


def launcher_beside(directory, library):
    """A copy of the launcher in `directory` with `library` beside it as its program library.
    Returns the launcher's path."""
    os.makedirs(directory, exist_ok=True)
    copy = os.path.join(directory, "orvel")
    shutil.copy(h.local_executable(), copy)
    with open(os.path.join(directory, "liborvel-local-core.so"), "wb") as f:
        f.write(library)
    return copy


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
        # The update libraries are not: a first launch would load them before the page.
        self.assertEqual([n for n in needed_libraries(core) if UPDATE_ONLY.search(n)], [])
        # The launcher loads it lazily; the library itself must still be bound in full at
        # once, so that a broken installation fails as it starts.
        dynamic = subprocess.run(["readelf", "-d", core], capture_output=True, text=True,
                                 check=True).stdout
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b")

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

    def test_a_program_library_of_another_build_is_refused(self):
        paths = h.enter_sandbox()
        tag = build_tag()
        with open(os.path.join(os.path.dirname(h.local_executable()),
                               "liborvel-local-core.so"), "rb") as f:
            real = f.read()
        # The real library as another build of the same version would carry it: the tag's
        # random part differs, the length stays.
        self.assertEqual(real.count(tag.encode()), 1)
        other_tag = tag[:-16] + "".join("0123456789abcdef"[(int(c, 16) + 1) % 16]
                                        for c in tag[-16:])
        patched = real.replace(tag.encode(), other_tag.encode())

        def stub(kind):
            with open(tool(f"liborvel_stub_{kind}.so"), "rb") as f:
                return f.read()

        unknown = "an unknown build, for it has no build tag"
        cases = [
            # (what, library, the library's build in the message or None when it is run)
            ("a stand-in of this build", stub("this_build"), None),
            ("a stand-in of another build", stub("other_build"),
             "build orvel-local/0.1.2/another-build"),
            ("a stand-in without a tag", stub("untagged"), unknown),
            ("the real library of another build", patched, f"build {other_tag}"),
        ]
        for index, (what, library, library_build) in enumerate(cases):
            with self.subTest(what):
                directory = os.path.realpath(os.path.join(paths["dir"], f"pair-{index}"))
                launcher = launcher_beside(directory, library)
                result = subprocess.run([launcher], capture_output=True, text=True, timeout=60)
                if library_build is None:
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, "the entry was called\n", ""))
                    continue
                self.assertLess(result.returncode, 0)  # aborted, as any failed build does
                self.assertEqual(result.stdout, "")  # the entry never ran
                self.assertEqual(
                    result.stderr,
                    f"error while building Orvel: the program library "
                    f"{directory}/liborvel-local-core.so comes from {library_build}, "
                    f"this launcher from build {tag}\n")
                self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))

    def test_a_restart_that_hands_over_to_a_running_instance_is_running(self):
        paths = h.enter_sandbox()
        # The first instance: the real single-instance listener under the program's own
        # identifier, in a launch made in the restart's gap, say.
        env = dict(os.environ, ORVEL_SI_PROBE_ID="org.ostrelia.orvel")
        env.pop("XDG_RUNTIME_DIR", None)
        with h.CapturedProcess([tool("orvel_si_probe")], env=env) as first:
            ready = json.loads(first.stdout_line(0, timeout=60))
            self.assertEqual(ready, {"ready": True, "socket": h.SINGLE_INSTANCE_SOCKET})
            # The new release, started and watched as Orvel does after an update.
            watch = subprocess.run(
                [tool("orvel_restart_probe"), "60000", h.local_executable(), "--after-update"],
                capture_output=True, text=True, timeout=120, cwd="/")
            self.assertEqual(watch.returncode, 0, watch.stderr)
            self.assertEqual(json.loads(watch.stdout), {"running": True, "why": ""})
            self.assertEqual(json.loads(first.stdout_line(1, timeout=60)),
                             {"args": [h.local_executable(), "--after-update"], "cwd": "/"})

        # Without an instance to hand over to, a release that cannot start is no success.
        lonely = os.path.join(paths["dir"], "lonely-release")
        os.makedirs(lonely, exist_ok=True)
        copy = os.path.join(lonely, "orvel")
        shutil.copy(h.local_executable(), copy)
        watch = subprocess.run([tool("orvel_restart_probe"), "60000", copy],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(json.loads(watch.stdout),
                         {"running": False, "why": "it was ended by signal 6 before it was running"})

    def test_a_restart_that_starts_the_program_is_running(self):
        # No instance runs: the new release loads its program library, which takes the channel
        # over from the launcher and reports once its listener is up and its window built.
        with h.desktop() as desk:
            env = dict(os.environ, DISPLAY=desk.display.name)
            env.pop("ORVEL_START_HIDDEN", None)
            # Files, not pipes: the program started goes on holding the probe's streams.
            out_path = os.path.join(desk.sandbox["dir"], "restart-probe.out")
            with open(out_path, "w") as out, open(out_path + ".err", "w") as err:
                subprocess.run([tool("orvel_restart_probe"), "120000", h.local_executable()],
                               env=env, stdout=out, stderr=err, timeout=300, check=True)
            with open(out_path) as f:
                outcome = [json.loads(line) for line in f if line.startswith('{"running"')]
            self.assertEqual(outcome, [{"running": True, "why": ""}])
            executable = os.path.realpath(h.local_executable())

            def program():
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        if os.readlink(f"/proc/{pid}/exe") == executable:
                            return int(pid)
                    except OSError:
                        pass
                return None

            pid = h.wait_until(program, timeout=30, what="the restarted program")
            self.assertTrue(os.path.exists(h.SINGLE_INSTANCE_SOCKET))
            os.kill(pid, 15)
            h.wait_until(lambda: program() is None, timeout=60, what="the program's end")


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
