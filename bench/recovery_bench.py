#!/usr/bin/python3
"""How fast Orvel's window comes back to the live application by itself.

  sudo /usr/bin/python3 bench/recovery_bench.py [--build-dir build/bench] [--rounds 5]
                                                [--out results.json]

Three measurements per round, each with a fresh program in the tests' sandbox (private network,
mount and PID namespaces, own Xvfb and session bus), on the test pages served over HTTPS on
loopback:

- server back: the program starts while its server resets every connection; after the third
  failed attempt the real server takes over the port, and the time from then to the page's
  load event is set against the retry pause that was due (goal: within it);
- network change: the same, but after the fourth failed attempt (the next one due about 16 s
  later) the server comes back and an address is added to the loopback interface, which the
  system's network monitor reports as a network change; time from the change to the load event
  (goal: under 1 s);
- web process killed: SIGKILL to the page's web process once the page has loaded; time from
  the kill to the reloaded page's load event, against the cold start of the same program (start
  to load event; goal: under 1.5x).

Runs on demand, never as a test. Needs root (the sandbox) and a build tree with orvel-local.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "gui"))
import orvel_harness as h  # noqa: E402
from test_recovery import ResetListener, web_process  # noqa: E402

PAGES = os.path.join(SOURCE, "tests", "fixtures", "pages")
FIRST_PAUSE = 2.0


def load_after(server, after, timeout=120):
    """The monotonic time at which the first load report after `after` arrived."""
    def arrived():
        for request in server.requests:
            if request["url_path"] != "/report" or request["time"] < after:
                continue
            try:
                if json.loads(request["body"]).get("event") == "load":
                    return request["time"]
            except ValueError:
                continue
        return None
    return h.wait_until(arrived, timeout, interval=0.01, what="the load report")


def request_after(server, after, timeout=120):
    """The monotonic time at which the page itself was first asked for after `after`."""
    return h.wait_until(lambda: next((r["time"] for r in server.requests
                                      if r["url_path"] == "/" and r["time"] >= after), None),
                        timeout, interval=0.01, what="the page request")


def server_back(desk, failures):
    """Seconds from the server's return to the load event, and the nominal pause due then."""
    listener = ResetListener()
    with h.OrvelProcess(display=desk.display, echo=False) as orvel:
        try:
            h.wait_until(lambda: len(listener.attempts()) >= failures, 180,
                         what=f"{failures} failed attempts")
        finally:
            listener.close()
        with h.HttpsServer(PAGES) as server:
            back = time.monotonic()
            loaded = load_after(server, back)
            orvel.terminate()
    # The pause after attempt n is 2 s doubled n-1 times, give or take a tenth.
    due = FIRST_PAUSE * 2 ** (failures - 1)
    return loaded - back, due


def network_change(desk, round_number):
    listener = ResetListener()
    with h.OrvelProcess(display=desk.display, echo=False) as orvel:
        try:
            h.wait_until(lambda: len(listener.attempts()) >= 4, 180, what="four failed attempts")
        finally:
            listener.close()
        with h.HttpsServer(PAGES) as server:
            address = f"10.77.{round_number % 250}.1/32"
            changed = time.monotonic()
            subprocess.run(["ip", "addr", "add", address, "dev", "lo"], check=True)
            loaded = load_after(server, changed)
            requested = request_after(server, changed)
            subprocess.run(["ip", "addr", "del", address, "dev", "lo"], check=True)
            orvel.terminate()
    return loaded - changed, requested - changed


def kill_and_cold_start(desk):
    with h.HttpsServer(PAGES) as server:
        started = time.monotonic()
        with h.OrvelProcess(display=desk.display, echo=False) as orvel:
            cold = load_after(server, started) - started
            time.sleep(1)
            pid = web_process(orvel)
            killed = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            back = load_after(server, killed) - killed
            orvel.terminate()
    return cold, back


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "ci"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out")
    args = parser.parse_args()
    os.environ["ORVEL_BUILD_DIR"] = os.path.abspath(args.build_dir)
    os.environ["ORVEL_SOURCE_DIR"] = SOURCE
    h.enter_sandbox()
    results = {"server_back_s": [], "server_back_due_s": [], "network_change_s": [],
               "network_change_request_s": [], "cold_start_s": [], "kill_to_load_s": [],
               "load_average": []}
    with h.desktop(notifications=False) as desk:
        for round_number in range(args.rounds):
            latency, due = server_back(desk, failures=3)
            results["server_back_s"].append(latency)
            results["server_back_due_s"].append(due)
            loaded, requested = network_change(desk, round_number)
            results["network_change_s"].append(loaded)
            results["network_change_request_s"].append(requested)
            cold, back = kill_and_cold_start(desk)
            results["cold_start_s"].append(cold)
            results["kill_to_load_s"].append(back)
            with open("/proc/loadavg") as f:
                results["load_average"].append(float(f.read().split()[0]))
            print(json.dumps({k: round(v[-1], 3) for k, v in results.items()}), flush=True)
    median = {k: statistics.median(v) for k, v in results.items()}
    worst = {k: max(v) for k, v in results.items()}
    print(f"server back -> load event: median {median['server_back_s']:.2f} s, worst "
          f"{worst['server_back_s']:.2f} s (pause due: {median['server_back_due_s']:.0f} s "
          f"+-10 %)")
    print(f"network change -> load event: median {median['network_change_s']:.2f} s, worst "
          f"{worst['network_change_s']:.2f} s (goal < 1 s); to the page's request: median "
          f"{median['network_change_request_s']:.2f} s")
    print(f"web process kill -> load event: median {median['kill_to_load_s']:.2f} s; cold start "
          f"{median['cold_start_s']:.2f} s; ratio "
          f"{median['kill_to_load_s'] / median['cold_start_s']:.2f} (goal < 1.5)")
    print(f"1-min load average during the rounds: median {median['load_average']:.1f}")
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"rounds": results, "median": median, "worst": worst}, f, indent=1)


if __name__ == "__main__":
    main()
