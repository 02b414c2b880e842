"""A relaunch carries the desktop's activation token to the running instance: on X11 the
launch's startup sequence is completed ("remove" on the root window) and the window comes
forward with focus; on a Wayland compositor with xdg-activation (sway) the running instance
activates its window once, with exactly the launch's token; under GNOME Shell a launch token
made as the dash makes one gives a shown, minimised or hidden window the focus. A session bus
that hangs costs a relaunch its token, never its window."""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")


class StartupListener:
    """Collects the startup-notification messages (_NET_STARTUP_INFO_BEGIN and its
    continuations, 20 bytes each, up to a zero byte) broadcast on the root window of a
    display, as a desktop's launch feedback reads them."""

    def __init__(self, display_name):
        from Xlib import X, display
        self.X = X
        self.display = display.Display(display_name)
        self.root = self.display.screen().root
        self.begin = self.display.intern_atom("_NET_STARTUP_INFO_BEGIN")
        self.more = self.display.intern_atom("_NET_STARTUP_INFO")
        self.root.change_attributes(event_mask=X.PropertyChangeMask)
        # A window of our own, to read the server's time from a property change.
        self.clock = self.root.create_window(0, 0, 1, 1, 0, self.display.screen().root_depth,
                                             event_mask=X.PropertyChangeMask)
        self.clock_atom = self.display.intern_atom("_ORVEL_TEST_CLOCK")
        self.display.sync()
        self.messages = []
        self.times = []
        self.lock = threading.Lock()
        self.partial = {}
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while not self.stopping:
                while self.display.pending_events():
                    self._take(self.display.next_event())
                time.sleep(0.01)
        except Exception:  # the display went away at the end of the test
            pass

    def _take(self, event):
        if event.type == self.X.PropertyNotify and event.window == self.clock:
            with self.lock:
                self.times.append(event.time)
            return
        if event.type != self.X.ClientMessage or event.client_type not in (self.begin,
                                                                           self.more):
            return
        fmt, data = event.data
        if fmt != 8:
            return
        chunk = bytes(data)
        window = event.window.id
        text = (b"" if event.client_type == self.begin else self.partial.get(window, b"")) + chunk
        if b"\0" in text:
            self.partial.pop(window, None)
            with self.lock:
                self.messages.append(text[:text.index(b"\0")].decode())
        else:
            self.partial[window] = text

    def server_time(self):
        with self.lock:
            seen = len(self.times)
        self.clock.change_property(self.clock_atom, self.display.intern_atom("STRING"), 8, b"",
                                   mode=self.X.PropModeAppend)
        self.display.flush()
        h.wait_until(lambda: len(self.times) > seen, timeout=10, what="the server's time")
        with self.lock:
            return self.times[-1]

    def removed(self):
        """The IDs of every "remove" message so far, in order."""
        with self.lock:
            messages = list(self.messages)
        return [fields.get("ID") for kind, fields in map(parse_startup_message, messages)
                if kind == "remove"]

    def close(self):
        self.stopping = True
        self.thread.join()
        try:
            self.display.close()
        except Exception:  # the display went away at the end of the test
            pass


def parse_startup_message(text):
    """A startup-notification message: its kind and its KEY=VALUE fields, values unquoted
    ("..." with backslash escapes) as desktops write them on the root window."""
    kind, _, rest = text.partition(": ")
    fields = {}
    i = 0
    while i < len(rest):
        if rest[i] == " ":
            i += 1
            continue
        equals = rest.index("=", i)
        key = rest[i:equals]
        i = equals + 1
        value = ""
        quoted = False
        while i < len(rest) and (quoted or rest[i] != " "):
            c = rest[i]
            if c == "\\" and i + 1 < len(rest):
                value += rest[i + 1]
                i += 2
                continue
            if c == '"':
                quoted = not quoted
            else:
                value += c
            i += 1
        fields[key] = value
    return kind, fields


def stuck_bus(test, directory):
    """A session bus socket whose daemon hangs: it listens and never accepts, and its backlog is
    full, so that a blocking connect() to it waits for good. Returns its path."""
    import socket
    path = os.path.join(directory, "bus")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    test.addCleanup(listener.close)
    listener.bind(path)
    listener.listen(0)
    full = False
    for _ in range(64):
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.setblocking(False)
        try:
            client.connect(path)
        except BlockingIOError:
            client.close()
            full = True
            break
        test.addCleanup(client.close)
    test.assertTrue(full, "the backlog did not fill")
    return path


