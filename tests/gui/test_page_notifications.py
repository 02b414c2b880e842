"""The notification bridge in the real program: the page scripts and the notification
replacement in the main window's web view, the permission check on the command channel and
the notifications that reach a recording freedesktop notification server."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures",
                     "pages")
LAYOUT_RULES = "\n".join([
    "html { overscroll-behavior: none; }",
    "body:has(.shell) { display: flex; flex-direction: column; height: 100dvh; }",
    "body:has(.shell) > div > :not(.shell) { flex: none; }",
    "body:has(.shell) > div > .shell { flex: 1 1 0; min-height: 20rem; height: auto; }",
])


class NotificationPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One run of the program serves every check: the fixture page reports once.
        with h.desktop() as desk:
            fixture = os.path.join(PAGES, "notifications.html")
            routes = {"/": h.file_route(fixture, "text/html; charset=utf-8")}
            with h.HttpsServer(PAGES, routes=routes) as server:
                with h.OrvelProcess(display=desk.display, echo=False):
                    cls.page = server.wait_for_report(
                        lambda r: r.get("page") == "notifications", timeout=90)
                    cls.worker = server.wait_for_report(lambda r: r.get("page") == "sw",
                                                        timeout=30)
                    # The last notification the page asks for; the others came before it.
                    desk.notifications.wait_for(
                        lambda n: n["summary"] == "fixture: after pushState", timeout=30)
                    if cls.worker["showNotification"].get("fulfilled"):
                        desk.notifications.wait_for(
                            lambda n: n["summary"] == "fixture: from worker scope", timeout=30)
                    cls.posted = {n["summary"]: n for n in desk.notifications.notifications}

    def test_page_ran_to_the_end(self):
        self.assertNotIn("failed", self.page)

    def test_first_sight_before_the_page_scripts(self):
        first = self.page["firstSight"]
        self.assertEqual(first["permission"], "default")
        self.assertEqual(first["bridgeType"], "function")
        self.assertFalse(first["bridgeEnumerable"])
        self.assertEqual(first["styles"], [LAYOUT_RULES])
        self.assertEqual(first["showNotificationLength"], 2)

    def test_permission(self):
        self.assertEqual(self.page["permissionAfterQuery"], "granted")
        self.assertTrue(self.page["permissionEnumerable"])
        self.assertEqual(self.page["assignPermission"],
                         {"ok": False, "name": "Error", "message": "Readonly property"})
        self.assertEqual(self.page["permissionAfterAssign"], "granted")
        self.assertEqual(self.page["requestPermission"], {"fulfilled": True, "value": "granted"})
        self.assertTrue(self.page["callbackCalled"])

    def test_construction(self):
        # An instance offers what pages call on a browser's notification: the handler
        # properties are its own, close() and the read-only fields come from its prototype.
        self.assertEqual(self.page["constructed"],
                         {"keys": ["onclick", "onclose", "onerror", "onshow"],
                          "hasClose": True, "isEventTarget": True})
        self.assertEqual(self.page["plainCall"], {"ok": True, "value": "undefined"})
        self.assertEqual(self.page["optionsAfter"],
                         {"title": "fixture: browser options", "frozen": True})
        self.assertFalse(self.page["reuseOptions"]["ok"])
        self.assertFalse(self.page["frozenFromStart"]["ok"])
        self.assertNotIn("fixture: reused", self.posted)
        self.assertNotIn("fixture: frozen", self.posted)

    def test_posted_notifications(self):
        self.assertEqual(self.posted["fixture: title only"]["body"], "")
        self.assertNotIn("sound-name", self.posted["fixture: title only"]["hints"])
        self.assertIn("fixture: plain call", self.posted)
        self.assertEqual(self.posted["Orvel"]["body"], "")
        self.assertEqual(self.posted["fixture: browser options"]["body"], "fixture body")
        # The page's icon is not shown: the notification carries the application's own.
        self.assertEqual(self.posted["fixture: browser options"]["app_icon"],
                         self.posted["fixture: title only"]["app_icon"])
        self.assertNotIn("fixture: numeric body", self.posted)
        self.assertEqual(self.posted["fixture: default sound"]["hints"].get("sound-name"),
                         "message-new-instant")
        self.assertNotIn("sound-name", self.posted["fixture: empty sound"]["hints"])
        for n in self.posted.values():
            self.assertEqual(n["app_name"], "Orvel")
            self.assertEqual(n["hints"].get("desktop-entry"), "org.ostrelia.orvel")

    def test_service_worker_registration(self):
        sw = self.page["serviceWorker"]
        self.assertTrue(sw["supported"])
        self.assertTrue(sw["returnsPromise"])
        self.assertEqual(sw["settled"], {"fulfilled": True, "value": "undefined"})
        self.assertFalse(sw["reuse"]["ok"])
        self.assertEqual(self.posted["fixture: via registration"]["body"], "from registration")
        self.assertNotIn("fixture: registration reused", self.posted)

    def test_worker_scope_reaches_the_desktop(self):
        # Not through the page scripts, which never run in the worker: the engine shows it.
        self.assertEqual(self.worker["showNotification"], {"fulfilled": True})
        self.assertEqual(self.posted["fixture: from worker scope"]["body"], "w")

    def test_refusals(self):
        for command, outcome in self.page["refusals"].items():
            with self.subTest(command=command):
                self.assertEqual(outcome, {"fulfilled": False,
                                           "message": f"Command {command} not allowed by ACL"})

    def test_push_state_runs_nothing_again(self):
        self.assertEqual(self.page["afterPushState"]["styles"], 1)
        self.assertEqual(self.page["afterPushState"]["permission"], "granted")
        self.assertEqual(self.page["afterPushState"]["notify"],
                         {"fulfilled": True, "value": None})

    def test_layout(self):
        self.assertEqual(self.page["layout"], {
            "bodyDisplay": "flex", "bodyDirection": "column", "htmlOverscroll": "none",
            "shellMinHeight": "320px", "bannerFlex": "0"})


if __name__ == "__main__":
    unittest.main()
