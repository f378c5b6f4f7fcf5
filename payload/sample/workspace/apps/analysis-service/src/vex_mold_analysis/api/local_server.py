"""Stand-in analysis service of the sample runtime payload.

It answers the HTTP calls that the desktop shell and its page make to the analysis service, with a
fixed library of sample jams and no real analysis behind it. Python 3 standard library only.

Environment (set by the shell when it launches the service):
  VEXMOLD_ANALYSIS_HOST, VEXMOLD_ANALYSIS_PORT   where to listen (defaults 127.0.0.1 and 8765)
  VEXMOLD_SAMPLE_BUSY_JOBS                       jobs "running" at start (default 0)
  VEXMOLD_SAMPLE_BUSY_SECONDS                    those jobs finish by themselves after this long
                                                 (default: they run until cleared over HTTP)
  VEXMOLD_ALLOWED_ORIGINS                        extra page origins (comma-separated) allowed to
                                                 read the answers, besides loopback pages and the
                                                 shell's own page

Endpoints:
  GET  /health                        {"ok": true, ...}
  GET  /status                        {"busy": bool, "active_jobs": n, "shutting_down": bool}
  POST /shutdown                      {"ok": true, "deferred": bool, "active_jobs": n}
  GET  /jams                          the sample jams (a JSON array)
  GET  /jams/{id}                     one jam
  GET  /jams/{id}/analysis:status     that jam's analysis status
  POST /sample/busy                   {"active_jobs": n} sets the number of running jobs

A shutdown request while jobs run is deferred: the service keeps answering, reports the jobs on
"/status", and exits on its own a grace period (10 s) after the last job ends, so that a caller
polling "/status" sees the jobs finish. SIGTERM ends the service at once with exit status 0.
"""

import json
import os
import re
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

SERVICE = "analysis"
VERSION = "2026.12.0-sample"
MAX_BODY_BYTES = 64 * 1024
# Long enough for a caller that polls "/status" every couple of seconds to see the jobs finish.
DEFERRED_EXIT_GRACE_SECONDS = 10.0

_STAGES = [
    "segmentation",
    "activity_map",
    "instrument_tags",
    "waveform_peaks",
    "tempo_key",
    "structural_labels",
    "persistence",
]

# The sample library. Each jam carries the analysis status that
# "/jams/{id}/analysis:status" answers.
_JAMS = [
    {
        "id": "jam-harbour-lights",
        "name": "Harbour Lights",
        "created_at": "2026-11-02T19:40:00Z",
        "duration_seconds": 412.5,
        "tempo_bpm": 96,
        "key": "D minor",
        "tracks": ["Drums", "Bass", "Rhodes", "Vocals"],
        "analysis": {"status": "completed", "completed_stages": _STAGES, "resume_from_stage": None},
    },
    {
        "id": "jam-copper-stairs",
        "name": "Copper Stairs",
        "created_at": "2026-11-18T21:05:00Z",
        "duration_seconds": 1287.0,
        "tempo_bpm": 124,
        "key": "A minor",
        "tracks": ["Kick", "Percussion", "Synth bass", "Lead", "Pads", "Room mic"],
        "analysis": {
            "status": "running",
            "completed_stages": _STAGES[:4],
            "resume_from_stage": "tempo_key",
        },
    },
    {
        "id": "jam-slow-tide",
        "name": "Slow Tide (rehearsal)",
        "created_at": "2026-12-01T10:15:00Z",
        "duration_seconds": 655.25,
        "tempo_bpm": None,
        "key": None,
        "tracks": ["Guitar", "Cello"],
        "analysis": {
            "status": "queued",
            "completed_stages": _STAGES[:1],
            "resume_from_stage": "activity_map",
        },
    },
    {
        "id": "jam-night-bus",
        "name": "Night Bus",
        "created_at": "2026-12-09T23:30:00Z",
        "duration_seconds": 198.0,
        "tempo_bpm": 140,
        "key": "F# major",
        "tracks": ["Drum machine", "Vocals"],
        "analysis": {"status": "failed", "completed_stages": [], "resume_from_stage": None},
    },
]

# Loopback pages on any port (the web UI and its dev servers) and the desktop shell's own page. The
# shell serves its page from an application scheme of its own on the host "localhost" or, as the
# desktop shell does ("brx://app"), "app"; no web page can carry such an origin, so any non-web
# scheme on those hosts is accepted.
_LOOPBACK_ORIGIN = re.compile(r"^https?://(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$")
_APP_ORIGIN = re.compile(r"^([a-z][a-z0-9+.-]*)://(localhost|app)$")
_WEB_SCHEMES = {"http", "https", "ws", "wss", "ftp", "file", "data", "blob", "about", "javascript"}


