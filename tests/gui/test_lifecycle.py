"""Menu and window lifecycle in the real program: closing hides, Quit ends with status 0 from
every window state, the Edit items act on the page, Minimize and the way back."""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
APP_PATH = "/org/ostrelia/orvel"
BUS_NAME = "org.ostrelia.orvel"

# Where the menu bar's titles and their items sit, relative to the window's content (menu bar
# at the top, items in a popover under the title), as GTK lays them out with its default theme.
MENU_TITLE_X = {"Orvel": 24, "Edit": 70, "Window": 125}
MENU_BAR_Y = 11
MENU_ITEMS = {
    ("Orvel", "Quit Orvel"): (50, 117),
    ("Edit", "Copy"): (85, 147),
    ("Edit", "Paste"): (85, 177),
    ("Edit", "Select All"): (99, 207),
    ("Window", "Minimize"): (140, 44),
    ("Window", "Close Window"): (150, 74),
}
PAGE_GREEN = (20, 160, 90)


def loads(server):
    return [r for r in server.reports if r.get("event") == "load"]


def activate_action(bus, name):
    """Activates an application action over D-Bus, as a desktop shell's menu does when the
    program has no visible window."""
    subprocess.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path",
                    APP_PATH, "--method", "org.gtk.Actions.Activate", name, "[]", "{}", "--timeout", "60"],
                   env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address), check=True,
                   capture_output=True, timeout=90)


def read_menu_bar(bus):
    """The exported menu bar as [(title, [item labels])], sections flattened."""
    import dbus  # Debian's python3-dbus, present for /usr/bin/python3
    connection = dbus.bus.BusConnection(bus.address)
    menus = dbus.Interface(connection.get_object(BUS_NAME, APP_PATH + "/menus/menubar"),
                           "org.gtk.Menus")
    groups = {}
    wanted = [0]
    while wanted:
        for group, menu, items in menus.Start(dbus.Array(wanted, signature="u")):
            groups[(int(group), int(menu))] = items
        known = {g for g, _ in groups}
        wanted = sorted({int(item[key][0]) for items in groups.values() for item in items
                         for key in (":submenu", ":section") if key in item} - known)

    def flatten(group, menu):
        labels = []
        for item in groups[(group, menu)]:
            if ":section" in item:
                labels += flatten(int(item[":section"][0]), int(item[":section"][1]))
            else:
                labels.append(str(item.get("label", "")))
        return labels

    result = []
    for item in groups[(0, 0)]:
        group, menu = int(item[":submenu"][0]), int(item[":submenu"][1])
        result.append((str(item["label"]), flatten(group, menu)))
    return result


