"""The tray item and the quit that needs no window: a tray host of the test's own on a private
session bus records the item's registration; its Activate brings a hidden window back, its
menu's Quit ends a hidden Orvel with status 0; a host that appears later gets the item too;
the desktop entry's Quit action ends a hidden Orvel without showing its window; menu calls with
huge, repeated or unknown arrays are each answered, in bounded memory."""

import configparser
import os
import shlex
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
ITEM_PATH = "/StatusNotifierItem"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
HIDDEN = {"ORVEL_START_HIDDEN": "1"}


def connect(bus):
    import dbus  # Debian's python3-dbus, present for /usr/bin/python3
    return dbus.bus.BusConnection(bus.address)


def item_names(connection):
    return sorted(str(n) for n in connection.list_names()
                  if str(n).startswith("org.kde.StatusNotifierItem-"))


def menu_layout(connection, service, menu_path):
    """The menu as [(id, label)] of the root's children, and the menu's own properties."""
    import dbus
    menu = connection.get_object(service, menu_path)
    revision, (root_id, root_props, children) = menu.GetLayout(
        0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
    entries = [(int(child[0]), str(child[1].get("label", ""))) for child in children]
    props = menu.GetAll(MENU_IFACE, dbus_interface="org.freedesktop.DBus.Properties")
    return int(root_id), entries, {str(k): v for k, v in props.items()}


def click(connection, service, menu_path, entry_id):
    """What a tray host sends when the user picks a menu entry."""
    import dbus
    menu = connection.get_object(service, menu_path)
    menu.Event(dbus.Int32(entry_id), "clicked", dbus.String("", variant_level=1),
               dbus.UInt32(0), dbus_interface=MENU_IFACE)


def desktop_action_argv(action):
    """The command of one of the desktop entry's actions, with the local program for `orvel`."""
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(os.path.join(h.source_dir(), "data", "org.ostrelia.orvel.desktop"))
    argv = shlex.split(entry[f"Desktop Action {action}"]["Exec"])
    assert argv[0] == "orvel", argv
    return entry[f"Desktop Action {action}"]["Name"], [h.local_executable(), *argv[1:]]


def resident_kib(pid):
    """The resident memory of a process in KiB (VmRSS)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def sanitized_build():
    """Whether the program under test was built with the sanitizers (ORVEL_SANITIZE)."""
    cache = os.path.join(h.build_dir(), "CMakeCache.txt")
    try:
        with open(cache) as f:
            return any(line.strip() == "ORVEL_SANITIZE:BOOL=ON" for line in f)
    except OSError:
        return False


class Tray(unittest.TestCase):
    def start_hidden(self, desk, server):
        seen = len([r for r in server.reports if r.get("event") == "load"])
        orvel = h.OrvelProcess(display=desk.display, env_extra=HIDDEN)
        self.addCleanup(orvel.terminate)
        h.wait_until(lambda: len([r for r in server.reports if r.get("event") == "load"]) > seen,
                     timeout=60, what="the page to load")
        self.assertEqual(orvel.windows(only_visible=True), [])
        return orvel

    def test_item_registers_and_activate_brings_the_hidden_window_back(self):
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server, \
                h.TrayWatcher() as watcher:
            orvel = self.start_hidden(desk, server)
            registration = watcher.wait_for_registration()
            service = registration["service"]
            self.assertEqual(service, f"org.kde.StatusNotifierItem-{orvel.pid}-1")
            connection = connect(desk.bus)
            self.assertEqual(str(connection.get_name_owner(service)), registration["sender"])

            item = connection.get_object(service, ITEM_PATH)
            props = item.GetAll(ITEM_IFACE, dbus_interface="org.freedesktop.DBus.Properties")
            self.assertEqual(str(props["Title"]), "Orvel")
            self.assertEqual(str(props["Id"]), "orvel")
            self.assertEqual(str(props["Category"]), "ApplicationStatus")
            self.assertEqual(str(props["Status"]), "Active")
            self.assertEqual(str(props["IconName"]), "org.ostrelia.orvel")
            self.assertFalse(bool(props["ItemIsMenu"]))
            tool_tip = props["ToolTip"]
            self.assertEqual((str(tool_tip[2]), str(tool_tip[3])), ("Orvel", ""))

            root, entries, menu_props = menu_layout(connection, service, str(props["Menu"]))
            self.assertEqual(root, 0)
            self.assertEqual([label for _, label in entries],
                             ["Show Orvel", "Start at Login", "Quit Orvel"])
            self.assertEqual(int(menu_props["Version"]), 3)
            self.assertEqual(str(menu_props["Status"]), "normal")

            # A left click on the item.
            item.Activate(0, 0, dbus_interface=ITEM_IFACE)
            window = orvel.find_window(timeout=30)
            self.assertTrue(desk.display.is_visible(window))

            # Hidden again, then "Show Orvel" from the menu.
            desk.display.wm_close(window)
            h.wait_until(lambda: not desk.display.is_visible(window), timeout=15,
                         what="the window to hide")
            click(connection, service, str(props["Menu"]), entries[0][0])
            h.wait_until(lambda: desk.display.is_visible(window), timeout=30,
                         what="the window to come back")
            self.assertIsNone(orvel.poll())

    def test_menu_quit_ends_orvel_with_status_zero_from_every_state(self):
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server, \
                h.TrayWatcher() as watcher:
            for state in ("hidden", "visible", "minimised"):
                with self.subTest(state=state):
                    registered = len(watcher.registrations)
                    orvel = self.start_hidden(desk, server)
                    h.wait_until(lambda: len(watcher.registrations) > registered, timeout=60,
                                 what="the item to register")
                    service = watcher.registrations[-1]["service"]
                    connection = connect(desk.bus)
                    if state != "hidden":
                        h.OrvelProcess(display=desk.display, echo=False).wait_exit(timeout=30)
                        window = orvel.find_window(timeout=30)
                        if state == "minimised":
                            desk.display.minimize(window)
                            h.wait_until(lambda: desk.display.is_minimized(window), timeout=15,
                                         what="the window to minimise")
                    _, entries, _ = menu_layout(connection, service, "/MenuBar")
                    quit_id = dict((label, i) for i, label in entries)["Quit Orvel"]
                    click(connection, service, "/MenuBar", quit_id)
                    self.assertEqual(orvel.wait_exit(timeout=30), 0)
                    self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))

    def test_a_tray_host_that_appears_later_gets_the_item(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server:
            orvel = self.start_hidden(desk, server)
            connection = connect(desk.bus)
            # No host: nothing on the bus, and nothing said.
            self.assertEqual(item_names(connection), [])
            for shell_start in ("first", "restarted"):
                with self.subTest(shell=shell_start):
                    with h.TrayWatcher() as watcher:
                        registration = watcher.wait_for_registration()
                        self.assertEqual(registration["service"],
                                         f"org.kde.StatusNotifierItem-{orvel.pid}-1")
            self.assertIsNone(orvel.poll())
            self.assertEqual([line for line in orvel.stderr_lines
                              if "StatusNotifier" in line or "dbusmenu" in line], [])

    def test_menu_calls_of_any_size_are_answered_in_bounded_memory(self):
        import dbus
        huge = 200000
        ids = lambda values: dbus.Array(values, signature="i")  # noqa: E731
        names = lambda values: dbus.Array(values, signature="s")  # noqa: E731

        def events(values):
            return dbus.Array([dbus.Struct((dbus.Int32(i), e, dbus.String("", variant_level=1),
                                            dbus.UInt32(0)), signature="isvu")
                               for i, e in values], signature="(isvu)")
        limits = "org.freedesktop.DBus.Error.LimitsExceeded"
        # (what, method, arguments, the error expected or a check of the reply)
        cases = [
            ("huge ids", "GetGroupProperties", (ids(range(huge)), names([])), limits),
            ("a million ids", "GetGroupProperties", (ids([1] * 1000000), names([])), limits),
            ("huge property names", "GetGroupProperties",
             (ids([1]), names(["label"] * huge)), limits),
            ("huge layout property names", "GetLayout",
             (dbus.Int32(0), dbus.Int32(-1), names([f"p{i}" for i in range(huge)])), limits),
            ("huge event group", "EventGroup", (events([(99, "hovered")] * huge),), limits),
            ("huge about-to-show group", "AboutToShowGroup", (ids(range(huge)),), limits),
            ("repeated ids", "GetGroupProperties", (ids([2, 1] * 100), names(["label"])),
             lambda r: self.assertEqual([(int(i), str(p["label"])) for i, p in r],
                                        [(2, "Start at Login"), (1, "Show Orvel")])),
            ("unknown ids", "GetGroupProperties", (ids([7, -1, 2147483647]), names([])),
             lambda r: self.assertEqual(list(r), [])),
            ("repeated property names", "GetGroupProperties",
             (ids([1]), names(["label", "label", "nothing"] * 50)),
             lambda r: self.assertEqual([(int(i), dict(p)) for i, p in r],
                                        [(1, {"label": "Show Orvel"})])),
            ("repeated and unknown events", "EventGroup",
             (events([(1, "hovered"), (9, "hovered")] * 100 + [(8, "opened")]),),
             lambda r: self.assertEqual([int(i) for i in r], [9, 8])),
            ("repeated and unknown about-to-show", "AboutToShowGroup",
             (ids([5, 1, 5, 0, 5] * 40),),
             lambda r: self.assertEqual(([int(i) for i in r[0]], [int(i) for i in r[1]]),
                                        ([], [5]))),
            ("the bound itself", "AboutToShowGroup", (ids([0] * 256),),
             lambda r: self.assertEqual((list(r[0]), list(r[1])), ([], []))),
            ("one past the bound", "AboutToShowGroup", (ids([0] * 257),), limits),
        ]
        with h.desktop() as desk, h.HttpsServer(PAGES) as server, h.TrayWatcher() as watcher:
            orvel = self.start_hidden(desk, server)
            service = watcher.wait_for_registration()["service"]
            connection = connect(desk.bus)
            menu = connection.get_object(service, "/MenuBar")
            _, entries, _ = menu_layout(connection, service, "/MenuBar")
            self.assertEqual(entries, [(1, "Show Orvel"), (2, "Start at Login"), (3, "Quit Orvel")])
            resident_before = resident_kib(orvel.pid)
            for what, method, arguments, expected in cases:
                with self.subTest(what):
                    try:
                        answer = getattr(menu, method)(*arguments, dbus_interface=MENU_IFACE,
                                                       timeout=120)
                        error = None
                    except dbus.exceptions.DBusException as e:
                        error = e.get_dbus_name()
                    if isinstance(expected, str):
                        self.assertEqual(error, expected)
                    else:
                        self.assertIsNone(error)
                        expected(answer)
                    self.assertIsNone(orvel.poll(), "Orvel ended")
            # Still serving, with the menu as it was, and no window shown by any of it.
            _, entries_after, _ = menu_layout(connection, service, "/MenuBar")
            self.assertEqual(entries_after, entries)
            self.assertEqual(orvel.windows(only_visible=True), [])
            # What GDBus spent reading the oversized calls goes back to the system once they
            # are answered (a moment later, on Orvel's main loop). Under AddressSanitizer freed
            # memory stays in the sanitizer's quarantine, so resident memory tells nothing
            # there; the plain build checks it.
            if sanitized_build():
                return
            grown = []

            def settled():
                grown.append(resident_kib(orvel.pid) - resident_before)
                return grown[-1] < 100 * 1024
            try:
                h.wait_until(settled, timeout=30, interval=0.5, what="memory given back")
            except TimeoutError:
                self.fail(f"resident memory grew by {grown[-1]} KiB")

    def test_desktop_quit_action_ends_a_hidden_orvel_without_showing_it(self):
        name, argv = desktop_action_argv("Quit")
        self.assertEqual(name, "Quit Orvel")
        # An earlier test's program, ended after its display went away, may have left its socket
        # file behind; the launcher rightly leaves a stale one alone, so start without it.
        if os.path.lexists(h.SINGLE_INSTANCE_SOCKET):
            os.unlink(h.SINGLE_INSTANCE_SOCKET)
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server:
            # With nothing running the action starts nothing.
            alone = h.run(argv, check=False, timeout=30,
                          env=dict(os.environ, DISPLAY=desk.display.name))
            self.assertEqual((alone.returncode, alone.stdout, alone.stderr), (0, "", ""))
            self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))

            orvel = self.start_hidden(desk, server)
            quitter = h.run(argv, check=False, timeout=30,
                            env=dict(os.environ, DISPLAY=desk.display.name))
            self.assertEqual((quitter.returncode, quitter.stderr), (0, ""))
            seen_visible = []

            def ended():
                seen_visible.extend(orvel.windows(only_visible=True))
                return orvel.poll() is not None
            h.wait_until(ended, timeout=30, what="Orvel to end")
            self.assertEqual(orvel.wait_exit(timeout=5), 0)
            self.assertEqual(seen_visible, [])
            self.assertFalse(any(r.get("event") == "visibility" and r.get("visible") == "visible"
                                 for r in server.reports), "the window was shown")
            self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
