"""Spelling, zoom and downloads in the real program: the English dictionary of the test set-up
marks a misspelled word and offers its correction in the context menu; the zoom shortcuts and
Ctrl with the wheel change the page's zoom and Ctrl+0 brings it back; an application file
offered with <a download> lands in the download folder under a name of its own, announced by
one notification, while a download that leads off the application origin goes to the browser
and one the server refuses is reported as failed."""

import itertools
import os
import queue
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGE = os.path.join(os.path.dirname(HERE), "fixtures", "pages", "comforts", "index.html")
# Long enough for a second notification or a late file to show up.
SETTLE = 2.0


class Page:
    """The fixture page, driven through a queue it polls: each command may click a link, reload
    the page or ask for a report of the page's state."""

    def __init__(self, server):
        self.server = server
        self.commands = queue.Queue()
        self.counter = itertools.count(1)
        server.add_route("/next", self._next)

    def _next(self, handler):
        try:
            command = self.commands.get_nowait()
        except queue.Empty:
            command = {}
        h.respond_json(handler, command)

    def send(self, **command):
        self.commands.put(command)

    def state(self, timeout=30):
        name = f"state-{next(self.counter)}"
        self.send(report=name)
        return self.server.wait_for_report(lambda r: r.get("event") == name, timeout=timeout)

    def wait_state(self, predicate, what, timeout=30):
        return h.wait_until(lambda: (lambda s: s if predicate(s) else None)(self.state()),
                            timeout, interval=0.2, what=what)


def start(desk, server, env_extra=None):
    orvel = h.OrvelProcess(display=desk.display, env_extra=env_extra, echo=False)
    window = orvel.find_window(timeout=90)
    server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
    return orvel, window


class Spelling(unittest.TestCase):
    def red_pixels(self, image, rect, top):
        count = 0
        for y in range(int(rect["y"]) + top, int(rect["y"] + rect["height"]) + top):
            for x in range(int(rect["x"]), int(rect["x"] + rect["width"])):
                r, g, b = image.pixel(x, y)[:3]
                if r > 150 and g < 110 and b < 110:
                    count += 1
        return count

    def test_misspelled_word_is_marked_and_corrected_from_the_context_menu(self):
        locale = {"LANG": "en_US.UTF-8", "LANGUAGE": None, "LC_ALL": None, "LC_MESSAGES": None}
        with h.desktop() as desk, h.HttpsServer(routes={"/": h.file_route(PAGE)}) as server:
            page = Page(server)
            orvel, window = start(desk, server, locale)
            with orvel:
                state = page.state()
                g = desk.display.window_geometry(window)
                # The web view fills the window below the menu bar.
                top = g["height"] - state["innerHeight"]

                def type_into(field, text):
                    rect = state[field]
                    desk.display.click(g["x"] + int(rect["x"] + rect["width"] / 2),
                                       g["y"] + top + int(rect["y"] + rect["height"] / 2))
                    desk.display.type(text, window=window)
                    return page.wait_state(lambda s: s[field + "Value"] == text, f"{field} typed")

                type_into("wrong", "recieve ")
                state = type_into("right", "receive ")
                shot = os.path.join(desk.sandbox["dir"], "spelling.png")

                def marked():
                    image = desk.display.capture(shot, window)
                    return self.red_pixels(image, state["wrong"], top) > 0 and image
                image = h.wait_until(marked, 30, interval=0.5, what="a spelling mark")
                self.assertEqual(self.red_pixels(image, state["right"], top), 0)

                # The engine's first suggestion, chosen from the context menu, replaces the word.
                # The menu opens at the pointer with the suggestions first; without a window
                # manager it takes no keys, so its first row is clicked.
                x = g["x"] + int(state["wrong"]["x"]) + 40
                y = g["y"] + top + int(state["wrong"]["y"]) + 20
                screen = os.path.join(desk.sandbox["dir"], "screen.png")

                def below_pointer():
                    image = desk.display.capture(screen)
                    return b"".join(image.data[(row * image.width + x) * 3:
                                               (row * image.width + x + 200) * 3]
                                    for row in range(y + 5, y + 60))
                before = below_pointer()
                desk.display.click(x, y, button=3)
                h.wait_until(lambda: below_pointer() != before, 20, interval=0.3,
                             what="the context menu")
                desk.display.click(x + 40, y + 22)
                page.wait_state(lambda s: s["wrongValue"] == "receive ", "the suggestion")


