#!/usr/bin/env python3
"""Start-up road benchmark: from process start to the web UI shown in the frame, with the sample
payload on a fresh data directory, split into its legs.

Run under an X server, with a RelWithDebInfo build:
  tests/e2e/run_with_xvfb.sh python3 bench/startup_road/run_bench.py \\
      <build>/bin/brivantix <build>/bin/resources/payload.tar.gz [runs]

Each run copies the shell with the payload beside it into a temporary folder, gives it a fresh
home (HOME, XDG_DATA_HOME) with the online updater off, and lets WebKitWebDriver launch it. Where
the time goes comes from three sources, all put on the wall clock:
- the process start from /proc (clock ticks since boot, so 10 ms steps);
- the shell's own lines, stamped as they arrive on the driver's output: "first-paint" (standard
  output, BRIVANTA_REPORT_FIRST_PAINT=1), the "[startup]" lines of the start-up sequence (whose
  numbers say how long each step took) and "[health] all services healthy after N ms";
- the page, which stamps the moment the app screen turns active and the frame's load of the web
  UI (performance.timeOrigin + performance.now(), the same wall clock).
A fresh data directory asks for issue-reporting consent before the services start; the bench
answers it as soon as it is seen and leaves that pause out of every figure.

Prints each run and the medians: shell start (process start to first paint), page to start-up
(first paint to the start-up request, consent pause left out), payload activation, settings +
orphan check + ports, service start (processes spawned), health wait, web UI shown (healthy to the
frame's load), the total, and the share of the total spent waiting on the services (service start
+ health wait).
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from shell_window_test import WebDriver, _port_open, free_port, wait_for  # noqa: E402
from startup_road_test import processes_under  # noqa: E402

APP_ID = "com.brivanta.desktop"

# Stamps, in wall-clock milliseconds, when the app screen turns active and when the frame has
# loaded an http address (the web UI, not the empty document it starts with).
INSTALL_STAMPS = """
const now = () => performance.timeOrigin + performance.now();
window.__benchStamps = window.__benchStamps || {};
const stamps = window.__benchStamps;
const screen = document.getElementById('app-screen');
const frame = document.getElementById('web-frame');
const seeScreen = () => { if (!stamps.appScreen && screen.classList.contains('active')) stamps.appScreen = now(); };
seeScreen();
new MutationObserver(seeScreen).observe(screen, { attributes: true, attributeFilter: ['class'] });
frame.addEventListener('load', () => {
  if (!stamps.frameLoaded && (frame.getAttribute('src') || '').startsWith('http')) stamps.frameLoaded = now();
});
return true;
"""

STARTUP_LINE = re.compile(r"^\[startup\] (.+): (\d+)ms$")
HEALTHY_LINE = re.compile(r"^\[health\] all services healthy after (\d+)ms$")


class OutputStamps:
    """Every line of the driver's output (the shell's standard output and error pass through it),
    with the wall-clock time it arrived."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            stamp = time.time()
            with self.lock:
                self.lines.append((stamp, raw.decode(errors="replace").rstrip("\n")))

    def find(self, predicate):
        with self.lock:
            for stamp, line in self.lines:
                match = predicate(line)
                if match:
                    return stamp, match
        return None


