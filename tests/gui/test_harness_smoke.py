"""Checks the GUI test harness against the real parts it drives: TLS trust through the
bind-mounted CA bundle, the HTTPS server, the private session bus and the notification server,
Xvfb with openbox, screenshots and pixels, xdotool input and the WM close request, all with a
small GTK 4 window standing in for the program (the same toolkit, the same X11 paths)."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "fixtures"))
import orvel_harness as h  # noqa: E402

PAGES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures",
                     "pages")

# A GTK 4 window that reports on stderr what reaches it. Its title comes from argv so that
# OrvelProcess can find it as it finds the program's main window.
PROBE = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys
    import gi
    gi.require_version("Gtk", "4.0")
    gi.require_version("Gdk", "4.0")
    from gi.repository import Gdk, GLib, Gtk

    def say(**values):
        print("probe: " + json.dumps(values), file=sys.stderr, flush=True)

    Gtk.init()
    css = Gtk.CssProvider()
    css.load_from_data(b".swatch { background-color: #3366cc; }")
    Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), css, 800)
    loop = GLib.MainLoop()
    status = {"code": 0}
    window = Gtk.Window(title=sys.argv[1])
    window.set_default_size(500, 400)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    entry = Gtk.Entry()
    entry.connect("changed", lambda e: say(event="text", value=e.get_text()))
    swatch = Gtk.Box()
    swatch.add_css_class("swatch")
    swatch.set_vexpand(True)
    box.append(entry)
    box.append(swatch)
    window.set_child(box)

    def on_close(w):
        say(event="close-request")
        return True  # stay, as the program's main window does
    window.connect("close-request", on_close)

    keys = Gtk.EventControllerKey()
    keys.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
    def on_key(controller, keyval, keycode, state):
        name = Gdk.keyval_name(keyval)
        ctrl = bool(state & Gdk.ModifierType.CONTROL_MASK)
        say(event="key", name=name, ctrl=ctrl)
        if ctrl and name == "q":
            status["code"] = 42
            loop.quit()
        return False
    keys.connect("key-pressed", on_key)
    window.add_controller(keys)
    window.present()
    say(event="ready", hidden=os.environ.get("ORVEL_START_HIDDEN"),
        display=os.environ.get("DISPLAY"), bus=os.environ.get("DBUS_SESSION_BUS_ADDRESS"),
        home=os.environ.get("HOME"))
    loop.run()
    sys.exit(status["code"])
""")


