#!/usr/bin/env python3
"""End-to-end checks of the real shell window, driven through WebKitWebDriver.

Runs under a private X server (run_with_xvfb.sh). Starts a loopback HTTP server on port 0 that
serves a page for the frame and records what reaches it, starts WebKitWebDriver on a free port,
and lets the driver launch the shell with automation allowed (BRIVANTA_AUTOMATION=1). Each check
runs scripts inside the shell's page and compares what comes back. Prints one line per check and
a closing "N passed, M failed" line; exits non-zero when a check failed.
"""

import argparse
import base64
import fcntl
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

START_ZOOM = 0.7561436672967865
# The most characters of JSON a call's arguments may take (kMaxCallArgsLength in src/shell/ipc.h).
MAX_CALL_ARGS_LENGTH = 31833574


_reserved_ports = []


def free_port():
    """A loopback port for a server that another process (WebKitWebDriver) binds later.

    A port the kernel picks and releases may be taken again before that process binds it, so the
    port comes from where the C++ tests reserve theirs (tests/support/test_ports.cpp): outside the
    kernel's ephemeral range, under the same per-port lock files, held until this process ends."""
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        pass
    if low >= 15000 + 2000:
        first, span = 15000, low - 15000
    elif high + 2000 <= 65535:
        first, span = high + 1, 65535 - high
    else:
        first, span = 10000, 65536 - 10000
    folder = os.path.join(tempfile.gettempdir(), "brx-test-ports-%d" % os.getuid())
    os.makedirs(folder, exist_ok=True)
    offset = int.from_bytes(os.urandom(4), "little") % span
    for tried in range(span):
        port = first + (offset + tried) % span
        fd = os.open(os.path.join(folder, "%d.lock" % port), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(fd)
                continue
        _reserved_ports.append(fd)
        return port
    raise RuntimeError("no free loopback port for a test server")


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.reports = []
        self.posts = {}

    def add_request(self, path):
        with self.lock:
            self.requests.append(path)

    def add_report(self, body):
        with self.lock:
            self.reports.append(body)

    def add_post(self, path, body):
        with self.lock:
            self.posts.setdefault(path, []).append(body)

    def posted(self, path):
        with self.lock:
            return list(self.posts.get(path, []))


FRAME_PAGE = """<!doctype html><html><body><p>web ui stand-in</p><script>
async function tryCall() {
  const out = {};
  const handlers = window.webkit && window.webkit.messageHandlers;
  out.hasHandler = !!(handlers && handlers.brx);
  out.hasBridge = typeof window.__BRX_IPC__ !== "undefined";
  try { out.parentBridge = typeof window.parent.__BRX_IPC__; } catch (e) { out.parentBridge = "blocked"; }
  if (out.hasHandler) {
    try {
      out.reply = await handlers.brx.postMessage({ cmd: "plugin:event|emit", args: { event: "frame-call", payload: 1 } });
    } catch (e) { out.error = String(e); }
    try {
      out.reply2 = await handlers.brx.postMessage({ token: "guess", cmd: "check_migration", args: {} });
    } catch (e) { out.error2 = String(e); }
    // Arguments that could not even be read as JSON: refused on the token alone.
    try {
      out.reply3 = await handlers.brx.postMessage({ token: "guess", cmd: "check_migration", args: { m: "\\ud83d" } });
    } catch (e) { out.error3 = String(e); }
  }
  try { window.top.location.href = location.origin + "/top-navigation"; out.topNav = "assigned"; }
  catch (e) { out.topNav = "blocked: " + e.name; }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
}
tryCall();
</script></body></html>"""


# A stand-in of the web UI for its frame: it holds frames made from its own data and its own
# pages, each of which says when it has loaded.
WEB_UI_PAGE = """<!doctype html><html><body><p>web ui stand-in</p><script>
function report(body) { fetch("/frames", { method: "POST", body: JSON.stringify(body) }); }
const loaded = {};
let loads = 0;
window.addEventListener("message", e => {
  if (e.data && e.data.loaded) { loaded[e.data.loaded] = true; report({ loaded: loaded }); }
});
function child(kind) {
  return "<script>parent.postMessage({ loaded: '" + kind + "' }, '*')<" + "/script>";
}
function frame(setup, written) {
  const f = document.createElement("iframe");
  setup(f);
  document.body.appendChild(f);
  if (written) { f.contentDocument.open(); f.contentDocument.write(written); f.contentDocument.close(); }
  f.addEventListener("load", () => { loads += 1; report({ loaded: loaded, loads: loads }); });
  return f;
}
frame(f => { f.srcdoc = child("srcdoc"); });
frame(f => { f.src = "data:text/html," + encodeURIComponent(child("data")); });
frame(f => { f.src = URL.createObjectURL(new Blob([child("blob")], { type: "text/html" })); });
frame(f => { f.src = "/child.html"; });
frame(f => {}, child("blank"));
// A frame cleared with about:blank once its page is in: the page gives way to an empty document.
const cleared = frame(f => { f.src = "/child.html?to-clear"; });
cleared.addEventListener("load", () => {
  const shows = cleared.contentWindow.location.href;
  if (shows.endsWith("/child.html?to-clear")) cleared.src = "about:blank";
  else if (shows === "about:blank" && cleared.contentDocument.body.childElementCount === 0) {
    loaded.cleared = true;
    report({ loaded: loaded });
  }
});
// A frame pointed at about:blank once it is in the document, written into when that has loaded.
const written = frame(f => {});
written.addEventListener("load", () => {
  if (written.contentWindow.location.href !== "about:blank" || written.dataset.written) return;
  written.dataset.written = "1";
  const d = written.contentDocument;
  d.open(); d.write(child("written-on-load")); d.close();
}, false);
written.src = "about:blank";
</script></body></html>"""

CHILD_PAGE = """<!doctype html><script>parent.postMessage({ loaded: "loopback" }, "*")</script>"""

# A frame that moves the top window to the address in its query ("to"): at once, or on a click of
# the button that covers it ("click=1"), which gives it the user's activation. It assigns the top
# window's address, or with "how=open" opens the address in the top window ("_top"). The outcome
# says whether the engine refused it on the spot: an exception, or no window for "_top".
NAV_PAGE = """<!doctype html><html><body style="margin:0">
<button id="go" style="position:fixed;inset:0;width:100%;height:100%">go</button>
<script>
const params = new URLSearchParams(location.search);
function go() {
  let outcome;
  let to = params.get("to");
  if (to === "blob") to = URL.createObjectURL(new Blob(["<p>elsewhere</p>"], { type: "text/html" }));
  try {
    if (to === "back") { history.back(); outcome = "assigned"; }
    else if (params.get("how") === "open") outcome = window.open(to, "_top") === null ? "refused" : "opened";
    else { window.top.location.href = to; outcome = "assigned"; }
  }
  catch (e) { outcome = "blocked: " + e.name; }
  fetch("/nav-report", { method: "POST", body: JSON.stringify({ to, outcome }) });
}
if (params.get("click") === "1") document.getElementById("go").addEventListener("click", go);
else go();
</script></body></html>"""


def make_server(recorder):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _send(self, status, body, content_type="application/json"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            recorder.add_request(self.path)
            if self.path == "/ok":
                self._send(200, '{"ok":true}')
            elif self.path == "/frame.html":
                self._send(200, FRAME_PAGE, "text/html")
            elif self.path == "/webui.html":
                self._send(200, WEB_UI_PAGE, "text/html")
            elif self.path.split("?")[0] == "/child.html":
                self._send(200, CHILD_PAGE, "text/html")
            elif self.path.startswith("/nav.html?"):
                self._send(200, NAV_PAGE, "text/html")
            elif self.path == "/shell-updates/linux-x86_64.json":
                # The running version: the feed offers nothing newer.
                self._send(200, '{"version": "0.2.23", "platforms": {}}')
            else:
                self._send(404, "{}")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode()
            recorder.add_request(self.path)
            if self.path == "/report":
                recorder.add_report(json.loads(body))
            elif self.path in ("/frames", "/nav-report"):
                recorder.add_post(self.path, json.loads(body))
            self._send(200, "{}")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read().decode() or "{}").get("value")
        except urllib.error.HTTPError as error:
            raise RuntimeError("%s %s failed: %s" % (method, path, error.read().decode()))

    def start(self, binary, env_note=None):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        value = self.call("POST", "/session", caps, timeout=120)
        self.session = value["sessionId"]

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def title(self):
        return self.call("GET", self.s("/title"))

    def url(self):
        return self.call("GET", self.s("/url"))

    def execute(self, script, args=None):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": args or []})

    def execute_async(self, script, args=None):
        return self.call("POST", self.s("/execute/async"), {"script": script, "args": args or []})

    def element(self, css):
        value = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, element_id):
        self.call("POST", self.s("/element/%s/click" % element_id), {})

    def enter_frame(self, element_id):
        self.call("POST", self.s("/frame"), {"id": {ELEMENT_KEY: element_id}})

    def leave_frame(self):
        self.call("POST", self.s("/frame/parent"), {})

    def screenshot(self, timeout=20):
        return base64.b64decode(self.call("GET", self.s("/screenshot"), timeout=timeout))

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", "/session/" + self.session, timeout=30)
            except Exception:
                pass
            self.session = None


ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


