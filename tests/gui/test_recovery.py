"""The window never gets stuck, in the real program: a server that is down at start or never
trusted, a web process that is killed, a hidden start, the reload keys, window.open without a
user gesture, and how the desktop sees the program (its name, its icon, --version, a second
launch with a huge command line)."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))
import orvel_harness as h  # noqa: E402
from test_lifecycle import read_menu_bar  # noqa: E402  (python3-dbus)

PAGES = os.path.join(os.path.dirname(HERE), "fixtures", "pages")
RECOVERY = os.path.join(PAGES, "recovery")
# Long enough for something that should not happen (a retry, a second hand-over) to show up.
SETTLE = 3


def loads(server):
    return [r for r in server.reports if r.get("event") == "load"]


def page_text(desk, window, name):
    """The text of the window as OCR reads it from a screenshot, on one line, lower case."""
    shot = os.path.join(desk.sandbox["dir"], name + ".png")
    desk.display.screenshot(shot, window)
    result = subprocess.run(["tesseract", shot, "-", "--psm", "3"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, timeout=120)
    return " ".join(result.stdout.split()).lower()


def wait_for_text(desk, window, words, name, timeout=120):
    """Polls screenshots until every word is in the window's text; returns that text."""
    seen = []

    def shows():
        text = page_text(desk, window, name)
        seen[:] = [text]
        return text if all(word in text for word in words) else None
    try:
        return h.wait_until(shows, timeout, interval=1, what=f"the words {words}")
    except TimeoutError:
        raise AssertionError(f"window text {seen[0] if seen else ''!r} lacks {words}") from None


def descendants(pid):
    """Every process below pid, as {pid: comm}."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry), comm))
    found, todo = {}, [pid]
    while todo:
        for child, comm in children.get(todo.pop(), []):
            found[child] = comm
            todo.append(child)
    return found


def web_process(orvel, not_in=()):
    """The pid of the program's web process (one not listed in not_in), waiting for it."""
    def look():
        for pid, comm in descendants(orvel.pid).items():
            # comm holds the first 15 bytes of the name.
            if comm.startswith("WebKitWebProces") and pid not in not_in:
                return pid
        return None
    return h.wait_until(look, 60, what="the web process")


class ResetListener:
    """Plain TCP on the application's port that accepts each connection and resets it at
    once: a server whose service is down. Records when each connection came."""

    def __init__(self, port=h.DEFAULT_PORT):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.times = []
        # Called with each connection before it is reset.
        self.on_accept = None
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.times.append(time.monotonic())
                on_accept = self.on_accept
            if on_accept is not None:
                on_accept()
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            connection.close()

    def attempts(self):
        """Connection times grouped into load attempts (connections within a second belong to
        one attempt); the time of each attempt's first connection."""
        with self._lock:
            times = list(self.times)
        groups = []
        last = None
        for t in times:
            # A pause of over a second since the previous connection starts a new attempt.
            if last is None or t - last > 1.0:
                groups.append(t)
            last = t
        return groups

    def connection_times(self):
        with self._lock:
            return list(self.times)

    def close(self):
        # The thread ends before the descriptor is freed, so it cannot accept on a socket that
        # gets the same number later.
        self.sock.shutdown(socket.SHUT_RDWR)
        self._thread.join(60)
        self.sock.close()


def hidden_start(desk):
    """The program started hidden. The update check would connect to the application's port at
    a time of its own: it asks a port where nothing listens, so every connection a
    ResetListener sees is a page load."""
    return h.OrvelProcess(display=desk.display,
                          env_extra={"ORVEL_START_HIDDEN": "1",
                                     "ORVEL_UPDATE_ENDPOINT": "https://localhost:9/latest.json"})


