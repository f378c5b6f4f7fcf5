#!/usr/bin/env python3
"""A second start that waits for a closing shell already holds the folder it runs from.

A stand-in for the closing shell holds the lock of the data directory and answers "closing" on
the socket beside it. The executable, laid out in a folder of the test's own, is started on that
data directory. Once it says that it waits, an exclusive lock on its folder (what an update's
install takes before it removes a folder) is refused: an install by another shell during the wait
cannot remove the folder the start then runs from. No display is needed, since the start waits
before it opens a window. The stand-in never lets go, so the start is ended by the test.

Prints one line per check and "N passed, M failed".
"""

import argparse
import fcntl
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_window_test import Checks  # noqa: E402

APP_ID = "com.brivanta.desktop"
WAITING = "BRIVANTIX is closing for "


def lay_out_app(root, binary):
    """The executable alone in a folder of its own: nothing else holds a lock on it."""
    app_dir = os.path.join(root, "app")
    os.makedirs(app_dir)
    target = os.path.join(app_dir, "brivantix")
    try:
        os.link(binary, target)
    except OSError:  # another file system
        shutil.copy2(binary, target)
    return app_dir, target


def closing_stand_in(listener, asked):
    """Answers every question "closing" and keeps the connection, as a shell whose exit has begun
    does until it ends."""
    kept = []
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:  # the listener was closed: the test is over
            return
        kept.append(connection)
        request = b""
        while not request.endswith(b"\n") and len(request) < 64:
            part = connection.recv(64)
            if not part:
                break
            request += part
        # Counted before the answer, which the start waits for before it says anything.
        asked.put(request)
        if request == b"present\n":
            connection.sendall(b"closing\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    options = parser.parse_args()

    checks = Checks()
    root = tempfile.mkdtemp(prefix="brx-second-folder-")
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "BRIVANTA_AUTOMATION")}
    env.update({
        "HOME": root,
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "SDL_AUDIODRIVER": "dummy",
        "BRIVANTA_SENTRY_DSN": "",
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    data_dir = os.path.join(env["XDG_DATA_HOME"], APP_ID)
    os.makedirs(data_dir)
    listener = None
    start = None
    folder = None
    try:
        app_dir, binary = lay_out_app(root, options.binary)

        # The closing shell: the lock held, the socket answering.
        lock = os.open(os.path.join(data_dir, "shell.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                       0o644)
        fcntl.flock(lock, fcntl.LOCK_EX)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(data_dir, "shell.sock"))
        listener.listen(8)
        asked = queue.Queue()
        threading.Thread(target=closing_stand_in, args=(listener, asked), daemon=True).start()

        start = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        said = queue.Queue()

        def read_said():
            for line in start.stderr:
                said.put(line.decode(errors="replace"))
            said.put(None)

        threading.Thread(target=read_said, daemon=True).start()
        lines = []
        # The time-out is a safety net against a start that hangs, not what is measured.
        while True:
            try:
                line = said.get(timeout=60)
            except queue.Empty:
                break
            if line is None:
                break
            lines.append(line)
            if line.startswith(WAITING):
                break
        waiting = any(line.startswith(WAITING + data_dir) for line in lines)
        checks.check("the second start says it waits for the closing shell", waiting, lines)
        checks.check("the closing shell was asked", asked.qsize() >= 1, asked.qsize())
        checks.check("the second start still waits", start.poll() is None, (start.poll(), lines))

        folder = os.open(app_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            fcntl.flock(folder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            refused = False
        except BlockingIOError:
            refused = True
        checks.check("while it waits, its folder is held: an exclusive lock on it is refused",
                     refused)
    except Exception as error:
        checks.check("run completed", False, repr(error))
    finally:
        if start is not None:
            if start.poll() is None:
                start.kill()
            start.wait()
        if listener is not None:
            # Wakes the stand-in's accept, which a close alone does not.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        if folder is not None:
            os.close(folder)
        shutil.rmtree(root, ignore_errors=True)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
