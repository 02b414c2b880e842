#!/usr/bin/python3
"""Runs every Orvel benchmark and prints one table (also written to bench/results.md).

  sudo /usr/bin/python3 bench/run.py [--build-dir build/bench] [--rounds 5] [--skip ...]

Benchmarks are run on demand, never as tests. The build directory must be a Release tree with
orvel_local, orvel_bench_verify, orvel_bench_floor and orvel_installer_tool built; this script
builds them with ninja -j2 unless --no-build. Root is needed for the sandbox of the desktop
benchmarks (bench/gui_bench.py) and Chromium (apt-get install chromium) for its column. The
start-up rows assume the desktop's interface font is installed, as on GNOME and KDE (here
fonts-cantarell); the script says so when it is not.
"""

import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import gui_bench  # noqa: E402
NOTES_MARKER = "<!-- notes: kept across runs -->"
TARGETS = ["orvel_local", "orvel_bench_verify", "orvel_bench_floor", "orvel_installer_tool"]
CHROMIUM = "/usr/lib/chromium/chromium"
NO_CHROMIUM = "not installed (sudo apt-get install chromium)"


def run_logged(argv, log_path, env=None):
    """Runs argv, echoing its output and keeping it in log_path; returns the output."""
    print("$ " + " ".join(argv), flush=True)
    lines = []
    with open(log_path, "w") as log:
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, env=env)
        for line in process.stdout:
            sys.stdout.write("  " + line)
            sys.stdout.flush()
            log.write(line)
            lines.append(line)
        code = process.wait()
    if code != 0:
        raise RuntimeError(f"{argv[0]} failed with status {code} (log: {log_path})")
    return "".join(lines)


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = next(line.split()[1] for line in f if line.startswith("MemTotal:"))
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return {"nproc": os.cpu_count(), "cpu": cpu, "memory_gib": int(memory) / 1024 / 1024,
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "load": load}


def os_release():
    """The running system's release, e.g. ("trixie", "Debian GNU/Linux 13 (trixie)")."""
    fields = {}
    try:
        with open("/etc/os-release") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                fields[key] = value.strip('"')
    except OSError:
        pass
    return fields.get("VERSION_CODENAME", ""), fields.get("PRETTY_NAME", "unknown system")


# The goals were set on Debian 12; elsewhere the rows give the figures without a verdict.
GOAL_RELEASE = "bookworm"


def without_goal(rows, release_name):
    """Rows measured on another release than the goals': labelled with it, no verdict."""
    short = release_name.split(" (")[0].replace("Debian GNU/Linux", "Debian")
    return [[row[0] + f", {short}"] + row[1:5] + ["no goal yet", "-"] for row in rows]


def median(values):
    return statistics.median(values) if values else None


def fmt(value, digits=2, unit=""):
    if value is None:
        return "n/a"
    return f"{value:.{digits}f}{unit}"


def verify_rows(text):
    verify = float(re.search(r"verify_update_signature.*median ([\d.]+) ms", text).group(1))
    blake = float(re.search(r"BLAKE2b-512 alone:\s+median ([\d.]+) ms", text).group(1))
    ratio = verify / blake
    return [["Update verification, 200 MB (ms, median; reference: raw BLAKE2b-512)",
             fmt(verify, 1), fmt(blake, 1), "n/a", f"{ratio:.3f}", "<= 1.2x raw BLAKE2b",
             "yes" if ratio <= 1.2 else "NO"]]


def install_rows(text):
    m = re.search(r"median: installer ([\d.]+) s, tar -xzf ([\d.]+) s, tar -xzf \+ sync ([\d.]+)",
                  text)
    installer, tar, tar_sync = (float(v) for v in m.groups())
    return [["Installation, ~200 MB release (s, median; reference: tar -xzf)",
             fmt(installer, 2), fmt(tar, 2), "n/a", f"{installer / tar:.2f}", "<= 1.2x tar",
             "yes" if installer <= 1.2 * tar else "NO"],
            ["  same, reference tar -xzf followed by sync",
             fmt(installer, 2), fmt(tar_sync, 2), "n/a", f"{installer / tar_sync:.2f}",
             "(for comparison)", "-"]]


def gui_rows(data):
    chromium = bool(data.get("chromium"))
    rows = startup_rows(data.get("startup_memory"), "", chromium)
    rows += startup_rows(data.get("startup_memory_cpu_rendering"), " (CPU rendering)", chromium)
    rows += other_gui_rows(data)
    release, name = os_release()
    return rows if release == GOAL_RELEASE else without_goal(rows, name)


