"""Start at Login in the real program: the check item of the Orvel menu (real clicks) and of the
tray item's menu (a tray host of the test's own), on and off, through a table of autostart
folder states; the entry it writes (desktop-file-validate, its Exec and TryExec), the item's
check state and the one-line error. Then the entry's command started as a session starts it:
with a tray host nothing is mapped and the tray item registers, without one the window is
mapped minimised; a notification of the page arrives and its click shows the window; a second
background launch maps nothing; a plain launch shows the window."""

import configparser
import json
import os
import queue
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
NOTIFY_PAGE = os.path.join(PAGES, "notify_click", "index.html")
ENTRY_NAME = "org.ostrelia.orvel.desktop"
APP_PATH = "/org/ostrelia/orvel"
BUS_NAME = "org.ostrelia.orvel"
ACTION = "menu-start-at-login"
MENU_IFACE = "com.canonical.dbusmenu"
DIALOG_TITLE = "^Start at Login$"
PAGE_GREEN = (20, 160, 90)
# The Orvel menu's title in the menu bar, and its first item, relative to the window's content.
MENU_TITLE = (24, 11)
START_AT_LOGIN_ITEM = (60, 44)


def autostart_folder():
    return os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart")


def entry_path():
    return os.path.join(autostart_folder(), ENTRY_NAME)


def read_entry(path):
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str
    entry.read(path, encoding="utf-8")
    return entry["Desktop Entry"]


