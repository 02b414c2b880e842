#!/usr/bin/python3
"""Badge latency of the real program: from navigator.setAppBadge in the page to the
launcher-entry update a dock hears on the session bus (goal: under 20 ms).

  sudo /usr/bin/python3 bench/badge_bench.py [--build-dir build/ci] [--rounds 5] [--calls 40]

Run on demand, never as a test. It runs inside the tests' sandbox (private network, /tmp,
HOME, a session bus of its own with a recording listener) and needs root.

In each round a fresh Orvel shows a page that sets the badge to a new count every 100 ms,
noting the wall-clock time right before each call; the listener notes when each update
arrives. Both clocks are this machine's: the listener's monotonic time is moved onto the wall
clock. Figures: median, 95th percentile and worst over every call of every round.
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
import orvel_harness as h  # noqa: E402

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>badge latency</title></head>
<body><p>badge latency</p>
<script>
  'use strict';
  function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
  async function run() {
    await sleep(500);
    const calls = [];
    for (let i = 1; i <= %(calls)d; i++) {
      const before = performance.timeOrigin + performance.now();
      await navigator.setAppBadge(i);
      calls.push({count: i, wall_ms: before});
      await sleep(100);
    }
    await fetch('/report', {method: 'POST', body: JSON.stringify({event: 'done', calls: calls})});
  }
  window.addEventListener('load', run);
</script></body></html>
"""


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "ci"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("--out", default=os.path.join(SOURCE, "build", "badge_bench.json"))
    args = parser.parse_args()
    os.environ["ORVEL_BUILD_DIR"] = os.path.abspath(args.build_dir)
    out_path = os.path.abspath(args.out)
    page = PAGE % {"calls": args.calls}

    latencies, per_round, missing = [], [], 0
    with h.desktop() as desk, h.LauncherEntryListener() as dock:
        for round_index in range(args.rounds):
            with h.HttpsServer(routes={"/": lambda handler: h.respond(
                    handler, 200, page, "text/html; charset=utf-8")}) as server, \
                    h.OrvelProcess(display=desk.display, echo=False) as orvel:
                seen_before = len(dock.updates)
                done = server.wait_for_report(lambda r: r.get("event") == "done", timeout=180)
                dock.wait_for(lambda u: u["properties"].get("count") == args.calls,
                              start=seen_before, timeout=30)
                offset = time.time() - time.monotonic()
                heard = {}
                for update in dock.updates[seen_before:]:
                    heard.setdefault(update["properties"].get("count"), update["time"])
                values = []
                for call in done["calls"]:
                    if call["count"] not in heard:
                        missing += 1
                        continue
                    values.append((heard[call["count"]] + offset) * 1000 - call["wall_ms"])
                orvel.terminate()
            latencies.extend(values)
            per_round.append(statistics.median(values))
            print(f"round {round_index + 1}: median {statistics.median(values):.2f} ms, "
                  f"worst {max(values):.2f} ms over {len(values)} calls", flush=True)

    result = {"latency_ms": latencies, "round_medians_ms": per_round, "missing": missing,
              "median_ms": statistics.median(latencies),
              "p95_ms": percentile(latencies, 0.95), "max_ms": max(latencies),
              "load": open("/proc/loadavg").read().split()[:3]}
    with open(out_path, "w") as f:
        json.dump(result, f, indent=1)
    print(f"setAppBadge to the launcher-entry update: median {result['median_ms']:.2f} ms, "
          f"95th percentile {result['p95_ms']:.2f} ms, worst {result['max_ms']:.2f} ms "
          f"({len(latencies)} calls, {missing} missing; goal under 20 ms)")
    print(f"raw figures: {out_path}")
    return 0 if missing == 0 else 1


if __name__ == "__main__":
    h.enter_sandbox()
    sys.exit(main())
