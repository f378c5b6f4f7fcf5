#!/usr/bin/env python3
"""The start-up road of the real shell window, end to end, on a fresh data directory.

Runs under a private X server (run_with_xvfb.sh) and drives the window through WebKitWebDriver.
Each case copies the shell executable into a temporary folder with a "resources" folder beside it
holding a payload archive, points HOME and XDG_DATA_HOME at a temporary folder and switches the
online updater off (empty manifest base address), so nothing reaches beyond 127.0.0.1.

- sample payload: the consent question appears, the start-up steps follow the payload's unpacking
  and the three services, the web UI shows in the frame and its relayed calls are answered;
  closing the window stops the services and leaves no process behind;
- SIGTERM as soon as a service's pid file appears, before the start-up may have handed its services
  over: the shell ends and leaves no service running;
- payloads without a launcher: the start-up ends in the error panel with the failure's kind and
  the failed step.

Screenshots go to the output folder. Prints one line per check and "N passed, M failed".
"""

import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_window_test import INVOKE, Checks, WebDriver, _port_open, free_port, sample_options, take_screenshot, wait_for  # noqa: E402

APP_ID = "com.brivanta.desktop"

# Records what the start-up screen shows each time it changes, from before the run goes on.
RECORD_STARTUP = """
window.__road = [];
const snap = () => {
  const steps = [...document.querySelectorAll('#startup-steps .step')]
    .map(el => el.dataset.step + ':' + [...el.classList].filter(c => c !== 'step').join('.')).join(' ');
  const status = document.getElementById('startup-status').textContent;
  const last = window.__road[window.__road.length - 1];
  if (!last || last.steps !== steps || last.status !== status) window.__road.push({ steps, status });
};
snap();
new MutationObserver(snap).observe(document.getElementById('startup-screen'),
  { subtree: true, childList: true, characterData: true, attributes: true });
return true;
"""

SCREEN = """
const error = document.getElementById('startup-error');
return {
  active: (document.querySelector('.screen.active') || {}).id,
  modal: !!document.getElementById('consent-modal'),
  panel: !error.classList.contains('hidden'),
  title: document.getElementById('error-title').textContent,
  raw: document.getElementById('error-raw-message').textContent,
  status: document.getElementById('startup-status').textContent,
  steps: [...document.querySelectorAll('#startup-steps .step')]
    .map(el => el.dataset.step + ':' + [...el.classList].filter(c => c !== 'step').join('.')).join(' '),
  frame: document.getElementById('web-frame').getAttribute('src'),
};
"""

# Run inside the web UI's document: one relay request through the page, answered or not in time.
RELAY_REQUEST = """
const [cmd, args, token, done] = arguments;
const id = 'e2e-' + Math.random();
const timer = setTimeout(() => done({ timeout: true }), 10000);
window.addEventListener('message', (event) => {
  if (!event.data || event.data.id !== id) return;
  clearTimeout(timer);
  done(event.data);
});
window.parent.postMessage({ type: 'tauri-invoke', id, cmd, args, desktopToken: token }, '*');
"""


def repack_without(sample, output, drop):
    """The sample archive again, without the members named in `drop` (paths inside the payload)."""
    with tarfile.open(sample, "r:gz") as source, tarfile.open(output, "w:gz") as target:
        for member in source.getmembers():
            name = member.name[2:] if member.name.startswith("./") else member.name
            if any(name == d or name.startswith(d + "/") for d in drop):
                continue
            target.addfile(member, source.extractfile(member) if member.isfile() else None)