def launch_again(orvel, env_extra):
    env = dict(orvel.env, **env_extra)
    for key, value in env_extra.items():
        if value is None:
            env.pop(key)
    second = subprocess.run([h.local_executable()], env=env, capture_output=True, text=True,
                            timeout=60)
    return second


class X11Relaunch(unittest.TestCase):
    def test_a_relaunch_ends_its_startup_sequence_and_takes_the_focus(self):
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server:
            listener = StartupListener(desk.display.name)
            self.addCleanup(listener.close)
            orvel = h.OrvelProcess(display=desk.display, env_extra={"ORVEL_START_HIDDEN": "1"})
            self.addCleanup(orvel.terminate)
            server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
            window = None
            for case in ("hidden", "visible", "minimised", "visible again"):
                with self.subTest(case):
                    if case == "visible":
                        self.assertTrue(desk.display.is_visible(window))
                    elif case == "minimised":
                        desk.display.minimize(window)
                        h.wait_until(lambda: desk.display.is_minimized(window), timeout=30,
                                     what="the window minimised")
                    startup_id = (f"orvel-test-{case.replace(' ', '-')}-{os.getpid()}"
                                  f"_TIME{listener.server_time()}")
                    second = launch_again(orvel, {"DESKTOP_STARTUP_ID": startup_id,
                                                  "XDG_ACTIVATION_TOKEN": None})
                    self.assertEqual(second.returncode, 0, second.stderr[-3000:])
                    h.wait_until(lambda: startup_id in listener.removed(), timeout=30,
                                 what=f"the remove message for {startup_id}")
                    window = orvel.find_window(timeout=30)
                    h.wait_until(lambda: not desk.display.is_minimized(window), timeout=30,
                                 what="the window restored")
                    h.wait_until(lambda: desk.display.active_window() == window, timeout=30,
                                 what="the window active")
            # Only the launches' own sequences were ended.
            self.assertEqual(len(set(listener.removed())), 4, listener.messages)
            self.assertIsNone(orvel.poll())

    def test_a_stuck_session_bus_costs_the_token_not_the_window(self):
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server:
            orvel = h.OrvelProcess(display=desk.display, env_extra={"ORVEL_START_HIDDEN": "1"})
            self.addCleanup(orvel.terminate)
            server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
            bus_path = stuck_bus(self, tempfile.mkdtemp())
            window = None
            for variable in ("DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"):
                with self.subTest(variable):
                    if window is not None:
                        desk.display.wm_close(window)
                        h.wait_until(lambda: not desk.display.is_visible(window), timeout=15,
                                     what="the window to hide")
                    token = f"orvel-test-stuck-bus-{os.getpid()}_TIME1"
                    other = ("XDG_ACTIVATION_TOKEN" if variable == "DESKTOP_STARTUP_ID"
                             else "DESKTOP_STARTUP_ID")
                    # The outer limit only keeps a hung launch from hanging the test.
                    second = launch_again(orvel, {
                        variable: token, other: None,
                        "DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus_path}"})
                    self.assertEqual(second.returncode, 0, second.stderr[-3000:])
                    notices = [line for line in second.stderr.splitlines()
                               if line.startswith("orvel: ")]
                    self.assertEqual(len(notices), 1, second.stderr[-3000:])
                    self.assertIn("without the activation token", notices[0])
                    self.assertIn(bus_path, notices[0])
                    window = orvel.find_window(timeout=30)
                    self.assertTrue(desk.display.is_visible(window))
            self.assertIsNone(orvel.poll())



# ---------------------------------------------------------------------------------------------
# Wayland: sway, headless