class LoadFailures(unittest.TestCase):
    def test_offline_start_shows_orvels_page_then_the_application_by_itself(self):
        with h.desktop() as desk:
            started = time.monotonic()
            with h.OrvelProcess(display=desk.display) as orvel:
                window = orvel.find_window(timeout=60)
                text = wait_for_text(desk, window, ["orvel", "cannot be reached right now",
                                                    "refused", "try again", "keeps trying"],
                                     "offline")
                self.assertIn("localhost:8443", text)
                self.assertNotIn("could not connect", text)  # the engine's own text
                time.sleep(max(0.0, started + 5 - time.monotonic()))
                with h.HttpsServer(PAGES) as server:
                    # No input: the program's own retries bring the application.
                    load = server.wait_for_report(lambda r: r.get("event") == "load", timeout=90)
                    self.assertEqual(load["href"], "https://localhost:8443/")
                    self.assertEqual((load["width"], load["height"]), (1100, 760))
                    time.sleep(SETTLE)
                    # Once the page is there, nothing retries over it.
                    self.assertEqual(len(loads(server)), 1)
                self.assertIsNone(orvel.poll())

    def test_unknown_certificate_authority_shows_the_page_and_no_way_past_it(self):
        with h.desktop() as desk:
            foreign = h.make_test_pki(os.path.join(desk.sandbox["dir"], "foreign-ca"))
            with h.HttpsServer(PAGES, cert=foreign["cert"], key=foreign["key"]) as server, \
                    h.OrvelProcess(display=desk.display) as orvel:
                window = orvel.find_window(timeout=60)
                text = wait_for_text(desk, window, ["identity could not be verified",
                                                    "try again"], "tls")
                for offer in ("anyway", "proceed", "continue", "accept", "trust"):
                    self.assertNotIn(offer, text)
                # Try again (the page's only button, focused) tries again and fails again.
                before = len(server.tls_errors)
                desk.display.key("Return", window=window)
                h.wait_until(lambda: len(server.tls_errors) > before, 60,
                             what="another TLS handshake")
                wait_for_text(desk, window, ["identity could not be verified"], "tls-again")
                # Not one request ever got past the handshake.
                self.assertEqual(server.requests, [])

    def test_hidden_offline_start_retries_when_the_window_is_shown(self):
        with h.desktop() as desk:
            listener = ResetListener()
            with hidden_start(desk) as orvel:
                try:
                    # Attempts come about 2, 4, 8 and 16 s apart; after the sixth the next is
                    # due about 60 s later (at least 54 s with the jitter), so a fetch before
                    # that can only come from the window being shown.
                    h.wait_until(lambda: len(listener.attempts()) >= 6, 240,
                                 what="six load attempts")
                    last = listener.attempts()[5]
                    gaps = [b - a for a, b in zip(listener.attempts(), listener.attempts()[1:])]
                    self.assertGreater(gaps[3], gaps[1],  # the pauses grow
                                       f"connections at {listener.connection_times()}")
                finally:
                    listener.close()
                with h.HttpsServer(PAGES) as server:
                    second = h.OrvelProcess(display=desk.display)
                    self.assertEqual(second.wait_exit(timeout=30), 0)
                    orvel.find_window(timeout=30)
                    request = server.wait_for_request(lambda r: r["url_path"] == "/", timeout=60)
                    # Fetched because the window was shown, well before the retry that was due.
                    self.assertLess(request["time"], last + 54)
                    server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)

    def test_network_change_after_a_failed_start_retries_at_once(self):
        # The watch on the network is set up only once the first load has failed (or been
        # committed); a change after such a start must still bring the page back at once.
        with h.desktop() as desk:
            listener = ResetListener()
            with h.OrvelProcess(display=desk.display,
                                env_extra={"ORVEL_UPDATE_ENDPOINT":
                                           "https://localhost:9/latest.json"}) as orvel:
                try:
                    # Attempts come about 2, 4, 8 and 16 s apart; after the fifth the next is
                    # due about 32 s later (at least 28 s with the jitter), so a fetch before
                    # that can only come from the network change.
                    h.wait_until(lambda: len(listener.attempts()) >= 5, 240,
                                 what="five load attempts")
                    last = listener.attempts()[4]
                finally:
                    listener.close()
                with h.HttpsServer(PAGES) as server:
                    # An address on the loopback is a change the system's network monitor
                    # reports, as when a cable is plugged in.
                    subprocess.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"],
                                   check=True)
                    try:
                        request = server.wait_for_request(lambda r: r["url_path"] == "/",
                                                          timeout=60)
                        self.assertLess(request["time"], last + 28,
                                        f"connections at {listener.connection_times()}")
                        server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
                    finally:
                        subprocess.run(["ip", "addr", "del", "10.77.0.1/32", "dev", "lo"],
                                       check=False)
                self.assertIsNone(orvel.poll())

    def test_a_failure_that_meets_the_show_gives_way_to_the_new_load(self):
        # The program is stopped as a load attempt is reset, so that the failure waits in its
        # queue beside the second launch's request to show the window. Whichever it takes
        # first, the load that the show starts must be the one that stays.
        with h.desktop() as desk:
            listener = ResetListener()
            with hidden_start(desk) as orvel:
                stopped = threading.Event()

                def stop_the_program():
                    if not stopped.is_set():
                        os.kill(orvel.pid, signal.SIGSTOP)
                        stopped.set()
                try:
                    h.wait_until(lambda: len(listener.attempts()) >= 2, 120,
                                 what="two load attempts")
                    listener.on_accept = stop_the_program
                    h.wait_until(stopped.is_set, 120, what="the next load attempt")
                    # Time for the reset to travel through the web engine's own processes;
                    # the outcome asserted below holds whatever has arrived by then.
                    time.sleep(SETTLE)
                    listener.close()
                    with h.HttpsServer(PAGES) as server:
                        # The hand-over waits in the socket of the stopped program.
                        second = h.OrvelProcess(display=desk.display)
                        self.assertEqual(second.wait_exit(timeout=30), 0)
                        os.kill(orvel.pid, signal.SIGCONT)
                        orvel.find_window(timeout=60)
                        load = server.wait_for_report(lambda r: r.get("event") == "load",
                                                      timeout=60)
                        self.assertEqual(load["href"], "https://localhost:8443/")
                        time.sleep(SETTLE)
                        # Once the page is there, nothing loads over it.
                        self.assertEqual(len(loads(server)), 1)
                finally:
                    listener.on_accept = None
                    os.kill(orvel.pid, signal.SIGCONT)
                    if listener.sock.fileno() != -1:
                        listener.close()
                self.assertIsNone(orvel.poll())