def pids_in(run_dir):
    pids = {}
    if os.path.isdir(run_dir):
        for name in os.listdir(run_dir):
            if name.endswith(".pid"):
                try:
                    with open(os.path.join(run_dir, name)) as f:
                        pids[name] = int(f.read().strip())
                except (OSError, ValueError):
                    pass
    return pids


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie has exited; only its parent has not collected it yet.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def processes_under(home, ignore=()):
    """Processes whose environment or command line names the case's home folder."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid() or int(entry) in ignore:
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if home.encode() in environ or home.encode() in cmdline:
            if alive(int(entry)):
                found.append((int(entry), cmdline.replace(b"\0", b" ").decode(errors="replace")[:120]))
    return found


def shell_environment(home):
    """The environment of a shell under test: its own home and data folders, automation allowed,
    the online updaters and issue reporting switched off, silent audio."""
    env = dict(os.environ)
    env.update({
        "BRIVANTA_AUTOMATION": "1",
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL": "",
        # No shell update feed: the background check must not leave 127.0.0.1.
        "BRIVANTA_SHELL_UPDATE_FEED_URL": "",
        "BRIVANTA_SENTRY_DSN": "",
        "SDL_AUDIODRIVER": "dummy",
    })
    return env


def end_session(wd, driver, driver_log):
    """Ends the WebDriver session and its driver process."""
    wd.quit()
    driver.terminate()
    try:
        driver.wait(timeout=10)
    except subprocess.TimeoutExpired:
        driver.kill()
        driver.wait()
    driver_log.close()


LAUNCHER = """#!/usr/bin/env python3
import os, signal, sys
# A launcher that ignores SIGCHLD hands that on through exec.
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(%r, [%r] + sys.argv[1:])
"""


def ignoring_sigchld_launcher(binary):
    """A launcher beside `binary` that starts it with SIGCHLD ignored, as some session managers and
    unit files do."""
    path = os.path.join(os.path.dirname(binary), "launch-ignoring-sigchld")
    with open(path, "w") as f:
        f.write(LAUNCHER % (binary, binary))
    os.chmod(path, 0o755)
    return path


class Case:
    """One fresh shell: its own copy of the executable with a payload (or none), its own home and
    driver."""

    def __init__(self, binary, payload, out, name, extra_env=None, ignore_sigchld=False):
        self.root = tempfile.mkdtemp(prefix="brx-road-%s-" % name)
        self.home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(self.home, "data"))
        app_dir = os.path.join(self.root, "app")
        os.makedirs(os.path.join(app_dir, "resources"))
        self.binary = os.path.join(app_dir, "brivantix")
        shutil.copy2(binary, self.binary)
        if payload:  # without one, the application ships no payload at all
            shutil.copy2(payload, os.path.join(app_dir, "resources", "payload.tar.gz"))
        self.data_dir = os.path.join(self.home, "data", APP_ID)
        self.out = out
        self.name = name
        env = shell_environment(self.home)
        env.update(extra_env or {})
        self.driver_port = free_port()
        self.driver_log = open(os.path.join(out, "webdriver-%s.log" % name), "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.driver_port], env=env,
                                       stdout=self.driver_log, stderr=subprocess.STDOUT)
        wait_for(lambda: _port_open(self.driver_port), timeout=20)
        self.wd = WebDriver(self.driver_port)
        self.wd.start(ignoring_sigchld_launcher(self.binary) if ignore_sigchld else self.binary)
        wait_for(lambda: self.wd.execute("return document.readyState") == "complete", timeout=30)

    def screen(self):
        return self.wd.execute(SCREEN)

    def shot(self, checks, file_name):
        # Two animation frames: the snapshot then shows what the last change painted, not the
        # picture before it.
        try:
            self.wd.execute_async(
                "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        except Exception as error:
            print("note: no animation frame before the screenshot: %r" % error)
        path = os.path.join(self.out, file_name)
        checks.check("%s: screenshot %s" % (self.name, file_name), take_screenshot(self.wd, path), path)

    def close_window(self):
        """Closes the window as a person would and waits for the shell (and all it started) to end.

        The analysis service may defer its stop while it is busy, so the wait is generous."""
        try:
            self.wd.call("DELETE", self.wd.s("/window"), timeout=30)
        except Exception as error:  # the session may end with its last window
            print("note: closing the window: %r" % error)
        return bool(wait_for(lambda: self.leftovers() == [], timeout=150, interval=0.25))

    def leftovers(self):
        """What still runs of this case, the driver aside."""
        return processes_under(self.home, ignore=(self.driver.pid,))

    def close(self):
        end_session(self.wd, self.driver, self.driver_log)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def dispose(self):
        """Ends the session, kills whatever of the case still runs and removes its folders."""
        try:
            self.close()
        except Exception as error:  # the session may have ended with a restart
            print("note: closing the driver: %r" % error)
        for pid, _ in processes_under(self.home):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.remove()


def answer_consent(case, checks):
    """The first run on a fresh data directory asks for consent; "Keep off" answers it."""
    modal = wait_for(lambda: case.screen()["modal"], timeout=30)
    checks.check("%s: consent modal asked on a fresh data directory" % case.name, modal)
    if modal:
        # The modal fades in; the picture is taken once it stands still.
        wait_for(lambda: case.wd.execute(
            "return document.getAnimations().every(a => a.playState === 'finished')"), timeout=10)
        case.shot(checks, "road-e2e-consent-modal.png" if case.name == "sample" else "road-e2e-%s-consent.png" % case.name)
        case.wd.execute("document.getElementById('consent-modal-disable').click(); return true;")
        if case.name == "sample":
            case.shot(checks, "road-e2e-startup-screen.png")  # the run goes on: steps in progress


def sample_case(binary, payload, out, checks):
    case = Case(binary, payload, out, "sample")
    try:
        case.wd.execute(RECORD_STARTUP)
        answer_consent(case, checks)
        shown = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=120)
        road = case.wd.execute("return window.__road")
        print("note: start-up screen went through %s" % json.dumps(road))
        checks.check("sample: the web UI replaced the start-up screen", shown, case.screen())
        seen_steps = [entry["steps"] for entry in road]
        seen_status = [entry["status"] for entry in road]
        checks.check("sample: the runtime step appeared while the payload was unpacked",
                     any(s.startswith("prepare-runtime:active") for s in seen_steps)
                     and any(s.startswith("prepare-runtime:done") for s in seen_steps), seen_steps)
        checks.check("sample: status went through starting and ready",
                     "Starting services..." in seen_status and seen_status[-1] == "Ready", seen_status)
        checks.check("sample: all three steps done at the end",
                     seen_steps[-1] == "prepare-runtime:done services:done healthy:done", seen_steps[-1])
        payloads = os.path.join(case.data_dir, "runtime", "payloads")
        checks.check("sample: payload unpacked into the data directory",
                     os.path.isdir(payloads) and len(os.listdir(payloads)) >= 1,
                     os.listdir(case.data_dir) if os.path.isdir(case.data_dir) else "no data dir")
        run_dir = os.path.join(case.data_dir, "run")
        pids = pids_in(run_dir)
        checks.check("sample: three services running",
                     sorted(pids) == ["analysis.pid", "control-plane.pid", "web.pid"]
                     and all(alive(p) for p in pids.values()), pids)

        frame_src = case.screen()["frame"] or ""
        token = frame_src.split("desktopToken=")[-1] if "desktopToken=" in frame_src else ""
        checks.check("sample: frame address carries desktop=1 and a token",
                     frame_src.startswith("http://127.0.0.1:") and "desktop=1" in frame_src and len(token) == 36,
                     frame_src)

        # Inside the web UI: its own relayed calls got their answers.
        frame = case.wd.call("POST", case.wd.s("/element"), {"using": "css selector", "value": "#web-frame"})
        case.wd.call("POST", case.wd.s("/frame"), {"id": frame})
        facts = wait_for(lambda: _facts(case), timeout=30)
        print("note: the web UI shows %s" % json.dumps(facts))
        # "Keep off" was the answer to the consent question.
        checks.check("sample: web UI shows the consent answer from the shell",
                     bool(facts) and facts["consent"] == "Off", facts)
        expected_downloads = os.path.join(case.home, "Downloads")
        checks.check("sample: web UI shows the downloads folder from the shell",
                     bool(facts) and expected_downloads in facts["downloads"], facts)
        # [command, arguments, what the answer must be]
        relay_cases = [
            ("get_issue_reporting_consent", {}, lambda a: a.get("type") == "tauri-invoke-result" and a.get("res") is False),
            ("get_downloads_folder_path", {}, lambda a: a.get("type") == "tauri-invoke-result"
             and a.get("res") == expected_downloads),
            ("get_default_export_path", {}, lambda a: a.get("type") == "tauri-invoke-result"
             and str(a.get("res", "")).startswith(case.home + os.sep)),
            ("get_web_url", {}, lambda a: a.get("type") == "tauri-invoke-error" and a.get("err") == "unauthorized command"),
        ]
        for cmd, args, ok in relay_cases:
            answer = case.wd.execute_async(RELAY_REQUEST, [cmd, args, token])
            checks.check("sample: relayed %s" % cmd, ok(answer), answer)
        wrong = case.wd.execute_async(RELAY_REQUEST, ["get_issue_reporting_consent", {}, token[:-1] + "x"])
        checks.check("sample: a wrong token gets no answer", wrong == {"timeout": True}, wrong)
        case.wd.call("POST", case.wd.s("/frame/parent"), {})
        case.shot(checks, "road-e2e-web-ui.png")
        diagnostics_checks(case, checks)

        # Closing the window stops the services, then the shell ends by itself.
        ended = case.close_window()
        checks.check("sample: the shell ended after its window closed", ended, case.leftovers())
        checks.check("sample: closing the window stopped the three services",
                     not any(alive(p) for p in pids.values()), {n: alive(p) for n, p in pids.items()})
        checks.check("sample: no process left behind", case.leftovers() == [], case.leftovers())
        checks.check("sample: pid files removed", pids_in(run_dir) == {}, pids_in(run_dir))
    finally:
        case.dispose()


def diagnostics_checks(case, checks):
    """get_diagnostics from the page on the running sample, then the logs clean-up under it."""
    answer = case.wd.execute_async(INVOKE, ["get_diagnostics", {}])
    report = answer.get("value") or {}
    print("note: diagnostics %s" % json.dumps({k: report.get(k) for k in ("analysis", "mir", "library")}))
    checks.check("sample: get_diagnostics answers three healthy services",
                 answer.get("ok") and [report[k]["status"] for k in ("analysis", "control_plane", "web")]
                 == ["Healthy"] * 3, answer)
    checks.check("sample: diagnostics show the payload version",
                 report.get("runtime_updates", {}).get("active_payload_display_version")
                 == "2026.12.0-sample (bundled)", report.get("runtime_updates"))
    checks.check("sample: diagnostics find both analysis backends",
                 [report.get("mir", {}).get(k, {}).get("status") for k in ("beat_this", "librosa")]
                 == ["Present", "Present"], report.get("mir"))
    storage = report.get("storage", {})
    checks.check("sample: diagnostics measure the storage",
                 storage.get("total_bytes", 0) > 0 and len(storage.get("items", [])) == 8, storage.get("total_bytes"))
    checks.check("sample: diagnostics read the sample library",
                 report.get("library", {}).get("jam_count") == 2, report.get("library"))

    log = os.path.join(case.data_dir, "logs", "analysis-api.log")
    cleaned = case.wd.execute_async(INVOKE, ["cleanup_logs", {}])
    checks.check("sample: cleanup_logs frees the logs", cleaned.get("ok")
                 and cleaned["value"]["freed_bytes"] > 0 and os.path.exists(log), cleaned)
    # The analysis service logs each request; after the truncation it writes at the new start.
    with open(os.path.join(case.data_dir, "desktop-config.json")) as config:
        port = json.load(config)["analysis_port"]
    urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=10).read()
    wait_for(lambda: os.path.getsize(log) > 0, timeout=20)
    with open(log, "rb") as written:
        head = written.read(64)
    checks.check("sample: the services still log after cleanup_logs, without a hole",
                 head.startswith(b"[") and b"\0" not in head, head)


# Run inside the web UI's document: settles with what its two desktop facts show once neither is
# waiting any more (the "…" placeholder or "Asking…"). Each fact settles with the relay's answer,
# its error, or the web UI's own "did not answer" after its time limit, so this waits on events.
WEB_UI_FACTS = """
const done = arguments[arguments.length - 1];
const ids = ['desktop-consent', 'desktop-downloads'];
const read = () => {
  const nodes = ids.map((id) => document.getElementById(id));
  if (nodes.some((node) => !node)) return null;
  const [consent, downloads] = nodes.map((node) => ({ text: node.textContent.trim(), waiting: node.classList.contains('muted') }));
  if (consent.waiting || downloads.waiting) return null;
  return { consent: consent.text, downloads: downloads.text };
};
const settle = () => {
  const facts = read();
  if (!facts) return false;
  observer.disconnect();
  done(facts);
  return true;
};
const observer = new MutationObserver(settle);
if (!settle()) {
  observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
}
"""


def _facts(case):
    """The web UI's desktop facts once it has its answers; None while its document is replaced."""
    try:
        return case.wd.execute_async(WEB_UI_FACTS)
    except Exception as error:  # the frame's document was replaced under the script
        print("note: reading the web UI's facts: %r" % error)
        return None


