"""A loopback runtime update host for the window tests: a payload archive published by the
publish_payload tool (its files below /v/<version>/ and a signed /manifest.json) and served by a
threaded HTTP server on 127.0.0.1 that records every requested path.

File downloads can be held at a gate, so a test sees the shell in the middle of a download for as
long as it needs and then lets it go on.
"""

import argparse
import functools
import http.server
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import traceback

from shell_window_test import INVOKE, Checks, sample_options, wait_for
from startup_road_test import alive, pids_in

APP_PAYLOAD_METADATA = "brivanta-payload-metadata.json"


def payload_metadata_member(version):
    body = ('{\n  "payload_version": "%s"\n}\n' % version).encode()
    info = tarfile.TarInfo(APP_PAYLOAD_METADATA)
    info.size = len(body)
    info.mode = 0o644
    return info, body


def repack_as(sample, output, version, extra_files):
    """The sample archive again, declaring `version` and holding `extra_files` (name -> text)."""
    with tarfile.open(sample, "r:gz") as source, tarfile.open(output, "w:gz") as target:
        for member in source.getmembers():
            name = member.name[2:] if member.name.startswith("./") else member.name
            if name == APP_PAYLOAD_METADATA:
                continue
            target.addfile(member, source.extractfile(member) if member.isfile() else None)
        members = [payload_metadata_member(version)]
        for name, text in extra_files.items():
            info = tarfile.TarInfo(name)
            info.size = len(text.encode())
            info.mode = 0o644
            members.append((info, text.encode()))
        for info, body in members:
            target.addfile(info, io.BytesIO(body))


class PayloadHost:
    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "host")
        os.makedirs(self.root)
        self.lock = threading.Lock()
        self.requests = []
        self.gate = threading.Event()
        self.gate.set()
        self.held = threading.Event()
        host = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with host.lock:
                    host.requests.append(self.path)
                if self.path.startswith("/v/") and not host.gate.is_set():
                    host.held.set()
                    host.gate.wait(timeout=300)
                super().do_GET()

        handler = functools.partial(Handler, directory=self.root)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]

    def publish(self, publisher, archive, version):
        """Publishes `archive` as `version`; answers the environment that points the shell here."""
        key = os.path.join(self.work, "manifest-key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True)
        subprocess.run([publisher, "--archive", archive, "--version", version, "--base-url", self.origin,
                        "--key", key, "--out", self.root], check=True)
        with open(os.path.join(self.root, "public_key.txt")) as f:
            public_key = f.read().strip()
        return {
            "BRIVANTA_RUNTIME_UPDATE_MANIFEST_URL": self.origin + "/manifest.json",
            "BRIVANTA_RUNTIME_UPDATE_PUBLIC_KEY": public_key,
        }

    def published_paths(self, version):
        """The URL paths of every file published for `version`."""
        base = os.path.join(self.root, "v", version)
        out = set()
        for folder, _, names in os.walk(base):
            for name in names:
                out.add("/v/%s/%s" % (version, os.path.relpath(os.path.join(folder, name), base)))
        return out

    def fetched(self):
        with self.lock:
            return list(self.requests)

    def hold_downloads(self):
        self.held.clear()
        self.gate.clear()

    def release_downloads(self):
        self.gate.set()

    def close(self):
        self.gate.set()
        self.server.shutdown()
        self.server.server_close()


def working_dir(pid):
    try:
        return os.readlink("/proc/%d/cwd" % pid)
    except OSError:
        return None


def healthy_services(case):
    """The diagnostics report once the three services are healthy, else None."""
    answer = case.wd.execute_async(INVOKE, ["get_diagnostics", {}])
    report = answer.get("value") or {}
    statuses = [report.get(k, {}).get("status") for k in ("analysis", "control_plane", "web")]
    return (statuses == ["Healthy"] * 3 and report) or None


def check_services_run(checks, label, case, version):
    """The three services become healthy, each working inside the payload `version`, and the
    diagnostics name that payload."""
    report = wait_for(lambda: healthy_services(case), timeout=90)
    checks.check("%s: the three services are healthy" % label, bool(report), report)
    folder = os.path.join(case.data_dir, "runtime", "payloads", version) + "/"
    pids = pids_in(os.path.join(case.data_dir, "run"))
    checks.check("%s: the services work inside payload %s" % (label, version),
                 len(pids) == 3 and all(alive(p) and (working_dir(p) or "").startswith(folder) for p in pids.values()),
                 {n: working_dir(p) for n, p in pids.items()})
    checks.check("%s: diagnostics show payload %s" % (label, version),
                 bool(report) and version in str(report.get("runtime_updates", {}).get("active_payload_display_version")),
                 report and report.get("runtime_updates"))


def host_main(label, run):
    """Runs `run(options, publisher, host, checks, cases)` with a fresh host; the cases it appends
    to `cases` are disposed of at the end. An exception is a failed check, not a lost count."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--publisher", required=True, help="the publish_payload tool")
    known, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    options = sample_options()
    checks = Checks()
    host = PayloadHost(tempfile.mkdtemp(prefix="brx-%s-e2e-" % label))
    cases = []
    try:
        run(options, known.publisher, host, checks, cases)
    except Exception:
        checks.check("%s: run completed" % label, False, traceback.format_exc())
    finally:
        for case in cases:
            case.dispose()
        host.close()
        shutil.rmtree(host.work, ignore_errors=True)
    return checks.summary()
