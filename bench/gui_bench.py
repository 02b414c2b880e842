#!/usr/bin/python3
"""Start-up, memory, idle and notification latency of Orvel against a bare WebKitGTK window
(the floor) and Chromium in --app mode, on the demo application served over HTTPS on loopback.

Runs inside the tests' sandbox (private network, mount and PID namespaces, /tmp, HOME, CA
bundle) with its own Xvfb and session bus, and writes the raw numbers as JSON to --out (a path
outside /tmp: the sandbox's /tmp goes away with it). bench/run.py calls it; it needs root.

The programs take turns within each round and the order rotates from round to round, so load
from other work on the machine falls on each of them alike; bench/run.py takes the medians.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
import orvel_harness as h  # noqa: E402

CHROMIUM = "/usr/lib/chromium/chromium"
NOTIFICATIONS_PER_ROUND = 8
# What Orvel chooses by itself when the machine has no GPU render node, as environment for both
# WebKit programs: GTK draws with cairo and never sets up OpenGL, WebKit paints on the CPU
# without DMA-BUF buffers or compositing (Orvel sets the hardware acceleration policy to
# "never" through the API; the floor takes the equivalent variable).
CPU_RENDERING_ENV = {"GSK_RENDERER": "cairo", "GDK_DEBUG": "gl-disable",
                     "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
                     "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
                     "WEBKIT_DISABLE_COMPOSITING_MODE": "1"}

# The page for the notification latency: it waits for the permission (Orvel answers the
# start-of-document query itself, the floor grants the request), then shows notifications one
# at a time, each with a unique title, and reports the wall-clock time taken right before
# constructing it. The notification server records when the Notify call arrives.
NOTIFY_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>notification latency</title></head>
<body><p id="state">waiting</p>
<script>
  'use strict';
  function report(value) {
    return fetch('/report', {method: 'POST', body: JSON.stringify(value)}).catch(() => {});
  }
  function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
  async function run() {
    for (let i = 0; i < 100 && Notification.permission === 'default'; i++) await sleep(20);
    let asked = 'not asked';
    if (Notification.permission === 'default') asked = await Notification.requestPermission();
    await report({event: 'permission', permission: Notification.permission, asked: asked});
    await sleep(300);
    for (let i = 0; i < %(count)d; i++) {
      const title = 'bench-' + i;
      const before = performance.timeOrigin + performance.now();
      new Notification(title, {body: 'latency'});
      await report({event: 'notify', title: title, wall_ms: before});
      await sleep(250);
    }
    await report({event: 'done'});
  }
  window.addEventListener('load', () => { report({event: 'load'}); run(); });
</script></body></html>
""" % {"count": NOTIFICATIONS_PER_ROUND}


# ---------------------------------------------------------------------------------------------
# Process trees


def _children_map():
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: fields start after the last ")".
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    return children


def process_tree(root):
    """root and every descendant alive now."""
    children = _children_map()
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def tree_memory_kib(root):
    """Sums of Pss and of private memory (Private_Clean + Private_Dirty) over the tree, and
    the per-process Pss. Pss splits shared pages among every process that maps them, other
    people's included; private memory does not depend on what else runs."""
    pss = private = 0
    parts = []
    for pid in process_tree(root):
        text = _read(f"/proc/{pid}/smaps_rollup")
        comm = (_read(f"/proc/{pid}/comm") or "?").strip()
        if not text:
            continue
        fields = {}
        for line in text.splitlines():
            name, _, rest = line.partition(":")
            if rest.strip().endswith("kB"):
                fields[name] = int(rest.split()[0])
        pss += fields.get("Pss", 0)
        private += fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
        parts.append((comm, fields.get("Pss", 0)))
    return pss, private, parts


def tree_start_offsets(root):
    """Seconds from root's start to each descendant's start (clock ticks of /proc stat)."""
    hz = os.sysconf("SC_CLK_TCK")
    starts = []
    for pid in process_tree(root):
        stat = _read(f"/proc/{pid}/stat")
        if stat is None:
            continue
        starts.append(((_read(f"/proc/{pid}/comm") or "?").strip(),
                       int(stat[stat.rindex(")") + 2:].split()[19])))
    if not starts:
        return []
    first = starts[0][1]
    return [(comm, (ticks - first) / hz) for comm, ticks in starts]