# Run inside the web UI's document, at once: its address, whether it still carries the mark of an
# earlier check, and its desktop facts once neither is waiting any more; null while one is. (An
# asynchronous script would never settle in a document that the check replaces.)
WEB_UI_PAGE = """
const nodes = ['desktop-consent', 'desktop-downloads'].map((id) => document.getElementById(id));
if (nodes.some((node) => !node || node.classList.contains('muted'))) return null;
return { href: location.href, marked: window.__e2eMarked === true,
         consent: nodes[0].textContent.trim(), downloads: nodes[1].textContent.trim() };
"""


def in_web_ui(case, work):
    """Runs work() with the driver inside the web UI's frame."""
    frame = case.wd.call("POST", case.wd.s("/element"), {"using": "css selector", "value": "#web-frame"})
    case.wd.call("POST", case.wd.s("/frame"), {"id": frame})
    try:
        return work()
    finally:
        case.wd.call("POST", case.wd.s("/frame/parent"), {})


def web_ui_page(case):
    """The web UI's address and desktop facts once they have settled; None while it is replaced."""
    try:
        return in_web_ui(case, lambda: case.wd.execute(WEB_UI_PAGE))
    except Exception as error:  # the frame's document was replaced under the script
        print("note: reading the web UI's page: %r" % error)
        return None


