#!/usr/bin/python3
"""A notification click to the window: how quickly ActionInvoked(id, "default") on the session
bus brings Orvel's hidden window back, with the page's notification instance told of the click.

  sudo /usr/bin/python3 bench/notification_click_bench.py [--build-dir build/ci] [--rounds 15]
                                                          [--out FILE]

Runs in the tests' sandbox (private /tmp, network, display and session bus) with the tests'
recording notification server. Each round: the window is hidden (close request), the page
posts a notification, the server emits ActivationToken and ActionInvoked for it. Times are
taken with the monotonic clock of this process from just before the server is told to emit:
"visible" is when the page's visibilitychange report reaches the test server (the window is
mapped and shown by then), "click" when the page's report of its onclick does. The goal's
figure comes from instances that report nothing themselves; with reporting handlers, their
reports queue before the visibility report and the figure is given apart. The same rounds
are then run for a second launch (the process started to the window visible), the other way
back to the window, as the reference measured in the same conditions. Run on demand, never as a
test; print the load average next to the figures.
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "gui"))
import orvel_harness as h  # noqa: E402
from test_notification_clicks import PAGE, Steps  # noqa: E402


def report_since(server, since, timeout=60, **match):
    def matches(request):
        if request["url_path"] != "/report" or request["time"] < since:
            return False
        body = json.loads(request["body"] or b"{}")
        return all(body.get(k) == v for k, v in match.items())
    return server.wait_for_request(matches, timeout=timeout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.build_dir:
        os.environ["ORVEL_BUILD_DIR"] = os.path.abspath(args.build_dir)
    load_before = os.getloadavg()
    steps = Steps()
    routes = {"/": h.file_route(PAGE, "text/html; charset=utf-8"), "/next": steps.route}
    visible, clicked, relaunched, with_handlers = [], [], [], []
    with h.desktop() as desk, h.HttpsServer(None, routes=routes) as server, \
            h.OrvelProcess(display=desk.display, echo=False,
                           env_extra={"ORVEL_START_HIDDEN": "1"}) as orvel:
        notes = desk.notifications
        report_since(server, 0, event="ready")
        for i in range(args.rounds):
            if orvel.windows(only_visible=True):
                desk.display.wm_close(orvel.find_window(visible=True))
                report_since(server, time.monotonic() - 60, state="hidden",
                             event="visibility")
                h.wait_until(lambda: orvel.windows(only_visible=True) == [], 30,
                             what="the window to hide")
                server.clear_requests()
            title = f"bench: round {i}"
            seq = steps.put(do="notify", name=f"r{i}", title=title)
            report_since(server, 0, event="done", seq=seq)
            posted = notes.wait_for(lambda n: n["summary"] == title, timeout=30)
            # The token first, as a server of version 1.2 sends it; the click is timed.
            notes.activation_token(posted["id"], f"bench-{i}")
            begin = time.monotonic()
            notes._command({"cmd": "action", "id": posted["id"], "key": "default"})
            shown = report_since(server, begin, event="visibility", state="visible")
            click = report_since(server, begin, event="click", name=f"r{i}", via="onclick")
            with_handlers.append(shown["time"] - begin)
            clicked.append(click["time"] - begin)
            notes.close(posted["id"])
            # The same with an instance that reports nothing itself: the page's own reports of
            # the click would otherwise queue before the visibility report.
            desk.display.wm_close(orvel.find_window(visible=True))
            report_since(server, time.monotonic() - 60, state="hidden", event="visibility")
            h.wait_until(lambda: orvel.windows(only_visible=True) == [], 30,
                         what="the window to hide")
            server.clear_requests()
            title = f"bench: quiet round {i}"
            seq = steps.put(do="notify", name=f"q{i}", title=title, quiet=True)
            report_since(server, 0, event="done", seq=seq)
            posted = notes.wait_for(lambda n: n["summary"] == title, timeout=30)
            notes.activation_token(posted["id"], f"bench-q{i}")
            begin = time.monotonic()
            notes._command({"cmd": "action", "id": posted["id"], "key": "default"})
            shown = report_since(server, begin, event="visibility", state="visible")
            visible.append(shown["time"] - begin)
            notes.close(posted["id"])
        # The same measure for a second launch, in the same conditions, as the reference: a
        # relaunch is the other way back to the window, with a goal of its own of 50 ms.
        for i in range(args.rounds):
            desk.display.wm_close(orvel.find_window(visible=True))
            report_since(server, time.monotonic() - 60, state="hidden", event="visibility")
            h.wait_until(lambda: orvel.windows(only_visible=True) == [], 30,
                         what="the window to hide")
            server.clear_requests()
            begin = time.monotonic()
            second = h.OrvelProcess(display=desk.display, echo=False)
            shown = report_since(server, begin, event="visibility", state="visible")
            relaunched.append(shown["time"] - begin)
            second.wait_exit(60)
    result = {
        "rounds": args.rounds,
        "click_to_visible_ms": [round(t * 1000, 2) for t in visible],
        "click_to_onclick_ms": [round(t * 1000, 2) for t in clicked],
        "with_reporting_handlers_to_visible_ms": [round(t * 1000, 2) for t in with_handlers],
        "median_with_reporting_handlers_ms": round(statistics.median(with_handlers) * 1000, 2),
        "median_visible_ms": round(statistics.median(visible) * 1000, 2),
        "worst_visible_ms": round(max(visible) * 1000, 2),
        "median_onclick_ms": round(statistics.median(clicked) * 1000, 2),
        "relaunch_to_visible_ms": [round(t * 1000, 2) for t in relaunched],
        "median_relaunch_ms": round(statistics.median(relaunched) * 1000, 2),
        "load_before": load_before, "load_after": os.getloadavg(),
    }
    print(f"notification click (ActionInvoked on the bus) to the window visible: median "
          f"{result['median_visible_ms']} ms, worst {result['worst_visible_ms']} ms "
          f"(goal < 50 ms); with the page reporting its onclick and listener first: median "
          f"{result['median_with_reporting_handlers_ms']} ms, to the onclick report: median "
          f"{result['median_onclick_ms']} ms; "
          f"reference, a second launch to the window visible: median "
          f"{result['median_relaunch_ms']} ms; "
          f"load {load_before[0]:.2f} -> {result['load_after'][0]:.2f}")
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
