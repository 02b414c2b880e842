"""The unread badge in the real program: navigator.setAppBadge and navigator.clearAppBadge in
the main window's page, the badge command on the command channel and the launcher-entry
updates that a dock of the test's own hears on a private session bus; frames are refused, and
Quit takes the badge away."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
APP_URI = "application://org.ostrelia.orvel.desktop"
ENTRY_PATH = "/org/ostrelia/orvel/LauncherEntry"
APP_PATH = "/org/ostrelia/orvel"
BUS_NAME = "org.ostrelia.orvel"
MARKER_BASE = 1000  # the page sets 1000 + n after row n

COUNT_TYPE_ERROR = {"fulfilled": False, "name": "TypeError",
                    "message": "Failed to execute 'setAppBadge' on 'Navigator': the count must "
                               "be a whole number from 0 to 9007199254740991."}
RESOLVED = {"fulfilled": True, "value": "undefined"}
CLEARED = (0, False, False)
MARK = (0, False, True)


def count(n):
    return (n, True, False)


def native_refusal(text):
    return {"fulfilled": False, "name": "string", "message": text}


# Each call of the page, what its promise came to, and the updates (count, count-visible,
# urgent) a dock heard because of it, in order.
TABLE = [
    ("setAppBadge(3)", RESOLVED, [count(3)]),
    ("setAppBadge(0)", RESOLVED, [CLEARED]),
    ("setAppBadge()", RESOLVED, [MARK]),
    ("clearAppBadge()", RESOLVED, [CLEARED]),
    ("setAppBadge(undefined)", RESOLVED, [MARK]),
    ("setAppBadge(-1)", COUNT_TYPE_ERROR, []),
    ("setAppBadge(1.5)", COUNT_TYPE_ERROR, []),
    ('setAppBadge("3")', COUNT_TYPE_ERROR, []),
    ("setAppBadge(NaN)", COUNT_TYPE_ERROR, []),
    ("setAppBadge(Infinity)", COUNT_TYPE_ERROR, []),
    ("setAppBadge(null)", COUNT_TYPE_ERROR, []),
    ("setAppBadge(2**53)", COUNT_TYPE_ERROR, []),
    # Past the page script, straight onto the channel: the native side checks again.
    ("channel {count: -1}", native_refusal("invalid badge: the count is negative"), []),
    ("channel {count: 1.5}", native_refusal("invalid badge: the count must be a whole number"),
     []),
    ('channel {count: "3"}', native_refusal("invalid badge: the count must be a whole number"),
     []),
    ("channel {count: 7}", {"fulfilled": True, "value": None}, [count(7)]),
]


def activate_action(bus, name):
    """Activates an application action over D-Bus, as a desktop shell's menu does."""
    subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path",
                    APP_PATH, "--method", "org.gtk.Actions.Activate", name, "[]", "{}",
                    "--timeout", "60"],
                   env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address), check=True,
                   capture_output=True, timeout=90)


def triple(update):
    p = update["properties"]
    return (p.get("count"), p.get("count-visible"), p.get("urgent"))


class BadgePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One run of the program serves every check: the page calls every row in turn.
        with h.desktop() as desk, h.LauncherEntryListener() as dock:
            with h.HttpsServer(PAGES, routes={"/": h.file_route(
                    os.path.join(PAGES, "badge", "index.html"),
                    "text/html; charset=utf-8")}) as server:
                with h.OrvelProcess(display=desk.display, echo=False) as orvel:
                    cls.page = server.wait_for_report(lambda r: r.get("page") == "badge",
                                                      timeout=120)
                    # Every marker, and the mark the page leaves at the end.
                    before_quit = len(TABLE) + sum(len(row[2]) for row in TABLE) + 1
                    cls.before_quit = dock.wait_for_count(before_quit, timeout=60)
                    # A second launch hands over and ends; the badge is the first's.
                    second = h.OrvelProcess(display=desk.display, echo=False)
                    cls.second_exit = second.wait_exit(timeout=60)
                    activate_action(desk.bus, "menu-quit")
                    cls.exit_code = orvel.wait_exit(timeout=30)
                    cls.after_quit = dock.wait_for(lambda u: True, start=before_quit,
                                                   timeout=30)
                    cls.updates = dock.updates

    def test_page_ran_to_the_end(self):
        self.assertNotIn("failed", self.page)

    def test_the_interface_is_on_the_navigator(self):
        self.assertEqual(self.page["shape"], {"set": "function", "clear": "function",
                                              "onPrototype": True, "ownOnInstance": False,
                                              "lengths": [0, 0]})

    def test_calls_promises_and_updates_as_one_table(self):
        rows = self.page["rows"]
        self.assertEqual([row["call"] for row in rows], [row[0] for row in TABLE])
        # Split the updates at the markers: what lies before marker n is row n's doing.
        heard, current = [], []
        for update in self.before_quit:
            if triple(update) == count(MARKER_BASE + len(heard)):
                heard.append(current)
                current = []
            else:
                current.append(triple(update))
        self.assertEqual(len(heard), len(TABLE), self.before_quit)
        for n, (call, promise, updates) in enumerate(TABLE):
            with self.subTest(call=call):
                self.assertEqual(rows[n]["outcome"], promise)
                self.assertEqual(rows[n]["marker"], RESOLVED)
                self.assertEqual(heard[n], updates)
        # After the last marker: the mark the page leaves behind.
        self.assertEqual(self.page["last"], RESOLVED)
        self.assertEqual(current, [MARK])

    def test_every_update_names_the_desktop_entry_with_typed_properties(self):
        senders = {u["sender"] for u in self.updates}
        self.assertEqual(len(senders), 1, "one sender: the second launch clears nothing")
        for update in self.updates:
            self.assertEqual(update["app_uri"], APP_URI)
            self.assertEqual(update["path"], ENTRY_PATH)
            self.assertEqual(update["types"], {"count": "x", "count-visible": "b",
                                               "urgent": "b"})

    def test_frames_are_refused(self):
        refusal = {"fulfilled": False,
                   "message": "Command plugin:badge|set_app_badge not allowed by ACL"}
        frames = self.page["frames"]
        self.assertEqual(set(frames), {"same-origin", "other-origin"})
        self.assertEqual(frames["other-origin"]["origin"], "null")
        for kind, outcome in frames.items():
            with self.subTest(frame=kind):
                self.assertEqual(outcome["setType"], "undefined")
                self.assertEqual(outcome["clearType"], "undefined")
                self.assertEqual(outcome["channel"], refusal)
        self.assertNotIn(count(99), [triple(u) for u in self.updates])

    def test_quit_clears_the_badge(self):
        self.assertEqual(self.second_exit, 0)
        self.assertEqual(self.exit_code, 0)
        self.assertEqual(triple(self.after_quit), CLEARED)
        self.assertEqual(len(self.updates), len(self.before_quit) + 1)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