def answered_at(case, href_ok):
    """Waits for a new document of the web UI (not the marked one) at an address href_ok accepts,
    whose desktop facts the page's relay answered; answers it, or None."""
    downloads = os.path.join(case.home, "Downloads")

    def settled():
        page = web_ui_page(case)
        return page if page and not page["marked"] and href_ok(page["href"]) and downloads in page["downloads"] else None
    return wait_for(settled, timeout=60)


def web_ui_second_page(case, checks):
    """The web UI opens a second page of its present run (its address, token and all, with one more
    parameter), which the run leaves behind it in the window's history."""
    in_web_ui(case, lambda: case.wd.execute("window.__e2eMarked = true; location.href += '&page=2'; return true;"))
    second = answered_at(case, lambda href: href.endswith("&page=2"))
    checks.check("%s: the web UI opened a second page of its run" % case.name, bool(second), second)


def check_back_after_restart(case, checks, restart):
    """After the web UI was shown anew, its own history.back() is not let into the run before, whose
    token the page no longer answers: the web UI shows its first page again and the page's relay
    answers it there, while the shell's page stays the one it was."""
    address = case.screen()["frame"]
    first = answered_at(case, lambda href: href == address)
    case.wd.execute("window.__e2eSameDocument = true; return true;")
    in_web_ui(case, lambda: case.wd.execute("window.__e2eMarked = true; history.back(); return true;"))
    again = answered_at(case, lambda href: href == address)
    same = case.wd.execute("return window.__e2eSameDocument === true && document.getElementById('web-frame')"
                           ".getAttribute('src') === arguments[0]", [address])
    checks.check("%s: after %s the web UI's history.back() stays in its run, answered" % (case.name, restart),
                 bool(first) and bool(again) and same, (address, first, again, same))