def tree_activity(root):
    """{pid: (comm, cpu ticks utime+stime, {tid: context switches})} for the tree. Switches
    are kept per thread: a thread that ends takes its count with it."""
    result = {}
    for pid in process_tree(root):
        stat = _read(f"/proc/{pid}/stat")
        if stat is None:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)
        threads = {}
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            tids = []
        for tid in tids:
            status = _read(f"/proc/{pid}/task/{tid}/status") or ""
            count = 0
            for line in status.splitlines():
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    count += int(line.split()[1])
            threads[int(tid)] = count
        result[pid] = ((_read(f"/proc/{pid}/comm") or "?").strip(), ticks, threads)
    return result


def stop_tree(process, pids):
    """Ends the program, then whatever of its tree (as recorded in pids) outlives it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    deadline = time.monotonic() + 5
    for pid in pids:
        if pid == process.pid:
            continue
        while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}"):
            time.sleep(0.05)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# ---------------------------------------------------------------------------------------------
# The three programs


class Contender:
    def __init__(self, name, argv_for, env=None):
        self.name = name
        self.argv_for = argv_for
        self.env = env or {}

    def start(self, work, extra_env=None):
        """Starts the program with a fresh profile; returns (Popen, monotonic start time)."""
        profile = h.new_profile(tempfile.mkdtemp(prefix=f"{self.name}-", dir=work))
        env = dict(os.environ)
        env.pop("ORVEL_START_HIDDEN", None)
        env.update(profile["profile"])
        env.update(self.env)
        env.update(extra_env or {})
        argv = self.argv_for(profile)
        log = open(os.path.join(profile["home"], "output.log"), "wb")
        started = time.monotonic()
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        return process, started


def spki_hash(cert):
    der = subprocess.run(
        ["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
        stdout=subprocess.PIPE).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=der,
                         check=True, stdout=subprocess.PIPE).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def contenders(build_dir, sandbox, with_chromium, webkit_env):
    origin = h.LOCAL_ORIGIN + "/"
    result = [
        Contender("orvel", lambda p: [os.path.join(build_dir, "src", "main", "orvel-local")],
                  webkit_env),
        Contender("floor", lambda p: [os.path.join(build_dir, "bench", "orvel_bench_floor"),
                                      origin], webkit_env),
    ]
    if with_chromium:
        spki = spki_hash(sandbox["cert"])

        def chromium_argv(profile):
            return [CHROMIUM, f"--app={origin}", "--no-sandbox",
                    f"--user-data-dir={os.path.join(profile['home'], 'chromium')}",
                    "--no-first-run", "--no-default-browser-check",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--ozone-platform=x11", "--disable-gpu",
                    "--password-store=basic", f"--ignore-certificate-errors-spki-list={spki}",
                    "--window-size=1100,760"]
        result.append(Contender("chromium", chromium_argv))
    return result


# ---------------------------------------------------------------------------------------------
# Measurements


def wait_report(server, event, since, timeout):
    def match(request):
        return (request["url_path"] == "/report" and request["time"] >= since
                and json.loads(request["body"] or b"{}").get("event") == event)
    return server.wait_for_request(match, timeout=timeout)


def startup_and_memory(server, programs, work, rounds, settle):
    results = {c.name: {"startup_s": [], "pss_kib": [], "pss_parts": [], "first_request_s": [],
                        "children_start_s": [], "cpu_at_load_s": [], "load_event_s": [],
                        "private_kib": []} for c in programs}
    if programs[0].env:
        print(f"WebKit programs with {programs[0].env}", flush=True)
    for round_index in range(rounds):
        shift = round_index % len(programs)
        for contender in programs[shift:] + programs[:shift]:
            process, started = contender.start(work)
            pids = [process.pid]
            try:
                loaded = wait_report(server, "load", started, 60)
                startup = loaded["time"] - started
                # The event by the page's own clock, moved onto this machine's monotonic clock:
                # the report's trip (a new connection for some engines) is not part of it.
                wall_ms = json.loads(loaded["body"] or b"{}").get("wall_ms")
                load_event = (wall_ms / 1000 - (time.time() - time.monotonic()) - started
                              if wall_ms is not None else None)
                # CPU time spent until the load, which other work on the machine hardly moves.
                cpu_at_load = sum(ticks for _, ticks, _ in tree_activity(process.pid).values())
                cpu_at_load /= os.sysconf("SC_CLK_TCK")
                first_request = min(r["time"] for r in server.requests
                                    if r["time"] >= started and r["url_path"] == "/") - started
                children = tree_start_offsets(process.pid)
                time.sleep(settle)
                pss, private, parts = tree_memory_kib(process.pid)
                pids = process_tree(process.pid)
            finally:
                stop_tree(process, pids)
            results[contender.name]["startup_s"].append(startup)
            results[contender.name]["pss_kib"].append(pss)
            results[contender.name]["private_kib"].append(private)
            results[contender.name]["pss_parts"].append(parts)
            results[contender.name]["first_request_s"].append(first_request)
            if load_event is not None:
                results[contender.name]["load_event_s"].append(load_event)
            results[contender.name]["cpu_at_load_s"].append(cpu_at_load)
            results[contender.name]["children_start_s"].append(children)
            print(f"round {round_index + 1} {contender.name}: start-up {startup:.3f} s (first "
                  f"request of the page at {first_request:.3f} s, CPU {cpu_at_load:.2f} s), "
                  f"PSS {pss / 1024:.1f} MiB, private {private / 1024:.1f} MiB, "
                  f"{len(parts)} processes", flush=True)
            time.sleep(1)
    return results


def idle(server, orvel, work, begin, end):
    """Orvel started hidden: CPU time and wake-ups of its tree between begin and end seconds
    after the start."""
    process, started = orvel.start(work, {"ORVEL_START_HIDDEN": "1"})
    pids = [process.pid]
    try:
        wait_report(server, "load", started, 60)
        time.sleep(max(0.0, started + begin - time.monotonic()))
        first = tree_activity(process.pid)
        t0 = time.monotonic()
        time.sleep(max(0.0, started + end - time.monotonic()))
        second = tree_activity(process.pid)
        t1 = time.monotonic()
        pids = process_tree(process.pid)
        update_requests = [r["path"] for r in server.requests
                           if r["time"] >= started and r["url_path"] not in ("/", "/report")
                           and not r["url_path"].endswith((".js", ".html", ".ico"))]
    finally:
        stop_tree(process, pids)
    hz = os.sysconf("SC_CLK_TCK")
    per_process = []
    cpu_ticks = switches = ended_threads = 0
    for pid, (comm, ticks, threads) in second.items():
        before = first.get(pid, (comm, 0, {}))
        wakeups = sum(count - before[2].get(tid, 0) for tid, count in threads.items())
        ended_threads += len(set(before[2]) - set(threads))
        per_process.append({"comm": comm, "cpu_s": (ticks - before[1]) / hz,
                            "wakeups": wakeups, "threads": len(threads),
                            "new": pid not in first})
        cpu_ticks += ticks - before[1]
        switches += wakeups
    gone = [first[pid][0] for pid in first if pid not in second]
    result = {"window_s": t1 - t0, "from_s": begin, "to_s": end, "cpu_s": cpu_ticks / hz,
              "wakeups": switches, "per_process": per_process, "gone": gone,
              "ended_threads": ended_threads,
              "other_requests": update_requests}
    print(f"idle {begin}-{end} s: CPU {result['cpu_s']:.2f} s, {switches} wake-ups in "
          f"{result['window_s']:.1f} s; {per_process}", flush=True)
    return result


def notification_latency(server, notifier, programs, work, rounds):
    """Latency from the page's `new Notification` to the Notify call, per program."""
    server.add_route("/", lambda handler: h.respond(handler, 200, NOTIFY_PAGE,
                                                     "text/html; charset=utf-8"))
    results = {c.name: {"latency_ms": [], "permission": None, "missing": 0} for c in programs}
    for round_index in range(rounds):
        shift = round_index % len(programs)
        for contender in programs[shift:] + programs[:shift]:
            seen_before = len(notifier.notifications)
            process, started = contender.start(work)
            pids = [process.pid]
            try:
                permission = wait_report(server, "permission", started, 60)
                answer = json.loads(permission["body"])
                results[contender.name]["permission"] = (
                    f"{answer['permission']} (request: {answer['asked']})")
                wait_report(server, "done", started, 60)
                time.sleep(0.5)
                pids = process_tree(process.pid)
            finally:
                stop_tree(process, pids)
            # One clock for both ends: the page's wall-clock time, and the server's monotonic
            # time moved onto the wall clock of this same machine.
            offset = time.time() - time.monotonic()
            notified = {n["summary"]: n["time"] for n in notifier.notifications[seen_before:]}
            latencies = []
            for request in server.requests:
                if request["url_path"] != "/report" or request["time"] < started:
                    continue
                body = json.loads(request["body"] or b"{}")
                if body.get("event") != "notify":
                    continue
                if body["title"] not in notified:
                    results[contender.name]["missing"] += 1
                    continue
                latencies.append((notified[body["title"]] + offset) * 1000 - body["wall_ms"])
            results[contender.name]["latency_ms"].extend(latencies)
            shown = ", ".join(f"{v:.2f}" for v in latencies)
            print(f"round {round_index + 1} {contender.name}: notification latency ms "
                  f"[{shown}] (permission {results[contender.name]['permission']})", flush=True)
            time.sleep(1)
    return results


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


