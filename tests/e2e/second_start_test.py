#!/usr/bin/env python3
"""One shell per data directory, end to end, on the sample payload.

Runs under a private X server (run_with_xvfb.sh). The first shell starts through WebKitWebDriver
and brings its three services up. Then the same executable is started again on the same data
directory, as a double click in the application menu does:

- while the first shell runs, the second start asks it to bring its window to the front (the
  first says so in its log), says on standard error that the shell already runs, and exits 0;
- while the first shell is stopped (SIGSTOP: it cannot answer), the second start still exits 0
  and says that the running shell did not answer.

Each time the first shell's services keep their pids and stay healthy, and neither the settings
nor the pid files change.

Then the first shell's window is closed while its analysis service reports a job, so the shell
keeps its lock while it waits to stop the services. A second start meanwhile is told that the
shell is closing (the first says so in its log) and waits, already holding the folder it runs from
(an install by another shell leaves it in place); once the job ends and the first shell has ended,
it starts as a first start: new services come up healthy. Its SIGTERM then ends
everything. Nothing reaches beyond 127.0.0.1.

Prints one line per check and "N passed, M failed".
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_death_test import Shell, install_app, remove_test_root, service_processes  # noqa: E402
from shell_window_test import Checks, sample_options, wait_for  # noqa: E402
from startup_road_test import alive, pids_in, shell_environment  # noqa: E402

APP_ID = "com.brivanta.desktop"
PRESENTED = "[shell] Another start asked for the window; bringing it to the front"
TOLD_CLOSING = "[shell] Another start asked for the window while closing; told it so"


def post_json(url, body):
    data = json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.loads(response.read() or b"null")


def analysis_status(settings):
    try:
        url = "http://127.0.0.1:%d/status" % settings["analysis_port"]
        with urllib.request.urlopen(url, timeout=5) as response:
            return json.loads(response.read())
    except Exception:  # not answering (yet, or any more)
        return None


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as response:
            return response.status
    except Exception:  # refused, reset, an error status: not healthy
        return None


def healthy(settings):
    """The three services answer as the shell's health check wants them to."""
    urls = ["http://127.0.0.1:%d/health" % settings["analysis_port"],
            "http://127.0.0.1:%d/health" % settings["control_plane_port"],
            "http://127.0.0.1:%d/" % settings["web_port"]]
    return all(status_of(url) == 200 for url in urls)


def snapshot(data_dir):
    """What a second start must not touch: the settings and every file of the run folder."""
    files = {}
    for relative in ["desktop-config.json"] + [os.path.join("run", name) for name in
                                               sorted(os.listdir(os.path.join(data_dir, "run")))]:
        path = os.path.join(data_dir, relative)
        with open(path, "rb") as f:
            files[relative] = (f.read(), os.stat(path).st_mtime_ns)
    return files


def holds_folder_lock(pid, folder):
    """Whether process `pid` holds a shared flock on `folder` (as a running shell holds the folder
    it runs from, so that an install leaves it in place)."""
    inode = os.stat(folder).st_ino
    with open("/proc/locks") as f:
        for line in f:
            fields = [field for field in line.split() if field != "->"]
            if (len(fields) >= 6 and fields[1] == "FLOCK" and fields[3] == "READ"
                    and fields[4] == str(pid) and fields[5].rsplit(":", 1)[-1] == str(inode)):
                return True
    return False