class Lifecycle(unittest.TestCase):
    def start(self, desk, server, **kwargs):
        seen = len(loads(server))
        orvel = h.OrvelProcess(display=desk.display, **kwargs)
        self.addCleanup(orvel.terminate)
        window = orvel.find_window(timeout=60)
        h.wait_until(lambda: len(loads(server)) > seen, timeout=60, what="the page to load")
        shot = os.path.join(desk.sandbox["dir"], "lifecycle.png")

        def painted():
            desk.display.screenshot(shot, window)
            return h.Image(shot).pixel(550, 400) == PAGE_GREEN

        # Until the first frame is painted the window takes no clicks worth testing.
        h.wait_until(painted, timeout=60, interval=0.5, what="the page to be painted")
        return orvel, window, loads(server)[-1]

    def choose(self, desk, window, title, item):
        """Opens a submenu of the menu bar and picks an item, both with real clicks."""
        desk.display.click_in(window, MENU_TITLE_X[title], MENU_BAR_Y)
        time.sleep(1.5)
        desk.display.click_in(window, *MENU_ITEMS[(title, item)])

    def test_menu_bar_holds_exactly_the_three_submenus(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server:
            self.start(desk, server)
            menu = read_menu_bar(desk.bus)
            self.assertEqual([title for title, _ in menu], ["Orvel", "Edit", "Window"])
            self.assertEqual(menu[0][1], ["Start at Login", "Print\u2026", "Quit Orvel"])
            # The labels as exported, mnemonics included, in their order (sections flattened).
            self.assertEqual(menu[1][1], ["_Undo", "_Redo", "Cu_t", "_Copy", "_Paste",
                                          "Select _All", "Find\u2026"])
            self.assertEqual(menu[2][1], ["_Minimize", "_Close Window"])

    def test_close_hides_and_relaunch_shows_the_same_page(self):
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server:
            for how in ("close button", "Close Window"):
                with self.subTest(how=how):
                    orvel, window, load = self.start(desk, server)
                    self.addCleanup(orvel.terminate)
                    loads_before = len(loads(server))
                    if how == "close button":
                        desk.display.wm_close(window)
                    else:
                        self.choose(desk, window, "Window", "Close Window")
                    h.wait_until(lambda: not desk.display.is_visible(window), timeout=15,
                                 what="the window to hide")
                    time.sleep(1)
                    self.assertIsNone(orvel.poll(), "closing must not end the program")
                    second = h.OrvelProcess(display=desk.display, echo=False)
                    self.assertEqual(second.wait_exit(timeout=30), 0)
                    h.wait_until(lambda: desk.display.is_visible(window), timeout=15,
                                 what="the window to come back")
                    shown = server.wait_for_report(
                        lambda r: r.get("event") == "visibility" and r["visible"] == "visible"
                        and r["token"] == load["token"], timeout=30)
                    self.assertEqual(shown["href"], load["href"])
                    self.assertEqual(len(loads(server)), loads_before, "the page was reloaded")
                    orvel.terminate()

    def test_quit_ends_with_status_zero_from_every_state(self):
        cases = ("menu", "ctrl+q", "hidden", "minimised")
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server:
            for case in cases:
                with self.subTest(case=case):
                    orvel, window, _ = self.start(desk, server)
                    try:
                        self.quit_from(desk, orvel, window, case)
                        # Promptly: a hang on exit would run into this limit.
                        self.assertEqual(orvel.wait_exit(timeout=10), 0)
                        self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))
                    finally:
                        if orvel.poll() is None:
                            orvel.terminate()

    def quit_from(self, desk, orvel, window, case):
        if case == "menu":
            self.choose(desk, window, "Orvel", "Quit Orvel")
        elif case == "ctrl+q":
            desk.display.key("ctrl+q", window=window)
        elif case == "hidden":
            desk.display.wm_close(window)
            h.wait_until(lambda: not desk.display.is_visible(window), timeout=15,
                         what="the window to hide")
            activate_action(desk.bus, "menu-quit")
        else:
            desk.display.minimize(window)
            h.wait_until(lambda: desk.display.is_minimized(window), timeout=15,
                         what="the window to minimise")
            activate_action(desk.bus, "menu-quit")

    def test_edit_items_act_on_the_page(self):
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server:
            orvel, window, _ = self.start(desk, server)
            # Focus the first field, then Select All and Copy from the Edit menu.
            desk.display.click_in(window, 200, 24 + 30)
            time.sleep(0.5)
            self.choose(desk, window, "Edit", "Select All")
            time.sleep(0.5)
            self.choose(desk, window, "Edit", "Copy")
            time.sleep(0.5)
            # Into the second field with Paste from the Edit menu.
            desk.display.click_in(window, 650, 24 + 30)
            time.sleep(0.5)
            self.choose(desk, window, "Edit", "Paste")
            pasted = server.wait_for_report(lambda r: r.get("event") == "target-input",
                                            timeout=20)
            self.assertEqual(pasted["value"], "copy this text")

    def test_minimize_then_relaunch_restores_and_focuses(self):
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server:
            orvel, window, _ = self.start(desk, server)
            self.choose(desk, window, "Window", "Minimize")
            h.wait_until(lambda: desk.display.is_minimized(window), timeout=15,
                         what="the window to minimise")
            second = h.OrvelProcess(display=desk.display, echo=False)
            self.assertEqual(second.wait_exit(timeout=30), 0)
            h.wait_until(lambda: not desk.display.is_minimized(window)
                         and desk.display.is_visible(window), timeout=15,
                         what="the window to be restored")
            h.wait_until(lambda: desk.display.active_window() == window, timeout=15,
                         what="the window to be focused")


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