def startup_rows(sm, label, chromium_run=True):
    rows = []
    if sm:
        def med(name, key, scale=1.0):
            values = sm.get(name, {}).get(key)
            return median([v * scale for v in values]) if values else None

        def chromium_cell(value, digits):
            return fmt(value, digits) if chromium_run else NO_CHROMIUM

        def ratio_cells(orvel, floor, chromium, most=1.05):
            text = f"{orvel / floor:.3f} of floor"
            met = "floor: " + ("yes" if orvel <= most * floor else "NO")
            if chromium:
                text += f"; {orvel / chromium:.2f} of Chromium"
                met += "; Chromium: " + ("yes" if orvel < chromium else "NO")
            else:
                text += "; Chromium: not measured"
                met += "; Chromium: not measured"
            return text, met

        o, f, c = (med(n, "first_request_s") for n in ("orvel", "floor", "chromium"))
        if o and f:
            ratio, met = ratio_cells(o, f, c, 1.0)
            rows.append(["The page's first request, from process start (s, median)", fmt(o, 3),
                         fmt(f, 3), chromium_cell(c, 3), ratio, "<= floor, < Chromium", met])
        o, f, c = (med(n, "startup_s") for n in ("orvel", "floor", "chromium"))
        ratio, met = ratio_cells(o, f, c, 1.0)
        rows.append(["Start-up to the page's load event (s, median)", fmt(o, 3), fmt(f, 3),
                     chromium_cell(c, 3), ratio, "<= 1.0x floor, < Chromium", met])
        if all(sm.get(n, {}).get("load_event_s") for n in ("orvel", "floor")):
            o, f, c = (med(n, "load_event_s") for n in ("orvel", "floor", "chromium"))
            text = f"{o / f:.3f} of floor" + (f"; {o / c:.2f} of Chromium" if c else "")
            rows.append(["  the load event by the page's own clock, without the report's trip "
                         "(s, median)", fmt(o, 3), fmt(f, 3), chromium_cell(c, 3), text,
                         "(for information)", "-"])
        if all(sm.get(n, {}).get("cpu_at_load_s") for n in ("orvel", "floor")):
            o, f, c = (med(n, "cpu_at_load_s") for n in ("orvel", "floor", "chromium"))
            rows.append(["  CPU time of the tree until the load event (s, median)", fmt(o, 2),
                         fmt(f, 2), chromium_cell(c, 2), f"{o / f:.3f} of floor", "(for information)",
                         "-"])
        o, f, c = (med(n, "pss_kib", 1 / 1024) for n in ("orvel", "floor", "chromium"))
        ratio, met = ratio_cells(o, f, c)
        rows.append(["Memory: PSS of the process tree 3 s after load (MiB, median)", fmt(o, 1),
                     fmt(f, 1), chromium_cell(c, 1), ratio, "<= 1.05x floor, < Chromium", met])
        if all(sm.get(n, {}).get("private_kib") for n in ("orvel", "floor")):
            o, f, c = (med(n, "private_kib", 1 / 1024) for n in ("orvel", "floor", "chromium"))
            ratio, met = ratio_cells(o, f, c)
            rows.append(["  private memory of the tree (not shared; MiB, median)", fmt(o, 1),
                         fmt(f, 1), chromium_cell(c, 1), ratio, "<= 1.05x floor, < Chromium", met])
    return [[row[0] + label] + row[1:] for row in rows]


def other_gui_rows(data):
    rows = []
    idle = data.get("idle")
    if idle:
        share = idle["cpu_s"] / idle["window_s"] * 100
        rows.append([f"Idle, window hidden, {idle['from_s']:.0f}-{idle['to_s']:.0f} s after "
                     "start: CPU time of the tree (s per 60 s)",
                     fmt(idle["cpu_s"] * 60 / idle["window_s"], 2), "n/a", "n/a",
                     f"{share:.2f}% of one core", "near zero (<= 1% of a core)",
                     "yes" if share <= 1.0 else "NO"])
        rows.append(["Idle: wake-ups (context switches of all threads, per s)",
                     fmt(idle["wakeups"] / idle["window_s"], 1), "n/a", "n/a", "-",
                     "(for information)", "-"])
    notes = data.get("notification")
    if notes:
        o = median(notes["orvel"]["latency_ms"])
        f = median(notes["floor"]["latency_ms"]) if "floor" in notes else None
        rows.append(["Notification latency, new Notification() to Notify on the bus "
                     "(ms, median)", fmt(o, 2), fmt(f, 2), "n/a (asks the user)",
                     f"{o / f:.2f} of floor" if o and f else "-", "(no goal set)", "-"])
    return rows