def unescape_value(value):
    """The string escapes of a desktop entry's values."""
    out, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(
                value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            out += value[i]
            i += 1
    return out


def exec_argv(value):
    """Exec as a session reads it: the quoting of desktop entries, then the field codes."""
    value = unescape_value(value)
    args, current, quoted, started, i = [], "", False, False, 0
    while i < len(value):
        c = value[i]
        if quoted and c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
            current += value[i + 1]
            i += 1
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if current or started:
                args.append(current)
            current, started = "", False
        else:
            current += c
        i += 1
    if current or started:
        args.append(current)
    assert not any("%" in a.replace("%%", "") for a in args), args
    return [a.replace("%%", "%") for a in args]


def what_is_at(path):
    """A link's target, a file's text, or None."""
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.exists(path):
        with open(path) as f:
            return ("file", f.read())
    return None


def validate(path):
    result = h.run(["desktop-file-validate", path], check=False)
    return result.returncode, result.stdout + result.stderr


def action_state(bus):
    """The check item's state as the application exports it (org.gtk.Actions)."""
    out = h.run(["gdbus", "call", "--address", bus.address, "--dest", BUS_NAME, "--object-path",
                 APP_PATH, "--method", "org.gtk.Actions.Describe", ACTION]).stdout
    # (true, '', [<true>],)
    return "[<true>]" in out


def activate_action(bus):
    """What a desktop shell's menu does for the item while no window is shown."""
    h.run(["gdbus", "call", "--address", bus.address, "--dest", BUS_NAME, "--object-path",
           APP_PATH, "--method", "org.gtk.Actions.Activate", ACTION, "[]", "{}"], timeout=60)


def dbus_connection(bus):
    import dbus  # Debian's python3-dbus, present for /usr/bin/python3
    return dbus.bus.BusConnection(bus.address)


class TrayMenu:
    """The tray item's menu as a tray host reads it."""

    def __init__(self, bus, service):
        import dbus
        self.dbus = dbus
        self.menu = dbus_connection(bus).get_object(service, "/MenuBar")

    def entries(self):
        _, (_, _, children) = self.menu.GetLayout(0, -1, self.dbus.Array([], signature="s"),
                                                  dbus_interface=MENU_IFACE)
        return {str(child[1]["label"]): (int(child[0]), {str(k): v for k, v in
                                                         child[1].items()})
                for child in children}

    def about_to_show(self):
        return bool(self.menu.AboutToShow(0, dbus_interface=MENU_IFACE))

    def start_at_login(self):
        """(id, checked) of the entry, as a host that opens the menu reads it."""
        self.about_to_show()
        item_id, props = self.entries()["Start at Login"]
        self.assert_check_item(props)
        return item_id, int(props["toggle-state"]) == 1

    @staticmethod
    def assert_check_item(props):
        assert str(props["toggle-type"]) == "checkmark", props
        assert int(props["toggle-state"]) in (0, 1), props

    def click(self, item_id):
        self.menu.Event(self.dbus.Int32(item_id), "clicked",
                        self.dbus.String("", variant_level=1), self.dbus.UInt32(0),
                        dbus_interface=MENU_IFACE)


# The text of the program's dialog, read through the accessibility bus as a screen reader does.
_READ_DIALOG = r"""
import json, sys, pyatspi
def walk(node, depth=0):
    if depth > 12 or node is None:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)
texts = []
desktop = pyatspi.Registry.getDesktop(0)
for app in desktop:
    if app is None or app.name != "orvel":
        continue
    for frame in app:
        if frame is not None and frame.name == sys.argv[1]:
            for node in walk(frame):
                if node.getRoleName() == "label" and node.name:
                    texts.append(node.name)
print(json.dumps(texts))
"""


def start_accessibility_bus():
    """The accessibility bus on the test's session bus; programs started later join it."""
    launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    h.wait_until(lambda: "org.a11y.Bus" in h.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"]).stdout,
        timeout=30, what="the accessibility bus")
    return launcher


def dialog_texts(title):
    out = h.run(["/usr/bin/python3", "-c", _READ_DIALOG, title], check=False, timeout=60)
    try:
        return json.loads(out.stdout)
    except json.JSONDecodeError:
        return []


class Steps:
    """The notification page's next steps, handed out one by one to its long-polling GET /next."""

    def __init__(self):
        self.queue = queue.Queue()
        self.seq = 0

    def route(self, handler):
        try:
            step = self.queue.get(timeout=10)
        except queue.Empty:
            step = {"do": "none"}
        h.respond_json(handler, step)

    def put(self, **step):
        self.seq += 1
        step["seq"] = self.seq
        self.queue.put(step)
        return self.seq


def make_read_only(folder):
    """A read-only bind mount of the folder over itself (root writes anywhere else)."""
    h.run(["mount", "--bind", folder, folder])
    h.run(["mount", "-o", "remount,bind,ro", folder])


def undo_read_only(folder):
    h.run(["umount", folder])


class StartAtLogin(unittest.TestCase):
    def setUp(self):
        # The sandbox's profile is shared by the script's tests: each starts without an entry.
        subprocess.run(["rm", "-rf", autostart_folder()], check=True)

    # ----------------------------------------------------------------------------------------
    # The switch in both menus

    def test_both_menus_switch_the_entry_through_every_folder_state(self):
        with h.desktop(wm=True) as desk, h.HttpsServer(PAGES) as server, \
                h.TrayWatcher() as watcher:
            a11y = start_accessibility_bus()
            self.addCleanup(a11y.terminate)
            # The state at start: an entry a previous run left.
            os.makedirs(autostart_folder())
            with open(entry_path(), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Orvel\nExec=orvel --background\n")
            orvel = h.OrvelProcess(display=desk.display)
            self.addCleanup(orvel.terminate)
            window = orvel.find_window(timeout=60)
            server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            shot = os.path.join(desk.sandbox["dir"], "start-at-login.png")
            h.wait_until(lambda: desk.display.capture(shot, window).pixel(550, 400) == PAGE_GREEN,
                         timeout=60, interval=0.5, what="the page to be painted")
            tray = TrayMenu(desk.bus, watcher.wait_for_registration()["service"])
            self.assertEqual(list(tray.entries()), ["Show Orvel", "Start at Login", "Quit Orvel"])

            menus = {"menu": MenuBarSwitch(self, desk, window), "tray": TraySwitch(tray)}
            for name, switch in menus.items():
                with self.subTest(menu=name):
                    self.switch_through_folder_states(desk, orvel, switch)
            self.assertIsNone(orvel.poll())

    def switch_through_folder_states(self, desk, orvel, switch):
        folder, path = autostart_folder(), entry_path()

        def reset(state):
            subprocess.run(["rm", "-rf", os.path.dirname(folder)], check=True)
            os.makedirs(os.path.dirname(folder))
            if state in ("entry present", "read-only folder with the entry", "read-only folder",
                         "symbolic link"):
                os.makedirs(folder)
            if state in ("entry present", "read-only folder with the entry"):
                with open(path, "w") as f:
                    f.write("[Desktop Entry]\nType=Application\nName=Orvel\n"
                            "Exec=orvel --background\n")
            if state == "symbolic link":
                with open(os.path.join(os.path.dirname(folder), "elsewhere.desktop"), "w") as f:
                    f.write("[Desktop Entry]\nType=Application\nName=Other\nExec=other\n")
                os.symlink(os.path.join(os.path.dirname(folder), "elsewhere.desktop"), path)

        # Each state: what the item shows, and what one choice of it does.
        for state in ("missing folder", "entry present", "entry removed by hand"):
            with self.subTest(state=state):
                reset(state)
                if state == "entry removed by hand":
                    self.assertFalse(switch.checked())
                    switch.choose()
                    h.wait_until(lambda: os.path.exists(path), 30, what="the entry")
                    self.assertTrue(switch.checked())
                    os.unlink(path)
                was_on = state == "entry present"
                self.assertEqual(switch.checked(), was_on)
                switch.choose()
                if was_on:
                    h.wait_until(lambda: not os.path.lexists(path), 30, what="the entry to go")
                else:
                    h.wait_until(lambda: os.path.exists(path), 30, what="the entry")
                    self.check_entry(path)
                    self.assertEqual(os.listdir(folder), [ENTRY_NAME])
                self.assertEqual(switch.checked(), not was_on)
                # And back.
                switch.choose()
                if was_on:
                    h.wait_until(lambda: os.path.exists(path), 30, what="the entry")
                    self.check_entry(path)
                else:
                    h.wait_until(lambda: not os.path.lexists(path), 30, what="the entry to go")
                self.assertEqual(switch.checked(), was_on)
                self.assertEqual(self.dialogs(desk, orvel), [])

        failures = {
            "read-only folder": (False, "Start at Login could not be turned on: cannot write in "
                                 f"{folder}: Read-only file system"),
            "read-only folder with the entry": (True, "Start at Login could not be turned off: "
                                                f"cannot remove {path}: Read-only file system"),
            "symbolic link": (False, f"Start at Login could not be turned on: {path} is a "
                              "symbolic link; it was left as it is"),
        }
        for state, (was_on, line) in failures.items():
            with self.subTest(state=state):
                reset(state)
                if state.startswith("read-only"):
                    make_read_only(folder)
                    self.addCleanup(lambda: subprocess.run(["umount", folder],
                                                           stderr=subprocess.DEVNULL))
                before = sorted(os.listdir(folder))
                entry_before = what_is_at(path)
                self.assertEqual(switch.checked(), was_on)
                switch.choose()
                dialog = h.wait_until(lambda: (self.dialogs(desk, orvel) or [None])[0], 30,
                                      what="the error dialog")
                texts = h.wait_until(lambda: dialog_texts("Start at Login"), 30,
                                     what="the dialog's text")
                # The line, and the one button's label.
                self.assertEqual(sorted(texts), sorted([line, "OK"]))
                # Nothing changed, and the item says so.
                self.assertEqual(sorted(os.listdir(folder)), before)
                self.assertEqual(what_is_at(path), entry_before)
                desk.display.wm_close(dialog)
                h.wait_until(lambda: not self.dialogs(desk, orvel), 30, what="the dialog to go")
                self.assertEqual(switch.checked(), was_on)
                if state.startswith("read-only"):
                    undo_read_only(folder)

    def dialogs(self, desk, orvel):
        return desk.display.search_windows(name=DIALOG_TITLE, pid=orvel.pid, only_visible=True)

    def check_entry(self, path):
        self.assertEqual(validate(path), (0, ""))
        entry = read_entry(path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Orvel")
        self.assertEqual(entry["Icon"], "org.ostrelia.orvel")
        self.assertNotIn("Hidden", entry)
        self.assertEqual(exec_argv(entry["Exec"]), [h.local_executable(), "--background"])
        self.assertEqual(unescape_value(entry["TryExec"]), h.local_executable())
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

    # ----------------------------------------------------------------------------------------
    # The entry's command, as the session starts it

    def write_entry_with_orvel(self, desk):
        """Turns Start at Login on in a hidden Orvel, through the application's exported action,
        then quits it; returns the entry's command."""
        orvel = h.OrvelProcess(display=desk.display, env_extra={"ORVEL_START_HIDDEN": "1"},
                               echo=False)
        self.addCleanup(orvel.terminate)
        h.wait_until(lambda: h.run(["gdbus", "introspect", "--address", desk.bus.address,
                                    "--dest", BUS_NAME, "--object-path", APP_PATH],
                                   check=False).returncode == 0, 60, what="the application")
        self.assertFalse(action_state(desk.bus))
        activate_action(desk.bus)
        h.wait_until(lambda: os.path.exists(entry_path()), 30, what="the entry")
        self.assertTrue(action_state(desk.bus))
        quitter = h.run([h.local_executable(), "--quit"], timeout=60)
        self.assertEqual(quitter.returncode, 0)
        self.assertEqual(orvel.wait_exit(timeout=30), 0)
        self.assertEqual(validate(entry_path()), (0, ""))
        entry = read_entry(entry_path())
        argv = exec_argv(entry["Exec"])
        self.assertEqual(argv, [h.local_executable(), "--background"])
        self.assertTrue(os.access(unescape_value(entry["TryExec"]), os.X_OK))
        return argv

    def background_start(self, with_tray_host):
        steps = Steps()
        routes = {"/": h.file_route(NOTIFY_PAGE, "text/html; charset=utf-8"),
                  "/next": steps.route}
        with h.desktop(wm=True) as desk, h.HttpsServer(None, routes=routes) as server:
            argv = self.write_entry_with_orvel(desk)
            watcher = h.TrayWatcher().start() if with_tray_host else None
            if watcher:
                self.addCleanup(watcher.stop)
            orvel = h.OrvelProcess(exe=argv[0], args=argv[1:], display=desk.display)
            self.addCleanup(orvel.terminate)
            server.wait_for_report(lambda r: r.get("event") == "ready", timeout=60)

            def windows():
                return orvel.windows()

            if watcher:
                # The item registers once the look for a host found one; by then the window's
                # fate is decided: it stays unmapped.
                registration = watcher.wait_for_registration()
                self.assertEqual(registration["service"],
                                 f"org.kde.StatusNotifierItem-{orvel.pid}-1")
                self.assertNotMapped(desk, windows())
            else:
                window = h.wait_until(
                    lambda: next((w for w in windows() if desk.display.is_minimized(w)), None),
                    60, what="the window to be mapped minimised")
                self.assertIn("_NET_WM_STATE_HIDDEN", desk.display.net_wm_state(window))
                self.assertIn("Iconic", h.run(["xprop", "-id", str(window), "WM_STATE"],
                                              env=dict(os.environ,
                                                       DISPLAY=desk.display.name)).stdout)
                self.assertFalse(desk.display.is_visible(window))
                self.assertNotEqual(desk.display.active_window(), window)
            self.assertEqual(orvel.windows(only_visible=True), [])

            # A notification of the page arrives.
            seq = steps.put(do="notify", name="n1", title="fixture: background", quiet=True)
            server.wait_for_report(lambda r: r.get("event") == "done" and r.get("seq") == seq,
                                   timeout=60)
            note = desk.notifications.wait_for(lambda n: n["summary"] == "fixture: background",
                                               timeout=30)

            # The session starting Orvel again finds it running: nothing comes up.
            second = h.OrvelProcess(exe=argv[0], args=argv[1:], display=desk.display,
                                    echo=False)
            self.assertEqual(second.wait_exit(timeout=30), 0)
            time.sleep(1)  # time for a wrong window to show; a right program never shows one
            self.assertEqual(orvel.windows(only_visible=True), [])
            if watcher:
                self.assertNotMapped(desk, windows())
                # The page never saw itself shown.
                self.assertFalse([r for r in server.reports if r.get("event") == "visibility"
                                  and r.get("state") == "visible"])
            else:
                # (Its page already counts itself visible: the engine tells a minimised window
                # from a shown one no more than the page's own visibility does.)
                self.assertTrue(desk.display.is_minimized(window))
                self.assertFalse(desk.display.is_visible(window))

            # A click on the notification shows the window.
            desk.notifications.click(note["id"])
            window = orvel.find_window(timeout=30, visible=True)
            h.wait_until(lambda: not desk.display.is_minimized(window), 30,
                         what="the window to be restored")
            if watcher:
                server.wait_for_report(lambda r: r.get("event") == "visibility"
                                       and r.get("state") == "visible", timeout=30)

            # Closed again, then a plain launch shows it as always.
            desk.display.wm_close(window)
            h.wait_until(lambda: not desk.display.is_visible(window), 30,
                         what="the window to hide")
            plain = h.OrvelProcess(display=desk.display, echo=False)
            self.assertEqual(plain.wait_exit(timeout=30), 0)
            h.wait_until(lambda: desk.display.is_visible(window), 30,
                         what="the window to come back")
            self.assertIsNone(orvel.poll())
            self.assertEqual(len([r for r in server.reports if r.get("event") == "ready"]), 1)

    def assertNotMapped(self, desk, windows):
        for window in windows:
            self.assertFalse(desk.display.is_mapped(window), hex(window))
            self.assertIn("not found", h.run(["xprop", "-id", str(window), "WM_STATE"],
                                             env=dict(os.environ,
                                                      DISPLAY=desk.display.name)).stdout)

    def test_background_start_with_a_tray_host_maps_no_window(self):
        self.background_start(with_tray_host=True)

    def test_background_start_without_a_tray_host_maps_the_window_minimised(self):
        self.background_start(with_tray_host=False)


class MenuBarSwitch:
    """The item in the window's Orvel menu, chosen with real clicks."""

    def __init__(self, test, desk, window):
        self.test, self.desk, self.window = test, desk, window
        self.closed = set(desk.display.search_windows(only_visible=True))

    def open_menu(self):
        self.desk.display.click_in(self.window, *MENU_TITLE)

    def close_menu(self):
        self.desk.display.key("Escape")

    def checked(self):
        # Opening the menu reads the state afresh; the action carries what the item shows.
        self.open_menu()
        h.wait_until(lambda: self.menu_shown(), 30, what="the Orvel menu to open")
        state = action_state(self.desk.bus)
        self.close_menu()
        h.wait_until(lambda: not self.menu_shown(), 30, what="the Orvel menu to close")
        return state

    def menu_shown(self):
        # The open menu is a popup: an override-redirect window of its own.
        for window in self.desk.display.search_windows(only_visible=True):
            info = self.desk.display.window_info(window)
            if window not in self.closed and info and \
                    info.get("override_redirect_state") == "yes" and \
                    info.get("class") == "InputOutput":
                return True
        return False

    def choose(self):
        self.open_menu()
        h.wait_until(lambda: self.menu_shown(), 30, what="the Orvel menu to open")
        self.desk.display.click_in(self.window, *START_AT_LOGIN_ITEM)
        h.wait_until(lambda: not self.menu_shown(), 30, what="the Orvel menu to close")


class TraySwitch:
    """The entry in the tray item's menu, as a tray host shows and clicks it."""

    def __init__(self, tray):
        self.tray = tray

    def checked(self):
        return self.tray.start_at_login()[1]

    def choose(self):
        self.tray.click(self.tray.start_at_login()[0])


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
