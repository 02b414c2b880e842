#!/usr/bin/python3
"""Soak of the real program: 10,000 notifications, 10,000 badge updates, 1,000 in-app
navigations, 500 outside-link hand-overs, 200 second launches and 100 hide/show cycles, with
Orvel's own process (not its web processes) watched throughout: resident memory, threads and
open files. The notifications carry tags that replace one another, a third are closed by the
page, and the notification server reports clicks on and ends of the others as they arrive, so
that the bookkeeping of which notification belongs to which page instance is soaked too, across
the navigations that leave its documents behind.

  sudo /usr/bin/python3 bench/soak.py [--build-dir build/ci] [--out soak.json]

Run on demand, never as a test. It runs inside the tests' sandbox (private network, /tmp, HOME,
session bus with a recording notification server and a recording launcher-entry listener, a
recording xdg-open) and needs root.

The page drives itself: each step posts ten notifications and sets the badge ten times (each
time to a new count, so each one reaches the bus), every other step also tries to
leave for an outside address (the routing hands it to the browser and the page stays), then
it navigates to the next step within the application. Meanwhile this script launches Orvel a
second time after every fifth step, closing the window first after every tenth, so each
of those launches is a hide/show cycle. Figures: resident memory growth from the end of the
first 10 % of the steps to the end (goal under 10 MiB), threads and open files at the end
against the start (goal: back to the start), and whether the program is still running.
"""

import argparse
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
import orvel_harness as h  # noqa: E402

STEPS = 1000
NOTIFICATIONS_PER_STEP = 10
BADGES_PER_STEP = 10    # 10,000 badge updates
HAND_OVER_EVERY = 2     # 500 hand-overs
LAUNCH_EVERY = 5        # 200 second launches
HIDE_EVERY = 10         # 100 of them after closing the window

SOAK_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>soak</title></head>
<body><p>soak</p>
<script>
  'use strict';
  const STEPS = %(steps)d;
  function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
  async function run() {
    const step = Number(new URLSearchParams(location.search).get('step') || 0);
    for (let i = 0; i < %(per_step)d; i++) {
      // Half carry one of three tags, so that notifications replace one another; each third
      // is closed by the page at once; every instance listens for its click and end.
      const options = {body: 'step ' + step + ' <b>' + i + '</b>'};
      if (i %% 2 === 0) options.tag = 'soak-' + (i %% 3);
      const n = new Notification('soak ' + step + '.' + i, options);
      n.onclick = () => { window.clicks = (window.clicks || 0) + 1; };
      n.addEventListener('close', () => { window.closes = (window.closes || 0) + 1; });
      if (i %% 3 === 0) n.close();
    }
    const badges = [];
    for (let i = 1; i <= %(badges_per_step)d; i++) {
      badges.push(navigator.setAppBadge(step * %(badges_per_step)d + i));
    }
    await Promise.all(badges);
    if (step %% %(hand_over_every)d === 1) {
      // Routed to the browser; the page stays. A moment for the decision before moving on.
      location.assign('https://example.org/soak/' + step);
      await sleep(150);
    }
    await fetch('/report', {method: 'POST', body: JSON.stringify({event: 'step', step: step})});
    if (step + 1 < STEPS) {
      location.assign('/soak?step=' + (step + 1));
    } else {
      await fetch('/report', {method: 'POST', body: JSON.stringify({event: 'done'})});
    }
  }
  window.addEventListener('load', run);
</script></body></html>
""" % {"steps": STEPS, "per_step": NOTIFICATIONS_PER_STEP, "badges_per_step": BADGES_PER_STEP,
       "hand_over_every": HAND_OVER_EVERY}


# Waits, as a plain application page, until the soak is told to begin.
START_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>start</title></head><body>
<script>
  'use strict';
  async function run() {
    while ((await fetch('/go', {cache: 'no-store'})).status !== 200) {
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    location.assign('/soak?step=0');
  }
  run();
</script></body></html>
"""


