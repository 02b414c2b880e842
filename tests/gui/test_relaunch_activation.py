"""A relaunch carries the desktop's activation token to the running instance: on X11 the
launch's startup sequence is completed ("remove" on the root window) and the window comes
forward with focus; on a Wayland compositor with xdg-activation the running instance activates
its window once, with exactly the launch's token."""

import os
import pwd
import re
import shutil
import subprocess
import sys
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
    ("..." with backslash escapes) as the startup-notification specification writes them."""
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


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
