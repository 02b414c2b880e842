"""A page that floods the program with outside addresses, without any input, in the real
program: window.open for 1,000 different addresses, and location assigned one address after
another. Of those hand-overs no user action caused, at most ten a minute reach the desktop's
handler (the recording xdg-open); the drops are told in one stderr line; the program stays
responsive and its memory flat; and a real click on an outside link afterwards still reaches
the handler with its exact address."""

import math
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGE = os.path.join(os.path.dirname(HERE), "fixtures", "pages", "flood", "index.html")
AFTER = "https://example.org/after-the-flood?x=1"
DROP_LINE = ("orvel: dropping outside addresses opened without any user action (more than 10 "
             "in 60 s, or 16 waiting for the browser)")
# Hand-overs without user action that may reach the handler in any minute.
PER_MINUTE = 10
# What the program may grow by while it turns the flood away: far more than the bookkeeping of
# a few dozen waiting addresses, far less than what a thousand handlers or an unbounded list
# of them would take.
RSS_GROWTH_LIMIT_KB = 64 * 1024


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


class Flood(unittest.TestCase):
    def flood(self, mode, count):
        order = {}

        def go(handler):
            if order:
                h.respond_json(handler, order)
            else:
                h.respond(handler, 404, b"not yet")

        with h.desktop() as desk, h.HttpsServer(routes={"/": h.file_route(PAGE),
                                                        "/go": go}) as server, \
                h.OrvelProcess(display=desk.display) as orvel:
            opener = desk.opener
            window = orvel.find_window(timeout=60)
            page = server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            geometry = desk.display.window_geometry(window)
            top = geometry["height"] - page["height"]
            desk.display.wait_for_content(
                window, os.path.join(desk.sandbox["dir"], "first.png"), timeout=60,
                region=(0, top, geometry["width"], page["height"]))
            rss_before = rss_kb(orvel.pid)

            def click(element, nudge=0):
                rect = page["rects"][element]
                desk.display.click_in(window, int(rect["x"] + rect["width"] / 2) + nudge,
                                      top + int(rect["y"] + rect["height"] / 2))

            started = time.monotonic()
            order.update(mode=mode, count=count)
            flooded = server.wait_for_report(lambda r: r.get("event") == "flooded", timeout=120)
            self.assertEqual(flooded["made"], count)
            self.assertEqual(flooded["token"], page["token"], "the page was replaced")
            if mode == "open":
                self.assertEqual(flooded["nulls"], count, "a window.open returned a window")

            # The program still answers real input while it has handlers to run: the page's
            # answer to a click comes back, from the same document.
            seen = len(server.reports)
            click("ping")
            pong = h.wait_until(lambda: next((r for r in server.reports[seen:]
                                              if r.get("event") == "ping"), None), 30,
                                what="the page's answer to a click")
            self.assertEqual(pong["token"], page["token"])

            # A click on an outside link is the user's: it reaches the handler, after every
            # address that waited before it (they start in the order they came).
            click("outside", nudge=1)
            clicked = opener.wait_for(lambda c: c["argv"] == [AFTER], timeout=60)
            h.wait_until(lambda: len(opener.ends) == len(opener.calls), 60,
                         what="every handler to end")
            elapsed = time.monotonic() - started
            flood_calls = [c["argv"] for c in opener.calls if c is not clicked and
                           c["argv"] != [AFTER]]
            allowed = PER_MINUTE * (1 + math.floor(elapsed / 60))
            self.assertLessEqual(len(flood_calls), allowed, flood_calls[:20])
            # The first addresses of the flood are the ones that got through (four handlers run
            # at once, so they record their starts in any order).
            prefix = f"https://flood.example/{mode}/"
            self.assertTrue(all(len(a) == 1 and a[0].startswith(prefix) for a in flood_calls),
                            flood_calls)
            if mode == "open":
                self.assertEqual(sorted(flood_calls[:PER_MINUTE]),
                                 sorted([f"{prefix}{i}"] for i in range(PER_MINUTE)))
            else:
                self.assertGreaterEqual(len(flood_calls), PER_MINUTE)
            self.assertEqual(len([c for c in opener.calls if c["argv"] == [AFTER]]), 1)
            # More were asked for than the minute allows: the drops were told, in one line for
            # the whole flood.
            self.assertEqual(orvel.wait_for_stderr("orvel: dropping", timeout=60), DROP_LINE)
            self.assertEqual(len([line for line in orvel.stderr_lines
                                  if line.startswith("orvel: dropping")]), 1)

            rss_after = rss_kb(orvel.pid)
            self.assertLess(rss_after - rss_before, RSS_GROWTH_LIMIT_KB,
                            f"RSS {rss_before} kB before, {rss_after} kB after")
            self.assertEqual(len(orvel.windows(only_visible=True)), 1)

    def test_a_thousand_window_opens_without_input(self):
        self.flood("open", 1000)

    def test_location_assigned_to_outside_addresses_again_and_again(self):
        self.flood("location", 300)


if __name__ == "__main__":
    unittest.main()
