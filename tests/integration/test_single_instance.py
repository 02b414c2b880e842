"""The single-instance service with real processes and real Unix sockets.

Every case runs the probe program (tests/tools/single_instance_probe.cpp) under an identifier
of its own, so the rendezvous is a /tmp path no real Orvel uses. The first instance prints
{"ready": true, "socket": ...} and then one JSON line per hand-over; a launch that hands over
prints nothing and exits 0. Cases that need a second user run the probe as uid 65534 and are
skipped when the test does not run as root.
"""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

BUILD_DIR = os.environ.get("ORVEL_BUILD_DIR", os.getcwd())
PROBE = os.path.join(BUILD_DIR, "tests", "tools", "orvel_si_probe")
# The local build with a configuration that cannot be assembled (see config/CMakeLists.txt).
BROKEN_CONFIG_PROGRAM = os.path.join(BUILD_DIR, "src", "main", "orvel-broken-config")
NOBODY = 65534
TIMEOUT = 30
REPLACEMENT = "\ufffd"

_counter = 0


def new_identifier():
    """A fresh identifier per case; dots and dashes exercise the path derivation."""
    global _counter
    _counter += 1
    return f"org.orvel-test.si.{os.getpid()}.{_counter}"


def rendezvous_paths(identifier, directory="/tmp"):
    name = identifier.replace(".", "_").replace("-", "_")
    return (os.path.join(directory, name + "_si.sock"), os.path.join(directory, name + "_si.lock"))


def remove_quietly(*paths):
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


