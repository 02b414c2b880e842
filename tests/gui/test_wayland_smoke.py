"""A smoke test on Wayland: the real program under a headless Wayland compositor shows the
page at its size, brings its hidden window back on a second launch, and quits with status 0."""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
SOCKET = "wayland-orvel"


class WaylandSmoke(unittest.TestCase):
    def test_page_second_launch_and_quit(self):
        paths = h.enter_sandbox()
        runtime = os.environ["XDG_RUNTIME_DIR"]
        log = open(os.path.join(paths["dir"], "weston.log"), "w")
        weston = subprocess.Popen(["weston", "--backend=headless-backend.so",
                                   f"--socket={SOCKET}", "--idle-time=0", "--width=1600",
                                   "--height=1000"], stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(log.close)
        self.addCleanup(weston.wait)
        self.addCleanup(weston.kill)
        h.wait_until(lambda: os.path.exists(os.path.join(runtime, SOCKET)), timeout=30,
                     what="the Wayland compositor")
        env = {"WAYLAND_DISPLAY": SOCKET, "GDK_BACKEND": "wayland", "DISPLAY": None}
        with h.DbusSession() as bus, h.HttpsServer(PAGES) as server:
            orvel = h.OrvelProcess(env_extra=dict(env, ORVEL_START_HIDDEN=""))
            self.addCleanup(orvel.terminate)
            load = server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
            self.assertEqual(load["visible"], "hidden")
            second = h.OrvelProcess(env_extra=env, echo=False)
            self.assertEqual(second.wait_exit(timeout=30), 0)
            shown = server.wait_for_report(lambda r: r.get("event") == "visibility" and
                                           r["visible"] == "visible", timeout=30)
            self.assertEqual(shown["token"], load["token"])
            # The viewport may be laid out just after it becomes visible, and the compositor may
            # pass through an intermediate size on the way (the header bar placed first): the
            # page must come to the window's full size.
            sized = server.wait_for_report(lambda r: r.get("event") in ("visibility", "resize")
                                           and (r["width"], r["height"]) == (1100, 760),
                                           timeout=60)
            self.assertEqual(sized["token"], load["token"])
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.ostrelia.orvel",
                            "--object-path", "/org/ostrelia/orvel", "--method",
                            "org.gtk.Actions.Activate", "menu-quit", "[]", "{}", "--timeout", "60"],
                           env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address),
                           check=True, capture_output=True, timeout=90)
            self.assertEqual(orvel.wait_exit(timeout=10), 0)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
