#!/usr/bin/python3
"""The start-up timeline of a first launch: when each step happens, Orvel beside the floor.

  sudo /usr/bin/python3 bench/startup_phases.py [--build-dir build/marks] [--rounds 7]
      [--before DIR] [--chromium] [--results bench/results.md]

Orvel and the floor (bench/floor_webview.cpp) note their steps on standard error as
"startup-mark STEP SECONDS CPU", the monotonic clock and the processor time their own process
(the UI process, not its web and network processes) has used; Orvel does so only when built with the CMake
option ORVEL_STARTUP_MARKS=ON (off by default, so the shipped program writes nothing), and this
script configures and builds such a tree unless --no-build. The HTTPS server stamps the page's
requests on the same clock, and the page reports its first contentful paint (the Paint Timing
API) and its load event. Every step is given in seconds from the moment the process was
started (exec).

Steps, in order: exec; claim (the launcher holds the single-instance rendezvous); library (the
program library is loaded); services (the platform services are up); load-requested (the web
view was asked for the page); policy-answered (the navigation decision went back to the
engine); committed (the engine committed the page's load); first-request (the page's request
reached the server); first-paint (the page's first contentful paint); load (the page's load
event, as its report reaches the server); setup-done (start-up handed the main thread to the
loop); after-first-commit (the work that waits for the first commit ran). A step a program does
not have is left empty. A second table gives the UI process's processor time at each step it
notes: on a loaded machine the clock times spread widely, the processor time hardly does, so it
shows what the UI process does before the page's request even when the clock cannot.

--before DIR adds the orvel-local of an older tree (its launcher and program library copied
into DIR) as a third contender, so a change is measured in the same alternating rounds.

Runs inside the tests' sandbox like bench/gui_bench.py; needs root. Never part of the tests.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
import gui_bench as g  # noqa: E402
import orvel_harness as h  # noqa: E402

STEPS = ["claim", "library", "services", "load-requested", "policy-answered", "committed",
         "first-request", "first-paint", "load-finished", "load", "setup-done", "after-first-commit",
         "after-first-commit-done"]
SECTION_BEGIN = "<!-- startup-phases: written by bench/startup_phases.py -->"
SECTION_END = "<!-- /startup-phases -->"

# A page with some text to paint. It reports its first contentful paint and its load event with
# the wall-clock time, which the script moves onto the monotonic clock of the same machine.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>start-up timeline</title>
<style>body { font: 16px sans-serif; margin: 2em; } h1 { color: #246; }</style></head>
<body><h1>Start-up timeline</h1>
<p>A page with a heading, a paragraph and a script that reports when it was painted.</p>
<script>
  'use strict';
  function report(value) {
    return fetch('/report', {method: 'POST', body: JSON.stringify(value)}).catch(() => {});
  }
  const wall = (t) => performance.timeOrigin + t;
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        report({event: 'paint', name: entry.name, wall_ms: wall(entry.startTime)});
      }
    }).observe({type: 'paint', buffered: true});
  } catch (e) {
    report({event: 'paint-unsupported', error: String(e)});
  }
  window.addEventListener('load', () => {
    report({event: 'load', wall_ms: wall(performance.now())});
  });
</script></body></html>
"""


def read_marks(path):
    marks = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = re.match(r"startup-mark (\S+) ([\d.]+)(?: ([\d.]+))?$", line.strip())
                if m and m.group(1) not in marks:
                    cpu = float(m.group(3)) if m.group(3) else None
                    marks[m.group(1)] = (float(m.group(2)), cpu)
    except OSError:
        pass
    return marks


