#!/usr/bin/python3
"""A service worker's notification to the desktop: from the worker's call of
registration.showNotification to the Notify call arriving at the session bus's notification
server, beside the same measure for the page's own `new Notification` (goal: the worker's
within 1.2x of the page's).

  sudo /usr/bin/python3 bench/worker_notification_bench.py [--build-dir build/ci]
                                                           [--rounds 30] [--out FILE]

Runs in the tests' sandbox (private /tmp, network, display and session bus) with the tests'
recording notification server and the chat fixture of tests/gui/test_worker_notifications.py.
Rounds alternate between the page and the worker, one notification at a time, each with a
title of its own. The start is the wall-clock time the page or the worker took just before its
call (performance.timeOrigin + performance.now()), the end the server's monotonic time of the
Notify call; both are brought onto one clock by this process's offset between the two clocks.
Run on demand, never as a test; print the load average next to the figures.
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
from test_worker_notifications import CAPABILITIES, CHAT, Chat, Steps  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.build_dir:
        os.environ["ORVEL_BUILD_DIR"] = os.path.abspath(args.build_dir)
    load_before = os.getloadavg()
    steps = Steps()
    routes = {"/": h.file_route(os.path.join(CHAT, "index.html"), "text/html; charset=utf-8"),
              "/next": steps.route,
              "/frame.html": h.file_route(os.path.join(CHAT, "frame.html"),
                                              "text/html; charset=utf-8"),
                  "/sw.js": h.file_route(os.path.join(CHAT, "sw.js"),
                                     "text/javascript; charset=utf-8")}
    times = {"page": [], "worker": []}
    with h.desktop(capabilities=CAPABILITIES) as desk, \
            h.HttpsServer(None, routes=routes) as server, \
            h.OrvelProcess(display=desk.display, echo=False) as orvel:
        chat = Chat(desk, server, orvel, steps)
        chat.report(event="ready", **{"from": "page"})
        # The wall clock less the monotonic one, the latter being the server's clock too.
        offset = time.time() - time.monotonic()
        for i in range(args.rounds * 2):
            source = "page" if i % 2 == 0 else "worker"
            name = f"b{i}"
            title = f"bench: {source} {i}"
            if source == "page":
                started = chat.step(do="notify", name=name, title=title)["at"]
            else:
                chat.worker(do="notify", name=name, title=title)
                started = chat.report(event="shown", name=name, **{"from": "worker"})["at"]
            posted = chat.notes.wait_for(lambda n, t=title: n["summary"] == t, timeout=30)
            times[source].append(posted["time"] - (started / 1000.0 - offset))
            chat.notes.close(posted["id"])
    ms = {k: [round(t * 1000, 2) for t in v] for k, v in times.items()}
    page = statistics.median(times["page"]) * 1000
    worker = statistics.median(times["worker"]) * 1000
    result = {
        "rounds": args.rounds,
        "page_to_notify_ms": ms["page"],
        "worker_to_notify_ms": ms["worker"],
        "median_page_ms": round(page, 2),
        "median_worker_ms": round(worker, 2),
        "ratio": round(worker / page, 2) if page > 0 else None,
        "load_before": load_before, "load_after": os.getloadavg(),
    }
    print(f"showNotification in the service worker to Notify on the bus: median "
          f"{result['median_worker_ms']} ms, worst {max(ms['worker'])} ms; the page's own "
          f"new Notification: median {result['median_page_ms']} ms, worst {max(ms['page'])} ms; "
          f"ratio {result['ratio']} (goal <= 1.2); "
          f"load {load_before[0]:.2f} -> {result['load_after'][0]:.2f}")
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()
