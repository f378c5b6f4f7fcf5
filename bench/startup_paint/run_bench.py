#!/usr/bin/env python3
"""Start-up benchmark: process start to first paint of the shell's start-up screen, against a
minimal WebKitGTK window loading a one-line page, measured alternately in the same run. Prints the
median of each and their ratio. Run it under an X server (tests/e2e/run_with_xvfb.sh), against an
optimised build (RelWithDebInfo or Release): a Debug shell pays for its missing optimisation on
every start and says nothing about the product."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def first_paint_seconds(argv, env):
    started = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in process.stdout:
            if line.strip() == "first-paint":
                return time.monotonic() - started
        raise RuntimeError("%s ended without painting" % argv[0])
    finally:
        process.kill()
        process.wait()


def build_type(binary):
    """The CMake build type of the build folder that holds <build>/bin/<binary>, or None."""
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(binary))), "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or None
    except OSError:
        pass
    return None


def main():
    shell, reference = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    kind = build_type(shell)
    print("startup_paint: shell build type %s" % (kind or "unknown"))
    if kind not in ("RelWithDebInfo", "Release"):
        print("startup_paint: warning: measure an optimised build (RelWithDebInfo or Release)")
    home = tempfile.mkdtemp(prefix="brx-bench-")
    try:
        measure(shell, reference, runs, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def measure(shell, reference, runs, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), SDL_AUDIODRIVER="dummy",
               BRIVANTA_REPORT_FIRST_PAINT="1")
    shell_times, reference_times = [], []
    # One warm-up each so that both read their libraries from the page cache.
    first_paint_seconds([reference], env)
    first_paint_seconds([shell], env)
    for _ in range(runs):
        reference_times.append(first_paint_seconds([reference], env))
        shell_times.append(first_paint_seconds([shell], env))
    s, r = statistics.median(shell_times), statistics.median(reference_times)
    print("startup_paint: shell %.0f ms, reference %.0f ms (median of %d)" % (s * 1000, r * 1000, runs))
    print("startup_paint ratio: %.2fx (goal <= 1.3x)" % (s / r))


if __name__ == "__main__":
    main()
