#!/usr/bin/env python3
# A stand-in for the three local services in supervisor tests. One script plays every role: the
# analysis module (run with "python -m vex_mold_analysis.api.local_server"), and the "node" program
# of the runtime for the control plane (".../local_server.js") and the web service ("... start").
#
# What it does is read from "fake-behaviour.json" in VEXMOLD_SOURCE_ROOT, keyed by the role:
#   "ok"            answer /health with {"ok": true}, "/" with 200, exit 0 on SIGTERM
#   "ignore-term"   the same, but SIGTERM is ignored (only SIGKILL ends it)
#   "exit:N"        exit with status N right away
#   "slow-health"   /health answers after 1.5 s
#   "health-503"    /health answers 503 with {"ok": true}
#   "nested-ok"     /health answers {"ok": false, "detail": {"ok":true}}
#   "no-listen"     run without listening
#   "worker"        like "ok", plus a worker child in the same process group that ignores SIGTERM
#   "busy:N"        /shutdown answers {"deferred": true}; /status is busy for N polls, then idle
#   "retitle"       like "ok", but first renames itself as a service may: prctl(PR_SET_NAME) and
#                   its argv rewritten in place, so /proc/<pid>/cmdline shows only the new title
#   "node-title"    becomes Node (exec, the same process) and sets process.title the way
#                   `next start` does ("next-server (v…)"); answers every GET with {"ok": true}
# Every role records its argv, working directory and environment in
# $VEXMOLD_HOME/fake-<role>.json, and its worker's pid in $VEXMOLD_HOME/fake-<role>-worker.pid.
import json
import os
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def role_and_address():
    if any(a.endswith("local_server.js") for a in sys.argv):
        return ("control-plane", os.environ.get("VEXMOLD_CONTROL_PLANE_HOST", "127.0.0.1"),
                int(os.environ.get("VEXMOLD_CONTROL_PLANE_PORT", "0")))
    if "start" in sys.argv:
        args = sys.argv
        host = args[args.index("-H") + 1] if "-H" in args else "127.0.0.1"
        port = int(args[args.index("-p") + 1]) if "-p" in args else 0
        return ("web", host, port)
    return ("analysis", os.environ.get("VEXMOLD_ANALYSIS_HOST", "127.0.0.1"),
            int(os.environ.get("VEXMOLD_ANALYSIS_PORT", "0")))


NODE_SERVICE = r"""
const fs = require("node:fs"), http = require("node:http"), path = require("node:path");
const [role, host, port, home] = process.argv.slice(1);
process.title = "next-server (v14.2.3)";
const server = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end('{"ok": true}');
});
server.listen(Number(port), host, () => {
  const cmdline = fs.readFileSync("/proc/self/cmdline", "latin1").split("\0").filter((a) => a);
  const record = path.join(home, "fake-" + role + ".json");
  fs.writeFileSync(record + ".tmp", JSON.stringify({ argv: process.argv, cmdline, cwd: process.cwd(),
    env: process.env, pid: process.pid }));
  fs.renameSync(record + ".tmp", record);
});
process.on("SIGTERM", () => process.exit(0));
"""


def retitle(title):
    """What setproctitle does: the kernel's name and the argv area /proc/<pid>/cmdline reads."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(15, ctypes.c_char_p(title.encode()[:15]), 0, 0, 0)  # PR_SET_NAME
    with open("/proc/self/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 48 and 49 of the stat line: where the argument strings start and end.
    start, end = int(fields[45]), int(fields[46])
    data = title.encode()[:end - start - 1]
    ctypes.memmove(start, data + b"\0" * (end - start - len(data)), end - start)


def main():
    role, host, port = role_and_address()
    home = os.environ.get("VEXMOLD_HOME", ".")
    source_root = os.environ.get("VEXMOLD_SOURCE_ROOT", ".")
    try:
        with open(os.path.join(source_root, "fake-behaviour.json")) as f:
            behaviour = json.load(f).get(role, "ok")
    except OSError:
        behaviour = "ok"

    if behaviour == "node-title":
        node = next((p for p in ("/usr/bin/node", "/usr/local/bin/node") if os.access(p, os.X_OK)), "node")
        os.execvp(node, [node, "-e", NODE_SERVICE, role, host, str(port), home])
    if behaviour == "retitle":
        retitle("vexmold-%s: serving" % role)

    with open("/proc/self/cmdline", "rb") as f:
        raw = f.read()
    if behaviour == "retitle":
        raw = raw.rstrip(b"\0") + b"\0"
    cmdline = [a.decode("utf-8", "replace") for a in raw.split(b"\0")[:-1]]
    record = {"argv": sys.argv, "cmdline": cmdline, "cwd": os.getcwd(), "env": dict(os.environ),
              "pid": os.getpid()}
    tmp = os.path.join(home, "fake-%s.json.tmp" % role)
    with open(tmp, "w") as f:
        json.dump(record, f)
    os.replace(tmp, os.path.join(home, "fake-%s.json" % role))

    if behaviour.startswith("exit:"):
        sys.stdout.flush()
        os._exit(int(behaviour.split(":", 1)[1]))

    if behaviour == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    if behaviour == "worker":
        worker = subprocess.Popen([sys.executable, "-c",
                                   "import signal, time\n"
                                   "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                   "time.sleep(3600)\n"])
        # Whole or not at all: a test reads the pid as soon as the file is there.
        pid_file = os.path.join(home, "fake-%s-worker.pid" % role)
        with open(pid_file + ".tmp", "w") as f:
            f.write(str(worker.pid))
        os.replace(pid_file + ".tmp", pid_file)

    if behaviour == "no-listen":
        while True:
            time.sleep(3600)

    busy_polls = [int(behaviour.split(":", 1)[1])] if behaviour.startswith("busy:") else [0]
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/health":
                if behaviour == "slow-health":
                    time.sleep(1.5)
                if behaviour == "health-503":
                    return self.answer(503, '{"ok": true}')
                if behaviour == "nested-ok":
                    return self.answer(200, '{"ok": false, "detail": {"ok":true}}')
                return self.answer(200, '{"ok": true, "service": "%s"}' % role)
            if self.path == "/status":
                with lock:
                    busy = busy_polls[0] > 0
                    if busy:
                        busy_polls[0] -= 1
                return self.answer(200, json.dumps({"busy": busy, "active_jobs": 2 if busy else 0}))
            if self.path == "/":
                return self.answer(200, "<html>fake %s</html>" % role)
            return self.answer(404, "{}")

        def do_POST(self):
            if self.path == "/shutdown":
                with open(os.path.join(home, "fake-%s-shutdown-requested" % role), "w") as f:
                    f.write("1")
                return self.answer(200, json.dumps({"deferred": busy_polls[0] > 0}))
            return self.answer(404, "{}")

    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
