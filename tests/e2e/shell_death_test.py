#!/usr/bin/env python3
"""Nothing the shell starts outlives it, end to end, on the sample payload.

Runs under a private X server (run_with_xvfb.sh) and starts the real shell through WebKitWebDriver,
five times on one data directory (as in the start-up road test, nothing reaches beyond 127.0.0.1):

- SIGHUP (the terminal closed) and SIGQUIT: the shell takes its exit path and stops its services;
- SIGKILL: the shell runs no code any more, its services end by themselves;
- SIGABRT (the shell aborts, as a crash ends it): the same.

After each, no service process of the data directory remains 3 s after the shell ended (found
by scanning /proc), and the next start is clean: it finds no service of the earlier run to stop,
and its own three services come up. The last shell is closed through its window. The sample web
service renames its process as the real `next start` does, which is checked on the way.

Prints one line per check and "N passed, M failed".
"""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_window_test import Checks, WebDriver, _port_open, free_port, sample_options, wait_for  # noqa: E402
from startup_road_test import alive, end_session, pids_in, shell_environment  # noqa: E402

APP_ID = "com.brivanta.desktop"

SCREEN = """
return {
  active: (document.querySelector('.screen.active') || {}).id,
  modal: !!document.getElementById('consent-modal'),
};
"""


def no_core_files():
    # A shell that aborts leaves no core file behind in the test's folders.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def read_proc(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return None


def service_processes(data_dir):
    """Live processes that run for this data directory: every service (and anything a service
    started) carries VEXMOLD_HOME in its environment, whatever it has made of its title."""
    marker = b"VEXMOLD_HOME=" + data_dir.encode() + b"\0"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        environ = read_proc(pid, "environ")
        if environ and marker in environ and alive(pid):
            cmdline = (read_proc(pid, "cmdline") or b"").replace(b"\0", b" ").decode(errors="replace")
            found.append((pid, cmdline[:120]))
    return found


def install_app(root, options):
    """Lays the shell out in the test's folder with the sample payload beside it, and an empty
    data folder for it; answers the executable's path."""
    os.makedirs(os.path.join(root, "home", "data"))
    app_dir = os.path.join(root, "app")
    os.makedirs(os.path.join(app_dir, "resources"))
    binary = os.path.join(app_dir, "brivantix")
    shutil.copy2(options.binary, binary)
    shutil.copy2(options.payload, os.path.join(app_dir, "resources", "payload.tar.gz"))
    return binary


def remove_test_root(root, data_dir):
    """Ends whatever still runs for the data directory and removes the test's folder."""
    for pid, _ in service_processes(data_dir):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    shutil.rmtree(root, ignore_errors=True)