def shell_pid(case):
    for pid, cmdline in processes_under(case.home, ignore=(case.driver.pid,)):
        if cmdline.split(" ")[0] == case.binary:
            return pid
    return None


def sigterm_during_startup_case(binary, payload, out, checks):
    """SIGTERM the moment the first service's pid file appears, while the start-up may still be
    handing its services over: the shell ends and takes every service with it."""
    case = Case(binary, payload, out, "sigterm")
    try:
        pid = shell_pid(case)
        checks.check("sigterm: shell process found", pid is not None, case.leftovers())
        answer_consent(case, checks)
        run_dir = os.path.join(case.data_dir, "run")
        appeared = wait_for(lambda: pids_in(run_dir), timeout=120, interval=0.002)
        os.kill(pid, 15)
        checks.check("sigterm: a service pid file appeared", bool(appeared), appeared)
        ended = wait_for(lambda: not alive(pid), timeout=150, interval=0.05)
        checks.check("sigterm: the shell ended", ended)
        # The shell is gone, so whatever still runs 3 s later was left behind for good (WebKit's
        # helper processes end by themselves once they notice, they are not what this is about;
        # the shell's service guard notices at once and ends within that time).
        def leftovers():
            return [p for p in case.leftovers() if "/webkit2gtk-" not in p[1].split(" ")[0]]
        wait_for(lambda: leftovers() == [], timeout=3.0, interval=0.05)
        checks.check("sigterm: no service process left behind", leftovers() == [], leftovers())
        checks.check("sigterm: those services are gone", not any(alive(p) for p in (appeared or {}).values()),
                     appeared)
        checks.check("sigterm: pid files removed", pids_in(run_dir) == {}, pids_in(run_dir))
    finally:
        case.dispose()