class Probe(h.CapturedProcess):
    """One running probe process; its stdout lines are JSON values, taken in order."""

    def __init__(self, identifier, args=(), cwd=None, env=None, prefix=(), program=PROBE,
                 pass_fds=()):
        environment = dict(os.environ)
        environment.pop("XDG_RUNTIME_DIR", None)
        environment.update(env or {})
        environment["ORVEL_SI_PROBE_ID"] = identifier
        super().__init__(list(prefix) + [program] + list(args), env=environment, cwd=cwd,
                         pass_fds=pass_fds, stdin=None)
        self._taken = 0

    @property
    def all_lines(self):
        return [json.loads(line) for line in self.stdout_lines]

    @property
    def stderr(self):
        return "\n".join(self.stderr_lines)

    def next_line(self, timeout=TIMEOUT):
        try:
            line = self.stdout_line(self._taken, timeout)
        except TimeoutError as error:
            raise AssertionError(str(error)) from None
        self._taken += 1
        return json.loads(line)

    def wait_ready(self):
        line = self.next_line()
        assert line.get("ready") is True, line
        return line["socket"]

    def wait_exit(self, timeout=TIMEOUT):
        return super().wait_exit(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def launch_and_expect_hand_over(identifier, args=(), cwd=None, env=None):
    second = Probe(identifier, args, cwd=cwd, env=env)
    code = second.wait_exit()
    assert code == 0, (code, second.stderr)
    assert second.all_lines == [], second.all_lines
    return second


def cloexec_violations(pid):
    """Descriptors above 2 of the process that a child it starts would inherit."""
    bad = []
    for name in os.listdir(f"/proc/{pid}/fdinfo"):
        if int(name) <= 2:
            continue
        with open(f"/proc/{pid}/fdinfo/{name}") as info:
            flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
        if not flags & 0o2000000:
            bad.append((name, os.readlink(f"/proc/{pid}/fd/{name}")))
    return bad


class Case:
    """Identifier, files and processes of one case, cleaned up whatever happens."""

    def __init__(self):
        self.identifier = new_identifier()
        self.socket_path, self.lock_path = rendezvous_paths(self.identifier)
        self.probes = []
        self.dirs = []

    def probe(self, *args, **kwargs):
        probe = Probe(self.identifier, *args, **kwargs)
        self.probes.append(probe)
        return probe

    def tempdir(self):
        path = tempfile.mkdtemp(prefix="orvel-si-")
        self.dirs.append(path)
        return path

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for probe in self.probes:
            probe.kill()
        remove_quietly(self.socket_path, self.lock_path)
        for path in self.dirs:
            shutil.rmtree(path, ignore_errors=True)
        return False


def gated_launches(identifier, count, cwd):
    """Starts `count` probes and releases them together once every one of them has started.

    Each probe inherits the read end of a gate pipe before it runs, tells the test on a second
    pipe that it is up, and waits on the gate. The test waits for all `count` signals, then
    closes its write end: every probe sees end-of-file, whether it is already blocked in read
    or gets there later, so none can miss the release.
    """
    gate_read, gate_write = os.pipe()
    ready_read, ready_write = os.pipe()
    script = 'printf x >&"$READY"; exec {READY}>&-; read x <&"$GATE"; exec {GATE}<&-; exec "$@"'
    try:
        probes = [Probe(identifier, ["launch", str(i)], cwd=cwd,
                        prefix=["/bin/bash", "-c", script, "sh"],
                        env={"GATE": str(gate_read), "READY": str(ready_write)},
                        pass_fds=(gate_read, ready_write))
                  for i in range(count)]
        os.close(ready_write)
        ready_write = -1
        started = 0
        while started < count:
            chunk = os.read(ready_read, count)
            assert chunk, f"only {started} of {count} probes started"
            started += len(chunk)
    finally:
        for fd in (gate_read, ready_read, ready_write):
            if fd >= 0:
                os.close(fd)
        os.close(gate_write)  # the release
    return probes


def send_raw(path, payload):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(TIMEOUT)
    client.connect(path)
    try:
        client.sendall(payload)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the listener gave up on an oversized message
    client.close()


def nobody_probe_program(case):
    """A copy of the probe that uid 65534 can run whatever the build directory's modes."""
    directory = case.tempdir()
    os.chmod(directory, 0o755)
    program = os.path.join(directory, "orvel_si_probe")
    shutil.copy(PROBE, program)
    os.chmod(program, 0o755)
    return program


AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


# Runs the program given as its argument in a fresh /tmp of its own and prints its exit status,
# its standard error and what it left in /tmp, as JSON.
IN_PRIVATE_TMP = r"""
import json, os, subprocess, sys
subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "orvel-test", "/tmp"], check=True)
done = subprocess.run([sys.argv[1]], cwd="/", capture_output=True, text=True, timeout=60)
print(json.dumps({"status": done.returncode, "stderr": done.stderr,
                  "tmp": sorted(os.listdir("/tmp"))}))
"""


class SingleInstance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.access(PROBE, os.X_OK), f"missing {PROBE}: build the orvel_si_probe target"

    def test_second_launch_hands_over_args_and_cwd(self):
        with Case() as case:
            home = case.tempdir()
            first = case.probe(["first"], cwd=home)
            assert first.wait_ready() == case.socket_path
            mode = os.lstat(case.socket_path).st_mode
            assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600, oct(mode)
            assert cloexec_violations(first.process.pid) == []

            # A working directory whose name is not UTF-8 arrives with U+FFFD in its place.
            odd_dir = os.path.join(os.fsencode(home), b"dir\xff")
            os.mkdir(odd_dir)
            launch_and_expect_hand_over(case.identifier, ["one", "two words", ""], cwd=odd_dir)
            assert first.next_line() == {"args": [PROBE, "one", "two words", ""],
                                         "cwd": home + "/dir" + REPLACEMENT}

            launch_and_expect_hand_over(case.identifier, [], cwd=home)
            assert first.next_line() == {"args": [PROBE], "cwd": home}

            # SIGTERM ends the instance and removes the socket file.
            assert first.terminate() == 0
            assert not os.path.lexists(case.socket_path)
            assert first.all_lines[3:] == []

    def test_message_bytes_at_own_listener(self):
        with Case() as case:
            cwd = case.tempdir()
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(case.socket_path)
            server.listen(5)
            server.settimeout(TIMEOUT)
            launch_and_expect_hand_over(case.identifier,
                                        [b"plain", b"a\xffb", b"\xe2\x82", b"", b"\xed\xa0\x80"],
                                        cwd=cwd)
            connection, _ = server.accept()
            connection.settimeout(TIMEOUT)
            received = b""
            while chunk := connection.recv(65536):
                received += chunk
            connection.close()
            server.close()
            expected = (os.fsencode(cwd) + b"\0\0" + b"\0".join([
                os.fsencode(PROBE), b"plain", b"a\xef\xbf\xbdb", b"\xef\xbf\xbd", b"",
                b"\xef\xbf\xbd" * 3]))
            assert received == expected, received

    def test_twenty_launches_against_a_running_instance(self):
        with Case() as case:
            cwd = case.tempdir()
            first = case.probe([], cwd=cwd)
            first.wait_ready()
            launches = gated_launches(case.identifier, 20, cwd)
            case.probes.extend(launches)
            for probe in launches:
                assert probe.wait_exit() == 0, probe.stderr
                assert probe.all_lines == []
            got = sorted(int(first.next_line()["args"][2]) for _ in range(20))
            assert got == list(range(20)), got
            assert first.process.poll() is None
            assert first.terminate() == 0
            assert len(first.all_lines) == 21

    def test_twenty_launches_with_no_instance_running(self):
        with Case() as case:
            cwd = case.tempdir()
            launches = gated_launches(case.identifier, 20, cwd)
            case.probes.extend(launches)
            deadline = time.monotonic() + 3 * TIMEOUT
            while sum(p.process.poll() is not None for p in launches) < 19:
                assert time.monotonic() < deadline, "launches did not hand over"
                time.sleep(0.05)
            time.sleep(0.3)  # a second survivor would still be running now
            running = [p for p in launches if p.process.poll() is None]
            assert len(running) == 1, len(running)
            first = running[0]
            assert first.wait_ready() == case.socket_path
            others = [p for p in launches if p is not first]
            for probe in others:
                assert probe.wait_exit() == 0, probe.stderr
                assert probe.all_lines == []
            got = sorted(int(first.next_line()["args"][2]) for _ in range(19))
            expected = sorted(int(launches.index(p)) for p in others)
            assert got == expected, (got, expected)
            assert first.terminate() == 0
            assert not os.path.lexists(case.socket_path)

    def test_stale_socket_file_is_replaced(self):
        with Case() as case:
            stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            stale.bind(case.socket_path)  # bound, never listening, then closed: left behind
            stale.close()
            assert os.path.exists(case.socket_path)
            first = case.probe([])
            assert first.wait_ready() == case.socket_path
            launch_and_expect_hand_over(case.identifier, ["after-stale"], cwd="/")
            assert first.next_line()["args"][1:] == ["after-stale"]
            assert first.terminate() == 0
            assert not os.path.lexists(case.socket_path)

    def test_silent_client_does_not_block_later_launches(self):
        with Case() as case:
            first = case.probe([])
            first.wait_ready()
            silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            silent.connect(case.socket_path)
            # A hand-over sent right behind it (by the test itself: starting a process may take
            # longer than the listener's patience under a sanitizer) is read at once...
            send_raw(case.socket_path, b"/x\0\0behind-silent")
            assert first.next_line() == {"args": ["behind-silent"], "cwd": "/x"}
            # ...while the silent connection is still open, not after it had been given up on.
            try:
                data = silent.recv(1, socket.MSG_DONTWAIT)
                raise AssertionError(f"silent connection ended before the hand-over: {data!r}")
            except BlockingIOError:
                pass
            launch_and_expect_hand_over(case.identifier, ["while-silent"], cwd="/")
            assert first.next_line() == {"args": [PROBE, "while-silent"], "cwd": "/"}
            # The silent connection is given up on in the end, without a callback.
            silent.settimeout(TIMEOUT)
            assert silent.recv(1) == b""
            silent.close()
            assert first.terminate() == 0
            assert len(first.all_lines) == 3

    def test_garbage_and_oversized_messages(self):
        with Case() as case:
            first = case.probe([])
            first.wait_ready()
            limit = 1024 * 1024
            garbage = bytes((i * 151 + 7) % 256 for i in range(50000)).replace(b"\0", b"")
            payloads = [
                garbage,                                   # no separator: not a hand-over
                b"/home/u\0orv",                           # cut before the separator
                b"",                                       # connect and close
                b"/c\0\0" + b"A" * limit,                  # over the limit: dropped
                b"\xff\0\0\xe2\x82\0\xc3",                 # ill-formed but complete
                b"/d\0\0" + b"B" * (limit - 100),          # just under the limit
            ]
            for payload in payloads:
                send_raw(case.socket_path, payload)
            assert first.next_line() == {"args": [REPLACEMENT, REPLACEMENT], "cwd": REPLACEMENT}
            assert first.next_line() == {"args": ["B" * (limit - 100)], "cwd": "/d"}
            launch_and_expect_hand_over(case.identifier, ["still-alive"], cwd="/")
            assert first.next_line() == {"args": [PROBE, "still-alive"], "cwd": "/"}
            assert first.process.poll() is None
            assert first.terminate() == 0
            assert len(first.all_lines) == 4, first.all_lines

    def test_symlinked_socket_path_is_not_followed(self):
        with Case() as case:
            elsewhere = os.path.join(case.tempdir(), "other.sock")
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(elsewhere)
            server.listen(5)
            os.symlink(elsewhere, case.socket_path)
            launch = case.probe(["via-symlink"])
            # Runs on its own, without a listener, rather than talking to the link's target.
            assert launch.wait_ready() == ""
            server.setblocking(False)
            try:
                server.accept()
                raise AssertionError("the launch connected through the symlink")
            except BlockingIOError:
                pass
            assert os.path.islink(case.socket_path)
            assert launch.terminate() == 0
            server.close()

    @unittest.skipUnless(os.geteuid() == 0, f"needs root to run a process as uid {NOBODY}")
    def test_listener_of_another_user_is_not_handed_over_to(self):
        with Case() as case:
            program = nobody_probe_program(case)
            stranger = case.probe(["stranger"], cwd="/", prefix=AS_NOBODY, program=program)
            assert stranger.wait_ready() == case.socket_path
            assert os.lstat(case.socket_path).st_uid == NOBODY
            assert os.lstat(case.lock_path).st_uid == NOBODY
            # The socket is 0600, but root could still connect; make it reachable to everyone
            # so that only the owner checks stand between the launch and the stranger.
            os.chmod(case.socket_path, 0o666)

            # No private runtime directory: the launch runs alone, without a listener.
            alone = case.probe(["no-runtime-dir"], cwd="/")
            assert alone.wait_ready() == ""
            assert alone.terminate() == 0

            # A runtime directory that is not private is not used either.
            shared = case.tempdir()
            os.chmod(shared, 0o755)
            alone = case.probe(["shared-runtime-dir"], cwd="/", env={"XDG_RUNTIME_DIR": shared})
            assert alone.wait_ready() == ""
            assert alone.terminate() == 0

            # A private runtime directory holds the rendezvous instead, and works as one.
            private = case.tempdir()
            os.chmod(private, 0o700)
            env = {"XDG_RUNTIME_DIR": private}
            own_socket, own_lock = rendezvous_paths(case.identifier, private)
            mine = case.probe(["mine"], cwd="/", env=env)
            assert mine.wait_ready() == own_socket
            launch_and_expect_hand_over(case.identifier, ["to-mine"], cwd="/", env=env)
            assert mine.next_line() == {"args": [PROBE, "to-mine"], "cwd": "/"}
            assert mine.terminate() == 0
            assert not os.path.lexists(own_socket)
            assert os.path.exists(own_lock)

            assert stranger.terminate() == 0
            assert stranger.all_lines[1:] == [], stranger.all_lines

    @unittest.skipUnless(os.geteuid() == 0, f"needs root to run a process as uid {NOBODY}")
    def test_hand_over_from_another_user_is_dropped(self):
        with Case() as case:
            first = case.probe([])
            first.wait_ready()
            os.chmod(case.socket_path, 0o666)  # let the stranger reach the socket at all
            stranger_client = (
                "import socket, sys\n"
                "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                "s.connect(sys.argv[1])\n"
                "print('connected', flush=True)\n"
                "try:\n"
                "    s.sendall(b'/stranger\\0\\0evil\\0args')\n"
                "except OSError:\n"
                "    pass  # the listener may already have hung up on us\n"
                "s.close()\n")
            done = subprocess.run(
                AS_NOBODY + ["/usr/bin/python3", "-c", stranger_client, case.socket_path],
                check=True, timeout=TIMEOUT, cwd="/", capture_output=True)
            assert done.stdout == b"connected\n", done
            launch_and_expect_hand_over(case.identifier, ["from-owner"], cwd="/")
            assert first.next_line() == {"args": [PROBE, "from-owner"], "cwd": "/"}
            assert first.terminate() == 0
            assert len(first.all_lines) == 2, first.all_lines

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a /tmp of its own")
    def test_configuration_failure_leaves_no_socket(self):
        # The real program under the real identifier, so it runs in a mount namespace whose /tmp
        # no running Orvel shares.
        assert os.access(BROKEN_CONFIG_PROGRAM, os.X_OK), \
            f"missing {BROKEN_CONFIG_PROGRAM}: build the orvel_broken_config target"
        # The build tree may lie under /tmp, which the tmpfs below hides: the program runs from
        # a copy of the launcher and its library elsewhere.
        copy_dir = tempfile.mkdtemp(prefix="orvel-broken-config.", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, copy_dir, True)
        build_dir = os.path.dirname(BROKEN_CONFIG_PROGRAM)
        for name in (os.path.basename(BROKEN_CONFIG_PROGRAM), "liborvel-broken-config-core.so"):
            shutil.copy2(os.path.join(build_dir, name), copy_dir)
        program = os.path.join(copy_dir, os.path.basename(BROKEN_CONFIG_PROGRAM))
        environment = dict(os.environ)
        environment.pop("XDG_RUNTIME_DIR", None)
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "/usr/bin/python3", "-c",
             IN_PRIVATE_TMP, program],
            env=environment, capture_output=True, text=True, timeout=TIMEOUT * 4, check=True)
        result = json.loads(done.stdout)
        assert result["status"] == 101, result
        assert result["stderr"] == ("failed to create the compiled-in context: invalid version "
                                    "`1.0.0.0`: unexpected character '.' after patch version "
                                    "number\n"), result
        socket_name, lock_name = (os.path.basename(path)
                                  for path in rendezvous_paths("org.ostrelia.orvel"))
        # The lock file stays by design and shows that the launch claimed the rendezvous in
        # /tmp; the socket file it bound is gone.
        assert lock_name in result["tmp"], result
        assert socket_name not in result["tmp"], result


if __name__ == "__main__":
    unittest.main(verbosity=2)