class WaylandClient:
    """A bare Wayland client of the test's own, speaking the wire protocol: enough to ask the
    compositor for an xdg-activation token, as a launcher does before it starts a program."""

    def __init__(self, socket_path):
        import socket
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.buffer = b""
        self.next_id = 2
        self.globals = {}
        self.registry = self._new_id()
        self._send(1, 1, self._u32(self.registry))  # wl_display.get_registry
        self._roundtrip()

    @staticmethod
    def _u32(value):
        return value.to_bytes(4, "little")

    @staticmethod
    def _string(text):
        raw = text.encode() + b"\0"
        return WaylandClient._u32(len(raw)) + raw + b"\0" * ((4 - len(raw) % 4) % 4)

    def _new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def _send(self, obj, opcode, payload=b""):
        self.sock.sendall(self._u32(obj) + self._u32(((8 + len(payload)) << 16) | opcode) +
                          payload)

    def _events(self):
        """Reads events until at least one whole one arrived; yields (object, opcode, body)."""
        while True:
            while len(self.buffer) >= 8:
                obj = int.from_bytes(self.buffer[0:4], "little")
                word = int.from_bytes(self.buffer[4:8], "little")
                size = word >> 16
                if len(self.buffer) < size:
                    break
                body = self.buffer[8:size]
                self.buffer = self.buffer[size:]
                yield obj, word & 0xFFFF, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the compositor closed the connection")
            self.buffer += chunk

    @staticmethod
    def _read_string(body, offset):
        length = int.from_bytes(body[offset:offset + 4], "little")
        text = body[offset + 4:offset + 4 + length - 1].decode()
        return text, offset + 4 + (length + 3) // 4 * 4

    def _roundtrip(self):
        callback = self._new_id()
        self._send(1, 0, self._u32(callback))  # wl_display.sync
        for obj, opcode, body in self._events():
            if obj == self.registry and opcode == 0:  # wl_registry.global
                name = int.from_bytes(body[0:4], "little")
                interface, offset = self._read_string(body, 4)
                version = int.from_bytes(body[offset:offset + 4], "little")
                self.globals[interface] = (name, version)
            elif obj == 1 and opcode == 0:  # wl_display.error
                raise RuntimeError(f"Wayland protocol error: {body!r}")
            elif obj == callback:
                return

    def activation_token(self):
        name, _ = self.globals["xdg_activation_v1"]
        activation = self._new_id()
        # wl_registry.bind(name, interface, version, id)
        self._send(self.registry, 0, self._u32(name) + self._string("xdg_activation_v1") +
                   self._u32(1) + self._u32(activation))
        token = self._new_id()
        self._send(activation, 1, self._u32(token))  # get_activation_token
        self._send(token, 3)  # commit
        for obj, opcode, body in self._events():
            if obj == token and opcode == 0:  # done(token)
                return self._read_string(body, 0)[0]
            if obj == 1 and opcode == 0:
                raise RuntimeError(f"Wayland protocol error: {body!r}")

    def close(self):
        self.sock.close()


OTHER_WINDOW = """
import sys
import gi
gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk
app = Gtk.Application(application_id="org.orveltest.Other")
def activate(app):
    window = Gtk.ApplicationWindow(application=app, title="Other")
    window.present()
app.connect("activate", activate)
app.run([])
"""

NOBODY = 65534


