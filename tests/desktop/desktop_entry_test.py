#!/usr/bin/env python3
"""The desktop integration of a release folder: the icon at every size Linux desktops use, and the
desktop entry that install-desktop-entry.sh writes, read back by GLib's own desktop-entry parser
(`gio launch`) from release folders whose names no shell could take as one word.

usage: desktop_entry_test.py <resources folder of the build> <source folder>
Prints one line per check and "N passed, M failed".
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from shell_window_test import Checks, wait_for  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
ICON = "com.brivanta.desktop.png"

# Records the path it was started by; stands in for the shell's executable.
FAKE_SHELL = '#!/bin/sh\nprintf "%s" "$0" > "$BRX_LAUNCH_RECORD"\n'


def png_size(path):
    with open(path, "rb") as handle:
        head = handle.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def make_release(root, name, resources):
    release = os.path.join(root, name)
    os.makedirs(release)
    # The icons and the installer are all of resources/ that matter here.
    shutil.copytree(resources, os.path.join(release, "resources"), ignore=shutil.ignore_patterns("*.tar.gz"))
    executable = os.path.join(release, "brivantix")
    with open(executable, "w") as handle:
        handle.write(FAKE_SHELL)
    os.chmod(executable, 0o755)
    return release, executable


def main():
    resources, source = sys.argv[1], sys.argv[2]
    checks = Checks()
    for size in SIZES:
        path = os.path.join(resources, "icons", "hicolor", "%dx%d" % (size, size), "apps", ICON)
        checks.check("icon %d laid out" % size, os.path.isfile(path) and png_size(path) == (size, size),
                     png_size(path) if os.path.isfile(path) else "missing")

    # The committed pictures are what the drawing renders to (skipped without a renderer).
    if shutil.which("rsvg-convert"):
        with tempfile.TemporaryDirectory() as temp:
            rendered = os.path.join(temp, "32.png")
            subprocess.run(["rsvg-convert", "--width", "32", "--height", "32", "--format", "png",
                            "--output", rendered, os.path.join(source, "desktop", "brivantix.svg")], check=True)
            with open(rendered, "rb") as a, open(os.path.join(source, "desktop", "hicolor", "32x32", "apps", ICON), "rb") as b:
                checks.check("the 32 px icon is rendered from the current drawing", a.read() == b.read())

    names = ['blank "double" \'single\' `tick`', "$(touch pwned) $HOME back\\slash; semi", "-leading dash"]
    for name in names:
        with tempfile.TemporaryDirectory() as root:
            release, executable = make_release(root, name, resources)
            data = os.path.join(root, "data")
            env = dict(os.environ, XDG_DATA_HOME=data, HOME=root, BRX_LAUNCH_RECORD=os.path.join(root, "launched"))
            run = subprocess.run([os.path.join(release, "resources", "install-desktop-entry.sh")], env=env,
                                 capture_output=True, text=True, timeout=60)
            checks.check("[%s] installed" % name, run.returncode == 0, run.stderr)
            entry = os.path.join(data, "applications", "com.brivanta.desktop.desktop")
            icons_ok = all(png_size(os.path.join(data, "icons", "hicolor", "%dx%d" % (s, s), "apps", ICON)) == (s, s)
                           for s in SIZES)
            checks.check("[%s] icons in the user's theme at every size" % name, icons_ok)
            launch = subprocess.run(["gio", "launch", entry], env=env, capture_output=True, text=True, timeout=60)
            record = env["BRX_LAUNCH_RECORD"]
            # gio launch hands the program over and returns; the record appears when it has run.
            launched = wait_for(lambda: os.path.exists(record) and os.path.getsize(record) > 0, timeout=20) \
                and open(record).read()
            checks.check("[%s] the entry starts this release's executable" % name,
                         launch.returncode == 0 and launched == executable, (launch.stderr, launched))
            checks.check("[%s] nothing ran a word of the path" % name,
                         not os.path.exists(os.path.join(root, "pwned")) and not os.path.exists("pwned"))
            run = subprocess.run([os.path.join(release, "resources", "install-desktop-entry.sh"), "--uninstall"],
                                 env=env, capture_output=True, text=True, timeout=60)
            left = [f for _, _, files in os.walk(data) for f in files if f.startswith("com.brivanta.desktop")]
            checks.check("[%s] uninstall removes entry and icons" % name, run.returncode == 0 and left == [], left)

    # A folder that no entry can name is refused with a sentence, nothing written.
    with tempfile.TemporaryDirectory() as root:
        release, _ = make_release(root, "100% done", resources)
        data = os.path.join(root, "data")
        run = subprocess.run([os.path.join(release, "resources", "install-desktop-entry.sh")],
                             env=dict(os.environ, XDG_DATA_HOME=data, HOME=root), capture_output=True, text=True,
                             timeout=60)
        checks.check("a path with %% is refused", run.returncode == 1 and "move the folder" in run.stderr
                     and not os.path.exists(os.path.join(data, "applications")), run.stderr)

    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
