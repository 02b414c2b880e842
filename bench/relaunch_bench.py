#!/usr/bin/python3
"""Relaunch while running: how quickly a second launch brings the running program's window
back, and how long the second process itself lives, for Orvel as built (the launcher that hands
over before loading the toolkit), an older Orvel executable given with --before, and Chromium
in --app mode (a second `chromium --app` to the load of its new app window). Also the first
launch of each Orvel (start to the page's load event), to show that the launcher costs the
first instance nothing. "orvel, with a token" relaunches as a desktop's launcher does, with a
startup id in DESKTOP_STARTUP_ID, which the launch first passes to the running instance on the
session bus.

  sudo /usr/bin/python3 bench/relaunch_bench.py [--build-dir build/ci] [--before PATH]
                                                [--rounds 15] [--out FILE]

Runs in the tests' sandbox (private /tmp, network, display and session bus). Times are taken
with the monotonic clock of this process: "visible" is when the page's visibilitychange report
reaches the test server (the window is mapped and shown by then), "exit" when the second
process has ended. The instance is hidden again (close request) between rounds. Run on demand,
never as a test; print the load average next to the figures.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
import orvel_harness as h  # noqa: E402

sys.path.insert(0, HERE)
from gui_bench import CHROMIUM, spki_hash, wait_report, stop_tree, process_tree  # noqa: E402

PAGES = os.path.join(SOURCE, "tests", "fixtures", "pages")


def report_since(server, event, since, predicate=lambda body: True, timeout=60):
    def match(request):
        if request["url_path"] != "/report" or request["time"] < since:
            return False
        body = json.loads(request["body"] or b"{}")
        return body.get("event") == event and predicate(body)
    return server.wait_for_request(match, timeout=timeout)


def orvel_rounds(name, exe, desk, server, work, rounds, with_token=False):
    """First launch, then `rounds` relaunches of a hidden instance (with a desktop's startup
    id in the environment when with_token)."""
    profile = h.new_profile(tempfile.mkdtemp(prefix=f"{name}-", dir=work))["profile"]
    env = dict(os.environ, DISPLAY=desk.display.name, ORVEL_START_HIDDEN="1", **profile)
    started = time.monotonic()
    first = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = {"first_launch_s": None, "second_exit_s": [], "relaunch_visible_s": []}
    pids = [first.pid]
    try:
        loaded = wait_report(server, "load", started, 60)
        result["first_launch_s"] = loaded["time"] - started
        env_second = dict(env)
        env_second.pop("ORVEL_START_HIDDEN")
        window = None
        for index in range(rounds):
            time.sleep(0.5)  # let the hidden instance settle
            if with_token:
                env_second["DESKTOP_STARTUP_ID"] = f"orvel-bench-{os.getpid()}-{index}_TIME0"
            begin = time.monotonic()
            second = subprocess.Popen([exe, "--from-the-launcher"], env=env_second,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            second.wait(60)
            ended = time.monotonic()
            shown = report_since(server, "visibility", begin,
                                 lambda body: body.get("visible") == "visible")
            result["second_exit_s"].append(ended - begin)
            result["relaunch_visible_s"].append(shown["time"] - begin)
            if window is None:
                window = h.wait_until(
                    lambda: next(iter(desk.display.search_windows(
                        name=f"^{h.MAIN_WINDOW_TITLE}$", pid=first.pid, only_visible=True)),
                        None), 30, what="the main window")
            hide_at = time.monotonic()
            desk.display.wm_close(window)
            report_since(server, "visibility", hide_at,
                         lambda body: body.get("visible") == "hidden")
            print(f"{name} round {index + 1}: exit {result['second_exit_s'][-1] * 1000:.1f} ms, "
                  f"visible {result['relaunch_visible_s'][-1] * 1000:.1f} ms", flush=True)
        pids = process_tree(first.pid)
    finally:
        stop_tree(first, pids)
    return result


def first_launches(programs, desk, server, work, rounds):
    """Start to load event of each Orvel, taking turns round by round (the order rotates), so
    caches and other load fall on both alike."""
    times = {name: [] for name in programs}
    names = list(programs)
    for index in range(rounds):
        shift = index % len(names)
        for name in names[shift:] + names[:shift]:
            profile = h.new_profile(tempfile.mkdtemp(prefix=f"{name}-first-", dir=work))
            env = dict(os.environ, DISPLAY=desk.display.name, **profile["profile"])
            started = time.monotonic()
            process = subprocess.Popen([programs[name]], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pids = [process.pid]
            try:
                times[name].append(wait_report(server, "load", started, 60)["time"] - started)
                pids = process_tree(process.pid)
            finally:
                stop_tree(process, pids)
            print(f"{name} first launch {index + 1}: {times[name][-1] * 1000:.0f} ms", flush=True)
    return times


def chromium_rounds(desk, server, work, rounds, sandbox):
    profile = h.new_profile(tempfile.mkdtemp(prefix="chromium-", dir=work))
    origin = h.LOCAL_ORIGIN + "/"
    argv = [CHROMIUM, f"--app={origin}", "--no-sandbox",
            f"--user-data-dir={os.path.join(profile['home'], 'chromium')}",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--ozone-platform=x11",
            "--disable-gpu", "--password-store=basic",
            f"--ignore-certificate-errors-spki-list={spki_hash(sandbox['cert'])}",
            "--window-size=1100,760"]
    env = dict(os.environ, DISPLAY=desk.display.name, **profile["profile"])
    started = time.monotonic()
    first = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    result = {"first_launch_s": None, "second_exit_s": [], "relaunch_visible_s": []}
    pids = [first.pid]
    try:
        result["first_launch_s"] = wait_report(server, "load", started, 60)["time"] - started
        for index in range(rounds):
            time.sleep(0.5)
            begin = time.monotonic()
            second = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            second.wait(60)
            ended = time.monotonic()
            # A relaunch opens another app window, whose page load is the first sign of it.
            loaded = wait_report(server, "load", begin, 60)
            result["second_exit_s"].append(ended - begin)
            result["relaunch_visible_s"].append(loaded["time"] - begin)
            print(f"chromium round {index + 1}: exit {(ended - begin) * 1000:.1f} ms, "
                  f"new window loaded {(loaded['time'] - begin) * 1000:.1f} ms", flush=True)
        pids = process_tree(first.pid)
    finally:
        stop_tree(first, pids)
    return result


def summary(results):
    lines = ["| program | first launch to load (median) | second process (exec to exit) | "
             "relaunch to visible |", "|---|---|---|---|"]
    for name, r in results.items():
        first = r.get("first_launches_s") or [r["first_launch_s"]]
        lines.append(f"| {name} | {statistics.median(first) * 1000:.0f} ms | "
                     f"{statistics.median(r['second_exit_s']) * 1000:.1f} ms | "
                     f"{statistics.median(r['relaunch_visible_s']) * 1000:.1f} ms |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "ci"))
    parser.add_argument("--before", help="an older orvel-local executable to compare with")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--no-chromium", action="store_true")
    parser.add_argument("--out")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    programs = {"orvel": os.path.join(build_dir, "src", "main", "orvel-local")}
    if options.before:
        programs["orvel before"] = os.path.abspath(options.before)
    load_before = open("/proc/loadavg").read().split()[:3]
    results = {}
    with h.desktop(notifications=False, opener=False) as desk, h.HttpsServer(PAGES) as server:
        work = tempfile.mkdtemp(prefix="relaunch-", dir=desk.sandbox["dir"])
        for name, exe in programs.items():
            results[name] = orvel_rounds(name, exe, desk, server, work, options.rounds)
        results["orvel, with a token"] = orvel_rounds(
            "orvel, with a token", programs["orvel"], desk, server, work, options.rounds,
            with_token=True)
        for name, times in first_launches(programs, desk, server, work,
                                          options.rounds).items():
            results[name]["first_launches_s"] = times
        if not options.no_chromium and os.path.exists(CHROMIUM):
            results["chromium --app"] = chromium_rounds(desk, server, work, options.rounds,
                                                        desk.sandbox)
    load_after = open("/proc/loadavg").read().split()[:3]
    text = summary(results)
    print(text)
    print(f"load average before {' '.join(load_before)}, after {' '.join(load_after)}")
    if options.out:
        with open(options.out, "w") as f:
            json.dump({"results": results, "load_before": load_before,
                       "load_after": load_after}, f, indent=1)


if __name__ == "__main__":
    main()