def broken_case(binary, sample, out, checks, name, drop, title, steps, raw_start, shoot):
    payload = os.path.join(out, "payload-%s.tar.gz" % name)
    repack_without(sample, payload, drop)
    case = Case(binary, payload, out, name)
    try:
        answer_consent(case, checks)
        shown = wait_for(lambda: case.screen()["panel"], timeout=90)
        screen = case.screen()
        print("note: %s ended with %s" % (name, json.dumps(screen)))
        checks.check("%s: error panel shown" % name, shown and screen["active"] == "startup-screen", screen)
        checks.check("%s: failure kind" % name, screen["title"] == title and screen["status"] == title, screen)
        checks.check("%s: failed step" % name, screen["steps"] == steps, screen["steps"])
        checks.check("%s: raw message" % name, screen["raw"].startswith(raw_start), screen["raw"])
        if shoot:
            case.shot(checks, "road-e2e-failure-panel.png")
        ended = case.close_window()
        checks.check("%s: the shell ended after its window closed, nothing left running" % name,
                     ended and case.leftovers() == [], case.leftovers())
    finally:
        case.dispose()
        os.remove(payload)


def main():
    options = sample_options()
    checks = Checks()
    # [name, entries left out, title, steps at the end, raw message begins]
    # (A missing "node" launcher is no failure: the machine's node stands in. A missing
    # "venv/bin/python" is rebuilt from "pyvenv.cfg" by the launcher repair.)
    broken = [
        ("no-python-environment", ("venv",), "Startup did not complete",
         "prepare-runtime:failed services:failed healthy:pending", "No runtime payload is available."),
    ]
    try:
        sample_case(options.binary, options.payload, options.out, checks)
    except Exception as error:
        checks.check("sample: run completed", False, repr(error))
    try:
        sigterm_during_startup_case(options.binary, options.payload, options.out, checks)
    except Exception as error:
        checks.check("sigterm: run completed", False, repr(error))
    for index, (name, drop, title, steps, raw) in enumerate(broken):
        try:
            broken_case(options.binary, options.payload, options.out, checks, name, drop, title, steps, raw,
                        shoot=index == 0)
        except Exception as error:
            checks.check("%s: run completed" % name, False, repr(error))
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
