"""The page boundary in the real program: only the top page's bridge reaches native code,
payloads that once ended the program are refused, rejections are the texts themselves,
notification instances carry what browsers offer, notification work stays bounded against a
slow notification server, and the server's capabilities are asked until they are known."""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
QUEUE_LIMIT = 64      # NotificationPoster::QUEUE_LIMIT
IN_FLIGHT_LIMIT = 16  # NotificationPoster::IN_FLIGHT_LIMIT


def page_route(name):
    return h.file_route(os.path.join(PAGES, "boundary", name), "text/html; charset=utf-8")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class HostilePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with h.desktop() as desk:
            with h.HttpsServer(PAGES, routes={"/": page_route("index.html")}) as server:
                with h.OrvelProcess(display=desk.display, echo=False) as orvel:
                    cls.page = server.wait_for_report(lambda r: r.get("page") == "boundary",
                                                      timeout=120)
                    desk.notifications.wait_for(
                        lambda n: n["summary"] == "boundary: still alive", timeout=30)
                    # Anything a frame could have caused was sent long before; give a late
                    # arrival a moment to show (a check that nothing happened).
                    time.sleep(2)
                    cls.alive = orvel.poll() is None
                    cls.notifications = desk.notifications.notifications

    def summaries(self):
        return [n["summary"] for n in self.notifications]

    def test_page_ran_to_the_end_and_the_program_lives(self):
        self.assertNotIn("failed", self.page)
        self.assertTrue(self.alive)
        self.assertEqual(self.page["afterAll"], {"fulfilled": True, "value": None})

    def test_frames_are_refused_with_the_text(self):
        frames = self.page["frames"]
        self.assertEqual(set(frames), {"sandboxed-blob", "same-origin"})
        refusal = {"fulfilled": False,
                   "message": "Command plugin:notification|notify not allowed by ACL"}
        for kind, outcome in frames.items():
            with self.subTest(frame=kind):
                self.assertTrue(outcome["reachable"])
                self.assertEqual(outcome["outcomes"], [refusal, refusal])
        self.assertFalse([s for s in self.summaries() if s.startswith("from-frame")])

    def test_instance_offers_what_pages_call(self):
        instance = self.page["instance"]
        self.assertEqual(instance, {
            "isNotification": True, "isEventTarget": True,
            "title": "boundary: instance", "body": "instance body", "tag": "tg",
            "icon": "/i.png", "data": {"k": 1},
            "handlers": [None, None, None, None],
            "close": {"ok": True, "value": "undefined"},
            "addListener": {"ok": True, "value": "undefined"},
            "dispatched": {"ok": True, "value": True},
            "removeListener": {"ok": True, "value": "undefined"},
            "assignTitle": {"ok": False, "name": "TypeError"},
            "titleAfter": "boundary: instance",
            "setOnclick": {"ok": True, "value": "function"},
            # The listener heard the first event; the second, after it was removed, ran onclick,
            # as an event handler property runs for a dispatched event in browsers.
            "clicked": 2})
        self.assertEqual(self.summaries().count("boundary: instance"), 1)
        posted = next(n for n in self.notifications if n["summary"] == "boundary: instance")
        self.assertEqual(posted["body"], "instance body")
        self.assertEqual(self.page["plainCall"], {"ok": True, "value": "undefined"})
        self.assertEqual(self.summaries().count("boundary: plain call"), 1)

    def test_rejections_are_the_texts(self):
        self.assertEqual(self.page["rejections"], {
            "refused": {"fulfilled": False, "type": "string",
                        "value": "Command e2e_poll not allowed by ACL"},
            "handler": {"fulfilled": False, "type": "string",
                        "value": "invalid notification options: `body` must be text or null, "
                                 "got a number"}})

    def test_an_id_from_date_now_posts(self):
        self.assertEqual(self.page["idNow"], {"fulfilled": True, "value": None})
        self.assertIn("boundary: id now", self.summaries())
        self.assertIn("boundary: id now (constructed)", self.summaries())

    def test_deep_and_large_payloads_are_refused(self):
        self.assertEqual(self.page["deep"], {
            "fulfilled": False, "type": "string",
            "value": "page command refused: the payload is nested deeper than 64 levels"})
        self.assertEqual(self.page["large"], {
            "fulfilled": False, "type": "string",
            "value": "page command refused: the payload is larger than 1048576 bytes"})
        self.assertEqual(self.page["deeper"]["fulfilled"], False)
        self.assertEqual(self.page["deeper"]["type"], "string")
        self.assertNotIn("boundary: deep", self.summaries())
        self.assertNotIn("boundary: deeper", self.summaries())
        self.assertNotIn("boundary: large", self.summaries())