def curl(*args, timeout=20):
    return subprocess.run(["/usr/bin/curl", "--silent", "--show-error", "--noproxy", "*", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def probe_events(process, event):
    found = []
    for line in process.stderr_lines:
        if line.startswith("probe: "):
            value = json.loads(line[len("probe: "):])
            if value["event"] == event:
                found.append(value)
    return found


class HttpsServerTest(unittest.TestCase):
    def test_curl_trusts_the_server_only_through_the_bound_bundle(self):
        paths = h.enter_sandbox()
        with open(h.SYSTEM_CA_BUNDLE) as f:
            bundle = f.read()
        with open(paths["ca_cert"]) as f:
            self.assertIn(f.read().strip(), bundle)
        with open(os.path.join(PAGES, "index.html"), "rb") as f:
            expected = f.read()
        with h.HttpsServer(PAGES) as server:
            # No --cacert and no -k: only the system bundle decides.
            result = curl("--fail", "https://localhost:8443/")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, expected)
            request = server.wait_for_request(lambda r: r["path"] == "/", timeout=5)
            self.assertEqual(request["method"], "GET")
            self.assertTrue(request["headers"]["user-agent"].startswith("curl/"))
            self.assertEqual(request["headers"]["host"], "localhost:8443")

            # A client that trusts another CA refuses the certificate; the server records it.
            other = h.make_test_pki(os.path.join(paths["dir"], "other-pki"))
            result = curl("--cacert", other["ca_cert"], "--capath", "/nonexistent",
                          "https://localhost:8443/")
            self.assertEqual(result.returncode, 60, result.stderr)
            h.wait_until(lambda: server.tls_errors, 5, what="a TLS error")
            self.assertEqual(len(server.requests), 1)

    def test_static_files_content_types_and_errors(self):
        h.enter_sandbox()
        root = tempfile.mkdtemp()
        files = {"app.js": b"export {};", "sw.js": b"self.x = 1;", "style.css": b"p{}",
                 "data.json": b"{}", "pic.svg": b"<svg/>", "pic.png": b"\x89PNG",
                 "sub/index.html": b"<p>sub</p>", "latest.json.minisig": b"sig",
                 "Orvel.tar.gz": b"\x1f\x8b", "blob.bin": b"\0"}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        cases = [
            ("/app.js", 200, "text/javascript; charset=utf-8", b"export {};"),
            ("/sw.js", 200, "text/javascript; charset=utf-8", b"self.x = 1;"),
            ("/style.css", 200, "text/css; charset=utf-8", b"p{}"),
            ("/data.json", 200, "application/json; charset=utf-8", b"{}"),
            ("/pic.svg", 200, "image/svg+xml; charset=utf-8", b"<svg/>"),
            ("/pic.png", 200, "image/png", b"\x89PNG"),
            ("/sub/", 200, "text/html; charset=utf-8", b"<p>sub</p>"),
            ("/sub/index.html?x=1", 200, "text/html; charset=utf-8", b"<p>sub</p>"),
            ("/Orvel.tar.gz", 200, "application/gzip", b"\x1f\x8b"),
            ("/blob.bin", 200, "application/octet-stream", b"\0"),
            ("/missing.html", 404, None, None),
            # Paths are normalised inside the root: no way out of it.
            ("/../../etc/passwd", 404, None, None),
            ("/sub/../../app.js", 200, "text/javascript; charset=utf-8", b"export {};"),
        ]
        with h.HttpsServer(root, port=8444) as server:
            for path, status, ctype, body in cases:
                with self.subTest(path=path):
                    result = curl("--path-as-is", "--output", "-", "--write-out",
                                  "\n%{http_code} %{content_type}", f"https://localhost:8444{path}")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    content, _, tail = result.stdout.rpartition(b"\n")
                    code, _, got_type = tail.decode().partition(" ")
                    self.assertEqual(int(code), status)
                    if ctype is not None:
                        self.assertEqual(got_type, ctype)
                        self.assertEqual(content, body)
            self.assertIn("/../../etc/passwd", [r["url_path"] for r in server.requests])

    def test_reports_routes_and_stalls(self):
        h.enter_sandbox()
        manifest = {"version": "0.1.10"}
        routes = {
            "/partners/orvel/dmg/latest.json": lambda r: h.respond_json(r, manifest),
            "/empty": h.status_route(204),
            "/gone/*": h.status_route(404, "gone"),
            "/stall": h.stall_route(),
        }
        with h.HttpsServer(None, routes=routes) as server:
            result = curl("--fail", "https://localhost:8443/partners/orvel/dmg/latest.json")
            self.assertEqual(json.loads(result.stdout), manifest)
            self.assertEqual(curl("-o", "/dev/null", "-w", "%{http_code}",
                                  "https://localhost:8443/empty").stdout, b"204")
            self.assertEqual(curl("-w", " %{http_code}", "https://localhost:8443/gone/a/b").stdout,
                             b"gone 404")
            self.assertEqual(curl("-o", "/dev/null", "-w", "%{http_code}",
                                  "https://localhost:8443/nothing-here").stdout, b"404")

            stalled = subprocess.Popen(["/usr/bin/curl", "-s", "--max-time", "20",
                                        "https://localhost:8443/stall"])
            server.wait_for_request(lambda r: r["path"] == "/stall", timeout=5)
            # A stalled connection holds up no one else.
            started = time.monotonic()
            for number in range(3):
                result = curl("--fail", "-H", "Content-Type: application/json", "--data",
                              json.dumps({"event": "hello", "n": number}),
                              "https://localhost:8443/report")
                self.assertEqual(result.returncode, 0, result.stderr)
            self.assertLess(time.monotonic() - started, 10)
            report = server.wait_for_report(lambda r: r.get("n") == 2, timeout=5)
            self.assertEqual(report["event"], "hello")
            self.assertEqual([r["n"] for r in server.reports], [0, 1, 2])
            with self.assertRaises(TimeoutError):
                server.wait_for_report(lambda r: r.get("n") == 3, timeout=0.3)
            self.assertIsNone(stalled.poll())
        # Stopping the server releases the stalled request.
        self.assertEqual(stalled.wait(10) in (0, 52, 56), True)


class NotificationServerTest(unittest.TestCase):
    def test_records_notify_and_emits_click_signals(self):
        h.enter_sandbox()
        with h.DbusSession() as bus, h.NotificationServer() as server:
            self.assertEqual(os.environ["DBUS_SESSION_BUS_ADDRESS"], bus.address)
            path = "/org/freedesktop/Notifications"
            dest = "org.freedesktop.Notifications"
            self.assertEqual(bus.call(dest, path, f"{dest}.GetCapabilities"),
                             "(['body', 'sound'],)")
            hints = ("{'desktop-entry': <'org.ostrelia.orvel'>, 'sound-name': <'message'>, "
                     "'urgency': <byte 1>, 'suppress-sound': <false>}")
            out = bus.call(dest, path, f"{dest}.Notify", "Orvel", "0", "", "Title", "Body text",
                           "[]", hints, "-1")
            self.assertEqual(out, "(uint32 1,)")
            note = server.wait_for(lambda n: n["summary"] == "Title", timeout=5)
            self.assertEqual(note["app_name"], "Orvel")
            self.assertEqual(note["body"], "Body text")
            self.assertEqual(note["actions"], [])
            self.assertEqual(note["expire_timeout"], -1)
            self.assertEqual(note["hints"], {"desktop-entry": "org.ostrelia.orvel",
                                             "sound-name": "message", "urgency": 1,
                                             "suppress-sound": False})
            self.assertEqual(note["hint_types"], {"desktop-entry": "s", "sound-name": "s",
                                                  "urgency": "y", "suppress-sound": "b"})
            self.assertEqual(bus.call(dest, path, f"{dest}.Notify", "Orvel", "0", "", "Two", "",
                                      "['default', 'Open']", "{}", "5000"), "(uint32 2,)")
            self.assertEqual(server.wait_for(lambda n: n["id"] == 2)["actions"],
                             ["default", "Open"])
            self.assertEqual(bus.call(dest, path, f"{dest}.Notify", "Orvel", "1", "", "Again",
                                      "", "[]", "{}", "0"), "(uint32 1,)")
            self.assertEqual(bus.call(dest, path, f"{dest}.GetServerInformation"),
                             "('orvel-test-notifications', 'orvel tests', '1.0', '1.2')")

            monitor = subprocess.Popen(
                ["dbus-monitor", "--address", bus.address,
                 "type='signal',interface='org.freedesktop.Notifications'"],
                stdout=subprocess.PIPE, text=True)
            try:
                time.sleep(0.5)  # the monitor must be subscribed before the signals go out
                server.click(2)
                time.sleep(0.5)
            finally:
                monitor.terminate()
            seen = monitor.communicate(timeout=5)[0]
            action_at = seen.find("member=ActionInvoked")
            closed_at = seen.find("member=NotificationClosed")
            self.assertTrue(0 <= action_at < closed_at, seen)
            self.assertIn('uint32 2\n   string "default"', seen)
            self.assertIn("uint32 2\n   uint32 2", seen)
            kinds = [e["event"] for e in server.events]
            self.assertEqual(kinds.count("get_capabilities"), 1)
            self.assertEqual(kinds.count("notify"), 3)

            # The name is taken: a second server on the same bus refuses to start.
            with self.assertRaises(RuntimeError):
                h.NotificationServer().start()

        # The capability list is configurable (here on a bus of its own, not exported).
        with h.DbusSession(export=False) as other, \
                h.NotificationServer(other.address, capabilities=["body", "body-markup"]):
            self.assertNotIn("DBUS_SESSION_BUS_ADDRESS", os.environ)
            self.assertEqual(other.call("org.freedesktop.Notifications",
                                        "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications.GetCapabilities"),
                             "(['body', 'body-markup'],)")


class DisplayTest(unittest.TestCase):
    def test_window_helpers_on_a_gtk4_window(self):
        paths = h.enter_sandbox()
        probe = os.path.join(paths["dir"], "probe.py")
        with open(probe, "w") as f:
            f.write(PROBE)
        os.chmod(probe, 0o755)
        with h.Display() as display, h.DbusSession() as bus, h.FakeXdgOpen() as opener:
            display.start_wm()
            self.assertTrue(os.path.exists(f"/tmp/.X11-unix/X{display.number}"))
            # Inherited by accident, the variable must not reach the program.
            os.environ["ORVEL_START_HIDDEN"] = "1"
            try:
                process = h.OrvelProcess(exe=probe, args=["Orvel"], display=display, echo=False)
            finally:
                del os.environ["ORVEL_START_HIDDEN"]
            with process:
                ready = json.loads(process.wait_for_stderr('"event": "ready"', timeout=30)
                                   .split("probe: ", 1)[1])
                self.assertIsNone(ready["hidden"])
                self.assertEqual(ready["display"], display.name)
                self.assertEqual(ready["bus"], bus.address)
                self.assertEqual(ready["home"], paths["home"])

                window = process.find_window(timeout=30)
                self.assertTrue(display.is_visible(window))
                self.assertEqual(display.search_windows(name="^Orvel$", pid=process.pid),
                                 [window])
                h.wait_until(lambda: display.active_window() == window, 10,
                             what="the new window to become active")
                geometry = display.window_geometry(window)
                self.assertEqual((geometry["width"], geometry["height"]), (500, 400))

                # The swatch fills the lower part of the window: its colour is on screen there.
                shot = os.path.join(paths["dir"], "screen.png")
                h.wait_until(lambda: h.pixel_at(
                    display.screenshot(shot), geometry["x"] + 250, geometry["y"] + 300)
                    == (0x33, 0x66, 0xCC), 10, what="the swatch on screen")
                image = h.Image(shot)
                self.assertEqual((image.width, image.height), (1600, 1000))
                self.assertEqual(image.pixel(geometry["x"] + 250, geometry["y"] + 300),
                                 (0x33, 0x66, 0xCC))
                self.assertGreater(image.count((0x33, 0x66, 0xCC), (geometry["x"],
                                   geometry["y"], 500, 400)), 500 * 250)
                self.assertEqual(image.count((0x33, 0x66, 0xCC), (0, 0, 1600, 1000)),
                                 image.count((0x33, 0x66, 0xCC), (geometry["x"], geometry["y"],
                                                                  500, 400)))
                window_shot = display.wait_for_content(window, os.path.join(paths["dir"], "w.png"))
                self.assertEqual((window_shot.width, window_shot.height), (500, 400))

                # Typed text reaches the focused entry through XTEST.
                display.click_in(window, 250, 15)
                display.type("hi there", window=window)
                h.wait_until(lambda: any(e["value"] == "hi there"
                                         for e in probe_events(process, "text")), 10,
                             what="typed text")

                # The close request reaches the toolkit as close-request; the window stays.
                display.wm_close(window)
                h.wait_until(lambda: probe_events(process, "close-request"), 10,
                             what="close-request")
                self.assertTrue(display.is_visible(window))

                display.minimize(window)
                h.wait_until(lambda: display.is_minimized(window), 10, what="minimised")
                self.assertFalse(display.is_visible(window))
                display.activate(window)
                h.wait_until(lambda: display.is_visible(window)
                             and not display.is_minimized(window), 10, what="restored")

                display.key("ctrl+q", window=window)
                self.assertEqual(process.wait_exit(timeout=10), 42)
                self.assertTrue(any(e["name"] == "q" and e["ctrl"]
                                    for e in probe_events(process, "key")))
                self.assertFalse(display.exists(window))

            # Outside links go to the recording xdg-open first on PATH.
            subprocess.run(["xdg-open", "https://example.org/a?b=1"], check=True)
            self.assertEqual(opener.wait_for(timeout=5)["argv"], ["https://example.org/a?b=1"])
            if os.path.exists("/usr/bin/xdg-open"):  # covered too, where xdg-utils is installed
                subprocess.run(["/usr/bin/xdg-open", "mailto:a@example.org"], check=True)
                opener.wait_for(lambda c: c["argv"] == ["mailto:a@example.org"], timeout=5)

    def test_terminate_and_missing_window(self):
        paths = h.enter_sandbox()
        script = os.path.join(paths["dir"], "sleeper.py")
        with open(script, "w") as f:
            f.write("#!/usr/bin/python3\nimport sys, time\n"
                    "print('orvel-update: check failed: test', file=sys.stderr, flush=True)\n"
                    "time.sleep(60)\n")
        os.chmod(script, 0o755)
        with h.Display() as display:
            process = h.OrvelProcess(exe=script, display=display, echo=False)
            self.assertEqual(process.wait_for_stderr("check failed", timeout=10),
                             "orvel-update: check failed: test")
            with self.assertRaises(TimeoutError):
                process.wait_exit(timeout=0.5)
            with self.assertRaises(TimeoutError):
                process.find_window(timeout=1)
            self.assertEqual(process.terminate(), -15)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main(verbosity=2)