def recovery_rows(data):
    """Rows for bench/recovery_bench.py's results."""
    if not data:
        return []
    med, worst = data["median"], data["worst"]
    due = med["server_back_due_s"]
    kill_ratio = med["kill_to_load_s"] / med["cold_start_s"]
    return [
        ["Server back to the page's load event (s, median; reference: the retry pause due)",
         fmt(med["server_back_s"], 2), fmt(due, 0) + " +-10 %", "n/a",
         f"worst {fmt(worst['server_back_s'], 2)}", "within the pause due",
         "yes" if worst["server_back_s"] <= due * 1.1 else "NO"],
        ["Network change to the page's load event (s, median)", fmt(med["network_change_s"], 2),
         "n/a", "n/a", f"worst {fmt(worst['network_change_s'], 2)}", "< 1 s",
         "yes" if worst["network_change_s"] < 1.0 else "NO"],
        ["  network change to the page's request (s, median)",
         fmt(med["network_change_request_s"], 2), "n/a", "n/a", "-", "(for information)", "-"],
        ["Web process killed to the page's load event (s, median; reference: cold start)",
         fmt(med["kill_to_load_s"], 2), fmt(med["cold_start_s"], 2), "n/a",
         f"{kill_ratio:.2f} of cold start", "< 1.5x cold start",
         "yes" if kill_ratio < 1.5 else "NO"],
    ]


def ratio_summary(gui):
    """Plain lines with the first-request and load-event ratios, the figures start-up work is
    judged by."""
    lines = []
    for key, label in (("startup_memory", ""),
                       ("startup_memory_cpu_rendering", " (CPU rendering)")):
        sm = gui.get(key)
        if not sm:
            continue
        for figure, name in (("first_request_s", "first request"), ("startup_s", "load event")):
            values = {n: median(sm.get(n, {}).get(figure) or []) for n in
                      ("orvel", "floor", "chromium")}
            o, f, c = values["orvel"], values["floor"], values["chromium"]
            if not o or not f:
                continue
            line = f"{name}{label}: Orvel {o:.3f} s = {o / f:.3f} of the floor ({f:.3f} s)"
            if c:
                line += f", {o / c:.3f} of Chromium ({c:.3f} s)"
            else:
                line += ", Chromium " + NO_CHROMIUM
            lines.append(line)
    return lines