class SlowNotificationServer(unittest.TestCase):
    """A server that answers every call after 9 s while the page posts 2,000 notifications."""

    def test_threads_stay_bounded_and_the_kept_ones_arrive_in_order(self):
        with h.desktop(notification_delay=9) as desk:
            routes = {"/": page_route("flood.html"), "/go": h.status_route(404)}
            with h.HttpsServer(PAGES, routes=routes) as server, \
                    h.OrvelProcess(display=desk.display, echo=False) as orvel:
                server.wait_for_report(lambda r: r.get("event") == "ready", timeout=120)
                before = thread_count(orvel.pid)
                server.add_route("/go", h.status_route(200))
                server.wait_for_report(lambda r: r.get("event") == "posted", timeout=120)
                most = before
                last = f"flood {2000 - 1}"

                def arrived():
                    nonlocal most
                    most = max(most, thread_count(orvel.pid))
                    return any(n["summary"] == last for n in desk.notifications.notifications)
                h.wait_until(arrived, timeout=300, interval=0.2, what="the last notification")
                time.sleep(2)  # nothing may come after the last one
                self.assertIsNone(orvel.poll())
                summaries = [n["summary"] for n in desk.notifications.notifications]
                drops = [line for line in orvel.stderr_lines if "dropping the oldest" in line]

        numbers = [int(s.split()[1]) for s in summaries]
        self.assertEqual(numbers, sorted(set(numbers)), "in order, each once")
        self.assertEqual(numbers[-QUEUE_LIMIT:], list(range(2000 - QUEUE_LIMIT, 2000)),
                         "every notification the queue kept arrives")
        self.assertLessEqual(len(numbers), QUEUE_LIMIT + IN_FLIGHT_LIMIT + 1)
        self.assertLessEqual(most, before + 4, f"threads: {before} before, {most} at most")
        self.assertEqual(len(drops), 1, drops)


class CapabilitiesAskedUntilKnown(unittest.TestCase):
    """No notification server for the first notification; one that reads body markup from
    the second on."""

    def test_second_body_arrives_escaped(self):
        with h.desktop(notifications=False) as desk:
            routes = {"/": page_route("markup.html"), "/go": h.status_route(404)}
            with h.HttpsServer(PAGES, routes=routes) as server, \
                    h.OrvelProcess(display=desk.display, echo=False):
                server.wait_for_report(lambda r: r.get("event") == "first", timeout=120)
                # The first post finds no server on the bus and fails at once; a moment for it.
                time.sleep(2)
                with h.NotificationServer(capabilities=("body", "body-markup")) as notifications:
                    server.add_route("/go", h.status_route(200))
                    second = notifications.wait_for(lambda n: n["summary"] == "markup: second",
                                                    timeout=60)
                    events = notifications.events
        self.assertEqual(second["body"], "&lt;b&gt;second&lt;/b&gt; &amp; &lt;a "
                                         "href=&quot;https://example.org/&quot;&gt;more&lt;/a&gt;")
        kinds = [e["event"] for e in events if e["event"] != "ready"]
        self.assertEqual(kinds[:2], ["get_capabilities", "notify"])
        self.assertNotIn("markup: first", [e.get("summary") for e in events])


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
