"""Notifications of a chat application's service worker, in the real program: the worker shows
them on a message from the page and on its own timer, with tags; they reach the test's
notification server like the page's own; a click brings the window back (with the server's
activation token) and reaches the worker's notificationclick, which focuses the application's
window; a dismissal reaches notificationclose; getNotifications() and close() work. The
permission the page and the worker see is the same and granted; frames are refused. The
page's requestPermission(callback) calls the callback once."""

import os
import queue
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402
from harness.https_server import respond_json  # noqa: E402
from test_relaunch_activation import StartupListener  # noqa: E402

CHAT = os.path.join(os.path.dirname(HERE), "fixtures", "pages", "chat")
IDENTIFIER = "org.ostrelia.orvel"
# What a desktop's notification server offers (GNOME Shell's list): the engine adds a labelled
# default action only for a server that names "actions".
CAPABILITIES = ("actions", "body", "body-markup", "icon-static", "persistence", "sound")


class Steps:
    """The page's next steps, handed out one by one to its long-polling GET /next."""

    def __init__(self):
        self.queue = queue.Queue()
        self.seq = 0

    def route(self, handler):
        try:
            step = self.queue.get(timeout=10)
        except queue.Empty:
            step = {"do": "none"}
        respond_json(handler, step)

    def put(self, **step):
        self.seq += 1
        step["seq"] = self.seq
        self.queue.put(step)
        return self.seq


class Chat:
    """One run of the program on the chat fixture, driven step by step."""

    def __init__(self, desk, server, orvel, steps):
        self.desk, self.server, self.orvel, self.steps = desk, server, orvel, steps
        self.notes = desk.notifications

    def report(self, timeout=60, **match):
        return self.server.wait_for_report(
            lambda r: all(r.get(k) == v for k, v in match.items()), timeout=timeout)

    def step(self, **s):
        seq = self.steps.put(**s)
        return self.report(event="done", seq=seq, **{"from": "page"})

    def worker(self, **message):
        seq = self.steps.put(do="worker", message=message)
        message["seq"] = seq
        self.report(event="done", seq=seq, **{"from": "page"})
        return seq

    def post(self, source, name, title, tag=""):
        """Has the page or the worker show a notification; answers it as the server got it."""
        if source == "page":
            self.step(do="notify", name=name, title=title, tag=tag)
        else:
            self.worker(do="notify", name=name, title=title, tag=tag)
            shown = self.report(event="shown", name=name, **{"from": "worker"})
            assert shown["showNotification"]["fulfilled"], shown
        return self.notes.wait_for(lambda n: n["summary"] == title, timeout=30)

    def visible(self):
        return self.orvel.windows(only_visible=True) != []

    def hide(self):
        if self.visible():
            self.desk.display.wm_close(self.orvel.find_window(visible=True))
        h.wait_until(lambda: not self.visible(), 30, what="the window to hide")


