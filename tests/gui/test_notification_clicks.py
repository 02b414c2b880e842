"""A notification that leads somewhere, in the real program: every notification offers the
default action; a click on one brings the hidden window back and reaches the instance in the
page that made it; a tag replaces, close() withdraws, the server's report of a notification's
end reaches the instance; after the page has navigated a click only brings the window back."""

import json
import os
import queue
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "fixtures"))
import orvel_harness as h  # noqa: E402
from harness.https_server import respond_json  # noqa: E402

PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures",
                    "pages", "notify_click", "index.html")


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


class NotificationClicks(unittest.TestCase):
    def test_clicks_tags_close_and_navigation(self):
        steps = Steps()
        routes = {"/": h.file_route(PAGE, "text/html; charset=utf-8"),
                  "/second": h.file_route(PAGE, "text/html; charset=utf-8"),
                  "/next": steps.route}
        with h.desktop() as desk, h.HttpsServer(None, routes=routes) as server, \
                h.OrvelProcess(display=desk.display, echo=False,
                               env_extra={"ORVEL_START_HIDDEN": "1"}) as orvel:
            notes = desk.notifications

            def report(**match):
                return server.wait_for_report(
                    lambda r: all(r.get(k) == v for k, v in match.items()), timeout=60)

            def step(**s):
                seq = steps.put(**s)
                return report(event="done", seq=seq)

            def posted(title):
                return notes.wait_for(lambda n: n["summary"] == title, timeout=30)

            report(event="ready", page="first")
            self.assertEqual(orvel.windows(only_visible=True), [])

            # A click on a hidden window's notification: the window comes back, the
            # instance's handler and listener run, and the server's end of it fires close.
            step(do="notify", name="n1", title="fixture: n1")
            n1 = posted("fixture: n1")
            self.assertEqual(n1["actions"][0::2], ["default"])
            self.assertEqual(n1["replaces_id"], 0)
            notes.click(n1["id"], token="fixture-token")
            orvel.find_window(timeout=30, visible=True)
            onclick = report(event="click", name="n1", via="onclick")
            self.assertEqual((onclick["type"], onclick["self"]), ("click", True))
            report(event="click", name="n1", via="listener")
            report(event="close", name="n1")

            # The same tag replaces the notification still shown, in place or, when its id
            # was still awaited, by withdrawing it.
            step(do="notify", name="t1", title="fixture: tagged 1", tag="thread")
            t1 = posted("fixture: tagged 1")
            step(do="notify", name="t2", title="fixture: tagged 2", tag="thread")
            t2 = posted("fixture: tagged 2")
            withdrawn = [e["id"] for e in notes.events if e["event"] == "close_notification"]
            self.assertTrue(t2["replaces_id"] == t1["id"] or t1["id"] in withdrawn,
                            (t1, t2, withdrawn))
            step(do="notify", name="u1", title="fixture: untagged")
            self.assertEqual(posted("fixture: untagged")["replaces_id"], 0)

            # close() withdraws; the server's report of the end reaches the instance.
            step(do="notify", name="c1", title="fixture: to close")
            c1 = posted("fixture: to close")
            step(do="close", name="c1")
            notes._wait_events(lambda e: e["event"] == "close_notification"
                               and e["id"] == c1["id"], 30, "CloseNotification")
            report(event="close", name="c1")

            # Dismissed by the user.
            step(do="notify", name="d1", title="fixture: dismissed")
            d1 = posted("fixture: dismissed")
            notes.close(d1["id"], reason=2)
            report(event="close", name="d1")

            # The replaced instance heard nothing: no event is invented for it.
            heard = step(do="heard")["heard"]
            self.assertEqual([e for e in heard if e.startswith("t1:")], [])
            self.assertEqual(heard, ["n1:onclick", "n1:listener", "n1:onclose",
                                     "c1:onclose", "d1:onclose"])

            # After the page navigated, a click brings the hidden window back and reaches no
            # page, not even an instance of the new page with the same number.
            step(do="notify", name="old", title="fixture: before navigation")
            old = posted("fixture: before navigation")
            window = orvel.find_window(timeout=30, visible=True)
            desk.display.wm_close(window)
            h.wait_until(lambda: orvel.windows(only_visible=True) == [], 30,
                         what="the window to hide")
            steps.put(do="navigate", url="/second")
            report(event="ready", page="second")
            for i in range(10):
                step(do="notify", name=f"s{i}", title=f"fixture: second page {i}")
            notes.click(old["id"])
            orvel.find_window(timeout=30, visible=True)
            self.assertEqual(step(do="heard")["heard"], [])
            self.assertFalse([r for r in server.reports
                              if r.get("event") == "click" and r.get("page") == "second"])


if __name__ == "__main__":
    unittest.main()