class Zoom(unittest.TestCase):
    def test_shortcuts_and_wheel_zoom_and_ctrl_0_resets(self):
        with h.desktop() as desk, h.HttpsServer(routes={"/": h.file_route(PAGE)}) as server:
            page = Page(server)
            orvel, window = start(desk, server)
            with orvel:
                base = page.state()
                width = base["innerWidth"]

                def zoomed(factor):
                    return lambda s: abs(s["innerWidth"] - width / factor) <= 1

                desk.display.key("ctrl+plus", window=window)
                page.wait_state(zoomed(1.1), "the first step in")
                desk.display.key("ctrl+plus", window=window)
                # This engine zooms the layout: the page gets fewer CSS pixels across, while
                # devicePixelRatio and visualViewport.scale stay where they were.
                page.wait_state(zoomed(1.25), "the second step in")

                desk.display.key("ctrl+0", window=window)
                back = page.wait_state(zoomed(1.0), "the reset")
                self.assertEqual(back["innerHeight"], base["innerHeight"])

                desk.display.key("ctrl+minus", window=window)
                page.wait_state(zoomed(0.9), "the step out")
                desk.display.key("ctrl+equal", window=window)
                page.wait_state(zoomed(1.0), "Ctrl+=")

                g = desk.display.window_geometry(window)
                desk.display._x("xdotool", "mousemove", "--sync", str(g["x"] + g["width"] // 2),
                                str(g["y"] + g["height"] // 2))
                desk.display._x("xdotool", "keydown", "ctrl", "click", "4", "keyup", "ctrl")
                page.wait_state(zoomed(1.1), "Ctrl with the wheel")
                # The wheel alone scrolls, as ever; it does not zoom.
                desk.display._x("xdotool", "click", "5")
                time.sleep(SETTLE)
                self.assertTrue(zoomed(1.1)(page.state()))

                # The zoom stays for the next document: it belongs to the window, not the page.
                loads = len([r for r in server.reports if r.get("event") == "load"])
                page.send(reload=True)
                reloaded = h.wait_until(
                    lambda: [r for r in server.reports if r.get("event") == "load"][loads:], 60,
                    what="the reload")[0]
                self.assertTrue(zoomed(1.1)(reloaded), reloaded)


class Downloads(unittest.TestCase):
    def test_downloads_land_in_the_download_folder_and_are_announced_once(self):
        payload = bytes(range(256)) * 800 + b"end"
        with h.desktop() as desk:
            routes = {
                "/": h.file_route(PAGE),
                "/files/report.bin": lambda hd: h.respond(hd, 200, payload,
                                                          "application/octet-stream"),
                "/files/missing.txt": h.status_route(404, b"no such file"),
                "/redirect-out": lambda hd: h.respond(
                    hd, 302, headers={"Location": "https://127.0.0.1:8443/files/outside.txt"}),
                "/files/outside.txt": lambda hd: h.respond(hd, 200, b"from elsewhere"),
                "/files/cross.txt": lambda hd: h.respond(hd, 200, b"from elsewhere"),
            }
            with h.HttpsServer(routes=routes) as server:
                page = Page(server)
                folder = os.path.join(desk.sandbox["home"], "Downloads")
                self.assertFalse(os.path.exists(folder))
                orvel, window = start(desk, server)
                with orvel:
                    def saved(name):
                        path = os.path.join(folder, name)

                        def complete():
                            if not os.path.exists(path):
                                return None
                            with open(path, "rb") as f:
                                return f.read() == payload
                        h.wait_until(complete, 60, what=f"{name} with its bytes")
                        return desk.notifications.wait_for(
                            lambda n: name in n["body"] and n["summary"] == "Download finished",
                            timeout=30)

                    page.send(click="report-link")
                    first = saved("report.bin")
                    self.assertEqual(first["body"], f"report.bin was saved in {folder}.")
                    self.assertEqual(first["app_name"], "Orvel")
                    self.assertEqual(first["hints"].get("desktop-entry"), "org.ostrelia.orvel")

                    page.send(click="report-link")
                    second = saved("report (1).bin")
                    self.assertEqual(second["body"], f"report (1).bin was saved in {folder}.")

                    # A download that a redirect leads off the origin goes to the browser.
                    page.send(click="outside-link")
                    desk.opener.wait_for(
                        lambda c: c["argv"] == ["https://127.0.0.1:8443/files/outside.txt"],
                        timeout=30)

                    # So does one that names another origin itself.
                    page.send(click="cross-link")
                    desk.opener.wait_for(
                        lambda c: c["argv"] == ["https://127.0.0.1:8443/files/cross.txt"],
                        timeout=30)

                    # The context menu offers no download of that link: its third row, where
                    # "Download Linked File" would be, fetches nothing (checked at the end).
                    state = page.state()
                    g = desk.display.window_geometry(window)
                    top = g["height"] - state["innerHeight"]
                    link = state["crossLink"]
                    x = g["x"] + int(link["x"] + link["width"] / 2)
                    y = g["y"] + top + int(link["y"] + link["height"] / 2)
                    screen = os.path.join(desk.sandbox["dir"], "screen.png")

                    def below_pointer():
                        image = desk.display.capture(screen)
                        return b"".join(image.data[(row * image.width + x) * 3:
                                                   (row * image.width + x + 200) * 3]
                                        for row in range(y + 5, y + 100))
                    before = below_pointer()
                    desk.display.click(x, y, button=3)
                    h.wait_until(lambda: below_pointer() != before, 20, interval=0.3,
                                 what="the context menu")
                    desk.display.click(x + 40, y + 22 + 2 * 30)

                    # One the server refuses fails, with the reason, and leaves nothing behind.
                    page.send(click="missing-link")
                    failed = desk.notifications.wait_for(
                        lambda n: n["summary"] == "Download failed", timeout=30)
                    self.assertEqual(failed["body"], "missing.txt could not be downloaded: the "
                                                     "server answered with status 404.")
                    time.sleep(SETTLE)
                    self.assertEqual(sorted(os.listdir(folder)), ["report (1).bin", "report.bin"])
                    self.assertEqual(len(desk.notifications.notifications), 3,
                                     desk.notifications.notifications)
                    # Nothing was fetched from the other origin: the browser has the addresses.
                    self.assertFalse([r for r in server.requests
                                      if r["headers"].get("host", "").startswith("127.0.0.1")])

    def test_exports_the_page_makes_are_saved_under_their_names(self):
        # (link, file name, content): a data: address, and a blob: one the page made.
        exports = [("exportLink", "export.txt", "first line\nsecond \u20ac\n".encode()),
                   ("blobLink", "table.csv", "name,count\n\u00e9t\u00e9,2\n".encode())]
        with h.desktop() as desk, h.HttpsServer(routes={"/": h.file_route(PAGE)}) as server:
            page = Page(server)
            folder = os.path.join(desk.sandbox["home"], "Downloads")
            # The sandbox, and its home, serve every test of this script: what this one saves
            # is taken away again at its end.
            before = set(os.listdir(folder)) if os.path.isdir(folder) else set()

            def clean_up():
                for name in set(os.listdir(folder) if os.path.isdir(folder) else []) - before:
                    os.remove(os.path.join(folder, name))
                if not before:
                    shutil.rmtree(folder, ignore_errors=True)
            self.addCleanup(clean_up)
            orvel, window = start(desk, server)
            with orvel:
                state = page.state()
                g = desk.display.window_geometry(window)
                top = g["height"] - state["innerHeight"]
                for link, name, content in exports:
                    with self.subTest(link=link):
                        rect = state[link]
                        # A real click, as the user exports.
                        desk.display.click(g["x"] + int(rect["x"] + rect["width"] / 2),
                                           g["y"] + top + int(rect["y"] + rect["height"] / 2))
                        path = os.path.join(folder, name)

                        def complete():
                            if not os.path.exists(path):
                                return None
                            with open(path, "rb") as f:
                                return f.read() == content
                        h.wait_until(complete, 60, what=f"{name} with its content")
                        note = desk.notifications.wait_for(
                            lambda n: n["summary"] == "Download finished" and name in n["body"],
                            timeout=30)
                        self.assertEqual(note["body"], f"{name} was saved in {folder}.")
                time.sleep(SETTLE)
                self.assertEqual(set(os.listdir(folder)) - before, {n for _, n, _ in exports})
                # Nothing of it went to the browser, and the page stayed.
                self.assertEqual(desk.opener.calls, [])
                self.assertEqual(len([r for r in server.reports if r.get("event") == "load"]), 1)


if __name__ == "__main__":
    unittest.main()
