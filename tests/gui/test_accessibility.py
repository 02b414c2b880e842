"""What a screen reader reads from the real program: an accessibility bus of the test's own
(at-spi2-core) on the test's session bus before the program starts, and the tree walked with
python3-pyatspi from the application named "orvel".

With GTK 4.14 or later (Debian 13) the page's tree hangs under the window: the fixture page's
heading, text, link and button with their names, the button's action reaching the page, focus
in the page after start. With an older GTK (Debian 12) the engine's tree is not joined to the
window's: the window and the menus are there and the web view is a leaf, as the README says;
the day that changes, this test says so. On both, the microphone question and the update offer
are dialogs with their texts and buttons, answered through accessible actions, and the window's
own bars (find in page, the bar above a bare document) have named controls, the find entry
taking the focus and the document bar's way back working through its action. Where the page is
read, Orvel's offline page is too: its heading, its text and its focused button, whose action
tries again.
"""

import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
sys.path.insert(0, HERE)
import orvel_harness as h  # noqa: E402
from harness import accessibility as a11y  # noqa: E402
from test_media_permissions import QUESTION, Page, sound_server  # noqa: E402
import test_page_tools as tools  # noqa: E402

PAGE = os.path.join(os.path.dirname(HERE), "fixtures", "pages", "a11y", "index.html")
MENUS = ["Orvel", "Edit", "Window"]
# at-spi2-core names the push-button role "push button" in Debian 12 and "button" in Debian 13.
BUTTON = ("push button", "button")


def gtk_version():
    return tuple(int(part) for part in h.cmake_cache()["GTK4_VERSION"].split(".")[:2])


JOINED = gtk_version() >= (4, 14)


def application_tree():
    """The program's tree once its window and the page's document (where the toolkit joins
    it) are there."""
    def ready():
        tree = a11y.tree()
        if tree is None or not a11y.find(tree, "frame", h.MAIN_WINDOW_TITLE):
            return None
        if JOINED and not [n for n in a11y.find(tree, "document web")
                           if a11y.find(n, BUTTON, "Mark all as read")]:
            return None
        return tree
    return h.wait_until(ready, 90, interval=0.5, what="the program's accessible tree")