class SwayRelaunch(unittest.TestCase):
    def start_sway(self, directory):
        runtime = os.path.join(directory, "runtime")
        os.makedirs(runtime)
        os.chmod(directory, 0o755)
        os.chown(runtime, NOBODY, NOBODY)
        os.chmod(runtime, 0o700)
        config = os.path.join(directory, "config")
        with open(config, "w") as f:
            f.write("focus_on_window_activation focus\n")
        sway_log = os.path.join(directory, "sway.log")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, WLR_BACKENDS="headless",
                   WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1", HOME=directory)
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(key, None)
        log = open(sway_log, "w")
        self.addCleanup(log.close)
        # sway refuses to run as root.
        sway = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                 "--clear-groups", "sway", "-c", config], env=env, stdout=log,
                                stderr=subprocess.STDOUT)
        self.addCleanup(sway.wait)
        self.addCleanup(sway.terminate)

        def sockets():
            names = os.listdir(runtime)
            ipc = [n for n in names if n.startswith("sway-ipc")]
            wayland = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            return (os.path.join(runtime, ipc[0]), os.path.join(runtime, wayland[0])) \
                if ipc and wayland else None
        self.ipc, wayland = h.wait_until(sockets, timeout=30, what="sway")
        # Orvel runs as root with a runtime directory of its own; its web engine's sandbox
        # reaches the compositor only through a socket name in that directory.
        self.wayland = "wayland-sway"
        os.link(wayland, os.path.join(os.environ["XDG_RUNTIME_DIR"], self.wayland))

    def launch_token(self, client, directory):
        """A token for a launch as the user makes one: sway's own exec hands its programs a
        token of its launcher (sway 1.9 and later), which is what the desktop's launchers pass
        on; a token a client asks for without a focused surface of its own only marks the
        window urgent there. Older sways hand none and take any token, so the test's own
        client asks for one."""
        path = os.path.join(directory, f"token-{len(os.listdir(directory))}")
        script = os.path.join(directory, "write-token")
        if not os.path.exists(script):
            with open(script, "w") as f:
                f.write('printenv XDG_ACTIVATION_TOKEN > "$1.part"\nmv "$1.part" "$1"\n')
        # One command for sway's parser, which splits at ";".
        subprocess.run(["swaymsg", "-s", self.ipc, "exec", f"/bin/sh {script} {path}"],
                       capture_output=True, timeout=30, check=True)
        token = h.wait_until(lambda: os.path.exists(path) and (open(path).read().strip() or "-"),
                             timeout=30, what="sway's exec")
        return token if token != "-" else client.activation_token()

    def focused(self):
        """The title of the window sway focuses, or None."""
        import json
        out = subprocess.run(["swaymsg", "-s", self.ipc, "-t", "get_tree"], capture_output=True,
                             text=True, timeout=30, check=True).stdout

        def walk(node):
            if node.get("focused") and node.get("type") in ("con", "floating_con"):
                return node.get("name")
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                found = walk(child)
                if found is not None:
                    return found
            return None
        return walk(json.loads(out))

    def titles(self):
        import json
        out = subprocess.run(["swaymsg", "-s", self.ipc, "-t", "get_tree"], capture_output=True,
                             text=True, timeout=30, check=True).stdout
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("name"):
                found.append(node["name"])
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(json.loads(out))
        return found

    def test_a_relaunch_activates_with_the_launch_token(self):
        paths = h.enter_sandbox()
        directory = os.path.join(paths["dir"], "sway")
        os.makedirs(directory)
        self.start_sway(directory)
        env = {"WAYLAND_DISPLAY": self.wayland, "GDK_BACKEND": "wayland", "DISPLAY": None,
               "XDG_ACTIVATION_TOKEN": None, "DESKTOP_STARTUP_ID": None}
        with h.DbusSession(), h.HttpsServer(PAGES) as server:
            orvel = h.OrvelProcess(env_extra=dict(env, WAYLAND_DEBUG="client"), echo=False)
            self.addCleanup(orvel.terminate)
            server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
            h.wait_until(lambda: "Orvel" in self.titles(), timeout=30, what="Orvel's window")

            other = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_WINDOW],
                                     env=dict(os.environ, WAYLAND_DISPLAY=self.wayland,
                                              GDK_BACKEND="wayland"),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(other.wait)
            self.addCleanup(other.terminate)
            client = WaylandClient(os.path.join(os.environ["XDG_RUNTIME_DIR"], self.wayland))
            self.addCleanup(client.close)
            # sway's exec runs as sway's user and writes its token here.
            exec_directory = os.path.join(directory, "exec")
            os.makedirs(exec_directory)
            os.chown(exec_directory, NOBODY, NOBODY)

            def activations():
                # libwayland 1.23 writes object ids as "name#id", older ones "name@id".
                return re.findall(r"xdg_activation_v1[@#]\d+\.activate\(\"([^\"]*)\"",
                                  "\n".join(orvel.stderr_lines))

            def relaunch(extra):
                second = h.OrvelProcess(env_extra=dict(env, **extra), echo=False)
                self.assertEqual(second.wait_exit(timeout=60), 0)

            start = len(activations())
            tokens = []
            for case in ("visible", "hidden"):
                with self.subTest(case):
                    # The user is in another application.
                    subprocess.run(["swaymsg", "-s", self.ipc, '[title="^Other$"] focus'],
                                   capture_output=True, timeout=30)
                    h.wait_until(lambda: self.focused() == "Other", timeout=30,
                                 what="the other window focused")
                    if case == "hidden":
                        # The user closes Orvel's window: it only hides.
                        subprocess.run(["swaymsg", "-s", self.ipc, '[title="^Orvel$"] kill'],
                                       capture_output=True, timeout=30)
                        h.wait_until(lambda: "Orvel" not in self.titles(), timeout=30,
                                     what="Orvel's window hidden")
                    before = len(activations())
                    token = self.launch_token(client, exec_directory)
                    tokens.append(token)
                    relaunch({"XDG_ACTIVATION_TOKEN": token})
                    h.wait_until(lambda: self.focused() == "Orvel", timeout=30,
                                 what="Orvel focused")
                    h.wait_until(lambda: len(activations()) > before, timeout=30,
                                 what="the activation request")
                    self.assertEqual(activations()[before], token)

            # Without a token the window still comes forward with one request, not two. The
            # launch with a token after it marks where its requests end.
            before = len(activations())
            relaunch({})
            token = self.launch_token(client, exec_directory)
            relaunch({"XDG_ACTIVATION_TOKEN": token})
            h.wait_until(lambda: token in activations()[before:], timeout=30,
                         what="the activation request of the launch with a token")
            # Each launch made one request, those with a token exactly with theirs.
            requests = activations()[start:]
            self.assertEqual(len(requests), 4, requests)
            self.assertEqual(requests[:2], tokens)
            self.assertNotIn(requests[2], tokens + [token])
            self.assertEqual(requests[3], token)
            self.assertIsNone(orvel.poll())


