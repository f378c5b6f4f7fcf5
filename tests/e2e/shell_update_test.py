"""A shell update end to end: the real shell finds it in a loopback feed, downloads and installs it,
and its restart runs the new shell.

Runs under a private X server (run_with_xvfb.sh) and drives the window through WebKitWebDriver. The
shell runs from its own application folder (the executable, resources/ with the sample payload) and
its feed and key point at a loopback server and a key made here with minisign. The release is an
archive of an application folder whose executable is a stand-in new shell: it writes its version
to a file named in the environment, which the restart hands on.

- after the services report healthy, the background check finds 0.2.24, downloads and installs it
  and shows the restart notice; nothing restarts by itself;
- the application folder now holds the new shell, the old one sits in ".app.previous" and the
  running shell goes on;
- the notice's Restart stops the services and starts the new shell through the folder's path.

Prints one line per check and "N passed, M failed".
"""

import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_window_test import Checks, sample_options, wait_for  # noqa: E402
from startup_road_test import Case, answer_consent  # noqa: E402

NEW_SHELL = """#!/bin/sh
echo 0.2.24 > "$BRX_E2E_NEW_SHELL_REPORT"
"""


def build_release(work):
    root = os.path.join(work, "release")
    os.makedirs(os.path.join(root, "resources"))
    with open(os.path.join(root, "brivantix"), "w") as f:
        f.write(NEW_SHELL)
    os.chmod(os.path.join(root, "brivantix"), 0o755)
    with open(os.path.join(root, "resources", "version.txt"), "w") as f:
        f.write("0.2.24")
    archive = os.path.join(work, "brivantix-0.2.24-linux-x86_64.tar.gz")
    subprocess.run(["tar", "-C", root, "-czf", archive, "brivantix", "resources"], check=True)
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(work, "key.pub"), "-s", os.path.join(work, "key.sec")],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", os.path.join(work, "key.sec"), "-m", archive, "-x", archive + ".minisig",
                    "-t", "brivantix 0.2.24 linux-x86_64"], check=True, stdout=subprocess.DEVNULL)
    with open(archive, "rb") as f:
        body = f.read()
    with open(archive + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    with open(os.path.join(work, "key.pub"), "rb") as f:
        key = base64.b64encode(f.read()).decode()
    return body, signature, key


def serve(routes, requests):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            requests.append(self.path)
            body, kind = routes.get(self.path, (b"{}", "application/json"))
            self.send_response(200 if self.path in routes else 404)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    options = sample_options()
    checks = Checks()
    work = tempfile.mkdtemp(prefix="brx-shell-update-e2e-")
    archive, signature, key = build_release(work)
    routes = {}
    requests = []
    server = serve(routes, requests)
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    routes["/release.tar.gz"] = (archive, "application/gzip")
    routes["/shell-updates/stable/linux-x86_64.json"] = (json.dumps({
        "version": "0.2.24",
        "notes": "<b>new</b>",
        "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {"linux-x86_64": {"url": origin + "/release.tar.gz", "signature": signature}},
    }).encode(), "application/json")
    report = os.path.join(work, "new-shell-version")
    case = Case(options.binary, options.payload, options.out, "update", extra_env={
        "BRIVANTA_SHELL_UPDATE_FEED_URL": origin + "/shell-updates/stable/{{target}}-{{arch}}.json",
        "BRIVANTA_SHELL_UPDATE_PUBLIC_KEY": key,
        "BRX_E2E_NEW_SHELL_REPORT": report,
    })
    app_dir = os.path.dirname(case.binary)
    try:
        answer_consent(case, checks)
        shown = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=120)
        checks.check("update: the services started", shown, case.screen())
        notice = wait_for(lambda: case.wd.execute(
            "const n = document.querySelector('#shell-update-toast .update-toast-message');"
            "return n ? n.textContent : null;"), timeout=60)
        checks.check("update: the background check downloaded 0.2.24 and offers a restart",
                     notice == "App update 0.2.24 downloaded. Restart to apply.", notice)
        checks.check("update: the feed and the archive were fetched from the loopback host",
                     "/shell-updates/stable/linux-x86_64.json" in requests and "/release.tar.gz" in requests, requests)
        case.shot(checks, "shell-update-e2e-notice.png")
        with open(case.binary, "rb") as f:
            installed = f.read()
        checks.check("update: the application folder holds the new shell", installed == NEW_SHELL.encode(), installed[:40])
        previous = os.path.join(os.path.dirname(app_dir), ".app.previous")
        checks.check("update: the old shell sits beside it, whole",
                     os.path.isfile(os.path.join(previous, "brivantix"))
                     and os.path.isfile(os.path.join(previous, "resources", "payload.tar.gz")),
                     os.listdir(os.path.dirname(app_dir)))
        alive = case.wd.execute("return document.getElementById('app-screen').classList.contains('active')")
        checks.check("update: the running shell goes on and nothing restarted by itself",
                     alive and not os.path.exists(report), alive)
        case.wd.execute("document.getElementById('shell-update-open-btn').click(); return true;")
        version = wait_for(lambda: os.path.exists(report) and open(report).read().strip(), timeout=120)
        checks.check("update: the restart ran the new shell, which reports 0.2.24", version == "0.2.24", version)
    finally:
        case.dispose()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
