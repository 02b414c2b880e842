"""open_in_browser hands the address to the real launcher path without waiting for it.

A recording script is bind-mounted over /usr/bin/xdg-open in a private mount namespace
(`unshare --mount`, root), so the probe (tests/tools/open_in_browser_probe.cpp) runs the
shipped hand-over code unchanged. The script records its arguments and standard streams, then
stays until the test releases it: the probe must report that open_in_browser returned while the
script still runs, and later that the exited script was reaped (no zombie left).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD_DIR = os.environ.get("ORVEL_BUILD_DIR", os.getcwd())
PROBE = os.path.join(BUILD_DIR, "tests", "tools", "orvel_open_in_browser_probe")
TIMEOUT = 30

FAKE_LAUNCHER = """#!/bin/sh
PATH=/usr/bin:/bin
out='{out}'
for a in "$@"; do printf '%s\\n' "$a"; done > "$out/args.tmp"
fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
printf '%s\\n' "$fds" > "$out/fds.tmp"
mv "$out/fds.tmp" "$out/fds"
mv "$out/args.tmp" "$out/args"
n=0
while [ ! -e "$out/release" ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done
exit 3
"""

URL = "https://example.com/a%20b?q=$(touch /tmp/orvel-pwned);x=`id`&y=*#frag"


def wait_for(path):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.02)
    return False


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def run_case(name, mount_source, path_dir, record_dir):
    """Runs the probe with `mount_source` over /usr/bin/xdg-open and PATH=`path_dir`."""
    script = '/usr/bin/mount --bind "$1" /usr/bin/xdg-open && shift && exec "$@"'
    env = dict(os.environ, PATH=path_dir)
    probe = subprocess.Popen(
        ["/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
         "sh", mount_source, PROBE, URL],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        first = probe.stdout.readline().strip()
        assert first.startswith("returned children="), f"{name}: probe said {first!r}"
        assert wait_for(os.path.join(record_dir, "args")), f"{name}: the launcher never ran"
        # The launcher is still waiting for release, so the call did not wait for it.
        assert not os.path.exists(os.path.join(record_dir, "release"))
        assert first != "returned children=", f"{name}: no child was running at return"
        args = read_lines(os.path.join(record_dir, "args"))
        assert args == [URL], f"{name}: launcher arguments {args!r}"
        assert not os.path.exists("/tmp/orvel-pwned"), f"{name}: the URL went through a shell"
        assert wait_for(os.path.join(record_dir, "fds"))
        fds = read_lines(os.path.join(record_dir, "fds"))
        assert fds == ["/dev/null"] * 3, f"{name}: launcher streams {fds!r}"

        with open(os.path.join(record_dir, "release"), "w") as f:
            f.write("go\n")
        second = probe.stdout.readline().strip()
        assert second == "reaped", f"{name}: probe said {second!r}"
        assert probe.wait(timeout=TIMEOUT) == 0, f"{name}: probe exit {probe.returncode}"
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.wait()
        stderr = probe.stderr.read()
        if stderr:
            print(f"{name} probe stderr: {stderr}", file=sys.stderr)
    print(f"ok: {name}")


def main():
    if not os.path.exists(PROBE):
        print(f"probe not built: {PROBE}", file=sys.stderr)
        return 1
    if os.geteuid() != 0 or not os.path.exists("/usr/bin/unshare"):
        print("needs root and unshare for a private mount namespace", file=sys.stderr)
        return 1
    if not os.path.exists("/usr/bin/xdg-open"):
        print("/usr/bin/xdg-open must exist to be covered", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory(prefix="orvel-open-") as tmp:
        # 1. The launcher at /usr/bin/xdg-open is the one used.
        record = os.path.join(tmp, "usr-bin")
        os.mkdir(record)
        fake = os.path.join(tmp, "fake-xdg-open")
        with open(fake, "w") as f:
            f.write(FAKE_LAUNCHER.format(out=record))
        os.chmod(fake, 0o755)
        empty_path = os.path.join(tmp, "empty-path")
        os.mkdir(empty_path)
        run_case("usr-bin xdg-open", fake, empty_path, record)

        # 2. When /usr/bin/xdg-open is not executable, the one on PATH is used.
        record = os.path.join(tmp, "on-path")
        os.mkdir(record)
        path_dir = os.path.join(tmp, "bin")
        os.mkdir(path_dir)
        with open(os.path.join(path_dir, "xdg-open"), "w") as f:
            f.write(FAKE_LAUNCHER.format(out=record))
        os.chmod(os.path.join(path_dir, "xdg-open"), 0o755)
        not_executable = os.path.join(tmp, "not-executable")
        with open(not_executable, "w") as f:
            f.write("not a program\n")
        os.chmod(not_executable, 0o644)
        run_case("xdg-open on PATH", not_executable, "/nonexistent:" + path_dir, record)
    return 0


if __name__ == "__main__":
    sys.exit(main())
