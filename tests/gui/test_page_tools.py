"""A browser's page tools in the real program: a same-origin document that the application
opens in a new window (an image, a PDF) gets a bar with "Back to Orvel", Save and Open in
browser, and Back, Alt+Left, the mouse's back button, a relaunch and a notification click all
return to the application; find in page counts matches (case-insensitive, non-ASCII text
included), steps through them and clears them with Escape; Ctrl+P, the menu's Print item and
the page's own window.print() print through the toolkit's dialog to a PDF file that holds the
page's text."""

import itertools
import os
import queue
import struct
import subprocess
import sys
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402
from test_lifecycle import activate_action  # noqa: E402

PAGE = os.path.join(os.path.dirname(HERE), "fixtures", "pages", "pagetools", "index.html")
ORIGIN = h.LOCAL_ORIGIN
# Long enough for a wrong second load to show up.
SETTLE = 2.0


def png(width, height, rgb):
    """A plain PNG of one colour, made here so the fixture needs no binary file."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pdf(text):
    """A one-page PDF showing `text`, with a correct cross-reference table."""
    stream = f"BT /F1 24 Tf 72 700 Td ({text}) Tj ET".encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, xref)
    return out


PHOTO = png(320, 200, (30, 90, 200))
PAPER = pdf("fixture paper")
NOTES = "plain notes of the application\n".encode()


class Page:
    """The fixture page, driven through the queue its GET /next polls."""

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


def ocr_words(desk, window, name):
    """The words OCR reads in a screenshot of the window: [(lower-case text, x, y, w, h)]."""
    shot = os.path.join(desk.sandbox["dir"], name + ".png")
    large = os.path.join(desk.sandbox["dir"], name + "-2x.png")
    desk.display.screenshot(shot, window)
    # Read at twice the size, in grey with the contrast stretched: without that OCR skips the
    # toolkit's grey bars with their small text.
    subprocess.run([h.CONVERT, shot, "-resize", "200%", "-colorspace", "Gray", "-normalize",
                    large], check=True, timeout=60)
    result = subprocess.run(["tesseract", large, "-", "--psm", "11", "tsv"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            timeout=120)
    words = []
    for line in result.stdout.splitlines()[1:]:
        cells = line.split("\t")
        if len(cells) == 12 and cells[11].strip():
            words.append((cells[11].strip().lower(), int(cells[6]) // 2, int(cells[7]) // 2,
                          int(cells[8]) // 2, int(cells[9]) // 2))
    return words


def find_phrase(words, phrase):
    """The box (x, y, w, h) of the first run of words that spells `phrase`, or None. Spaces do
    not count: OCR may join two words ("4matches") or split one."""
    wanted = "".join(phrase.lower().split()).strip(".,:")
    for i in range(len(words)):
        for j in range(i + 1, min(len(words), i + len(wanted)) + 1):
            run = words[i:j]
            spelled = "".join(w[0] for w in run).strip(".,:")
            if spelled != wanted:
                continue
            x0, y0 = run[0][1], min(w[2] for w in run)
            x1 = run[-1][1] + run[-1][3]
            y1 = max(w[2] + w[4] for w in run)
            return (x0, y0, x1 - x0, y1 - y0)
    return None


def text_of(words):
    return " ".join(w[0] for w in words)


class PageTools(unittest.TestCase):
    def setUp(self):
        self.desk = self.enterContext(h.desktop())
        routes = {"/": h.file_route(PAGE, "text/html; charset=utf-8"),
                  "/files/photo.png": lambda hd: h.respond(hd, 200, PHOTO, "image/png"),
                  "/files/paper.pdf": lambda hd: h.respond(hd, 200, PAPER, "application/pdf"),
                  "/files/notes.txt": lambda hd: h.respond(hd, 200, NOTES,
                                                           "text/plain; charset=utf-8")}
        self.server = self.enterContext(h.HttpsServer(None, routes=routes))
        self.page = Page(self.server)
        # The print dialog offers a file named output.pdf in the program's working folder.
        self.folder = os.path.join(self.desk.sandbox["dir"], "work")
        os.makedirs(self.folder, exist_ok=True)
        self.orvel = self.enterContext(h.OrvelProcess(display=self.desk.display, echo=False,
                                                      cwd=self.folder))
        self.window = self.orvel.find_window(timeout=90)
        self.server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
        self.shots = itertools.count(1)

    # --- helpers ---------------------------------------------------------------------------

    def words(self):
        return ocr_words(self.desk, self.window, f"shot-{next(self.shots)}")

    def wait_for_phrase(self, phrase, timeout=60):
        seen = []

        def look():
            words = self.words()
            seen[:] = [text_of(words)]
            return find_phrase(words, phrase)
        try:
            return h.wait_until(look, timeout, interval=0.5, what=f"the words {phrase!r}")
        except TimeoutError:
            raise AssertionError(f"window text {seen[0] if seen else ''!r} lacks {phrase!r}") \
                from None

    def wait_without_phrase(self, phrase, timeout=60):
        h.wait_until(lambda: find_phrase(self.words(), phrase) is None, timeout, interval=0.5,
                     what=f"the words {phrase!r} to go")

    def click_box(self, box):
        x, y, w, hgt = box
        self.desk.display.click_in(self.window, x + w // 2, y + hgt // 2)

    def shown_pages(self):
        return [r for r in self.server.reports
                if r.get("event") == "shown-page" and r.get("path") == "/"]

    def open_document(self, link, path):
        """Clicks the page's target=_blank link to `path`; returns the bar's Back button box."""
        fetched = len([r for r in self.server.requests if r["url_path"] == path])
        self.page.send(click=link)
        h.wait_until(lambda: len([r for r in self.server.requests
                                  if r["url_path"] == path]) > fetched, 30,
                     what=f"{path} to be fetched")
        return self.wait_for_phrase("Back to Orvel")

    def expect_application_back(self, before):
        """The application's page shows again (loaded anew or restored) and the bar is gone."""
        h.wait_until(lambda: len(self.shown_pages()) > before, 60,
                     what="the application's page to show again")
        self.wait_without_phrase("Back to Orvel")
        self.assertEqual(self.orvel.poll(), None)

    # --- the way back ----------------------------------------------------------------------

    def test_every_way_back_from_a_document_returns_to_the_application(self):
        # (link, its address, how the user goes back)
        cases = [("image-link", "/files/photo.png", "Back button"),
                 ("pdf-link", "/files/paper.pdf", "Back button"),
                 ("text-link", "/files/notes.txt", "Back button"),
                 ("image-link", "/files/photo.png", "alt+Left"),
                 ("pdf-link", "/files/paper.pdf", "mouse button 8"),
                 ("image-link", "/files/photo.png", "relaunch")]
        for link, path, how in cases:
            with self.subTest(link=link, how=how):
                back = self.open_document(link, path)
                # Only the one page of the application: the document replaced it in the window.
                self.assertEqual(self.desk.opener.calls, [])
                before = len(self.shown_pages())
                if how == "Back button":
                    self.click_box(back)
                elif how == "alt+Left":
                    self.desk.display.key("alt+Left", window=self.window)
                elif how == "mouse button 8":
                    g = self.desk.display.window_geometry(self.window)
                    self.desk.display.click(g["x"] + g["width"] // 2, g["y"] + g["height"] - 100,
                                            button=8)
                else:
                    second = h.OrvelProcess(display=self.desk.display, echo=False)
                    self.assertEqual(second.wait_exit(timeout=60), 0)
                self.expect_application_back(before)

        # Forward again with the mouse's forward button and Alt+Right, and back once more.
        before_forward = len([r for r in self.server.requests
                              if r["url_path"] == "/files/photo.png"])
        self.open_document("image-link", "/files/photo.png")
        before = len(self.shown_pages())
        self.desk.display.key("alt+Left", window=self.window)
        self.expect_application_back(before)
        g = self.desk.display.window_geometry(self.window)
        self.desk.display.click(g["x"] + g["width"] // 2, g["y"] + g["height"] - 100, button=9)
        self.wait_for_phrase("Back to Orvel")
        self.assertGreater(len([r for r in self.server.requests
                                if r["url_path"] == "/files/photo.png"]), before_forward)
        before = len(self.shown_pages())
        self.desk.display.key("alt+Left", window=self.window)
        self.expect_application_back(before)
        self.desk.display.key("alt+Right", window=self.window)
        self.wait_for_phrase("Back to Orvel")

    def test_a_notification_click_returns_to_the_application(self):
        self.page.send(notify="fixture: while away")
        note = self.desk.notifications.wait_for(lambda n: n["summary"] == "fixture: while away",
                                                timeout=30)
        self.open_document("image-link", "/files/photo.png")
        before = len(self.shown_pages())
        self.desk.notifications.click(note["id"], token="fixture-token")
        self.expect_application_back(before)

    def test_save_and_open_in_browser_act_on_the_document(self):
        self.open_document("image-link", "/files/photo.png")
        words = self.words()
        save, browser = find_phrase(words, "Save"), find_phrase(words, "in browser")
        self.assertIsNotNone(save, text_of(words))
        self.assertIsNotNone(browser, text_of(words))
        self.click_box(browser)
        self.desk.opener.wait_for(lambda c: c["argv"] == [ORIGIN + "/files/photo.png"],
                                  timeout=30)
        self.click_box(save)
        path = os.path.join(self.desk.sandbox["home"], "Downloads", "photo.png")

        def saved():
            if not os.path.exists(path):
                return None
            with open(path, "rb") as f:
                return f.read() == PHOTO
        h.wait_until(saved, 60, what="photo.png in the download folder")
        self.desk.notifications.wait_for(
            lambda n: n["summary"] == "Download finished" and "photo.png" in n["body"],
            timeout=30)
        # The document stays, with its bar.
        self.assertIsNotNone(find_phrase(self.words(), "Back to Orvel"))

    # --- find in page ----------------------------------------------------------------------

    def test_find_counts_steps_and_clears(self):
        self.desk.display.key("ctrl+f", window=self.window)
        # Typed only once the bar is there: a letter typed before its entry has the focus goes
        # to the page, and the rest ("antern") counts four matches too.
        self.wait_for_phrase("Find in page")
        # Return and F3 go forward, Shift+Return and Shift+F3 back, wrapping at the ends. The
        # first search starts at the top: nothing is selected in the page yet.
        self.desk.display.type("lantern")
        self.wait_for_phrase("4 matches")
        steps = [(None, "lantern"), ("Return", "Lantern"), ("F3", "LANTERN"),
                 ("F3", "lantern"),  # the start of "lanterns"
                 ("Return", "lantern"),  # wrapped round to the first
                 ("shift+Return", "lantern"), ("shift+F3", "LANTERN")]
        for key, selected in steps:
            if key:
                self.desk.display.key(key)
            h.wait_until(
                lambda: (lambda s: s if s["selection"] == selected else None)(self.page.state()),
                30, interval=0.2, what=f"{selected!r} selected after {key}")

        # (query, the count shown); a search starts from the match selected before it.
        cases = [("LANTERN", "4 matches"), ("zebrafish", "No matches"), ("élan", "2 matches"),
                 ("at dusk", "1 match"), ("lantern", "4 matches")]
        for query, shown in cases:
            with self.subTest(query=query):
                self.desk.display.key("ctrl+a BackSpace")
                self.desk.display.type(query)
                self.wait_for_phrase(shown)
                state = self.page.state()
                if shown != "No matches":
                    self.assertEqual(state["selection"].lower(), query.lower())

        # Escape closes the bar, and the keys are the page's again: Return no longer steps.
        self.desk.display.key("Escape")
        self.wait_without_phrase("4 matches")
        selected = self.page.state()["selection"]
        self.desk.display.key("Return")
        time.sleep(SETTLE)
        self.assertEqual(self.page.state()["selection"], selected)

        # Edit ▸ Find… opens it again, empty, and it finds as before.
        activate_action(self.desk.bus, "menu-find")
        self.wait_for_phrase("Find in page")
        self.desk.display.type("dusk")
        self.wait_for_phrase("1 match")

    # --- print -----------------------------------------------------------------------------

    def print_to_file(self, start):
        """Starts printing with `start`, prints to a file through the dialog with real clicks
        and returns the text of the PDF."""
        output = os.path.join(self.folder, "output.pdf")
        if os.path.exists(output):
            os.remove(output)
        start()
        dialog = h.wait_until(lambda: self.desk.display.search_windows(
            name="^Print$", only_visible=True), 60, interval=0.5, what="the print dialog")[0]

        def read(phrase):
            return h.wait_until(lambda: find_phrase(ocr_words(
                self.desk, dialog, f"dialog-{next(self.shots)}"), phrase), 60, interval=0.5,
                what=f"{phrase!r} in the print dialog")

        def click(box):
            self.desk.display.click_in(dialog, box[0] + box[2] // 2, box[1] + box[3] // 2)
        click(read("Print to File"))
        read("File:")  # the file printer's own field: the printer is chosen
        words = ocr_words(self.desk, dialog, f"dialog-{next(self.shots)}")
        # The dialog's Print button, the lowest of the words "print".
        click(max((w for w in words if w[0] == "print"), key=lambda w: w[2])[1:])
        def written():
            if not os.path.exists(output):
                return False
            with open(output, "rb") as f:
                return f.read().rstrip().endswith(b"%%EOF")
        h.wait_until(written, 60, what="output.pdf to be written")
        result = subprocess.run(["pdftotext", output, "-"], stdout=subprocess.PIPE, text=True,
                                check=True, timeout=60)
        return " ".join(result.stdout.split())

    def test_print_through_the_dialog_to_a_file(self):
        ways = [("ctrl+p", lambda: self.desk.display.key("ctrl+p", window=self.window)),
                ("the menu's Print item", lambda: activate_action(self.desk.bus, "menu-print")),
                ("window.print()", lambda: self.page.send(print=True))]
        for what, start in ways:
            with self.subTest(way=what):
                text = self.print_to_file(start)
                self.assertIn("Printed pages say: quiet harbour seventeen.", text)
                self.assertIn("The lantern keeper lit a Lantern at dusk.", text)


if __name__ == "__main__":
    unittest.main()