def origin_allowed(origin):
    if not origin:
        return False
    if _LOOPBACK_ORIGIN.match(origin):
        return True
    match = _APP_ORIGIN.match(origin)
    if match and match.group(1) not in _WEB_SCHEMES:
        return True
    extra = os.environ.get("VEXMOLD_ALLOWED_ORIGINS", "")
    return origin in [item.strip() for item in extra.split(",") if item.strip()]


class Jobs:
    """The number of running analysis jobs and the pending shutdown, shared by request threads."""

    def __init__(self, active_jobs, busy_seconds):
        self._lock = threading.Lock()
        self._active_jobs = active_jobs
        self._shutdown_requested = False
        self._on_idle_after_shutdown = None
        if active_jobs > 0 and busy_seconds is not None:
            timer = threading.Timer(busy_seconds, lambda: self.set_active_jobs(0))
            timer.daemon = True
            timer.start()

    def snapshot(self):
        with self._lock:
            return self._active_jobs, self._shutdown_requested

    def set_active_jobs(self, count):
        with self._lock:
            self._active_jobs = count
            callback = self._on_idle_after_shutdown if count == 0 else None
            if callback:
                self._on_idle_after_shutdown = None
        if callback:
            callback()

    def request_shutdown(self, on_idle):
        """Marks the shutdown and answers the running jobs.

        on_idle(after_jobs) runs now when nothing runs, else once the last job ends.
        """
        with self._lock:
            self._shutdown_requested = True
            active = self._active_jobs
            if active > 0:
                self._on_idle_after_shutdown = lambda: on_idle(True)
        if active == 0:
            on_idle(False)
        return active