class WorkerNotifications(unittest.TestCase):
    def test_chat_application(self):
        steps = Steps()
        index = h.file_route(os.path.join(CHAT, "index.html"), "text/html; charset=utf-8")
        routes = {"/": index, "/next": steps.route,
                  "/frame.html": h.file_route(os.path.join(CHAT, "frame.html"),
                                              "text/html; charset=utf-8"),
                  "/sw.js": h.file_route(os.path.join(CHAT, "sw.js"),
                                         "text/javascript; charset=utf-8")}
        with h.desktop(capabilities=CAPABILITIES) as desk, \
                h.HttpsServer(None, routes=routes) as server, \
                h.OrvelProcess(display=desk.display, echo=False) as orvel:
            chat = Chat(desk, server, orvel, steps)
            # Where the server's activation token ends up on X11: the program ends the token's
            # startup sequence when it shows the window with it.
            chat.startup = StartupListener(desk.display.name)
            self.addCleanup(chat.startup.close)
            chat.report(event="ready", **{"from": "page"})
            orvel.find_window(timeout=60, visible=True)
            self.check_permission(chat)
            self.check_table(chat)
            self.check_tags_list_close(chat)

    def check_permission(self, chat):
        page = chat.step(do="permission")
        seq = chat.worker(do="permission")
        worker = chat.report(event="permission", seq=seq, **{"from": "worker"})
        # The same answer everywhere in the application, and a true one.
        self.assertEqual(page["permission"], "granted")
        self.assertEqual(worker["permission"], "granted")
        self.assertEqual(page["query"], {"fulfilled": True, "value": "granted"})
        self.assertEqual(worker["query"], page["query"])
        self.assertEqual(page["request"], {"fulfilled": True, "value": "granted"})
        # The older form: the callback hears the answer once, and the promise comes too.
        self.assertEqual(page["callbackCalls"], ["granted"])
        # Frames are refused, of the application's origin or of an origin of their own, and
        # what they try to show never reaches the desktop.
        for name in ("same-origin", "opaque"):
            frame = chat.report(event="frame", frame=name)
            self.assertEqual((frame["permission"], frame["request"], frame["query"],
                              frame["constructed"]), ("denied", "denied", "denied", False), frame)
        self.assertFalse([n for n in chat.notes.notifications
                          if n["summary"].startswith("chat: from a frame")])

    def check_table(self, chat):
        notes = chat.notes
        rows = []
        for source in ("page", "worker"):
            rows += [(source, "visible", "click"), (source, "visible", "dismiss"),
                     (source, "hidden", "dismiss"), (source, "hidden", "click")]
        for number, (source, window, action) in enumerate(rows):
            with self.subTest(source=source, window=window, action=action):
                if window == "hidden":
                    chat.hide()
                else:
                    self.assertTrue(chat.visible())
                name = f"row{number}"
                title = f"chat: {source} {window} {action}"
                posted = chat.post(source, name, title)
                # The same path to the desktop: the program's name and its desktop entry, and
                # a click that the server reports as the default action.
                self.assertEqual(posted["app_name"], "Orvel")
                self.assertEqual(posted["hints"].get("desktop-entry"), IDENTIFIER)
                self.assertEqual(posted["actions"][0::2], ["default"])
                if action == "click":
                    token = f"orvel-test-{name}-{os.getpid()}_TIME{chat.startup.server_time()}"
                    notes.click(posted["id"], token=token)
                    chat.orvel.find_window(timeout=30, visible=True)
                    if window == "hidden":
                        # The window came back with the token of this click.
                        h.wait_until(lambda: token in chat.startup.removed(), timeout=30,
                                     what=f"the remove message for {token}")
                    if source == "page":
                        chat.report(event="click", name=name, **{"from": "page"})
                    else:
                        click = chat.report(event="click", title=title, **{"from": "worker"})
                        self.assertEqual(click["data"], {"name": name})
                        # The worker finds the application's window and focuses it.
                        self.assertGreaterEqual(click["windows"], 1)
                        self.assertTrue(click["action"]["fulfilled"], click)
                else:
                    notes.close(posted["id"], reason=2)
                    if source == "page":
                        chat.report(event="close", name=name, **{"from": "page"})
                    else:
                        closed = chat.report(event="close", title=title, **{"from": "worker"})
                        self.assertEqual(closed["data"], {"name": name})
                    # A dismissal never brings the window back.
                    self.assertEqual(chat.visible(), window == "visible")

    def check_tags_list_close(self, chat):
        notes = chat.notes
        # A worker's notification with the tag of one still shown takes its place.
        first = chat.post("worker", "t1", "chat: room one, first", tag="room-1")
        second = chat.post("worker", "t2", "chat: room one, second", tag="room-1")
        withdrawn = [e["id"] for e in notes.events if e["event"] == "close_notification"]
        self.assertTrue(second["replaces_id"] == first["id"] or first["id"] in withdrawn,
                        (first, second, withdrawn))
        # The worker's own timer.
        chat.worker(do="timer", name="timer", title="chat: from the timer", tag="room-2")
        chat.report(event="shown", name="timer", **{"from": "worker"})
        notes.wait_for(lambda n: n["summary"] == "chat: from the timer", timeout=30)

        def listed(tag=None):
            message = {"do": "list"}
            if tag:
                message["tag"] = tag
            seq = chat.worker(**message)
            return chat.report(event="listed", seq=seq, **{"from": "worker"})["notifications"]

        # The engine keeps listing a notification that one with its tag replaced (WebKitGTK
        # 2.50 tells its list nothing of the replacement); the newest is there.
        self.assertEqual([n["title"] for n in listed("room-1")][-1:], ["chat: room one, second"])
        self.assertEqual([n["title"] for n in listed("room-2")], ["chat: from the timer"])
        # close() withdraws it from the desktop and from the list.
        timer = notes.wait_for(lambda n: n["summary"] == "chat: from the timer", timeout=30)
        seq = chat.worker(do="close", tag="room-2")
        self.assertEqual(chat.report(event="closed", seq=seq, **{"from": "worker"})["count"], 1)
        notes._wait_events(lambda e: e["event"] == "close_notification" and e["id"] == timer["id"],
                           30, "CloseNotification")
        h.wait_until(lambda: listed("room-2") == [], 30,
                     what="the closed notification to leave the list")
        self.assertIn("chat: room one, second", [n["title"] for n in listed()])


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
