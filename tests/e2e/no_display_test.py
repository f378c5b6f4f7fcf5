#!/usr/bin/env python3
"""The shell started where no display can be opened (no DISPLAY, no WAYLAND_DISPLAY).

It ends as a panic of the GTK main thread does: the panic is printed on standard error under the
thread's name "main" with a text that says what is missing, the panic's issue event is stored in
the data directory's recent events, and the process ends with status 101. Prints one line per
check and a closing "N passed, M failed" line; exits non-zero when a check failed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    options = parser.parse_args()

    home = tempfile.mkdtemp(prefix="brx-no-display-")
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "BRIVANTA_AUTOMATION")}
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "GDK_BACKEND": "x11,wayland",
        "SDL_AUDIODRIVER": "dummy",
        "BRIVANTA_SENTRY_DSN": "",
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    failed = 0
    passed = 0

    def check(name, condition, detail=""):
        nonlocal failed, passed
        if condition:
            passed += 1
            print("PASS %s" % name)
        else:
            failed += 1
            print("FAIL %s %s" % (name, detail))
        sys.stdout.flush()

    try:
        done = subprocess.run([options.binary], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        stderr = done.stderr
        check("ends with status 101", done.returncode == 101, (done.returncode, stderr))
        check("the panic names the main thread", "thread 'main' panicked at" in stderr, stderr)
        check("standard error says no display could be opened",
              "Failed to initialize GTK: no display to open (neither DISPLAY nor WAYLAND_DISPLAY"
              " is set)" in stderr, stderr)
        store = os.path.join(home, "data", "com.brivanta.desktop", "issue-reporting",
                             "recent-events.jsonl")
        events = []
        if os.path.exists(store):
            with open(store) as f:
                events = [json.loads(line) for line in f if line.strip()]
        panics = [e for e in events if e.get("tags", {}).get("action") == "panic"]
        check("one panic event is stored", len(panics) == 1, events)
        if panics:
            event = panics[0]
            check("the event carries the thread name",
                  event["tags"].get("thread_name") == "main"
                  and str(event.get("detail", "")).startswith("thread 'main' panicked: Failed to"
                                                              " initialize GTK"), event)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