class Handler(BaseHTTPRequestHandler):
    server_version = "VexMoldSampleAnalysis/" + VERSION
    protocol_version = "HTTP/1.1"

    # --- plumbing -------------------------------------------------------------------------------

    def log_message(self, fmt, *args):
        sys.stdout.write("[%s] %s %s\n" % (SERVICE, self.address_string(), fmt % args))
        sys.stdout.flush()

    def _cors_headers(self):
        origin = self.headers.get("Origin")
        if origin_allowed(origin):
            self.send_header("Access-Control-Allow-Origin", origin)
        self.send_header("Vary", "Origin")

    def _send_json(self, status, value):
        body = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self._cors_headers()
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _send_error(self, status, message):
        self._send_json(status, {"error": message})

    def _read_json_body(self):
        """Answers (value, None) or (None, (status, message)). An empty body reads as {}."""
        length_text = self.headers.get("Content-Length", "0")
        try:
            length = int(length_text)
        except ValueError:
            length = -1
        if length < 0:
            # The body's end is unknown, so the connection cannot carry another request.
            self.close_connection = True
            return None, (400, "Content-Length is not a valid length")
        if length > MAX_BODY_BYTES:
            # Read and drop the body so the answer reaches a client that is still sending it;
            # bodies far beyond any sane size only get the connection closed.
            self.close_connection = True
            if length <= 64 * MAX_BODY_BYTES:
                remaining = length
                while remaining > 0:
                    chunk = self.rfile.read(min(remaining, 65536))
                    if not chunk:
                        break
                    remaining -= len(chunk)
            return None, (413, "Request body exceeds %d bytes" % MAX_BODY_BYTES)
        raw = self.rfile.read(length) if length else b""
        if not raw.strip():
            return {}, None
        try:
            return json.loads(raw.decode("utf-8")), None
        except (UnicodeDecodeError, ValueError) as error:
            return None, (400, "Request body is not valid JSON: %s" % error)

    def _path(self):
        return urlsplit(self.path).path

    # --- methods --------------------------------------------------------------------------------

    def do_OPTIONS(self):
        self.send_response(204)
        self._cors_headers()
        self.send_header("Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "content-type, authorization")
        self.send_header("Access-Control-Max-Age", "600")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = self._path()
        if path == "/health":
            self._send_json(200, {"ok": True, "service": SERVICE, "version": VERSION})
            return
        if path == "/status":
            active, shutting_down = self.server.jobs.snapshot()
            self._send_json(
                200, {"busy": active > 0, "active_jobs": active, "shutting_down": shutting_down}
            )
            return
        if path == "/jams":
            self._send_json(200, [_jam_summary(jam) for jam in _JAMS])
            return
        parts = path.split("/")
        # "/jams/{id}" or "/jams/{id}/analysis:status"; the id arrives percent-encoded.
        if len(parts) in (3, 4) and parts[0] == "" and parts[1] == "jams" and parts[2]:
            jam = _find_jam(unquote(parts[2]))
            if len(parts) == 4 and parts[3] != "analysis:status":
                self._send_error(404, "Not found: %s" % path)
                return
            if jam is None:
                self._send_error(404, "Unknown jam: %s" % unquote(parts[2]))
                return
            if len(parts) == 3:
                self._send_json(200, _jam_summary(jam))
            else:
                self._send_json(200, _analysis_status(jam))
            return
        self._send_error(404, "Not found: %s" % path)

    def do_POST(self):
        path = self._path()
        body, problem = self._read_json_body()
        if problem:
            self._send_error(*problem)
            return
        if path == "/shutdown":
            active = self.server.jobs.request_shutdown(self.server.exit_when_idle)
            self._send_json(200, {"ok": True, "deferred": active > 0, "active_jobs": active})
            return
        if path == "/sample/busy":
            count = body.get("active_jobs") if isinstance(body, dict) else None
            if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count <= 1000:
                self._send_error(400, "active_jobs must be an integer from 0 to 1000")
                return
            self.server.jobs.set_active_jobs(count)
            active, shutting_down = self.server.jobs.snapshot()
            self._send_json(
                200, {"busy": active > 0, "active_jobs": active, "shutting_down": shutting_down}
            )
            return
        self._send_error(404, "Not found: %s" % path)


def _find_jam(jam_id):
    for jam in _JAMS:
        if jam["id"] == jam_id:
            return jam
    return None


def _jam_summary(jam):
    summary = {key: value for key, value in jam.items() if key not in ("analysis", "tracks")}
    summary["track_count"] = len(jam["tracks"])
    summary["tracks"] = list(jam["tracks"])
    summary["analysis_status"] = jam["analysis"]["status"]
    return summary


def _analysis_status(jam):
    analysis = jam["analysis"]
    resume_from = analysis["resume_from_stage"]
    done = len(analysis["completed_stages"])
    return {
        "jam_id": jam["id"],
        "status": analysis["status"],
        "completed_stages": list(analysis["completed_stages"]),
        "progress": round(done / len(_STAGES), 3),
        "resume_supported": resume_from is not None,
        "resume_from_stage": resume_from,
    }


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, jobs):
        super().__init__(address, Handler)
        self.jobs = jobs

    def exit_when_idle(self, after_jobs):
        """Stops the service once a shutdown was asked for and no job runs.

        Without jobs a short delay lets the answer to "/shutdown" go out first; after deferred jobs
        a grace period lets pollers of "/status" see that they finished.
        """
        delay = DEFERRED_EXIT_GRACE_SECONDS if after_jobs else 0.2
        timer = threading.Timer(delay, self._stop)
        timer.daemon = True
        timer.start()

    def _stop(self):
        sys.stdout.write("[%s] shutdown requested; exiting\n" % SERVICE)
        sys.stdout.flush()
        self.shutdown()


def _read_int_env(name, default, minimum, maximum):
    text = os.environ.get(name, "").strip()
    if not text:
        return default
    try:
        value = int(text)
    except ValueError:
        raise SystemExit("%s=%r is not an integer" % (name, text))
    if not minimum <= value <= maximum:
        raise SystemExit("%s=%d is outside %d..%d" % (name, value, minimum, maximum))
    return value


def main():
    host = os.environ.get("VEXMOLD_ANALYSIS_HOST", "").strip() or "127.0.0.1"
    port = _read_int_env("VEXMOLD_ANALYSIS_PORT", 8765, 1, 65535)
    busy_jobs = _read_int_env("VEXMOLD_SAMPLE_BUSY_JOBS", 0, 0, 1000)
    busy_seconds_text = os.environ.get("VEXMOLD_SAMPLE_BUSY_SECONDS", "").strip()
    busy_seconds = None
    if busy_seconds_text:
        try:
            busy_seconds = float(busy_seconds_text)
        except ValueError:
            raise SystemExit("VEXMOLD_SAMPLE_BUSY_SECONDS=%r is not a number" % busy_seconds_text)

    server = Server((host, port), Jobs(busy_jobs, busy_seconds))

    def on_sigterm(signum, frame):
        # serve_forever runs on this (the main) thread, so leave it by raising; the finally below
        # closes the socket.
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_sigterm)
    signal.signal(signal.SIGINT, on_sigterm)
    sys.stdout.write("[%s] sample service %s listening on http://%s:%d\n" % (SERVICE, VERSION, host, port))
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
