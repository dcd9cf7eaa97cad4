#!/usr/bin/env python3
"""Memory of ten tabs against ten bare web views, each sample in a process of its own.

Every sample is one run of `bench_tabs --memory tabs|bare`: a fresh process that loads ten
views of the same page, lets them settle and prints the summed PSS of its process tree. This
script starts them one at a time and maps no engine library itself, so no other process shares
the engine's pages with a sample. The two sides alternate, the first one swapping every pair.
Usage: tab_memory.py BUILD_DIR [PAIRS]   (default 9 pairs)
"""
import os
import statistics
import subprocess
import sys


def sample(program, side):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1")
    done = subprocess.run([program, "--memory", side], env=env, capture_output=True, text=True,
                          timeout=180)
    if done.returncode != 0:
        print(f"{side}: sample failed ({done.returncode}): {done.stderr.strip()[-200:]}")
        return None
    return int(done.stdout.split()[-1]) / 1024


def main():
    program = os.path.join(sys.argv[1], "tests", "bench_tabs")
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    samples = {"tabs": [], "bare": []}
    print(f"{pairs} alternated pairs, load average {os.getloadavg()[0]:.1f} at the start")
    for i in range(pairs):
        for side in (("tabs", "bare") if i % 2 == 0 else ("bare", "tabs")):
            mib = sample(program, side)
            if mib is not None:
                samples[side].append(mib)
                print(f"  {side} {mib:.1f} MiB", flush=True)
    tabs, bare = samples["tabs"], samples["bare"]
    if not tabs or not bare:
        print("no samples of one side")
        return 1
    t, b = statistics.median(tabs), statistics.median(bare)
    print(f"memory (summed PSS, ten views): tabs median {t:.1f} MiB ({min(tabs):.1f}-{max(tabs):.1f}), "
          f"bare median {b:.1f} MiB ({min(bare):.1f}-{max(bare):.1f}), ratio {t / b:.2f} "
          f"({len(tabs)}/{len(bare)} samples); load average {os.getloadavg()[0]:.1f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