def interface_font():
    """The desktop's interface font, which GTK hands to WebKit for `system-ui`, and whether
    fontconfig has it. A page that asks for a family that is not installed makes WebKit try it
    on its first style resolution (the demo page names it twice, as system-ui and by name);
    on this 2-core machine each missing family cost about 30 ms before the load event, which
    Chromium does not pay. GNOME and KDE ship their interface font."""
    name = "Cantarell"  # the schema's default when gsettings cannot say
    try:
        value = subprocess.run(["gsettings", "get", "org.gnome.desktop.interface", "font-name"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               timeout=10).stdout.strip().strip("'")
        if value:
            name = re.sub(r"\s+\d+(\.\d+)?$", "", value)
    except (OSError, subprocess.TimeoutExpired):
        pass
    listed = subprocess.run(["fc-list", f":family={name}", "family"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True).stdout
    return {"name": name, "installed": bool(listed.strip())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds between the load event and the memory reading")
    parser.add_argument("--idle-from", type=float, default=25.0)
    parser.add_argument("--idle-to", type=float, default=85.0)
    parser.add_argument("--no-chromium", action="store_true")
    parser.add_argument("--only", default="startup,idle,notify")
    parser.add_argument("--cpu-rendering", action="store_true",
                        help="measure start-up and memory a second time with both WebKit "
                             "programs drawing on the CPU without OpenGL, as Orvel does by itself "
                             "on a machine without a GPU")
    parser.add_argument("--webkit-env", action="append", default=[], metavar="NAME=VALUE",
                        help="environment for both WebKit programs (e.g. GSK_RENDERER=cairo)")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    out = os.path.abspath(options.out)
    only = set(options.only.split(","))

    sandbox = h.enter_sandbox()
    with_chromium = not options.no_chromium and os.path.exists(CHROMIUM)
    work = tempfile.mkdtemp(prefix="bench-", dir=sandbox["dir"])
    results = {"load_before": load_average(), "chromium": with_chromium}
    if with_chromium:
        version = subprocess.run([CHROMIUM, "--version"], stdout=subprocess.PIPE, text=True)
        results["chromium_version"] = version.stdout.strip()
    webkit = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libwebkitgtk-6.0-4"],
                            stdout=subprocess.PIPE, text=True)
    results["webkit_version"] = webkit.stdout.strip()
    results["interface_font"] = interface_font()
    loads = []
    sampling = threading.Event()

    def sample_load():
        while not sampling.wait(5):
            loads.append(float(load_average()[0]))
    threading.Thread(target=sample_load, daemon=True).start()

    with h.Display(1600, 1000), h.DbusSession(), h.NotificationServer() as notifier:
        server = h.HttpsServer(os.path.join(SOURCE, "demo"), cert=sandbox["cert"],
                               key=sandbox["key"])
        try:
            webkit_env = dict(item.split("=", 1) for item in options.webkit_env)
            results["webkit_env"] = webkit_env
            programs = contenders(build_dir, sandbox, with_chromium, webkit_env)
            if "startup" in only:
                results["startup_memory"] = startup_and_memory(server, programs, work,
                                                               options.rounds, options.settle)
            if options.cpu_rendering and "startup" in only:
                cpu_env = dict(webkit_env, **CPU_RENDERING_ENV)
                results["startup_memory_cpu_rendering"] = startup_and_memory(
                    server, contenders(build_dir, sandbox, with_chromium, cpu_env), work,
                    options.rounds, options.settle)
            if "idle" in only:
                results["idle"] = idle(server, programs[0], work, options.idle_from,
                                       options.idle_to)
            if "notify" in only:
                # Chromium asks the user before a page may notify; there is no user here.
                results["notification"] = notification_latency(server, notifier, programs[:2],
                                                               work, options.rounds)
        finally:
            server.stop()
    sampling.set()
    results["load_samples"] = loads
    results["load_after"] = load_average()
    with open(out, "w") as f:
        json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
