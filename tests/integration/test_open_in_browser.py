"""open_in_browser hands the address to the real launcher path without waiting for it.

The harness's recording xdg-open is bind-mounted over /usr/bin/xdg-open in a private mount
namespace (`unshare --mount`, root), so the probe (tests/tools/open_in_browser_probe.cpp) runs
the shipped hand-over code unchanged. The handler records its arguments and standard streams,
then is held until the test releases it: the probe must report that open_in_browser returned
while the handler still runs, and later that the exited handler was reaped (no zombie left).
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

BUILD_DIR = os.environ.get("ORVEL_BUILD_DIR", os.getcwd())
PROBE = os.path.join(BUILD_DIR, "tests", "tools", "orvel_open_in_browser_probe")
TIMEOUT = 30

URL = "https://example.com/a%20b?q=$(touch /tmp/orvel-pwned);x=`id`&y=*#frag"


def run_case(name, mount_source, path_dir, opener):
    """Runs the probe with `mount_source` over /usr/bin/xdg-open and PATH=`path_dir`; the
    handler it reaches is `opener`'s, held until the probe has returned."""
    script = '/usr/bin/mount --bind "$1" /usr/bin/xdg-open && shift && exec "$@"'
    env = dict(os.environ, PATH=path_dir)
    opener.hold()
    probe = subprocess.Popen(
        ["/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
         "sh", mount_source, PROBE, URL],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        first = probe.stdout.readline().strip()
        assert first.startswith("returned children="), f"{name}: probe said {first!r}"
        try:
            call = opener.wait_for(timeout=TIMEOUT)
        except TimeoutError:
            raise AssertionError(f"{name}: the launcher never ran") from None
        # The launcher is still held, so the call did not wait for it.
        assert opener.ends == [], f"{name}: the launcher ended before its release"
        assert first != "returned children=", f"{name}: no child was running at return"
        assert call["argv"] == [URL], f"{name}: launcher arguments {call['argv']!r}"
        assert not os.path.exists("/tmp/orvel-pwned"), f"{name}: the URL went through a shell"
        assert call["fds"] == ["/dev/null"] * 3, f"{name}: launcher streams {call['fds']!r}"

        opener.release()
        second = probe.stdout.readline().strip()
        assert second == "reaped", f"{name}: probe said {second!r}"
        assert probe.wait(timeout=TIMEOUT) == 0, f"{name}: probe exit {probe.returncode}"
    finally:
        opener.release()
        if probe.poll() is None:
            probe.kill()
            probe.wait()
        stderr = probe.stderr.read()
        if stderr:
            print(f"{name} probe stderr: {stderr}", file=sys.stderr)
    print(f"ok: {name}")


class OpenInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.path.exists(PROBE), f"probe not built: {PROBE}"
        assert os.geteuid() == 0 and os.path.exists("/usr/bin/unshare"), \
            "needs root and unshare for a private mount namespace"
        assert os.path.exists("/usr/bin/xdg-open"), "/usr/bin/xdg-open must exist to be covered"

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="orvel-open-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def test_the_launcher_at_usr_bin_is_used(self):
        # It exits with a failure status, which the program neither waits for nor minds.
        opener = h.FakeXdgOpen(os.path.join(self.tmp, "usr-bin"), exit_code=3)
        os.mkdir(opener.directory)
        empty_path = os.path.join(self.tmp, "empty-path")
        os.mkdir(empty_path)
        run_case("usr-bin xdg-open", opener.write(), empty_path, opener)

    def test_the_launcher_on_path_is_used_when_usr_bin_is_not_executable(self):
        opener = h.FakeXdgOpen(os.path.join(self.tmp, "bin"), exit_code=3)
        os.mkdir(opener.directory)
        opener.write()
        not_executable = os.path.join(self.tmp, "not-executable")
        with open(not_executable, "w") as f:
            f.write("not a program\n")
        os.chmod(not_executable, 0o644)
        run_case("xdg-open on PATH", not_executable, "/nonexistent:" + opener.directory, opener)


if __name__ == "__main__":
    unittest.main(verbosity=2)