def process_start_wall(pid):
    """The wall-clock start of a process, from its start time in clock ticks since boot."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[19])  # field 22 of stat; the first two are before the ")"
    since_boot = ticks / os.sysconf("SC_CLK_TCK")
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - since_boot)


def child_named(parent, name):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        ppid = int(text.rsplit(")", 1)[1].split()[1])
        if ppid == parent and comm == name:
            return int(entry)
    return None


def one_run(binary, payload):
    root = tempfile.mkdtemp(prefix="brx-road-bench-")
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, "data"))
    app_dir = os.path.join(root, "app")
    os.makedirs(os.path.join(app_dir, "resources"))
    shell = os.path.join(app_dir, "brivantix")
    shutil.copy2(binary, shell)
    shutil.copy2(payload, os.path.join(app_dir, "resources", "payload.tar.gz"))
    env = dict(os.environ)
    env.update({
        "BRIVANTA_AUTOMATION": "1",
        "BRIVANTA_REPORT_FIRST_PAINT": "1",
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL": "",
        "BRIVANTA_SENTRY_DSN": "",
        "SDL_AUDIODRIVER": "dummy",
    })
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = OutputStamps(driver.stdout)
    wd = WebDriver(port)
    try:
        if not wait_for(lambda: _port_open(port), timeout=20):
            raise RuntimeError("WebKitWebDriver did not listen")
        wd.start(shell)
        pid = wait_for(lambda: child_named(driver.pid, "brivantix"), timeout=10, interval=0.01)
        if not pid:
            raise RuntimeError("the shell process was not found under the driver")
        started = process_start_wall(pid)
        wd.execute(INSTALL_STAMPS)

        # The consent question: answered the moment it is seen; that pause is not the shell's.
        if not wait_for(lambda: wd.execute("return !!document.getElementById('consent-modal')"),
                        timeout=60, interval=0.01):
            raise RuntimeError("no consent question on a fresh data directory")
        asked = time.time()
        wd.execute("document.getElementById('consent-modal-disable').click(); return true;")
        answered = time.time()

        stamps = wait_for(lambda: (lambda s: s if s.get("frameLoaded") else None)(
            wd.execute("return window.__benchStamps")), timeout=120, interval=0.05)
        if not stamps:
            raise RuntimeError("the web UI did not load in the frame")
        painted = wait_for(lambda: output.find(lambda line: line == "first-paint"), timeout=5)
        healthy = wait_for(lambda: output.find(HEALTHY_LINE.match), timeout=5)
        spawned = output.find(lambda line: (m := STARTUP_LINE.match(line))
                              and m.group(1).startswith("start_all") and m)
        if not (painted and healthy and spawned):
            raise RuntimeError("timing lines missing from the shell's output")
        steps = {}
        with output.lock:
            for _, line in output.lines:
                match = STARTUP_LINE.match(line)
                if match:
                    steps[match.group(1)] = int(match.group(2))

        # The sequence's own numbers: "ensure_runtime_ready" is that step alone, the others count
        # from the start of the sequence.
        spawned_at = spawned[0]
        sequence_start = spawned_at - steps["start_all (processes spawned)"] / 1000
        healthy_at = healthy[0]
        web_ui_at = stamps["frameLoaded"] / 1000
        consent_pause = answered - asked
        figures = {
            "shell start": painted[0] - started,
            "page to start-up": sequence_start - painted[0] - consent_pause,
            "payload activation": steps["ensure_runtime_ready"] / 1000,
            "settings+orphans+ports": (steps["ports+config"] - steps["ensure_runtime_ready"]) / 1000,
            "service start": (steps["start_all (processes spawned)"] - steps["ports+config"]) / 1000,
            "health wait": healthy_at - spawned_at,
            "web UI shown": web_ui_at - healthy_at,
            "total": web_ui_at - started - consent_pause,
        }
        figures["waiting on services"] = figures["service start"] + figures["health wait"]
        figures["app screen at"] = stamps["appScreen"] / 1000 - started - consent_pause
        return figures
    finally:
        try:
            wd.call("DELETE", wd.s("/window"), timeout=30)
        except Exception:
            pass
        wait_for(lambda: processes_under(home, ignore=(driver.pid,)) == [], timeout=150, interval=0.25)
        wd.quit()
        driver.terminate()
        try:
            driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver.kill()
        for leftover, _ in processes_under(home):
            try:
                os.kill(leftover, 9)
            except OSError:
                pass
        shutil.rmtree(root, ignore_errors=True)


ORDER = ["shell start", "page to start-up", "payload activation", "settings+orphans+ports",
         "service start", "health wait", "web UI shown", "total", "waiting on services", "app screen at"]


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    binary, payload = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    load = os.getloadavg()[0]
    print("startup_road: 1-minute load average %.2f%s" % (load, " (busy machine: figures unreliable)" if load >= 3 else ""))
    results = []
    for index in range(runs):
        figures = one_run(binary, payload)
        results.append(figures)
        print("run %d: %s" % (index + 1, ", ".join("%s %.0f ms" % (k, figures[k] * 1000) for k in ORDER)))
    medians = {k: statistics.median(r[k] for r in results) for k in ORDER}
    print("startup_road medians of %d runs:" % runs)
    for key in ORDER:
        print("  %-24s %7.0f ms" % (key, medians[key] * 1000))
    share = statistics.median(r["waiting on services"] / r["total"] for r in results)
    print("startup_road share of the total spent waiting on the services: %.0f%%" % (share * 100))
    return 0


if __name__ == "__main__":
    sys.exit(main())