class WebProcessGone(unittest.TestCase):
    def test_killed_web_process_brings_the_page_back(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server, \
                h.OrvelProcess(display=desk.display) as orvel:
            orvel.find_window(timeout=60)
            first = server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            os.kill(web_process(orvel), signal.SIGKILL)
            line = orvel.wait_for_stderr("orvel: the web process", timeout=30)
            self.assertIn("crashed", line)
            self.assertIn("reloading https://localhost:8443/", line)
            again = server.wait_for_report(
                lambda r: r.get("event") == "load" and r["token"] != first["token"], timeout=60)
            self.assertEqual(again["href"], "https://localhost:8443/")
            self.assertEqual(len([l for l in orvel.stderr_lines if "web process" in l]), 1)

    def test_three_kills_within_a_minute_show_reload_and_reload_brings_the_page(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server, \
                h.OrvelProcess(display=desk.display) as orvel:
            window = orvel.find_window(timeout=60)
            killed = []
            for _ in range(3):
                # Each time the page is back first: the engine itself cannot take a kill of a
                # web process that has not finished starting (its launcher aborts the program).
                h.wait_until(lambda: len(loads(server)) > len(killed), 60,
                             what="the page before a kill")
                pid = web_process(orvel, not_in=killed)
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
            orvel.wait_for_stderr("three times within a minute", timeout=60)
            text = wait_for_text(desk, window, ["stopped working", "reload"], "crash-loop")
            self.assertNotIn("keeps trying", text)
            count = len(loads(server))
            time.sleep(SETTLE)
            self.assertEqual(len(loads(server)), count)  # no reload by itself any more
            desk.display.key("Return", window=window)  # the page's one button, focused
            h.wait_until(lambda: len(loads(server)) > count, 60, what="the page after Reload")


class WindowBehaviour(unittest.TestCase):
    def test_reload_keys_reload_and_the_menu_keeps_its_items(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server, \
                h.OrvelProcess(display=desk.display) as orvel:
            window = orvel.find_window(timeout=60)
            server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            for count, keys in enumerate(("ctrl+r", "F5", "ctrl+shift+r"), start=2):
                desk.display.key(keys, window=window)
                h.wait_until(lambda: len(loads(server)) >= count, 60, what=f"a reload by {keys}")
            pages = [r for r in server.requests if r["url_path"] == "/"]
            self.assertEqual(len(pages), 4)
            # Only Ctrl+Shift+R skips the cache.
            self.assertNotIn("no-cache", pages[1]["headers"].get("cache-control", ""))
            self.assertIn("no-cache", pages[3]["headers"].get("cache-control", "") +
                          pages[3]["headers"].get("pragma", ""))
            menu = read_menu_bar(desk.bus)
            self.assertEqual([title for title, _ in menu], ["Orvel", "Edit", "Window"])
            self.assertEqual(menu[0][1], ["Start at Login", "Print\u2026", "Quit Orvel"])
            self.assertEqual(len(menu[1][1]), 7)
            self.assertEqual(len(menu[2][1]), 2)
            self.assertFalse(any("reload" in item.lower() for _, items in menu for item in items))

    def test_hidden_start_page_sees_the_window_size_from_its_first_script(self):
        with h.desktop() as desk, h.HttpsServer(RECOVERY) as server, \
                h.OrvelProcess(display=desk.display, env_extra={"ORVEL_START_HIDDEN": ""}):
            load = server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            self.assertEqual(load["visible"], "hidden")
            self.assertEqual(load["first"], {"width": 1100, "height": 760, "media": True})
            self.assertEqual((load["width"], load["height"]), (1100, 760))

    def test_window_open_from_a_timer_is_routed_and_yields_null(self):
        outside = "https://elsewhere.example/from-timer?x=1"
        landed = "https://localhost:8443/index.html?opened"
        with h.desktop() as desk, h.HttpsServer(RECOVERY, routes={
                "/": h.file_route(os.path.join(RECOVERY, "open_later.html")),
                "/targets": lambda handler: h.respond_json(handler, [outside, None, landed]),
        }) as server, h.OrvelProcess(display=desk.display) as orvel:
            orvel.find_window(timeout=60)
            first = server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            opened = h.wait_until(
                lambda: [r for r in server.reports if r.get("event") == "opened"][2:] and
                [r for r in server.reports if r.get("event") == "opened"], 60,
                what="three window.open calls")
            self.assertEqual([(r["target"], r["result"]) for r in opened],
                             [(outside, "null"), (None, "null"), (landed, "null")])
            # The same document made all three calls: the first two left the page alone.
            self.assertEqual({r["token"] for r in opened}, {first["token"]})
            # The application address is shown in the window...
            shown = server.wait_for_report(lambda r: r.get("event") == "load" and
                                           r["href"] == landed, timeout=60)
            self.assertNotEqual(shown["token"], first["token"])
            time.sleep(SETTLE)
            # ...the outside one went to the browser once, and nothing else did.
            self.assertEqual([c["argv"][-1] for c in desk.opener.calls], [outside])
            self.assertEqual(len(orvel.windows(only_visible=True)), 1)


class DesktopView(unittest.TestCase):
    def test_process_name_version_and_help(self):
        exe = h.local_executable()
        with h.desktop() as desk:
            for running in (False, True):
                with self.subTest(running=running):
                    orvel = None
                    if running:
                        orvel = h.OrvelProcess(display=desk.display,
                                               env_extra={"ORVEL_START_HIDDEN": "1"})
                        h.wait_until(lambda: os.path.exists(h.SINGLE_INSTANCE_SOCKET), 60,
                                     what="the running instance")
                    try:
                        version = subprocess.run([exe, "--version"], stdout=subprocess.PIPE,
                                                 stderr=subprocess.PIPE, text=True, timeout=30)
                        self.assertEqual((version.returncode, version.stdout), (0, "Orvel 0.1.2\n"))
                        usage = subprocess.run([exe, "--help"], stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, text=True, timeout=30)
                        self.assertEqual(usage.returncode, 0)
                        for text in ("Usage: orvel", "ORVEL_START_HIDDEN", "man orvel",
                                     "--background",
                                     "Screen readers read the page only with GTK 4.14 or later"):
                            self.assertIn(text, usage.stdout)
                        if running:
                            # Nothing was handed over: the window stays hidden.
                            time.sleep(SETTLE)
                            self.assertEqual(orvel.windows(only_visible=True), [])
                            comm = subprocess.run(["ps", "-o", "comm=", "-p", str(orvel.pid)],
                                                  stdout=subprocess.PIPE, text=True, timeout=30)
                            self.assertEqual(comm.stdout.strip(), "orvel")
                            pgrep = subprocess.run(["pgrep", "-x", "orvel"],
                                                   stdout=subprocess.PIPE, text=True, timeout=30)
                            self.assertIn(str(orvel.pid), pgrep.stdout.split())
                        else:
                            self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))
                    finally:
                        if orvel is not None:
                            orvel.terminate()

    def test_second_launch_with_a_huge_command_line_shows_the_window_and_exits_0(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server, \
                h.OrvelProcess(display=desk.display, env_extra={"ORVEL_START_HIDDEN": "1"}) as orvel:
            server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            # 1.5 MiB in all; one argument may hold at most 128 KiB.
            args = ["x" * (96 * 1024)] * 16
            second = h.OrvelProcess(display=desk.display, args=args, echo=False)
            self.assertEqual(second.wait_exit(timeout=60), 0)
            self.assertFalse(any("error while building" in l for l in second.stderr_lines))
            window = orvel.find_window(timeout=30)
            self.assertTrue(desk.display.is_visible(window))

    def test_launch_finding_only_the_bus_name_removes_the_socket_it_bound(self):
        with h.desktop() as desk, h.HttpsServer(PAGES) as server, \
                h.OrvelProcess(display=desk.display, env_extra={"ORVEL_START_HIDDEN": "1"}) as orvel:
            server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
            # The running instance's socket file is gone; its bus name is not.
            os.unlink(h.SINGLE_INSTANCE_SOCKET)
            second = h.OrvelProcess(display=desk.display)
            self.assertEqual(second.wait_exit(timeout=60), 0)
            # The socket the second launch bound went with it...
            self.assertFalse(os.path.exists(h.SINGLE_INSTANCE_SOCKET))
            # ...and the running instance was asked to come forward over the bus.
            window = orvel.find_window(timeout=30)
            self.assertTrue(desk.display.is_visible(window))
            self.assertIsNone(orvel.poll())

    def test_bundle_window_names_an_icon_the_theme_finds(self):
        bundle = os.path.join(h.build_dir(), "bundle", "local", "Orvel.app")
        with h.desktop() as desk, h.HttpsServer(PAGES) as server:
            copy = os.path.join(desk.sandbox["dir"], "apps", "Orvel.app")
            shutil.copytree(bundle, copy, symlinks=True)
            exe = os.path.join(copy, "Contents", "MacOS", "orvel")
            with h.OrvelProcess(exe=exe, display=desk.display) as orvel:
                window = orvel.find_window(timeout=60)
                server.wait_for_report(lambda r: r.get("event") == "load", timeout=60)
                icon = window_icon(desk.display, window)
                self.assertIsNotNone(icon, "the window carries no icon")
                source = {32: "32x32.png", 128: "128x128.png"}.get(icon["size"],
                                                                   "128x128@2x.png")
                expected = icon_pixels(os.path.join(h.source_dir(), "config", "icons", source),
                                       icon["size"], desk.sandbox["dir"])
                self.assertLess(mean_difference(icon["pixels"], expected), 12)


def window_icon(display, window):
    """The largest image of the window's _NET_WM_ICON as {"size", "pixels": [(r, g, b, a)]}."""
    out = subprocess.run(["xprop", "-display", display.name, "-id", str(window), "-notype",
                          "-f", "_NET_WM_ICON", "32c",
                          "_NET_WM_ICON"], stdout=subprocess.PIPE, text=True, timeout=30).stdout
    if "=" not in out:
        return None
    values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
    best = None
    while len(values) >= 2:
        width, height = values[0], values[1]
        data, values = values[2:2 + width * height], values[2 + width * height:]
        if best is None or width > best["size"]:
            best = {"size": width, "pixels": [((v >> 16) & 255, (v >> 8) & 255, v & 255,
                                              (v >> 24) & 255) for v in data]}
    return best


def icon_pixels(png, size, work):
    """The PNG scaled to size × size as RGBA tuples."""
    raw = os.path.join(work, f"icon-{size}.rgba")
    subprocess.run([h.CONVERT, png, "-resize", f"{size}x{size}", "-depth", "8", f"rgba:{raw}"],
                   check=True, timeout=60)
    with open(raw, "rb") as f:
        data = f.read()
    return [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]


def mean_difference(a, b):
    """Mean absolute channel difference of two equally long pixel lists."""
    if len(a) != len(b) or not a:
        return 255
    total = sum(abs(x - y) for p, q in zip(a, b) for x, y in zip(p, q))
    return total / (4 * len(a))


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