def sample(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return {"rss_kib": int(fields["VmRSS"].split()[0]),
            "threads": len(os.listdir(f"/proc/{pid}/task")),
            "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "time": time.monotonic()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "ci"))
    parser.add_argument("--out", default=os.path.join(SOURCE, "build", "soak.json"))
    parser.add_argument("--settle", type=float, default=10.0,
                        help="seconds of quiet before the last sample")
    args = parser.parse_args()
    os.environ["ORVEL_BUILD_DIR"] = os.path.abspath(args.build_dir)
    out_path = os.path.abspath(args.out)

    with h.desktop() as desk, h.LauncherEntryListener() as dock:
        routes = {"/": lambda handler: h.respond(handler, 200, START_PAGE,
                                                 "text/html; charset=utf-8"),
                  "/go": h.status_route(404),
                  "/soak": lambda handler: h.respond(handler, 200, SOAK_PAGE,
                                                     "text/html; charset=utf-8")}
        with h.HttpsServer(routes=routes) as server, \
                h.OrvelProcess(display=desk.display, echo=False) as orvel:
            window = orvel.find_window(timeout=120)
            server.wait_for_request(lambda r: r["url_path"] == "/go", timeout=120)
            time.sleep(5)
            samples = {"start": sample(orvel.pid)}
            progress = {"step": -1}
            launches = {"done": 0, "hidden": 0, "failed": 0}
            stop = threading.Event()

            def steps_done():
                return max([r["step"] for r in server.reports if r.get("event") == "step"],
                           default=-1)

            def launcher():
                # After every fifth step a second launch; after every tenth the window is
                # closed (hidden) first, and the launch brings it back.
                next_step = LAUNCH_EVERY - 1
                while not stop.is_set() and next_step < STEPS:
                    if steps_done() < next_step:
                        time.sleep(0.05)
                        continue
                    if (next_step + 1) % HIDE_EVERY == 0:
                        desk.display.wm_close(window)
                        launches["hidden"] += 1
                    second = h.OrvelProcess(display=desk.display, echo=False)
                    try:
                        code = second.wait_exit(60)
                    except TimeoutError:
                        second.terminate()
                        code = None
                    launches["done"] += 1
                    if code != 0:
                        launches["failed"] += 1
                    next_step += LAUNCH_EVERY

            reported = {"clicks": 0, "ends": 0}

            def desktop_user():
                # Every third notification is clicked (the server then reports its end), every
                # third other one expires; the rest stay until Orvel forgets them.
                seen = 0
                while not stop.is_set():
                    posted = desk.notifications.notifications
                    for n in posted[seen:]:
                        if n["id"] % 3 == 0:
                            desk.notifications.click(n["id"])
                            reported["clicks"] += 1
                        elif n["id"] % 3 == 1:
                            desk.notifications.close(n["id"], reason=1)
                            reported["ends"] += 1
                    seen = len(posted)
                    time.sleep(0.05)

            driver = threading.Thread(target=launcher, daemon=True)
            driver.start()
            user = threading.Thread(target=desktop_user, daemon=True)
            user.start()
            server.add_route("/go", h.status_route(200))
            started = time.monotonic()
            series = []
            while True:
                step = steps_done()
                if step != progress["step"]:
                    progress["step"] = step
                    if step % 50 == 0 or step == STEPS // 10:
                        series.append({"step": step, **sample(orvel.pid)})
                    if step == STEPS // 10 - 1 and "tenth" not in samples:
                        samples["tenth"] = sample(orvel.pid)
                if any(r.get("event") == "done" for r in server.reports):
                    break
                if orvel.poll() is not None:
                    break
                if time.monotonic() - started > 3 * 3600:
                    break
                time.sleep(0.1)
            stop.set()
            driver.join(120)
            user.join(120)
            time.sleep(args.settle)
            alive = orvel.poll() is None
            if alive:
                samples["end"] = sample(orvel.pid)
            notifications = len(desk.notifications.notifications)
            badge_counts = {u["properties"].get("count") for u in dock.updates}
            badges = len([n for n in badge_counts if n])
            hand_overs = len([c for c in desk.opener.calls
                              if c["argv"] and c["argv"][0].startswith("https://example.org/")])
            drops = [line for line in orvel.stderr_lines if "dropping the oldest" in line]
            elapsed = time.monotonic() - started

    result = {"samples": samples, "series": series, "alive": alive, "steps": progress["step"] + 1,
              "notifications_received": notifications, "badge_counts_received": badges,
              "hand_overs": hand_overs,
              "launches": launches, "drop_lines": drops, "seconds": elapsed,
              "desktop_reports": reported}
    with open(out_path, "w") as f:
        json.dump(result, f, indent=1)
    start, tenth, end = samples["start"], samples.get("tenth"), samples.get("end")
    print(f"steps {result['steps']}, notifications received {notifications}, badge counts "
          f"received {badges}, "
          f"hand-overs {hand_overs}, second launches {launches['done']} "
          f"({launches['hidden']} after hiding, {launches['failed']} failed), "
          f"{elapsed:.0f} s, alive: {alive}")
    if tenth and end:
        print(f"resident memory: start {start['rss_kib'] / 1024:.1f} MiB, after 10 % "
              f"{tenth['rss_kib'] / 1024:.1f} MiB, end {end['rss_kib'] / 1024:.1f} MiB, growth "
              f"after 10 %: {(end['rss_kib'] - tenth['rss_kib']) / 1024:.1f} MiB")
        print(f"threads: start {start['threads']}, end {end['threads']}; open files: start "
              f"{start['fds']}, end {end['fds']}")
    print(f"raw figures: {out_path}")
    return 0 if alive else 1


if __name__ == "__main__":
    h.enter_sandbox()
    sys.exit(main())
