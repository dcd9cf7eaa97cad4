#!/usr/bin/env python3
"""Cold start of velok-app against two bare Qt WebEngine windows, alternated in one run.

The bare reference loads a 60-byte page in a memory profile; the front-end reference loads the
program's own embedded front-end (the same index page and modules) in a profile on disk. Measures,
from the spawn of the process, the time until the UI page has loaded and until the main window is
shown, and until the window's first frame with content is drawn (the program's interface, the
reference's page: what the user waits for), each start in a fresh data folder. Usage: startup_bench.py BUILD_DIR [RUNS [OTHER_VELOK_APP]]; with
OTHER_VELOK_APP (another build's program, such as main's copied aside) that one is alternated with
the others too and compared with the same references, for a before and after in one run.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(cmd, env, marks, timeout=30.0):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    seen = {}
    try:
        while len(seen) < len(marks) and time.monotonic() - start < timeout:
            line = proc.stderr.readline()
            if not line:
                break
            for name, text in marks.items():
                if name not in seen and text in line:
                    seen[name] = time.monotonic() - start
    finally:
        proc.kill()
        proc.wait()
    return seen


PROGRAMS = {
    # name: (executable below the build folder, arguments)
    "velok-app": ("velok-app", []),
    "bare": ("tests/bench_startup_reference", []),
    "frontend": ("tests/bench_startup_reference", ["--frontend"]),
}


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    programs = dict(PROGRAMS)
    if len(sys.argv) > 3:
        programs["other velok-app"] = (os.path.abspath(sys.argv[3]), [])
    marks = {"loaded": "ui loaded", "shown": "main window shown", "drawn": "ui first frame with content"}
    names = list(programs)
    results = {name: {k: [] for k in marks} for name in names}
    load_at_start = os.getloadavg()[0]
    for i in range(runs):
        # Each run starts the three in another order, so load that comes and goes is shared.
        order = names[i % len(names):] + names[:i % len(names)]
        for name in order:
            with tempfile.TemporaryDirectory() as root:
                env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1",
                           ZARN_USER_DATA=f"{root}/data", XDG_CONFIG_HOME=f"{root}/config",
                           XDG_DATA_HOME=f"{root}/local", TMPDIR=root,
                           QT_LOGGING_RULES="velok.*.info=true")
                exe, args = programs[name]
                seen = run_once([os.path.join(build, exe), *args], env, marks)
                for k in marks:
                    if k in seen:
                        results[name][k].append(seen[k])
    print(f"{runs} runs each, load average {load_at_start:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end")
    for k in marks:
        medians = {}
        for name in names:
            samples = results[name][k]
            if not samples:
                print(f"{k}: missing samples for {name}")
                break
            medians[name] = statistics.median(samples)
        else:
            spread = ", ".join(f"{n} {min(results[n][k]):.3f}-{max(results[n][k]):.3f} s" for n in names)
            for app_name in (n for n in names if n.endswith("velok-app")):
                app = medians[app_name]
                print(f"{k}: {app_name} {app:.3f} s, bare reference {medians['bare']:.3f} s "
                      f"(ratio {app / medians['bare']:.2f}), front-end reference "
                      f"{medians['frontend']:.3f} s (ratio {app / medians['frontend']:.2f})")
            print(f"{k} spread: {spread}")


if __name__ == "__main__":
    main()
