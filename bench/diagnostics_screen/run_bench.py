#!/usr/bin/env python3
"""CPU cost of the diagnostics screen: the shell on the sample payload with the diagnostics screen
shown for 60 seconds (it reads the diagnostics report every 3 seconds and probes the control
plane), against the reference tool in the same run: the smallest WebKitGTK window with a one-line
page (bench/startup_paint's reference), idle for the same time. Prints each process's CPU as a
percentage of one core and the ratio of the shell's total (shell and web process) to the
reference's. The goal is below 5% of one core for the shell and its web process together.

The screen's cost must not grow with the library, so the shell runs twice: on the sample data, and
over a data directory that holds 200,000 more files (jam analysis outputs, 100 to a jam folder),
written before the screen is opened. Each run reports its own figure against the goal.

Run it under an X server against an optimised build (RelWithDebInfo or Release), holding the lock
of the window tests (the services use their usual ports):
  flock /tmp/brx-gui.lock tests/e2e/run_with_xvfb.sh python3 bench/diagnostics_screen/run_bench.py \\
      <build>/bin/brivantix <build>/bin/resources/payload.tar.gz \\
      <build>/bench/startup_paint/startup_paint_reference [seconds] [files,...]
where files lists the extra file counts to run with (default "0,200000").
"""

import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from shell_window_test import Checks, wait_for  # noqa: E402
from startup_road_test import Case, answer_consent, processes_under  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def stat(pid):
    """(comm, parent pid, user+system ticks) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    comm = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return comm, int(fields[1]), int(fields[11]) + int(fields[12])


def descendants(root):
    """The process tree under root (root included): pid -> comm."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            info = stat(int(entry))
            if info:
                parents[int(entry)] = (info[0], info[1])
    tree = {root: parents.get(root, ("?", 0))[0]}
    grew = True
    while grew:
        grew = False
        for pid, (comm, parent) in parents.items():
            if parent in tree and pid not in tree:
                tree[pid] = comm
                grew = True
    return tree


def role(pid, comm, root):
    if pid == root:
        return "shell"
    if comm.startswith("WebKitWebProces"):
        return "web process"
    if comm.startswith("WebKitNetworkPr"):
        return "network process"
    return "services and helpers"


def measure(root, seconds):
    """CPU seconds per role over `seconds`, sampled at the start and the end of the span."""
    tree = descendants(root)
    before = {pid: stat(pid) for pid in tree}
    done = threading.Event()
    done.wait(seconds)  # the measured span: nothing of this script runs meanwhile
    used = {}
    for pid, comm in tree.items():
        start, end = before.get(pid), stat(pid)
        if not start or not end:
            continue
        used[role(pid, comm, root)] = used.get(role(pid, comm, root), 0.0) + (end[2] - start[2]) / TICKS
    return used


def report(name, used, seconds):
    for key in sorted(used):
        print("diagnostics_screen: %-14s %-22s %6.2f%% of one core" % (name, key, 100.0 * used[key] / seconds))


FILES_PER_JAM = 100


def fill_library(data_dir, files):
    """Writes `files` small files as jam analysis outputs, 100 to a jam folder."""
    jams = os.path.join(data_dir, "artifacts", "jams")
    for index in range(files):
        folder = os.path.join(jams, "bench-jam-%05d" % (index // FILES_PER_JAM))
        if index % FILES_PER_JAM == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "peaks-%03d.bin" % (index % FILES_PER_JAM)), "wb") as f:
            f.write(b"p" * 512)


UNITS = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3, "TB": 1024 ** 4}


def jams_shown_bytes(case):
    """The size that the storage card shows for the jams' analysis outputs, in bytes (rounded as
    shown), or -1 while there is none."""
    text = case.wd.execute(
        "const el = document.querySelector('[data-storage-key=\"analysis_artifacts\"] .storage-item-size');"
        " return el ? el.textContent : '';")
    parts = (text or "").split()
    if len(parts) != 2 or parts[1] not in UNITS:
        return -1
    return float(parts[0]) * UNITS[parts[1]]