def one_start(server, contender, work, paint=True):
    """Starts the program once; returns {step: seconds after exec}."""
    process, started = contender.start(work)
    pids = [process.pid]
    log = None
    try:
        since = started
        loaded = g.wait_report(server, "load", since, 60)
        # The paint report may come after the load event's (a page that reports paint).
        if paint:
            try:
                server.wait_for_request(
                    lambda r: r["url_path"] == "/report" and r["time"] >= since and
                    json.loads(r["body"] or b"{}").get("event", "").startswith("paint"),
                    timeout=5)
            except TimeoutError:
                pass
        time.sleep(0.3)  # the marks of the last steps reach the log
        pids = g.process_tree(process.pid)
        offset = time.time() - time.monotonic()
        steps = {"load": loaded["time"] - started}
        requests = [r for r in server.requests if r["time"] >= since]
        first = [r["time"] for r in requests if r["url_path"] == "/"]
        if first:
            steps["first-request"] = min(first) - started
        for r in requests:
            if r["url_path"] != "/report":
                continue
            body = json.loads(r["body"] or b"{}")
            if body.get("event") == "paint" and body.get("name") == "first-contentful-paint":
                steps["first-paint"] = body["wall_ms"] / 1000 - offset - started
        log = contender.last_log
    finally:
        g.stop_tree(process, pids)
    for step, (at, cpu) in read_marks(log).items():
        if step in STEPS:
            steps[step] = at - started
            if cpu is not None:
                steps["cpu:" + step] = cpu
    return steps


class MarkedContender(g.Contender):
    """A contender whose output log the script reads afterwards."""

    def start(self, work, extra_env=None):
        before = set(os.listdir(work))
        process, started = super().start(work, extra_env)
        new = sorted(set(os.listdir(work)) - before)
        self.last_log = os.path.join(work, new[-1], "home", "output.log") if new else None
        return process, started


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def fmt(value):
    return "" if value is None else f"{value * 1000:.0f}"


def table(names, medians, rounds, prefix="", title="Step (ms after exec, median of %d)"):
    header = [title % rounds] + names
    if "orvel" in names and "floor" in names:
        header.append("Orvel − floor")
    if "orvel-before" in names and "orvel" in names:
        header.append("Orvel − before")
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for step in (STEPS if prefix else ["exec"] + STEPS):
        if prefix and not any(prefix + step in medians[n] for n in names):
            continue
        row = [step] + [fmt(medians[n].get(prefix + step, 0.0 if step == "exec" else None))
                        for n in names]
        for a, b in (("orvel", "floor"), ("orvel", "orvel-before")):
            if a in names and b in names:
                x, y = medians[a].get(prefix + step), medians[b].get(prefix + step)
                row.append(f"{(x - y) * 1000:+.0f}" if x is not None and y is not None else "")
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def write_section(path, text):
    old = open(path).read() if os.path.exists(path) else ""
    section = f"{SECTION_BEGIN}\n{text}\n{SECTION_END}\n"
    if SECTION_BEGIN in old and SECTION_END in old:
        start = old.index(SECTION_BEGIN)
        end = old.index(SECTION_END) + len(SECTION_END) + 1
        new = old[:start] + section + old[end:]
    else:
        new = old.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(new)