class Reader(unittest.TestCase):
    def start(self, stack_desk, sound=None):
        desk, server = stack_desk
        self.page = Page(server)
        orvel = h.OrvelProcess(display=desk.display, env_extra=sound, echo=False)
        orvel.find_window(timeout=90)
        server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
        return orvel

    def routes(self):
        return {"/": h.file_route(PAGE)}

    def test_window_menus_and_page_as_a_screen_reader_reads_them(self):
        with h.desktop(notifications=False) as desk, a11y.AccessibilityBus(), \
                h.HttpsServer(routes=self.routes()) as server:
            with self.start((desk, server)):
                tree = application_tree()
                self.assertEqual(tree["role"], "application")
                window = a11y.find(tree, "frame", h.MAIN_WINDOW_TITLE)[0]
                bars = a11y.find(window, "menu bar")
                self.assertEqual(len(bars), 1, bars)
                self.assertEqual([n["name"] for n in bars[0]["children"]
                                  if n["role"] == "menu item"], MENUS)

                documents = a11y.find(window, "document web")
                if not JOINED:
                    # GTK 4.8: the web view stands alone, with nothing of the page below it,
                    # and it has the focus.
                    self.assertEqual(documents, [])
                    views = a11y.find(window, "filler", "WebKitWebView")
                    self.assertEqual(len(views), 1, views)
                    self.assertEqual(views[0]["children"], [])
                    self.assertIn("focused", views[0]["states"])
                    self.assertEqual(a11y.find(window, "heading"), [])
                    self.assertNotIn("Three new messages", a11y.text_of(window))
                    return

                self.assertEqual(len(documents), 1, documents)
                document = documents[0]
                self.assertEqual(document["name"], "Reading test")
                headings = a11y.find(document, "heading")
                self.assertEqual([n["name"] for n in headings], ["Inbox of the team"])
                self.assertIn("Three new messages are waiting for you.", a11y.text_of(document))
                self.assertEqual(len(a11y.find(document, "link", "Open the archive")), 1)
                marks = a11y.find(document, BUTTON, "Mark all as read")
                self.assertEqual(len(marks), 1, marks)

                # Focus starts in the page: the focused accessible is the web view that holds
                # the document, the document, or something in it.
                def focused_in_page():
                    tree_now = a11y.tree()
                    return [(n, above) for n, above in a11y.walk(tree_now)
                            if "focused" in n["states"]
                            and (any(a["role"] == "document web" for a in above)
                                 or a11y.find(n, "document web"))]
                h.wait_until(focused_in_page, 30, interval=0.5, what="focus in the page")

                # The button's action is a click in the page.
                done = a11y.act((marks[0]["role"], "Mark all as read"))
                self.assertTrue(done["done"], done)
                click = server.wait_for_report(lambda r: r.get("event") == "click", timeout=30)
                self.assertEqual((click["target"], click["count"]), ("mark", 1))

    def test_microphone_question_is_a_dialog_answered_through_its_action(self):
        with h.desktop(notifications=False) as desk, a11y.AccessibilityBus(), \
                h.HttpsServer(routes=self.routes()) as server, \
                sound_server(desk.sandbox["dir"]) as sound:
            with self.start((desk, server), sound):
                application_tree()
                asked = self.page.ask()

                def dialog():
                    tree = a11y.tree()
                    found = [n for n in a11y.find(tree, "dialog") if "visible" in n["states"]]
                    return found[0] if found else None
                question = h.wait_until(dialog, 60, interval=0.5, what="the question")
                # Announced by its title, the question as its description and its text.
                self.assertEqual(question["name"], "Orvel")
                self.assertEqual(question["description"], QUESTION)
                self.assertIn(QUESTION, a11y.text_of(question))
                # The safe answer has the focus.
                self.assertEqual([n["name"] for n in a11y.find(question, BUTTON)
                                  if "focused" in n["states"]], ["Deny"])
                buttons = a11y.find(question, BUTTON)
                self.assertEqual(sorted(n["name"] for n in buttons), ["Allow", "Deny"])
                self.assertTrue(a11y.act((buttons[0]["role"], "Allow"))["done"])
                outcome = server.wait_for_report(
                    lambda r: r.get("event") == "media" and r.get("id") == asked, timeout=60)
                self.assertTrue(outcome["ok"], outcome)


    def test_update_offer_is_a_dialog_answered_through_its_action(self):
        with h.desktop(notifications=False) as desk, a11y.AccessibilityBus(), \
                h.HttpsServer(routes=self.routes()) as server:
            # Only a bundle offers to install a newer release; the offer is refused below, so
            # the archive is never fetched.
            bundle = os.path.join(desk.sandbox["dir"], "Applications", "Orvel.app")
            shutil.copytree(os.path.join(h.build_dir(), "bundle", "local", "Orvel.app"), bundle,
                            symlinks=True)
            fetched = []
            server.add_route("/partners/orvel/dmg/latest.json", lambda handler: h.respond_json(
                handler, {"version": "0.2.0", "pub_date": "2024-05-01T00:00:00Z",
                          "url": "https://localhost:8443/partners/orvel/dmg/Orvel.app.tar.gz",
                          "signature": "c2lnbmF0dXJl"}))
            server.add_route("/partners/orvel/dmg/Orvel.app.tar.gz",
                             lambda handler: fetched.append(1) or h.respond(handler, 404, b""))
            orvel = h.OrvelProcess(exe=os.path.join(bundle, "Contents", "MacOS", "orvel"),
                                   display=desk.display, echo=False)
            with orvel:
                orvel.wait_for_stderr("orvel-update: 0.1.2 -> 0.2.0 available", timeout=120)

                def dialog():
                    tree = a11y.tree()
                    found = [n for n in a11y.find(tree, "dialog", "Orvel update")
                             if "visible" in n["states"]] if tree else []
                    return found[0] if found else None
                offer = h.wait_until(dialog, 60, interval=0.5, what="the update offer")
                text = ("Orvel 0.2.0 is available (you have 0.1.2). Install it and restart "
                        "Orvel now?")
                self.assertEqual(offer["description"], text)
                self.assertIn(text, a11y.text_of(offer))
                buttons = a11y.find(offer, BUTTON)
                self.assertEqual(sorted(n["name"] for n in buttons),
                                 ["Install and restart", "Later"])
                # The default answer has the focus, so Return gives it from the keyboard.
                self.assertEqual([n["name"] for n in buttons if "focused" in n["states"]],
                                 ["Install and restart"])
                role = next(n["role"] for n in buttons if n["name"] == "Later")
                self.assertTrue(a11y.act((role, "Later"))["done"])
                h.wait_until(lambda: dialog() is None, 30, interval=0.5,
                             what="the offer answered")
                self.assertEqual(fetched, [])
                self.assertIsNone(orvel.poll())

    def test_find_bar_and_document_bar_are_named_and_work_from_their_actions(self):
        routes = {"/": h.file_route(tools.PAGE, "text/html; charset=utf-8"),
                  "/files/photo.png": lambda hd: h.respond(hd, 200, tools.PHOTO, "image/png")}
        with h.desktop(notifications=False) as desk, a11y.AccessibilityBus(), \
                h.HttpsServer(None, routes=routes) as server:
            page = tools.Page(server)
            with h.OrvelProcess(display=desk.display, echo=False) as orvel:
                window = orvel.find_window(timeout=90)
                server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)

                def named(name):
                    tree = a11y.tree()
                    found = [n for n, _ in a11y.walk(tree) if n["name"] == name
                             and "visible" in n["states"]] if tree else []
                    return found or None

                # Ctrl+F: the find entry, named, with the focus; its buttons named.
                desk.display.key("ctrl+f", window=window)
                entry = h.wait_until(lambda: named("Find in page"), 30, interval=0.5,
                                     what="the find entry")[0]
                h.wait_until(lambda: any("focused" in n["states"]
                                         for n in named("Find in page") or []),
                             30, interval=0.5, what="the focus in the find entry")
                self.assertIn("editable", entry["states"])
                for name in ("Previous match", "Next match"):
                    buttons = named(name)
                    self.assertEqual(len(buttons), 1, buttons)
                    self.assertIn(buttons[0]["role"], BUTTON)
                # Escape closes it and gives the focus back to the page.
                desk.display.key("Escape", window=window)
                h.wait_until(lambda: not any("focused" in n["states"]
                                             for n in named("Find in page") or []),
                             30, interval=0.5, what="the focus out of the find entry")

                # A bare document: the bar above it is a tool bar of named buttons, and its
                # way back works through its action.
                shown = len([r for r in server.reports if r.get("event") == "shown-page"])
                page.send(click="image-link")
                bar = h.wait_until(lambda: [n for n in (a11y.find(a11y.tree(), "tool bar")
                                                        if a11y.tree() else [])
                                            if "visible" in n["states"]] or None,
                                   60, interval=0.5, what="the document bar")[0]
                self.assertEqual([n["name"] for n in a11y.find(bar, BUTTON)],
                                 ["Back to Orvel", "Save", "Open in browser"])
                role = a11y.find(bar, BUTTON, "Back to Orvel")[0]["role"]
                self.assertTrue(a11y.act((role, "Back to Orvel"))["done"])
                h.wait_until(lambda: len([r for r in server.reports
                                          if r.get("event") == "shown-page"]) > shown,
                             60, what="the application's page again")
                h.wait_until(lambda: not [n for n in a11y.find(a11y.tree(), "tool bar")
                                          if "visible" in n["states"]], 30, interval=0.5,
                             what="the document bar gone")
                self.assertIsNone(orvel.poll())

    def test_offline_page_reads_as_a_page_whose_button_tries_again(self):
        if not JOINED:
            self.skipTest("GTK 4.8 does not join the page's tree to the window's (see "
                          "test_window_menus_and_page_as_a_screen_reader_reads_them)")
        with h.desktop(notifications=False) as desk, a11y.AccessibilityBus():
            # Nothing answers at the application's address: Orvel's own page stands in.
            with h.OrvelProcess(display=desk.display, echo=False) as orvel:
                orvel.find_window(timeout=90)

                def offline_page():
                    tree = a11y.tree()
                    found = [n for n in a11y.find(tree, "document web")
                             if a11y.find(n, BUTTON, "Try again")] if tree else []
                    return found[0] if found else None
                page = h.wait_until(offline_page, 90, interval=0.5, what="the offline page")
                self.assertEqual([n["name"] for n in a11y.find(page, "heading")], ["Orvel"])
                self.assertIn("cannot be reached right now", a11y.text_of(page))
                # The button has the focus, so Return tries again from the keyboard.
                h.wait_until(lambda: [n for n in a11y.find(offline_page() or page, BUTTON,
                                                           "Try again")
                                      if "focused" in n["states"]], 30, interval=0.5,
                             what="the focus on Try again")
                with h.HttpsServer(routes=self.routes()) as server:
                    role = a11y.find(page, BUTTON, "Try again")[0]["role"]
                    self.assertTrue(a11y.act((role, "Try again"))["done"])
                    server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
                self.assertIsNone(orvel.poll())

if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main(argv=[sys.argv[0], "-v"])
