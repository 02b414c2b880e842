"""The application shell in the real program: the main window, start hidden, the single
instance hand-over, and the web view keeping its cookies across restarts."""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
PAGE_GREEN = (20, 160, 90)


def loads(server):
    return [r for r in server.reports if r.get("event") == "load"]


def page_requests(server):
    return [r for r in server.requests if r["method"] == "GET" and r["url_path"] == "/"]


class Shell(unittest.TestCase):
    def test_window_shows_the_origin_at_its_size(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server:
            with h.OrvelProcess(display=desk.display) as orvel:
                window = orvel.find_window(timeout=60)
                load = server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
                # The web view's inner size is the page's viewport.
                self.assertEqual((load["width"], load["height"]), (1100, 760))
                self.assertEqual(load["href"], "https://localhost:8443/")
                geometry = desk.display.window_geometry(window)
                self.assertEqual(geometry["width"], 1100)
                self.assertGreaterEqual(geometry["height"], 760)
                shot = os.path.join(desk.sandbox["dir"], "shell.png")

                def painted():
                    desk.display.screenshot(shot, window)
                    return h.Image(shot).pixel(550, geometry["height"] - 380) == PAGE_GREEN

                # Software rendering may paint a while after the load event.
                h.wait_until(painted, timeout=60, interval=0.5, what="the page to be painted")
                image = h.Image(shot)
                # The page fills the window below the menu bar, to its far corner.
                self.assertEqual(image.pixel(1090, geometry["height"] - 10), PAGE_GREEN)
                self.assertEqual(image.pixel(10, geometry["height"] - 755), PAGE_GREEN)

    def test_start_hidden_then_second_launch_shows_the_loaded_page(self):
        for value in ("", "0"):
            with self.subTest(ORVEL_START_HIDDEN=value), h.desktop() as desk, \
                    h.HttpsServer(PAGES) as server:
                with h.OrvelProcess(display=desk.display,
                                    env_extra={"ORVEL_START_HIDDEN": value}) as orvel:
                    load = server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
                    self.assertEqual(load["visible"], "hidden")
                    self.assertEqual(orvel.windows(only_visible=True), [])
                    second = h.OrvelProcess(display=desk.display, args=("--ignored", "x"))
                    self.assertEqual(second.wait_exit(timeout=30), 0)
                    window = orvel.find_window(timeout=30)
                    self.assertTrue(desk.display.is_visible(window))
                    shown = server.wait_for_report(
                        lambda r: r.get("event") == "visibility" and r["visible"] == "visible",
                        timeout=30)
                    # Same document: no reload happened.
                    self.assertEqual(shown["token"], load["token"])
                    self.assertEqual(len(loads(server)), 1)
                    self.assertEqual(len(page_requests(server)), 1)

    def test_second_launches_hand_over_and_exit(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server:
            with h.OrvelProcess(display=desk.display) as orvel:
                orvel.find_window(timeout=60)
                server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
                launches = [h.OrvelProcess(display=desk.display, echo=False) for _ in range(5)]
                for launch in launches:
                    self.assertEqual(launch.wait_exit(timeout=30), 0)
                time.sleep(1)
                # Still one program, one window, one page load.
                self.assertIsNone(orvel.poll())
                self.assertEqual(len(orvel.windows(only_visible=True)), 1)
                self.assertEqual(len(page_requests(server)), 1)
                self.assertTrue(os.path.exists(h.SINGLE_INSTANCE_SOCKET))
            # The program ended: its socket file is gone.
            self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))

    def test_cookies_survive_a_restart(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server:
            profile = h.new_profile(os.path.join(desk.sandbox["dir"], "cookie-profile"))["profile"]
            orvel = h.OrvelProcess(display=desk.display, env_extra=profile)
            window = orvel.find_window(timeout=60)
            first = server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            # A fresh profile: the first document set the cookie to its own token.
            self.assertEqual(first["cookie"], "orvel_test=" + first["token"])
            time.sleep(2)
            desk.display.key("ctrl+q", window=window)
            self.assertEqual(orvel.wait_exit(timeout=30), 0)
            again = h.OrvelProcess(display=desk.display, env_extra=profile)
            try:
                server.wait_for_report(lambda r: r.get("event") == "load" and
                                       r["token"] != first["token"], timeout=60)
                second = loads(server)[-1]
                self.assertIn("orvel_test=" + first["token"], second["cookie"])
            finally:
                again.terminate()


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
