"""The microphone in the real program: a sound server of the test's own (PulseAudio with a
silent source) gives the page a microphone. The page's getUserMedia asks the user once in a
native dialog; Allow lets this and later requests of the run through, Deny (the dialog's
default) refuses this and later ones; a frame's request is refused without a question."""

import contextlib
import os
import queue
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages", "media")
QUESTION = "Allow Orvel to use your microphone?"


@contextlib.contextmanager
def sound_server(directory):
    """PulseAudio on a socket of its own with one silent microphone ("mic"); yields the
    environment that leads programs to it. As root it warns that it is meant for users; it
    runs all the same."""
    runtime = os.path.join(directory, "pulse")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    socket_path = os.path.join(runtime, "native")
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, PULSE_RUNTIME_PATH=runtime)
    server = h.CapturedProcess(
        ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--system=no",
         "--use-pid-file=no", "--disallow-module-loading",
         f"--load=module-native-protocol-unix auth-anonymous=1 socket={socket_path}",
         "--load=module-null-source source_name=mic",
         "--load=module-null-sink sink_name=speakers"], env=env)
    with server:
        client = {"PULSE_SERVER": f"unix:{socket_path}"}
        h.wait_until(lambda: "mic" in h.run(["pactl", "list", "short", "sources"], check=False,
                                            env=dict(os.environ, **client)).stdout,
                     30, interval=0.2, what="the sound server")
        yield client


class Page:
    """The fixture page, driven through a queue it polls."""

    def __init__(self, server):
        self.server = server
        self.commands = queue.Queue()
        self.next_id = 0
        server.add_route("/next", self._next)

    def _next(self, handler):
        try:
            command = self.commands.get_nowait()
        except queue.Empty:
            command = {}
        h.respond_json(handler, command)

    def ask(self, frame=False):
        """Has the top document (or the frame) call getUserMedia({audio: true}); returns the
        request's id."""
        self.next_id += 1
        self.commands.put({"frame_ask" if frame else "ask": self.next_id})
        return self.next_id

    def outcome(self, request_id, timeout=60):
        return self.server.wait_for_report(
            lambda r: r.get("event") == "media" and r.get("id") == request_id, timeout=timeout)


def dialogs(desk, orvel, main_window):
    """The program's visible windows other than the main window: its dialogs."""
    return [w for w in desk.display.search_windows(pid=orvel.pid, only_visible=True)
            if w != main_window and desk.display.window_geometry(w)["width"] > 50]


def wait_for_dialog(desk, orvel, main_window):
    return h.wait_until(lambda: (dialogs(desk, orvel, main_window) or [None])[0], 60,
                        interval=0.2, what="the question")


def start(desk, server, sound):
    orvel = h.OrvelProcess(display=desk.display, env_extra=sound, echo=False)
    window = orvel.find_window(timeout=90)
    load = server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
    return orvel, window, load


class Microphone(unittest.TestCase):
    def routes(self):
        return {"/": h.file_route(os.path.join(PAGES, "index.html")),
                "/frame.html": h.file_route(os.path.join(PAGES, "frame.html"))}

    def test_allow_holds_for_the_run_and_frames_are_refused_unasked(self):
        with h.desktop(notifications=False) as desk, \
                h.HttpsServer(routes=self.routes()) as server, \
                sound_server(desk.sandbox["dir"]) as sound:
            page = Page(server)
            orvel, window, _ = start(desk, server, sound)
            with orvel:
                # A frame's request is refused, and nobody is asked.
                refused = page.outcome(page.ask(frame=True))
                self.assertEqual((refused["ok"], refused["name"]), (False, "NotAllowedError"))
                self.assertEqual(dialogs(desk, orvel, window), [])

                first = page.ask()
                dialog = wait_for_dialog(desk, orvel, window)
                # The answer has to come from the user: the request waits for it.
                self.assertEqual([r for r in server.reports if r.get("id") == first], [])
                # Allow is the right-hand button at the dialog's lower edge.
                g = desk.display.window_geometry(dialog)
                desk.display.click(g["x"] + g["width"] - 24 - 25, g["y"] + g["height"] - 18 - 15)
                allowed = page.outcome(first)
                self.assertEqual((allowed["ok"], allowed["tracks"]), (True, ["audio"]))
                h.wait_until(lambda: not dialogs(desk, orvel, window), 30,
                             what="the dialog to go")

                # Not asked again in this run; a request that waited for a question would never
                # end here, since nobody answers it.
                again = page.outcome(page.ask())
                self.assertTrue(again["ok"], again)
                self.assertEqual(dialogs(desk, orvel, window), [])
                refused = page.outcome(page.ask(frame=True))
                self.assertEqual((refused["ok"], refused["name"]), (False, "NotAllowedError"))

    def test_deny_is_the_default_and_holds_for_the_run(self):
        with h.desktop(notifications=False) as desk, \
                h.HttpsServer(routes=self.routes()) as server, \
                sound_server(desk.sandbox["dir"]) as sound:
            page = Page(server)
            orvel, window, _ = start(desk, server, sound)
            with orvel:
                first = page.ask()
                dialog = wait_for_dialog(desk, orvel, window)
                # Return presses the default button, once the dialog's key delay has passed;
                # until then the key is held back, so it is pressed until the dialog goes.
                def answered():
                    if not desk.display.exists(dialog) or not dialogs(desk, orvel, window):
                        return True
                    desk.display.key("Return", window=dialog)
                    return False
                h.wait_until(answered, 30, interval=0.3, what="Return to answer the dialog")
                denied = page.outcome(first)
                self.assertEqual((denied["ok"], denied["name"]), (False, "NotAllowedError"))
                again = page.outcome(page.ask())
                self.assertEqual((again["ok"], again["name"]), (False, "NotAllowedError"))
                self.assertEqual(dialogs(desk, orvel, window), [])


if __name__ == "__main__":
    unittest.main()