def table(rows):
    header = ["Metric", "Orvel", "Floor / reference", "Chromium --app", "Ratio", "Goal", "Met?"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "bench"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--skip", default="",
                        help="comma-separated: verify, install, gui, recovery")
    parser.add_argument("--no-cpu-rendering", action="store_true",
                        help="skip the second start-up and memory pass with CPU rendering")
    parser.add_argument("--gui-json", help="use these desktop results instead of running them")
    release, release_name = os_release()
    # Figures of another release go beside Debian 12's, not over them.
    default_output = "results.md" if release == GOAL_RELEASE else f"results-{release}.md"
    parser.add_argument("--output", default=os.path.join(HERE, default_output))
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    skip = set(filter(None, options.skip.split(",")))
    logs = os.path.join(build_dir, "bench-logs")
    os.makedirs(logs, exist_ok=True)

    if not options.no_build:
        if not os.path.exists(os.path.join(build_dir, "build.ninja")):
            subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release", "-DORVEL_BUILD_TESTS=OFF"], check=True)
        subprocess.run(["ninja", "-C", build_dir, "-j2", *TARGETS], check=True)

    if "gui" not in skip and not options.gui_json and not os.path.exists(CHROMIUM):
        print(f"Chromium is not installed ({CHROMIUM} is missing): its column stays empty and "
              "no ratio against it is given. Install it with: sudo apt-get install chromium",
              flush=True)
    font = gui_bench.interface_font()
    if "gui" not in skip and not options.gui_json and not font["installed"]:
        print(f"The desktop's interface font ({font['name']}) is not installed: WebKit looks "
              "for it on the demo page's first style resolution, which GNOME and KDE desktops "
              "do not pay, so both WebKit programs start later than they would there. Install "
              "it with: sudo apt-get install fonts-cantarell", flush=True)
    before = machine()
    rows, started = [], time.monotonic()
    gui = {}
    if "gui" not in skip:
        if options.gui_json:
            with open(options.gui_json) as f:
                gui = json.load(f)
        else:
            out = os.path.join(logs, "gui.json")
            argv = ["/usr/bin/python3", os.path.join(HERE, "gui_bench.py"), "--build-dir",
                    build_dir, "--out", out, "--rounds", str(options.rounds)]
            if not options.no_cpu_rendering:
                argv.append("--cpu-rendering")
            run_logged(argv, os.path.join(logs, "gui.log"))
            with open(out) as f:
                gui = json.load(f)
        rows += gui_rows(gui)
    if "recovery" not in skip:
        out = os.path.join(logs, "recovery.json")
        run_logged(["/usr/bin/python3", os.path.join(HERE, "recovery_bench.py"), "--build-dir",
                    build_dir, "--out", out, "--rounds", str(options.rounds)],
                   os.path.join(logs, "recovery.log"))
        with open(out) as f:
            rows += recovery_rows(json.load(f))
    if "verify" not in skip:
        text = run_logged([os.path.join(build_dir, "bench", "orvel_bench_verify"), "200",
                           str(max(options.rounds, 5))], os.path.join(logs, "verify.log"))
        rows += verify_rows(text)
    if "install" not in skip:
        text = run_logged(["sh", os.path.join(HERE, "install_bench.sh"), build_dir,
                           str(options.rounds)], os.path.join(logs, "install.log"))
        rows += install_rows(text)
    after = machine()

    result = table(rows)
    print()
    print(result)
    for line in ratio_summary(gui):
        print(line)
    loads = gui.get("load_samples") or []
    # Notes written by hand below the marker survive a new run.
    notes = ""
    if os.path.exists(options.output):
        with open(options.output) as f:
            old = f.read()
        if NOTES_MARKER in old:
            notes = old[old.index(NOTES_MARKER):]
    with open(options.output, "w") as f:
        f.write("# Orvel benchmark results\n\n")
        f.write(f"System: {release_name}.\n")
        f.write(f"Machine: {before['nproc']} CPUs, {before['cpu']}, "
                f"{before['memory_gib']:.1f} GiB memory. Run {before['date']} "
                f"({(time.monotonic() - started) / 60:.0f} min), load average (1/5/15 min) "
                f"{before['load']} before, {after['load']} after")
        if loads:
            f.write(f"; 1-min load during the desktop benchmarks: median "
                    f"{statistics.median(loads):.1f}, max {max(loads):.1f}")
        f.write(".\n")
        if gui.get("interface_font"):
            font = gui["interface_font"]
            f.write(f"Interface font ({font['name']}, which GTK hands to WebKit as system-ui): "
                    f"{'installed' if font['installed'] else 'NOT installed'}.\n")
        if gui.get("webkit_version") or gui.get("chromium_version"):
            f.write(f"WebKitGTK {gui.get('webkit_version', '?')}; "
                    f"{gui.get('chromium_version', 'Chromium not run')}.\n")
        f.write(f"\n{options.rounds} rounds; in each round the programs take turns and the "
                "order rotates, so other load on the machine falls on each alike. Start-up is "
                "process start to the page's load report arriving at the server; every start "
                "uses a fresh profile. There is no GPU: under Xvfb a WebKitGTK program draws "
                "with OpenGL through Mesa's software rasteriser (llvmpipe) by default, as the "
                "floor does in the plain rows; Orvel finds no GPU render node and draws on the "
                "CPU without OpenGL by itself; Chromium runs with --disable-gpu. Rows marked "
                "(CPU rendering) repeat start-up and memory with both WebKit programs given "
                "Orvel's no-GPU choices as environment (GSK_RENDERER=cairo, "
                "GDK_DEBUG=gl-disable, WEBKIT_SKIA_ENABLE_CPU_RENDERING=1, "
                "WEBKIT_DISABLE_DMABUF_RENDERER=1, WEBKIT_DISABLE_COMPOSITING_MODE=1), so the "
                "floor there is the toolkit's best here; Chromium is unchanged. Memory: PSS "
                "splits shared pages among every process mapping them, including WebKit "
                "processes of other people's tests on this machine, so it drops while those "
                "run; private memory does not.\n\n")
        f.write(result + "\n")
        if notes:
            f.write("\n" + notes)
    print(f"\nwritten to {options.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
