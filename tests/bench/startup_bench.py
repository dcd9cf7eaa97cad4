#!/usr/bin/env python3
"""Cold start of velok-app against a bare Qt WebEngine window, alternated in one run.

Measures, from the spawn of the process, the time until the UI page has loaded and until the
main window is shown. Usage: startup_bench.py BUILD_DIR [RUNS]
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


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    marks = {"loaded": "ui loaded", "shown": "main window shown"}
    results = {"velok-app": {k: [] for k in marks}, "reference": {k: [] for k in marks}}
    for i in range(runs):
        for name in ("reference", "velok-app") if i % 2 else ("velok-app", "reference"):
            with tempfile.TemporaryDirectory() as root:
                env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1",
                           ZARN_USER_DATA=f"{root}/data", XDG_CONFIG_HOME=f"{root}/config",
                           XDG_DATA_HOME=f"{root}/local", TMPDIR=root,
                           QT_LOGGING_RULES="velok.*.info=true")
                exe = f"{build}/velok-app" if name == "velok-app" else f"{build}/tests/bench_startup_reference"
                seen = run_once([exe], env, marks)
                for k in marks:
                    if k in seen:
                        results[name][k].append(seen[k])
    for k in marks:
        app = results["velok-app"][k]
        ref = results["reference"][k]
        if not app or not ref:
            print(f"{k}: missing samples (velok-app {len(app)}, reference {len(ref)})")
            continue
        a, r = statistics.median(app), statistics.median(ref)
        print(f"{k}: velok-app median {a:.3f} s, reference median {r:.3f} s, ratio {a / r:.2f} "
              f"({len(app)} runs each)")


if __name__ == "__main__":
    main()