def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DORVEL_BUILD_TESTS=OFF",
                        "-DORVEL_STARTUP_MARKS=ON"], check=True)
    subprocess.run(["ninja", "-C", build_dir, "-j2", "orvel_local", "orvel_bench_floor"],
                   check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "marks"))
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--before", help="folder with an older orvel-local and its library")
    parser.add_argument("--chromium", action="store_true",
                        help="add Chromium --app (first request, paint and load only)")
    parser.add_argument("--gl", action="store_true",
                        help="let the floor draw with OpenGL (its default); without this both "
                             "WebKit programs get Orvel's no-GPU choices, the CPU drawing rows")
    parser.add_argument("--strace", metavar="DIR",
                        help="run each start of Orvel (not the others) under strace -f -tt, "
                             "one trace per start in DIR, to read the order of the steps; "
                             "the times then include strace's own cost")
    parser.add_argument("--page", choices=("timeline", "demo"), default="timeline",
                        help="timeline: a small page that also reports its first paint; demo: "
                             "the demo application that bench/run.py's start-up rows load (it "
                             "registers a service worker and reports no paint)")
    parser.add_argument("--out", help="raw figures as JSON (a path outside /tmp)")
    parser.add_argument("--results", help="write the table into this file (bench/results.md)")
    parser.add_argument("--note", default="", help="a line to put above the table")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    if not options.no_build:
        build(build_dir)
    out = os.path.abspath(options.out) if options.out else None
    results_path = os.path.abspath(options.results) if options.results else None
    before = os.path.abspath(options.before) if options.before else None

    sandbox = h.enter_sandbox()
    work = tempfile.mkdtemp(prefix="phases-", dir=sandbox["dir"])
    origin = h.LOCAL_ORIGIN + "/"
    webkit_env = {} if options.gl else dict(g.CPU_RENDERING_ENV)
    traces = os.path.abspath(options.strace) if options.strace else None
    counter = iter(range(1, 1000))

    def traced(name, argv):
        if not traces:
            return argv
        os.makedirs(traces, exist_ok=True)
        path = os.path.join(traces, f"{name}-{next(counter)}.trace")
        return ["strace", "-f", "-tt", "-e", "trace=execve,openat,connect,clone3,exit_group",
                "-o", path] + argv

    programs = [
        MarkedContender("orvel", lambda p: traced("orvel", [
            os.path.join(build_dir, "src", "main", "orvel-local")]), webkit_env),
        MarkedContender("floor", lambda p: [os.path.join(build_dir, "bench",
                                                         "orvel_bench_floor"), origin],
                        webkit_env),
    ]
    if before:
        programs.append(MarkedContender("orvel-before", lambda p: traced("before", [
            os.path.join(before, "orvel-local")]), webkit_env))
    if options.chromium:
        if os.path.exists(g.CHROMIUM):
            chromium = g.contenders(build_dir, sandbox, True, {})[2]
            programs.append(MarkedContender("chromium", chromium.argv_for))
        else:
            print("Chromium is not installed (apt-get install -y chromium): no Chromium column",
                  flush=True)
    names = [p.name for p in programs]
    runs = {n: [] for n in names}
    loads = []
    with h.Display(1600, 1000), h.DbusSession(), h.NotificationServer():
        server = h.HttpsServer(os.path.join(SOURCE, "demo"), cert=sandbox["cert"],
                               key=sandbox["key"])
        if options.page == "timeline":
            server.add_route("/", lambda handler: h.respond(handler, 200, PAGE,
                                                             "text/html; charset=utf-8"))
        try:
            for index in range(options.rounds):
                shift = index % len(programs)
                for contender in programs[shift:] + programs[:shift]:
                    loads.append(load_average())
                    steps = one_start(server, contender, work, options.page == "timeline")
                    runs[contender.name].append(steps)
                    shown = ", ".join(f"{s} {steps[s] * 1000:.0f}" for s in
                                      sorted(steps, key=steps.get) if ":" not in s)
                    if "cpu:policy-answered" in steps:
                        shown += (f" (UI process CPU at the policy answer "
                                  f"{steps['cpu:policy-answered'] * 1000:.0f})")
                    print(f"round {index + 1} {contender.name} (load {loads[-1]:.1f}): {shown}",
                          flush=True)
                    time.sleep(1)
        finally:
            server.stop()
    medians = {}
    for name in names:
        medians[name] = {}
        for step in STEPS + ["cpu:" + s for s in STEPS]:
            values = [r[step] for r in runs[name] if step in r]
            if values:
                medians[name][step] = statistics.median(values)
    text = table(names, medians, options.rounds) + "\n\n" + table(
        names, medians, options.rounds, "cpu:",
        "UI process's processor time at the step (ms, median of %d)")
    ahead = None
    if "orvel" in names and "floor" in names:
        pairs = [(o.get("first-request"), f.get("first-request"))
                 for o, f in zip(runs["orvel"], runs["floor"])]
        ahead = sum(1 for o, f in pairs if o is not None and f is not None and o <= f)
    note = (f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {options.page} page, "
            f"{options.rounds} "
            f"alternating rounds, {'OpenGL floor' if options.gl else 'CPU drawing'}, 1-min load average during the run: median "
            f"{statistics.median(loads):.1f}, max {max(loads):.1f}")
    if ahead is not None:
        note += f"; Orvel's first request no later than the floor's in {ahead} of " \
                f"{options.rounds} rounds"
    note += "."
    if options.note:
        note = options.note + " " + note
    print()
    print(note)
    print(text)
    if out:
        with open(out, "w") as f:
            json.dump({"runs": runs, "medians": medians, "loads": loads, "note": note}, f,
                      indent=1)
    if results_path:
        write_section(results_path, "## Start-up timeline (bench/startup_phases.py)\n\n" +
                      note + "\n\n" + text)
        print(f"written to {results_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