def shell_run(binary, payload, seconds, out, files):
    case = Case(binary, payload, out, "bench-diagnostics-%d" % files)
    try:
        checks = Checks()
        answer_consent(case, checks)
        if not wait_for(lambda: case.screen()["active"] == "app-screen", timeout=120):
            raise RuntimeError("the web UI did not come up: %r" % case.screen())
        fill_library(case.data_dir, files)
        case.wd.execute(
            "window.dispatchEvent(new CustomEvent('brx-test-menu', { detail: 'open_diagnostics' })); return true;")
        shown = wait_for(lambda: case.wd.execute(
            "return document.querySelectorAll('#service-cards .service-card .status-healthy').length") == 3, 30)
        if not shown:
            raise RuntimeError("the diagnostics screen did not show three healthy services")
        # The storage card shows the library: the measured span starts with the screen as the user
        # sees it.
        least = files * 512 * 0.9
        counted = wait_for(lambda: jams_shown_bytes(case) >= least, 60)
        if not counted:
            raise RuntimeError("the storage card did not count the library's files")
        # The shell is the topmost process of its executable: a child it has forked but not yet
        # replaced by another program (a service, a probe) shows the same command line for a moment.
        shells = [pid for pid, cmdline in processes_under(case.home, ignore=(case.driver.pid,))
                  if cmdline.split(" ")[0] == case.binary]
        root = next(pid for pid in shells if (stat(pid) or ("", 0))[1] not in shells)
        used = measure(root, seconds)
        loads = case.wd.execute("return document.getElementById('diagnostics-screen').classList.contains('active')")
        if not loads:
            raise RuntimeError("the diagnostics screen was left during the measurement")
        return used
    finally:
        case.close_window()
        case.dispose()


def reference_run(reference, seconds):
    home = tempfile.mkdtemp(prefix="brx-bench-reference-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"))
    process = subprocess.Popen([reference], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        for line in process.stdout:
            if line.strip() == "first-paint":
                break
        return measure(process.pid, seconds)
    finally:
        process.kill()
        process.wait()
        subprocess.run(["rm", "-rf", home], check=False)


def main():
    shell, payload, reference = sys.argv[1], sys.argv[2], sys.argv[3]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
    counts = [int(n) for n in (sys.argv[5] if len(sys.argv) > 5 else "0,200000").split(",")]
    out = tempfile.mkdtemp(prefix="brx-bench-diagnostics-out-")
    print("diagnostics_screen: %.0f s with the screen shown (sample data plus %s files), then %.0f s of"
          " the reference window" % (seconds, " / ".join(str(n) for n in counts), seconds))
    shell_used = [(files, shell_run(shell, payload, seconds, out, files)) for files in counts]
    reference_used = reference_run(reference, seconds)
    reference_total = reference_used.get("shell", 0.0) + reference_used.get("web process", 0.0)
    report("reference", reference_used, seconds)
    for files, used in shell_used:
        name = "shell+%d" % files
        report(name, used, seconds)
        shell_total = used.get("shell", 0.0) + used.get("web process", 0.0)
        percent = 100.0 * shell_total / seconds
        print("diagnostics_screen: %d extra files: shell + web process %.2f%% of one core (goal < 5%%): %s"
              % (files, percent, "met" if percent < 5.0 else "NOT met"))
        if reference_total > 0:
            print("diagnostics_screen ratio (%d extra files): %.2fx the idle reference window (%.2f%% of one core)"
                  % (files, shell_total / reference_total, 100.0 * reference_total / seconds))
        else:
            print("diagnostics_screen ratio (%d extra files): reference used no measurable CPU" % files)
    subprocess.run(["rm", "-rf", out], check=False)


if __name__ == "__main__":
    main()