def second_start(binary, home):
    """Starts the executable again on the same data directory; answers (exit code, stderr)."""
    done = subprocess.run([binary], env=shell_environment(home), stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stderr.decode(errors="replace")


def second_start_checks(first, binary, checks, name, expected, before):
    processes = sorted(p for p, _ in service_processes(first.data_dir))
    code, err = second_start(binary, first.home)
    checks.check("%s: the second start exits 0" % name, code == 0, (code, err))
    checks.check("%s: it says that the shell already runs" % name,
                 ("BRIVANTIX is already running for " + first.data_dir) in err and expected in err, err)
    checks.check("%s: it starts and stops no process of the data directory" % name,
                 sorted(p for p, _ in service_processes(first.data_dir)) == processes,
                 (service_processes(first.data_dir), processes))
    checks.check("%s: settings and pid files are untouched" % name,
                 snapshot(first.data_dir) == before, sorted(snapshot(first.data_dir)))


def closing_checks(first, binary, checks, settings, pids, out):
    """The first shell closes while its analysis reports a job; a second start meanwhile waits for
    it to end and then starts as a first start."""
    data_dir = first.data_dir
    post_json("http://127.0.0.1:%d/sample/busy" % settings["analysis_port"], {"active_jobs": 1})
    closed = []
    closer = threading.Thread(target=lambda: closed.append(first.close_window()))
    closer.start()
    second = None
    second_log_path = os.path.join(out, "second-start-closing.log")
    try:
        # The exit has begun once the shell has asked the busy service to shut down.
        checks.check("the first shell began its exit and waits for the analysis job",
                     wait_for(lambda: (analysis_status(settings) or {}).get("shutting_down"), timeout=60),
                     analysis_status(settings))
        with open(second_log_path, "w") as second_log:
            second = subprocess.Popen([binary], env=shell_environment(first.home), stdin=subprocess.DEVNULL,
                                      stdout=second_log, stderr=subprocess.STDOUT)
        said = lambda: read_text(second_log_path)  # noqa: E731
        checks.check("closing: the second start says the shell is closing and waits",
                     wait_for(lambda: ("BRIVANTIX is closing for " + data_dir) in said(), timeout=30)
                     and second.poll() is None, (second.poll(), said()))
        checks.check("closing: the waiting second start already holds the folder it runs from",
                     holds_folder_lock(second.pid, os.path.dirname(binary)))
        checks.check("closing: the first shell told it so",
                     wait_for(lambda: TOLD_CLOSING in first.shell_log(), timeout=30),
                     [line for line in first.shell_log().splitlines() if line.startswith("[shell]")])
        checks.check("closing: the first shell's services still run", all(alive(p) for p in pids.values()))

        # The job ends: the first shell stops its services and ends; the second takes over.
        post_json("http://127.0.0.1:%d/sample/busy" % settings["analysis_port"], {"active_jobs": 0})
        closer.join(timeout=200)
        checks.check("the first shell ended after its window closed", closed == [True], closed)
        checks.check("closing: the second start went on once the first had ended",
                     wait_for(lambda: "BRIVANTIX has closed; starting." in said(), timeout=60), said())
        run_dir = os.path.join(data_dir, "run")
        started = wait_for(lambda: len(pids_in(run_dir)) == 3
                           and not set(pids_in(run_dir).values()) & set(pids.values())
                           and all(alive(p) for p in pids_in(run_dir).values()) and healthy(settings),
                           timeout=120)
        checks.check("closing: the second start brought up new healthy services", started,
                     (pids_in(run_dir), pids, said()[-2000:]))
        checks.check("closing: the second start still runs", second.poll() is None, said()[-2000:])

        # Its SIGTERM takes the exit path: everything ends.
        second.send_signal(signal.SIGTERM)
        try:
            code = second.wait(timeout=200)
        except subprocess.TimeoutExpired:
            code = None
        checks.check("closing: the second shell ended on SIGTERM", code is not None, code)
        checks.check("no service process remains",
                     wait_for(lambda: service_processes(data_dir) == [], timeout=30, interval=0.05),
                     service_processes(data_dir))
    finally:
        if second is not None and second.poll() is None:
            second.kill()
            second.wait()
        closer.join(timeout=200)


def main():
    options = sample_options()
    checks = Checks()
    root = tempfile.mkdtemp(prefix="brx-second-")
    data_dir = os.path.join(root, "home", "data", APP_ID)
    first = None
    try:
        binary = install_app(root, options)

        first = Shell(root, binary, options.out, "second-start")
        checks.check("the first shell runs", first.pid is not None)
        up, pids = first.wait_services()
        checks.check("the first shell's services came up", up, pids)
        with open(os.path.join(data_dir, "desktop-config.json")) as f:
            settings = json.load(f)
        checks.check("they are healthy", wait_for(lambda: healthy(settings), timeout=60), settings)
        before = snapshot(data_dir)

        # The first shell answers: its window comes to the front.
        second_start_checks(first, binary, checks, "running", "its window was brought to the front",
                            before)
        checks.check("the first shell was asked to present its window",
                     wait_for(lambda: PRESENTED in first.shell_log(), timeout=30),
                     [line for line in first.shell_log().splitlines() if line.startswith("[shell]")])
        checks.check("its services keep their pids", pids_in(os.path.join(data_dir, "run")) == pids,
                     (pids_in(os.path.join(data_dir, "run")), pids))
        checks.check("its services are alive and healthy",
                     all(alive(p) for p in pids.values()) and healthy(settings))

        # The first shell cannot answer: the second start still ends, touching nothing.
        if first.pid is not None:
            os.kill(first.pid, signal.SIGSTOP)
            try:
                second_start_checks(first, binary, checks, "unreachable", "did not answer", before)
            finally:
                os.kill(first.pid, signal.SIGCONT)
        checks.check("after both, the services keep their pids",
                     pids_in(os.path.join(data_dir, "run")) == pids, pids_in(os.path.join(data_dir, "run")))
        checks.check("after both, the services are alive and healthy",
                     all(alive(p) for p in pids.values()) and wait_for(lambda: healthy(settings), timeout=30))
        log = first.shell_log()
        checks.check("the first shell saw no service end",
                     "exited unexpectedly" not in log and "[orphan-cleanup]" not in log,
                     [line for line in log.splitlines() if "crash-monitor" in line or "orphan" in line])

        closing_checks(first, binary, checks, settings, pids, options.out)
    except Exception as error:
        checks.check("run completed", False, repr(error))
    finally:
        if first is not None:
            first.close()
        remove_test_root(root, data_dir)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