# ---------------------------------------------------------------------------------------------
# Wayland: GNOME Shell, headless

SHELL_EXTENSION = "orvel-test@orvel.test"
# The test asks the shell what has the focus through org.gnome.Shell.Eval, which answers only
# in unsafe mode. GNOME Shell 45 and later load extensions as modules only.
SHELL_EXTENSION_JS = """
function init() {}
function enable() { global.context.unsafe_mode = true; }
function disable() {}
"""
SHELL_EXTENSION_MODULE = """
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';
export default class OrvelTest extends Extension {
  enable() { global.context.unsafe_mode = true; }
  disable() {}
}
"""
# The shell's main module: a name in Eval's own scope from GNOME Shell 45 on, an import before.
SHELL_MAIN = "(typeof Main === 'undefined' ? imports.ui.main : Main)"
SYSTEM_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={socket}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
"""
# A launch token as the dash makes one when the user starts an application.
LAUNCH_TOKEN_JS = (
    "const {Gio} = imports.gi;"
    "let info = Gio.AppInfo.create_from_commandline('/bin/true', 'Orvel',"
    " Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION);"
    "global.create_app_launch_context(global.display.get_current_time_roundtrip(), -1)"
    ".get_startup_notify_id(info, [])")
ORVEL_WINDOW_JS = ("global.get_window_actors().map(a => a.meta_window)"
                   ".find(w => w.get_title() == 'Orvel')")


def shell_major_version():
    """The major version of the installed GNOME Shell ("GNOME Shell 48.4" gives 48)."""
    out = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True,
                         timeout=60).stdout
    match = re.search(r"GNOME Shell (\d+)", out)
    if not match:
        raise AssertionError(f"no GNOME Shell version in {out!r}")
    return int(match.group(1))


class GnomeShellRelaunch(unittest.TestCase):
    def start_shell(self, directory):
        import json
        runtime = os.path.join(directory, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.chmod(runtime, 0o700)
        home = os.path.join(directory, "home")
        extension = os.path.join(home, ".local", "share", "gnome-shell", "extensions",
                                 SHELL_EXTENSION)
        os.makedirs(extension)
        version = shell_major_version()
        with open(os.path.join(extension, "metadata.json"), "w") as f:
            json.dump({"uuid": SHELL_EXTENSION, "name": "Orvel test", "description": "tests",
                       "shell-version": [str(version)]}, f)
        with open(os.path.join(extension, "extension.js"), "w") as f:
            f.write(SHELL_EXTENSION_MODULE if version >= 45 else SHELL_EXTENSION_JS)
        settings = os.path.join(home, ".config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write(f"[org/gnome/shell]\nenabled-extensions=['{SHELL_EXTENSION}']\n"
                    "welcome-dialog-last-shown-version='999'\n")
        # Its login manager wants a system bus.
        system_socket = os.path.join(directory, "system_bus")
        config = os.path.join(directory, "system.conf")
        with open(config, "w") as f:
            f.write(SYSTEM_BUS_CONFIG.format(socket=system_socket))
        system_bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork",
                                       "--nopidfile"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(system_bus.wait)
        self.addCleanup(system_bus.terminate)
        h.wait_until(lambda: os.path.exists(system_socket), timeout=30, what="the system bus")
        self.shell_env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home,
                              GSETTINGS_BACKEND="keyfile",
                              DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={system_socket}",
                              XDG_CONFIG_HOME=os.path.join(home, ".config"),
                              XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        self.shell_env.pop("DISPLAY", None)
        log = open(os.path.join(directory, "shell.log"), "w")
        self.addCleanup(log.close)
        shell = subprocess.Popen(["gnome-shell", "--headless", "--wayland", "--no-x11",
                                  "--wayland-display=wayland-gnome", "--virtual-monitor",
                                  "1280x800"], env=self.shell_env, stdout=log,
                                 stderr=subprocess.STDOUT)
        self.addCleanup(shell.wait)
        self.addCleanup(shell.terminate)
        h.wait_until(lambda: os.path.exists(os.path.join(runtime, "wayland-gnome")), timeout=90,
                     what="GNOME Shell")
        try:
            h.wait_until(lambda: self.shell("1 + 1") == 2, timeout=90, what="the shell's Eval")
        except TimeoutError:
            with open(os.path.join(directory, "shell.log")) as f:
                print(f.read()[-4000:], file=sys.stderr)
            raise
        self.shell(f"{SHELL_MAIN}.overview.hide()")
        return runtime, home

    def shell(self, script):
        """What org.gnome.Shell.Eval answers for script, or None when it failed."""
        import ast
        import json
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                              "--object-path", "/org/gnome/Shell", "--method",
                              "org.gnome.Shell.Eval", script], env=self.shell_env,
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            return None
        # GVariant text: (true, 'JSON text'), the string quoted as Python would.
        match = re.fullmatch(r"\((true|false), (.*)\)", out.stdout.strip(), re.S)
        if not match or match.group(1) != "true":
            return None
        value = ast.literal_eval(match.group(2))
        return json.loads(value) if value else None

    def focused(self):
        return self.shell("global.display.focus_window ? "
                          "global.display.focus_window.get_title() : ''")

    def test_a_relaunch_from_the_shell_takes_the_focus(self):
        paths = h.enter_sandbox()
        directory = os.path.join(paths["dir"], "gnome")
        os.makedirs(directory)
        with h.DbusSession():
            runtime, home = self.start_shell(directory)
            env = {"WAYLAND_DISPLAY": "wayland-gnome", "GDK_BACKEND": "wayland",
                   "DISPLAY": None, "XDG_RUNTIME_DIR": runtime, "XDG_ACTIVATION_TOKEN": None,
                   "DESKTOP_STARTUP_ID": None}
            with h.HttpsServer(PAGES) as server:
                orvel = h.OrvelProcess(env_extra=env, echo=False)
                self.addCleanup(orvel.terminate)
                server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
                h.wait_until(lambda: self.shell(f"!!{ORVEL_WINDOW_JS}"), timeout=60,
                             what="Orvel's window")
                for case in ("visible", "minimised", "hidden"):
                    with self.subTest(case):
                        # The user is elsewhere: nothing of Orvel's has the focus.
                        self.shell("global.display.unset_input_focus("
                                   "global.display.get_current_time_roundtrip())")
                        h.wait_until(lambda: self.focused() == "", timeout=30,
                                     what="the focus taken away")
                        if case == "minimised":
                            self.shell(f"{ORVEL_WINDOW_JS}.minimize()")
                            h.wait_until(lambda: self.shell(f"{ORVEL_WINDOW_JS}.minimized"),
                                         timeout=30, what="Orvel minimised")
                        if case == "hidden":
                            # The user closes Orvel's window: it only hides, and comes back
                            # as a new window the shell has not shown before.
                            self.shell(f"{ORVEL_WINDOW_JS}.delete("
                                       "global.display.get_current_time_roundtrip())")
                            h.wait_until(lambda: self.shell(f"!!{ORVEL_WINDOW_JS}") is False,
                                         timeout=30, what="Orvel's window hidden")
                        token = self.shell(LAUNCH_TOKEN_JS)
                        self.assertTrue(token)
                        second = h.OrvelProcess(env_extra=dict(env, DESKTOP_STARTUP_ID=token),
                                                echo=False)
                        self.assertEqual(second.wait_exit(timeout=60), 0)
                        h.wait_until(lambda: self.focused() == "Orvel", timeout=30,
                                     what="Orvel focused")
                        self.assertFalse(self.shell(f"{ORVEL_WINDOW_JS}.minimized"))
                # No "is ready" notice: the shell shows one only for a refused activation.
                notices = self.shell(f"{SHELL_MAIN}.messageTray.getSources()"
                                     ".flatMap(s => s.notifications.map(n => n.title))")
                self.assertEqual([n for n in notices if "Orvel" in n], [], notices)
                self.assertIsNone(orvel.poll())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
