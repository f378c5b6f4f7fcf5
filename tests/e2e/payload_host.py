"""A loopback runtime update host for the window tests: a payload archive published by the
publish_payload tool (its files below /v/<version>/ and a signed /manifest.json) and served by a
threaded HTTP server on 127.0.0.1 that records every requested path.

File downloads can be held at a gate, so a test sees the shell in the middle of a download for as
long as it needs and then lets it go on.
"""

import functools
import http.server
import io
import os
import subprocess
import tarfile
import threading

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


def runs_from(pid, folder):
    """Whether the process works inside `folder` (its working directory lies below it)."""
    try:
        return os.readlink("/proc/%d/cwd" % pid).startswith(folder.rstrip("/") + "/")
    except OSError:
        return False