class Shell:
    """One run of the shell on the shared data directory, through its own WebKitWebDriver."""

    def __init__(self, root, binary, out, name):
        self.root = root
        self.binary = binary
        self.name = name
        self.home = os.path.join(root, "home")
        self.data_dir = os.path.join(self.home, "data", APP_ID)
        env = shell_environment(self.home)
        self.log_path = os.path.join(out, "webdriver-death-%s.log" % name)
        self.log = open(self.log_path, "w")
        port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env, stdout=self.log,
                                       stderr=subprocess.STDOUT, preexec_fn=no_core_files)
        wait_for(lambda: _port_open(port), timeout=20)
        self.wd = WebDriver(port)
        self.wd.start(self.binary)
        self.pid = self.find_pid()

    def find_pid(self):
        # The shell runs this copy of the executable; so does its service guard, a fork of it,
        # which names itself.
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if (read_proc(pid, "cmdline") or b"").split(b"\0")[0] == self.binary.encode() \
                    and (read_proc(pid, "comm") or b"").strip() != b"brx-svc-guard" and alive(pid):
                return pid
        return None

    def shell_log(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_services(self):
        """The web UI in the frame and three live services; answers their pid files."""
        def settled():
            screen = self.wd.execute(SCREEN)
            if screen["modal"]:
                self.wd.execute("document.getElementById('consent-modal-disable').click(); return true;")
                return False
            return screen["active"] == "app-screen"
        shown = wait_for(settled, timeout=120, interval=0.2)
        pids = pids_in(os.path.join(self.data_dir, "run"))
        running = sorted(pids) == ["analysis.pid", "control-plane.pid", "web.pid"] and all(
            alive(p) for p in pids.values())
        return bool(shown) and running, pids

    def close_window(self):
        """Closes the window through the driver; answers whether the shell then ended."""
        try:
            self.wd.call("DELETE", self.wd.s("/window"), timeout=30)
        except Exception as error:  # the session may end with its last window
            print("note: closing the window: %r" % error)
        return wait_for(lambda: self.pid is None or not alive(self.pid), timeout=150, interval=0.05)

    def close(self):
        end_session(self.wd, self.driver, self.log)


def death_case(root, binary, out, checks, name, sig, previous_pids):
    """One start on the shared data directory, then the shell dies by `sig`. Answers the pids of
    the services this run started."""
    shell = Shell(root, binary, out, name)
    try:
        checks.check("%s: shell process found" % name, shell.pid is not None)
        up, pids = shell.wait_services()
        checks.check("%s: the three services came up" % name, up, pids)
        if previous_pids is not None:
            # The earlier shell's services were gone before this one started: it found nothing of
            # them to stop, and its services are new processes.
            log = shell.shell_log()
            checks.check("%s: the start found no service of the earlier run" % name,
                         "[orphan-cleanup] Orphan process found" not in log,
                         [line for line in log.splitlines() if "orphan-cleanup" in line])
            checks.check("%s: new services, not the earlier ones" % name,
                         not set(pids.values()) & set(previous_pids.values()), (pids, previous_pids))
        web = pids.get("web.pid")
        title = (read_proc(web, "cmdline") or b"").split(b"\0")[0].decode(errors="replace") if web else ""
        checks.check("%s: the sample web service renamed itself like next start" % name,
                     title.startswith("next-server (v"), title)
        if shell.pid is None:
            return pids
        os.kill(shell.pid, sig)
        ended = wait_for(lambda: not alive(shell.pid), timeout=150, interval=0.05)
        checks.check("%s: the shell ended" % name, ended)
        # The event waited on is the last service gone; the deadline is 3 s from the shell's end.
        left = wait_for(lambda: service_processes(shell.data_dir) == [], timeout=3.0, interval=0.05)
        checks.check("%s: no service process remains 3 s after the shell" % name, left,
                     service_processes(shell.data_dir))
        if sig in (signal.SIGHUP, signal.SIGQUIT):
            # The exit path did it (it removes the pid files), not the guard that ends the services
            # of a shell that died.
            run_dir = os.path.join(shell.data_dir, "run")
            checks.check("%s: the exit path stopped the services" % name, pids_in(run_dir) == {},
                         pids_in(run_dir))
        return pids
    finally:
        shell.close()


def main():
    options = sample_options()
    checks = Checks()
    root = tempfile.mkdtemp(prefix="brx-death-")
    data_dir = os.path.join(root, "home", "data", APP_ID)
    try:
        binary = install_app(root, options)

        previous = None
        for name, sig in (("sighup", signal.SIGHUP), ("sigquit", signal.SIGQUIT), ("sigkill", signal.SIGKILL),
                          ("abort", signal.SIGABRT)):
            try:
                previous = death_case(root, binary, options.out, checks, name, sig, previous)
            except Exception as error:
                checks.check("%s: run completed" % name, False, repr(error))

        # The fourth start is clean too, and closing its window ends everything.
        last = Shell(root, binary, options.out, "close")
        try:
            up, pids = last.wait_services()
            checks.check("close: the three services came up", up, pids)
            log = last.shell_log()
            checks.check("close: the start found no service of the earlier run",
                         "[orphan-cleanup] Orphan process found" not in log,
                         [line for line in log.splitlines() if "orphan-cleanup" in line])
            checks.check("close: the shell ended after its window closed", last.close_window())
            checks.check("close: no service process remains",
                         wait_for(lambda: service_processes(data_dir) == [], timeout=3.0, interval=0.05),
                         service_processes(data_dir))
        finally:
            last.close()
    finally:
        remove_test_root(root, data_dir)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
