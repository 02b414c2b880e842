"""The desktop's dark or light style in the real program: a settings portal of the test's own
on the session bus states the desktop's color-scheme; the page's prefers-color-scheme media
query and the window's menu bar follow it at start and while it changes. Without a portal the
page loads in GTK's own style and nothing is reported."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402
from harness.settings_portal import DARK, LIGHT, NO_PREFERENCE  # noqa: E402

PAGE = os.path.join(os.path.dirname(HERE), "fixtures", "pages", "style", "index.html")


def scheme_reports(server):
    return [r for r in server.reports if r.get("event") in ("load", "change")]


def wait_for_scheme(server, dark, after=0, timeout=60):
    """Waits until the page's latest report, among those after the first `after`, says the
    media query matches (dark) or not; returns how many reports there are then."""
    def reached():
        reports = scheme_reports(server)
        return len(reports) if reports[after:] and reports[-1]["dark"] is dark else None
    return h.wait_until(reached, timeout, interval=0.1,
                        what=f"prefers-color-scheme: dark to be {dark}")


def menu_bar_brightness(desk, window, inner_height):
    """The mean brightness (0 to 255) of a strip of the menu bar right of its items, just
    above the web view."""
    g = desk.display.window_geometry(window)
    top = g["height"] - inner_height
    image = desk.display.capture(os.path.join(desk.sandbox["dir"], "menu.png"), window)
    values = [sum(image.pixel(x, y)) / 3
              for y in range(max(0, top - 8), top - 2)
              for x in range(g["width"] * 3 // 5, g["width"] - 10, 4)]
    return sum(values) / len(values)


def wait_for_menu_bar(desk, window, inner_height, dark, timeout=30):
    def reached():
        value = menu_bar_brightness(desk, window, inner_height)
        return (value < 100) if dark else (value > 160)
    h.wait_until(reached, timeout, interval=0.3, what=f"a {'dark' if dark else 'light'} menu bar")


class DesktopStyle(unittest.TestCase):
    def test_page_and_menu_bar_follow_the_portal_at_start_and_live(self):
        with h.desktop(notifications=False) as desk, \
                h.HttpsServer(routes={"/": h.file_route(PAGE)}) as server, \
                h.SettingsPortal(desk.bus.address, DARK, hold=True) as portal:
            with h.OrvelProcess(display=desk.display, echo=False) as orvel:
                window = orvel.find_window(timeout=90)
                # The portal holds its answer: the page loads all the same, in GTK's own style,
                # so the question does not stand in the way of the start.
                load = server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
                self.assertFalse(load["dark"])
                read = portal.wait_for_read()
                self.assertEqual((read["method"], read["namespace"], read["key"]),
                                 ("ReadOne", "org.freedesktop.appearance", "color-scheme"))
                portal.release()
                seen = wait_for_scheme(server, True)
                wait_for_menu_bar(desk, window, load["innerHeight"], dark=True)

                portal.set_color_scheme(LIGHT)
                seen = wait_for_scheme(server, False, after=seen)
                wait_for_menu_bar(desk, window, load["innerHeight"], dark=False)

                portal.set_color_scheme(DARK)
                seen = wait_for_scheme(server, True, after=seen)
                wait_for_menu_bar(desk, window, load["innerHeight"], dark=True)

                # No preference gives the style back to GTK's own setting, light here.
                portal.set_color_scheme(NO_PREFERENCE)
                wait_for_scheme(server, False, after=seen)
                wait_for_menu_bar(desk, window, load["innerHeight"], dark=False)
                self.assertEqual([c["method"] for c in portal.calls], ["ReadOne"])

    def test_portal_of_the_first_version_is_read_with_read(self):
        with h.desktop(notifications=False) as desk, \
                h.HttpsServer(routes={"/": h.file_route(PAGE)}) as server, \
                h.SettingsPortal(desk.bus.address, DARK, read_one=False) as portal:
            with h.OrvelProcess(display=desk.display, echo=False) as orvel:
                orvel.find_window(timeout=90)
                wait_for_scheme(server, True, timeout=90)
                self.assertEqual([c["method"] for c in portal.calls], ["Read"])

    def test_without_a_portal_the_page_loads_in_gtk_style_and_nothing_is_said(self):
        with h.desktop(notifications=False) as desk, \
                h.HttpsServer(routes={"/": h.file_route(PAGE)}) as server, \
                h.CapturedProcess(["dbus-monitor", "--address", desk.bus.address,
                                   "type='method_call',interface='org.freedesktop.portal.Settings'",
                                   "type='error'"]) as monitor:
            with h.OrvelProcess(display=desk.display, echo=False) as orvel:
                window = orvel.find_window(timeout=90)
                load = server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
                self.assertFalse(load["dark"])
                wait_for_menu_bar(desk, window, load["innerHeight"], dark=False)
                # The program asked, and the bus said that nobody serves the portal.
                h.wait_until(lambda: any("member=ReadOne" in line
                                         for line in monitor.stdout_lines), 30,
                             what="the question to the portal")
                h.wait_until(lambda: any("org.freedesktop.DBus.Error.ServiceUnknown" in line
                                         for line in monitor.stdout_lines), 30,
                             what="the bus's answer")
                orvel.terminate()
                said = [line for line in orvel.stderr_lines
                        if "portal" in line.lower() or "CRITICAL" in line]
                self.assertEqual(said, [])
                self.assertEqual([r for r in scheme_reports(server) if r["dark"]], [])

if __name__ == "__main__":
    unittest.main()
