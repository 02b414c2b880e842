"""Link and navigation routing in the real program: where links, new-window requests, frames,
forms and script navigations of the page end up (the window, the desktop's handler, nowhere),
driven by real pointer and key input."""

import contextlib
import glob
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages", "routing")
ORIGIN = h.LOCAL_ORIGIN
PAINTED = (200, 40, 40)
# Long enough for a wrong second hand-over or a late load to show up.
SETTLE = 1.5


DRAWING_PREFIXES = ("GSK_", "GDK_", "WEBKIT_")
# What Orvel sets for itself on a machine without a GPU render node, unless the user did.
NO_GPU_CHOICES = {"GSK_RENDERER": "cairo", "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
                  "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}


def drawing_environment(pid):
    """The GSK_*, GDK_* and WEBKIT_* variables a process was started with."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = [e.decode(errors="replace") for e in f.read().split(b"\0") if b"=" in e]
    return {k: v for k, v in (e.split("=", 1) for e in entries) if k.startswith(DRAWING_PREFIXES)}


def descendants(pid):
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            with contextlib.suppress(OSError):
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
                children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(
                    int(name))
    found, todo = [], list(children.get(pid, []))
    while todo:
        child = todo.pop()
        found.append(child)
        todo.extend(children.get(child, []))
    return found


def page_loads(requests):
    return [r for r in requests if r["method"] == "GET" and r["url_path"] in ("/", "/index.html")]


class Routing(unittest.TestCase):
    """One program for the whole class; every check starts from a freshly verified start page
    and restarts the program only when a failed check left it elsewhere."""

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.desk = cls.stack.enter_context(h.desktop())
            cls.opener = cls.desk.opener
            cls.server = cls.stack.enter_context(h.HttpsServer(PAGES))
            cls.orvel = None
            cls.last_click = None
            cls.start_program()
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.opener.release()
        if cls.orvel is not None:
            cls.orvel.terminate()
        cls.stack.close()

    @classmethod
    def start_program(cls):
        if cls.orvel is not None:
            cls.orvel.terminate()
        seen = len(cls.server.reports)
        cls.orvel = h.OrvelProcess(display=cls.desk.display)
        cls.window = cls.orvel.find_window(timeout=60)
        cls.page = cls.wait_report(seen, lambda r: r["event"] == "load" and r["page"] == "index",
                                   timeout=60)
        geometry = cls.desk.display.window_geometry(cls.window)
        # The web view fills the window below the menu bar.
        cls.top = geometry["height"] - cls.page["height"]
        cls.desk.display.wait_for_content(
            cls.window, os.path.join(cls.desk.sandbox["dir"], "first.png"), timeout=60,
            region=(0, cls.top, geometry["width"], cls.page["height"]))

    @classmethod
    def wait_report(cls, after, predicate, timeout=20):
        """The first report with index >= after that matches."""
        return h.wait_until(lambda: next((r for r in cls.server.reports[after:] if predicate(r)),
                                         None), timeout, what="a matching report")

    def click(self, element):
        rect = self.page["rects"][element]
        x = int(rect["x"] + rect["width"] / 2)
        y = self.top + int(rect["y"] + rect["height"] / 2)
        # `xdotool mousemove --sync` waits for a motion that never comes when the pointer is
        # already there, so a repeated click lands one pixel aside.
        if (x, y) == type(self).last_click:
            x += 1
        type(self).last_click = (x, y)
        self.desk.display.click_in(self.window, x, y)

    def ping(self, timeout=10):
        """Clicks the page's ping block and returns the page's answer: which document is shown,
        and that it still takes input."""
        seen = len(self.server.reports)
        self.click("ping")
        return self.wait_report(seen, lambda r: r["event"] == "ping", timeout)

    def setUp(self):
        # Back on the start page (a page of the origin that was navigated to returns there by
        # itself), verified by real input; otherwise a fresh program.
        try:
            latest = [r for r in self.server.reports if r["event"] == "load"][-1]
            if latest["page"] != "index":
                at = self.server.reports.index(latest)
                type(self).page = self.wait_report(
                    at, lambda r: r["event"] == "load" and r["page"] == "index")
            else:
                type(self).page = latest
            self.assertEqual(self.ping(timeout=5)["token"], self.page["token"])
        except (TimeoutError, AssertionError):
            type(self).start_program()
        self.opener.release()
        self.reports_before = len(self.server.reports)
        self.requests_before = len(self.server.requests)
        self.calls_before = len(self.opener.calls)

    def new_calls(self):
        return [c["argv"] for c in self.opener.calls[self.calls_before:]]

    def wait_call(self, timeout=15):
        h.wait_until(lambda: len(self.opener.calls) > self.calls_before, timeout,
                     what="the handler to be started")
        return self.new_calls()[0]

    def assert_page_unchanged(self):
        """Same document as before the action, no page was requested, and nothing is shown
        but the main window."""
        self.assertEqual(self.ping()["token"], self.page["token"])
        self.assertEqual(page_loads(self.server.requests[self.requests_before:]), [])
        self.assertEqual([r for r in self.server.reports[self.reports_before:]
                          if r["event"] == "load"], [])
        self.assert_only_main_window()

    def assert_only_main_window(self):
        self.assertEqual(self.desk.display.search_windows(pid=self.orvel.pid, only_visible=True),
                         [self.window])

    def wait_other_page(self, href):
        load = self.wait_report(self.reports_before,
                                lambda r: r["event"] == "load" and r["page"] != "index")
        self.assertEqual((load["page"], load["href"]), ("other", href))
        return load

    def test_outside_link_is_handed_over_once_and_the_page_stays(self):
        self.click("outside")
        # The address as the page's parser serialises it: lower-case scheme and host, the
        # default port dropped, the space percent-encoded.
        self.assertEqual(self.wait_call(), ["https://example.org/a%20path?q=1"])
        time.sleep(SETTLE)
        self.assert_page_unchanged()
        self.assertEqual(len(self.new_calls()), 1)

    def test_the_handler_gets_the_users_environment_not_orvels_drawing_choices(self):
        users = drawing_environment(self.orvel.pid)
        web = [pid for pid in descendants(self.orvel.pid)
               if open(f"/proc/{pid}/comm").read().strip() == "WebKitWebProces"]
        self.assertTrue(web, "no web process under the program")
        if not glob.glob("/dev/dri/renderD*"):
            # No GPU here: Orvel's own processes draw on the CPU ...
            own = drawing_environment(web[0])
            for name, value in NO_GPU_CHOICES.items():
                self.assertEqual(own.get(name), users.get(name, value), name)
        self.click("outside")
        self.assertEqual(self.wait_call(), ["https://example.org/a%20path?q=1"])
        # ... while the program it hands a link to sees only what the user started it with.
        self.assertEqual(self.opener.calls[self.calls_before]["drawing_env"], users)

    def test_link_to_the_origin_navigates_the_window(self):
        self.click("inside")
        self.wait_other_page(ORIGIN + "/other.html?from=link")
        self.assertEqual(self.new_calls(), [])
        self.assert_only_main_window()

    def test_new_window_requests_never_open_a_window(self):
        # (element, handed over, page the main window goes to, whether window.open ran)
        cases = [
            ("blank-outside", [["https://example.org/blank?q=2"]], None, False),
            ("open-outside", [["https://example.org/window"]], None, True),
            ("open-none", [], None, True),
            ("blank-app", [], ORIGIN + "/other.html?from=blank", False),
            ("open-app", [], ORIGIN + "/other.html?from=open", True),
        ]
        for element, handed, goes_to, scripted in cases:
            with self.subTest(element=element):
                if element != cases[0][0]:
                    self.setUp()
                self.click(element)
                if scripted:
                    result = self.wait_report(self.reports_before,
                                              lambda r: r["event"] == "open-result")
                    self.assertEqual(result["which"], element)
                    self.assertIs(result["isNull"], True)
                if handed:
                    self.wait_call()
                if goes_to:
                    self.wait_other_page(goes_to)
                time.sleep(SETTLE)
                self.assertEqual(self.new_calls(), handed)
                self.assert_only_main_window()
                if not goes_to:
                    self.assert_page_unchanged()

    def test_frame_of_another_origin_does_not_load_and_is_handed_over(self):
        frame = "https://127.0.0.1:8443/framed.html"
        # Each attempt of a frame to load is handed over once.
        for attempt in (1, 2):
            self.click("add-frame")
            self.wait_report(self.reports_before, lambda r: r["event"] == "frame-added" and
                             r["frames"] == attempt)
            h.wait_until(lambda: len(self.opener.calls) >= self.calls_before + attempt, 15,
                         what="the frame's address to be handed over")
        time.sleep(SETTLE)
        self.assertEqual(self.new_calls(), [[frame], [frame]])
        # The server that would answer the frame never saw it.
        self.assertEqual([r for r in self.server.requests if r["url_path"] == "/framed.html"], [])
        self.assertEqual([r for r in self.server.reports if r.get("page") == "framed"], [])
        self.assert_page_unchanged()

    def test_form_to_an_outside_address_is_handed_over(self):
        self.click("submit")
        self.assertEqual(self.wait_call(), ["http://example.net/submit?q=a+b"])
        time.sleep(SETTLE)
        self.assertEqual(len(self.new_calls()), 1)
        self.assert_page_unchanged()

    def test_addresses_of_other_schemes_are_dropped(self):
        for element in ("mailto", "blank-page"):
            with self.subTest(element=element):
                if element != "mailto":
                    self.setUp()
                self.click(element)
                # The click reached the element (a click that missed would pass as well).
                self.wait_report(self.reports_before,
                                 lambda r: r["event"] == "clicked" and r["id"] == element)
                if element == "blank-page":
                    # The script asked for the navigation.
                    self.wait_report(self.reports_before, lambda r: r["event"] == "blank-asked")
                time.sleep(SETTLE)
                self.assertEqual(self.new_calls(), [])
                self.assert_page_unchanged()

    def test_window_stays_responsive_while_the_handler_runs(self):
        self.opener.hold()
        try:
            self.click("outside")
            self.assertEqual(self.wait_call(), ["https://example.org/a%20path?q=1"])
            handler = self.opener.calls[self.calls_before]["pid"]
            self.click("field")
            self.desk.display.type("abc", window=self.window)
            typed = self.wait_report(self.reports_before,
                                     lambda r: r["event"] == "input" and r["value"] == "abc")
            rect = self.page["rects"]["paint"]
            shot = os.path.join(self.desk.sandbox["dir"], "responsive.png")

            def repainted():
                image = self.desk.display.capture(shot, self.window)
                return image.pixel(int(rect["x"] + rect["width"] / 2),
                                   self.top + int(rect["y"] + rect["height"] / 2)) == PAINTED
            h.wait_until(repainted, 15, interval=0.25, what="the page to repaint")
            # All of it happened while the handler was still running.
            self.assertEqual([e for e in self.opener.ends if e["pid"] == handler], [])
            self.assertEqual(typed["token"], self.page["token"])
        finally:
            self.opener.release()
        h.wait_until(lambda: [e for e in self.opener.ends if e["pid"] == handler], 15,
                     what="the handler to end")
        self.assertEqual(len(self.new_calls()), 1)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
