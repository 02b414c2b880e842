"""The page scripts run in the top-level document only: an embedded frame of the application
origin gets neither the layout rules nor the bridge."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")


class FramesGetNoScripts(unittest.TestCase):
    def test_layout_and_bridge_only_in_the_top_document(self):
        with h.desktop() as desk:
            routes = {"/": h.file_route(os.path.join(PAGES, "frames", "index.html"),
                                        "text/html; charset=utf-8")}
            with h.HttpsServer(PAGES, routes=routes) as server, \
                    h.OrvelProcess(display=desk.display, echo=False):
                report = server.wait_for_report(lambda r: r.get("event") == "frames", timeout=90)
        top, child = report["top"], report["child"]
        self.assertEqual(top, {"styles": 1, "overscroll": "none", "bodyDisplay": "flex",
                               "bridge": "function"})
        self.assertEqual(child, {"styles": 0, "overscroll": "auto", "bodyDisplay": "block",
                                 "bridge": "undefined"})


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