# A helper the checks run in the page: calls the shell and settles with {ok, value|error}.
INVOKE = """
const [cmd, args, done] = arguments;
window.__BRX_IPC__.invoke(cmd, args).then(
  v => done({ ok: true, value: v }),
  e => done({ ok: false, error: String(e) }));
"""

# Installs a recording sink for events and channel messages (replaces the page's own sink, so it
# runs after the page-level checks).
INSTALL_RECORDER = """
window.__e2eMessages = [];
window.__BRX_IPC__.setSink(m => window.__e2eMessages.push(m));
return true;
"""


def wait_for(predicate, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print("PASS %s" % name)
        else:
            self.failed += 1
            print("FAIL %s %s" % (name, detail))
        sys.stdout.flush()

    def summary(self):
        """Prints the closing count and answers the exit status."""
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 0 if self.failed == 0 else 1


def sample_options():
    """The options of the window tests on the sample payload; the output folder is made."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--payload", required=True, help="the sample payload archive")
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    return options


def sample_main(label, run):
    """Runs `run(binary, payload, out, checks)`; an exception is a failed check, not a lost count."""
    options = sample_options()
    checks = Checks()
    try:
        run(options.binary, options.payload, options.out, checks)
    except Exception:
        import traceback
        checks.check("%s: run completed" % label, False, traceback.format_exc())
    return checks.summary()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--out", required=True)
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)

    recorder = Recorder()
    server = make_server(recorder)
    port = server.server_address[1]
    home = tempfile.mkdtemp(prefix="brx-e2e-home-")
    driver_port = free_port()
    env = dict(os.environ)
    env.update({
        "BRIVANTA_AUTOMATION": "1",
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "SDL_AUDIODRIVER": "dummy",
        "BRIVANTA_SENTRY_DSN": "",
        "BRIVANTA_SHELL_UPDATE_FEED_URL": "http://127.0.0.1:%d/shell-updates/{{target}}-{{arch}}.json" % port,
    })
    driver_log = open(os.path.join(options.out, "webdriver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % driver_port], env=env,
                              stdout=driver_log, stderr=subprocess.STDOUT)
    checks = Checks()
    wd = WebDriver(driver_port)
    try:
        wait_for(lambda: _port_open(driver_port), timeout=20)
        wd.start(options.binary)
        invoke = lambda cmd, args=None: wd.execute_async(INVOKE, [cmd, args or {}])

        # The page is loaded from the embedded table.
        wait_for(lambda: wd.execute("return document.readyState") == "complete", timeout=30)
        checks.check("title is BRIVANTIX", wd.title() == "BRIVANTIX", wd.title())
        url = wd.url()
        checks.check("page served from the app origin", url.startswith("brx://app/"), url)
        checks.check("start-up screen present", wd.execute(
            "return !!document.getElementById('startup-screen')") is True)

        # Size, minimum size, scale factor.
        scale = invoke("plugin:window|scale_factor")["value"]
        inner = invoke("plugin:window|inner_size")["value"]
        checks.check("inner size 1440 x 900", inner == {"width": 1440 * scale, "height": 900 * scale}, inner)
        invoke("plugin:window|set_size", {"value": {"width": 500, "height": 400}})
        shrunk = wait_for(lambda: _settled(invoke("plugin:window|inner_size")["value"], inner), timeout=5)
        shrunk = invoke("plugin:window|inner_size")["value"]
        checks.check("cannot shrink below 800 x 600",
                     shrunk["width"] >= 800 * scale and shrunk["height"] >= 600 * scale, shrunk)
        invoke("plugin:window|set_size", {"value": {"width": 1440, "height": 900}})
        wait_for(lambda: invoke("plugin:window|inner_size")["value"] == inner, timeout=5)
        checks.check("is_maximized answers a boolean", invoke("plugin:window|is_maximized")["value"] is False)

        # Centring right after a resize places the window by its new size (the screen is
        # 1920 x 1080 and has no panels).
        for width, height in ((1000, 700), (1440, 900)):
            wd.execute_async("""
                const [width, height, done] = arguments;
                const ipc = window.__BRX_IPC__;
                Promise.all([ipc.invoke("plugin:window|set_size", { value: { width, height } }),
                             ipc.invoke("plugin:window|center")]).then(() => done(true), e => done(String(e)));
            """, [width, height])
            expected = {"x": (1920 - width) // 2 * scale, "y": (1080 - height) // 2 * scale}
            size = {"width": width * scale, "height": height * scale}
            placed = wait_for(lambda: invoke("plugin:window|inner_position")["value"] == expected
                              and invoke("plugin:window|inner_size")["value"] == size, timeout=10)
            checks.check("centred by the size being applied (%d x %d)" % (width, height), placed,
                         (invoke("plugin:window|inner_position")["value"], expected))

        # A size restored from a larger screen (3840 x 2160 on this 1920 x 1080 one), and sizes no
        # screen has, are applied as far as the work area holds, the window's corner inside it.
        window_at = lambda: (invoke("plugin:window|inner_size")["value"],
                             invoke("plugin:window|inner_position")["value"])
        screen = ({"width": 1920 * scale, "height": 1080 * scale}, {"x": 0, "y": 0})
        for width, height, expected in ((3840, 2160, screen), (1e10, 1e10, screen), (1e300, 2160, screen),
                                        (-1e10, -5, ({"width": 800 * scale, "height": 600 * scale},
                                                     {"x": 560 * scale, "y": 240 * scale}))):
            steps = wd.execute_async("""
                const [width, height, done] = arguments;
                const ipc = window.__BRX_IPC__;
                ipc.invoke("plugin:window|set_resizable", { value: true })
                  .then(() => ipc.invoke("plugin:window|set_min_size", { value: { width: 800, height: 600 } }))
                  .then(() => ipc.invoke("plugin:window|set_size", { value: { width, height } }))
                  .then(() => ipc.invoke("plugin:window|center"))
                  .then(() => done(true), e => done(String(e)));
            """, [width, height])
            placed = wait_for(lambda: window_at() == expected, timeout=10)
            checks.check("a size of %g x %g is held to the screen" % (width, height), steps is True and placed,
                         (steps, window_at(), expected))
            if width == 3840:
                shot = os.path.join(options.out, "restored-window.png")
                checks.check("screenshot of the restored window taken", take_screen_shot(shot), shot)
        invoke("plugin:window|set_size", {"value": {"width": 1440, "height": 900}})
        invoke("plugin:window|center")
        wait_for(lambda: window_at() == ({"width": 1440 * scale, "height": 900 * scale},
                                         {"x": 240 * scale, "y": 90 * scale}), timeout=10)

        # Zoom starts at 1/1.15^2: the page's CSS viewport is the web view's width over the zoom.
        css_width = wd.execute("return window.innerWidth")
        checks.check("zoom starts at %r" % START_ZOOM, abs(css_width - 1440 / START_ZOOM) <= 2, css_width)

        # Policy: no eval, fetch to 127.0.0.1 allowed, to localhost refused.
        evaluated = wd.execute("try { return String(eval('1+1')); } catch (e) { return 'refused: ' + e.name; }")
        checks.check("eval is refused", str(evaluated).startswith("refused"), evaluated)
        fetched = wd.execute_async("""
            const [url, done] = arguments;
            fetch(url).then(r => r.json()).then(j => done('ok ' + JSON.stringify(j)), e => done('refused ' + e));
        """, ["http://127.0.0.1:%d/ok" % port])
        checks.check("fetch to 127.0.0.1 succeeds", fetched == 'ok {"ok":true}', fetched)
        before = len(recorder.requests)
        fetched = wd.execute_async("""
            const [url, done] = arguments;
            fetch(url).then(r => done('ok ' + r.status), e => done('refused ' + e));
        """, ["http://localhost:%d/ok" % port])
        checks.check("fetch to localhost is refused", str(fetched).startswith("refused")
                     and len(recorder.requests) == before, fetched)
        served_csp = wd.execute_async("""
            const done = arguments[0];
            fetch(location.href).then(r => done(r.headers.get('content-security-policy')), e => done(String(e)));
        """)
        checks.check("policy carries the script hash", "'sha256-" in str(served_csp)
                     and "'unsafe-inline'" not in str(served_csp).split("style-src")[0], served_csp)

        # Commands: granted reaches its handler; ungranted and unknown are refused.
        answer = invoke("check_migration")
        checks.check("granted command reaches its handler", answer == {"ok": True, "value": None}, answer)
        answer = invoke("audio_recover_output")
        checks.check("audio_recover_output is refused",
                     answer == {"ok": False, "error": "command audio_recover_output not allowed"}, answer)
        answer = invoke("no_such_command")
        checks.check("unknown command is refused", answer["ok"] is False and "not allowed" in answer["error"], answer)
        answer = invoke("plugin:window|set_title", {"title": "x"})
        checks.check("window title cannot be changed", answer["ok"] is False and wd.title() == "BRIVANTIX", answer)
        answer = invoke("plugin:updater|check")
        checks.check("updater answers no update", answer == {"ok": True, "value": None}, answer)

        # Screenshot of the start-up screen before the recorder replaces the page's sink.
        shot = os.path.join(options.out, "startup-screen.png")
        checks.check("screenshot taken", take_screenshot(wd, shot), shot)

        # Events: one the page emits, the menu's Diagnostics and Help, the zoom accelerators.
        wd.execute(INSTALL_RECORDER)
        messages = lambda: wd.execute("return window.__e2eMessages")
        listener = invoke("plugin:event|listen", {"event": "e2e-ping"})
        invoke("plugin:event|emit", {"event": "e2e-ping", "payload": {"n": 1}})
        got = wait_for(lambda: [m for m in messages() if m.get("event") == "e2e-ping"], timeout=5)
        checks.check("emitted event reaches a listener", listener["ok"] and got and got[0]["payload"] == {"n": 1}, got)
        # A text cut inside a surrogate pair arrives with U+FFFD in place of the lone half.
        answer = wd.execute_async(INVOKE.replace("const [cmd, args, done] = arguments;",
                                                 "const [cmd, , done] = arguments; const args = "
                                                 "{ event: 'e2e-ping', payload: { cut: 'ab\\ud83d' } };"),
                                  ["plugin:event|emit", {}])
        got = wait_for(lambda: [m for m in messages() if m.get("event") == "e2e-ping"
                                and m["payload"] != {"n": 1}], timeout=5)
        checks.check("a lone surrogate is read as U+FFFD", answer == {"ok": True, "value": None}
                     and got and got[0]["payload"] == {"cut": "ab\ufffd"}, (answer, got))
        # Arguments over the bound (the largest feedback call, kMaxCallArgsLength) are refused with
        # their reason, before anything reaches the shell.
        answer = wd.execute_async(INVOKE.replace("const [cmd, args, done] = arguments;",
                                                 "const [cmd, , done] = arguments; const args = "
                                                 "{ event: 'e2e-ping', payload: 'x'.repeat(%d) };" % MAX_CALL_ARGS_LENGTH),
                                  ["plugin:event|emit", {}])
        checks.check("arguments over the largest call are refused", answer == {
            "ok": False, "error": "the arguments of command plugin:event|emit are too large: "
                                  "more than %d characters of JSON" % MAX_CALL_ARGS_LENGTH}, answer)
        for item, event in (("open_diagnostics", "brivanta://open-diagnostics"), ("open_help", "brivanta://open-help")):
            wd.execute("window.dispatchEvent(new CustomEvent('brx-test-menu', { detail: arguments[0] }))", [item])
            got = wait_for(lambda: [m for m in messages() if m.get("event") == event], timeout=5)
            checks.check("menu %s emits %s" % (item, event), got and got[0]["payload"] is None, got)
        wd.execute("window.dispatchEvent(new CustomEvent('brx-test-menu', { detail: 'zoom_in' }))")
        zoomed = wait_for(lambda: abs(wd.execute("return window.innerWidth") - 1440 / (START_ZOOM * 1.15)) <= 2, 5)
        checks.check("Zoom In steps by 1.15", zoomed, wd.execute("return window.innerWidth"))
        wd.execute("window.dispatchEvent(new CustomEvent('brx-test-menu', { detail: 'zoom_reset' }))")
        reset = wait_for(lambda: abs(wd.execute("return window.innerWidth") - 1440) <= 2, 5)
        checks.check("Actual Size sets 1.0", reset, wd.execute("return window.innerWidth"))

        # A frame of 127.0.0.1 (the web UI's place) cannot reach the shell nor move the top window.
        wd.execute("""
            const f = document.createElement('iframe');
            f.src = arguments[0];
            f.id = 'e2e-frame';
            document.body.appendChild(f);
        """, ["http://127.0.0.1:%d/frame.html" % port])
        report = wait_for(lambda: recorder.reports[:], timeout=15)
        report = report[0] if report else {}
        print("note: the frame saw %s" % json.dumps(report))
        checks.check("frame loaded and reported", bool(report), report)
        checks.check("frame gets no bridge object", report.get("hasBridge") is False
                     and report.get("parentBridge") == "blocked", report)
        refused = [report.get("reply"), report.get("reply2"), report.get("reply3")]
        checks.check("calls from the frame are refused",
                     all(r and json.loads(r).get("ok") is False and "not allowed" in json.loads(r).get("error", "")
                         for r in refused) if report.get("hasHandler") else True, report)
        time.sleep(0.5)
        frame_events = [m for m in messages() if m.get("event") == "frame-call"]
        checks.check("the frame's call never ran", frame_events == [], frame_events)
        wd.execute("document.getElementById('e2e-frame').remove()")
        shell_log = os.path.join(options.out, "webdriver.log")
        check_top_navigation(wd, port, recorder, shell_log, checks)

        check_web_ui_frame(wd, port, recorder, checks)
        check_top_blank_replaced(wd, shell_log, checks)
    except Exception as error:  # a broken step fails the run, with what happened
        checks.check("run completed", False, repr(error))
    finally:
        wd.quit()
        driver.terminate()
        try:
            driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver.kill()
        server.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    check_exit_on_sigterm(options.binary, env, checks)
    print("%d passed, %d failed" % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


# Makes a frame as the page makes its web UI's frame: a copy of "web-frame" with all the page's
# attributes on it (the sandbox among them), laid over the page, pointed at arguments[0] and then
# given the permissions. Answers nothing.
PAGE_FRAME = """
    const [address, id, allow] = arguments;
    const f = document.getElementById('web-frame').cloneNode(false);
    f.id = id;
    f.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px;z-index:2147483647';
    document.body.appendChild(f);
    f.src = address;
    f.setAttribute('allow', allow);
"""


def check_top_navigation(wd, port, recorder, shell_log, checks):
    """The web UI, in a frame as the page makes it, cannot move the top window anywhere: not to its
    own origin, not to the app's own page (which would run the start-up again), not to about:blank;
    by script alone or after the user clicked in it; by assigning the top window's address or by
    opening an address in it. Each refusal is awaited where it happens: the engine refuses it on
    the spot (an exception, or no window), or the shell logs it; and the top document must be the
    same one afterwards."""
    wd.execute("""
        window.__e2eSameDocument = true;
        window.addEventListener('beforeunload', () => { window.__e2eUnloads += 1; });
    """)
    own = "http://127.0.0.1:%d/top-navigation" % port
    cases = [(target, click, how) for target in (own, "brx://app/index.html", "about:blank")
             for click in (False, True) for how in ("assign", "open")]
    # A document the frame makes from its own data, and the app's page and about:blank by other
    # spellings.
    cases += [("blob", True, "assign"), ("brx://app/", False, "assign"),
              ("about:blank#top", True, "assign"), ("about:srcdoc", True, "open")]
    for target, click, how in cases:
        wd.execute("window.__e2eUnloads = 0")
        name = "frame cannot navigate the top window to %s (%s, %s)" % (
            target, "after a click in the frame" if click else "by script",
            "opening it there" if how == "open" else "assigning its address")
        reports = len(recorder.posted("/nav-report"))
        with open(shell_log, errors="replace") as f:
            logged = len(f.read())
        query = {"to": target, "click": "1" if click else "0", "how": how}
        awaited = target if target != "blob" else "blob:http://127.0.0.1:%d/" % port
        address = "http://127.0.0.1:%d/nav.html?%s" % (port, urllib.parse.urlencode(query))
        wd.execute(PAGE_FRAME, [address, "e2e-nav", WEB_FRAME_ALLOW])
        if click:
            frame = wd.element("#e2e-nav")
            wd.enter_frame(frame)
            try:
                wait_for(lambda: _has_element(wd, "#go"), timeout=20)
                wd.click(wd.element("#go"))
            finally:
                wd.leave_frame()
        tried = wait_for(lambda: recorder.posted("/nav-report")[reports:], timeout=20)
        outcome = tried[0]["outcome"] if tried else None

        def refused_by_shell():
            with open(shell_log, errors="replace") as f:
                text = f.read()[logged:]
            return any("[shell] blocked %s %s" % (what, awaited) in text
                       for what in ("a navigation to", "a top-level document from"))
        refused_on_the_spot = outcome is not None and (outcome.startswith("blocked: ") or outcome == "refused")
        blocked = refused_on_the_spot or wait_for(refused_by_shell, timeout=20)
        state = wd.execute("""return { url: location.href, same: window.__e2eSameDocument === true,
                                       unloads: window.__e2eUnloads,
                                       bridge: typeof window.__BRX_IPC__ }""")
        # The app's page and about:blank are refused before the page is asked to unload; a page
        # of another origin only once its response is in, after WebKit asked the page.
        unload_ok = state["unloads"] == 0 or target in (own, "blob")
        checks.check(name, tried and blocked and state["url"].startswith("brx://app/")
                     and state["same"] and unload_ok and state["bridge"] == "object",
                     (outcome, bool(blocked), state))
        wd.execute("const f = document.getElementById('e2e-nav'); if (f) f.remove();")

    # The shell's own reload (the menu's Restart Services) still commits, once.
    wd.execute("window.dispatchEvent(new CustomEvent('brx-test-menu', { detail: 'restart_services' }))")
    reloaded = wait_for(lambda: wd.execute(
        "return window.__e2eSameDocument !== true && document.readyState === 'complete'"
        " && location.href.startsWith('brx://app/') && typeof window.__BRX_IPC__ === 'object'"), timeout=30)
    checks.check("the menu's Restart Services reloads the page", reloaded, wd.url())

    # Nor can a frame take the top window back to the page before that reload: the reload began a
    # history of its own, so the frame's history.back() has no entry to go to (the page before
    # would be refused at the top, and Back would do nothing).
    wd.execute("window.__e2eSameDocument = true; window.__e2eBack = history.length;")
    reports = len(recorder.posted("/nav-report"))
    wd.execute(PAGE_FRAME, ["http://127.0.0.1:%d/nav.html?to=back&click=0" % port, "e2e-back", WEB_FRAME_ALLOW])
    tried = wait_for(lambda: recorder.posted("/nav-report")[reports:], timeout=20)
    state = wd.execute("return { same: window.__e2eSameDocument === true, length: history.length,"
                       " back: window.__e2eBack, url: location.href }")
    checks.check("frame cannot take the top window back to the page before", bool(tried) and state["same"]
                 and state["back"] == 1 and state["length"] == 1, (tried, state))
    wd.execute("const f = document.getElementById('e2e-back'); if (f) f.remove();")


def _has_element(wd, css):
    try:
        wd.element(css)
        return True
    except RuntimeError:
        return False


WEB_FRAME_ALLOW = "autoplay; fullscreen; microphone; display-capture; clipboard-read; clipboard-write"


def check_web_ui_frame(wd, port, recorder, checks):
    """The web UI in a frame as the page makes it: the frames it holds load, those made from its
    own data (srcdoc, data:, blob:), its own pages, a frame without an address that it writes into,
    one it clears with about:blank and one it points at about:blank and writes into once that has
    loaded alike."""
    wd.execute(PAGE_FRAME, ["http://127.0.0.1:%d/webui.html" % port, "e2e-webui", WEB_FRAME_ALLOW])
    expected = ["blank", "blob", "cleared", "data", "loopback", "srcdoc", "written-on-load"]
    # A frame's load event may come before the message its document posted, so the reports are
    # awaited until every frame has said it loaded.
    wait_for(lambda: [r for r in recorder.posted("/frames") if len(r["loaded"]) == len(expected)], timeout=30)
    reports = recorder.posted("/frames")
    loaded = sorted(max(reports, key=lambda r: len(r["loaded"]))["loaded"]) if reports else []
    checks.check("frames inside the web UI load (srcdoc, data, blob, its own pages, one it writes, "
                 "one it clears with about:blank, one it writes into once about:blank has loaded)",
                 loaded == expected, loaded)
    wd.execute("const f = document.getElementById('e2e-webui'); if (f) f.remove();")


def check_top_blank_replaced(wd, shell_log, checks):
    """An empty document that reaches the top window anyway (here the page's own script, as a link
    to about:blank dropped on the window would) is replaced by the shell's page at once."""
    wd.execute("window.__e2eSameDocument = true")
    logged = os.path.getsize(shell_log)
    wd.execute("setTimeout(() => { location.href = 'about:blank'; }, 0)")

    def replaced():
        with open(shell_log, errors="replace") as f:
            f.seek(logged)
            return "[shell] blocked a top-level document from about:blank" in f.read()
    blocked = wait_for(replaced, timeout=20)

    def page_again():
        try:
            return wd.execute(
                "return window.__e2eSameDocument !== true && document.readyState === 'complete'"
                " && location.href.startsWith('brx://app/') && typeof window.__BRX_IPC__ === 'object'")
        except RuntimeError:  # the document went away while the script ran
            return False
    back = wait_for(page_again, timeout=30)
    checks.check("about:blank at the top is replaced by the shell's page", blocked and back, wd.url())


def check_exit_on_sigterm(binary, env, checks):
    """SIGTERM takes the window's exit path: the shell ends by itself with status 0."""
    home = tempfile.mkdtemp(prefix="brx-e2e-exit-")
    # Every folder of its own: the settings and the web engine's caches of the run before would
    # otherwise come back in that run's home, which is gone.
    run_env = dict(env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   BRIVANTA_REPORT_FIRST_PAINT="1")
    run_env.pop("BRIVANTA_AUTOMATION", None)
    process = subprocess.Popen([binary], env=run_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        painted = process.stdout.readline().strip() == "first-paint"
        process.send_signal(15)
        code = process.wait(timeout=30)
        checks.check("shell paints and exits cleanly on SIGTERM", painted and code == 0, (painted, code))
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        checks.check("shell paints and exits cleanly on SIGTERM", False, "still running 30 s after SIGTERM")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def take_screenshot(wd, path):
    """The web view's own snapshot, else the whole X screen (ImageMagick's import)."""
    try:
        png = wd.screenshot()
        if png[:8] == b"\x89PNG\r\n\x1a\n":
            with open(path, "wb") as f:
                f.write(png)
            return True
    except Exception as error:
        print("note: web view snapshot failed (%r); capturing the screen instead" % error)
    if shutil.which("import"):
        done = subprocess.run(["import", "-window", "root", path], timeout=30)
        return done.returncode == 0 and os.path.exists(path)
    return False


def take_screen_shot(path):
    """The whole X screen, where the window's place on it shows."""
    if not shutil.which("import"):
        return False
    done = subprocess.run(["import", "-window", "root", path], timeout=30)
    return done.returncode == 0 and os.path.exists(path)


def _port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def _settled(current, previous):
    return current != previous


if __name__ == "__main__":
    sys.exit(main())
