#!/usr/bin/env python3
"""The diagnostics screen of the real shell window on the sample payload, end to end.

Runs under a private X server (run_with_xvfb.sh) and drives the window through WebKitWebDriver, on
a fresh data directory whose path is long enough to need wrapping. The Sentry DSN points at a fake
Sentry endpoint on loopback, so nothing leaves 127.0.0.1.

- the menu's Diagnostics item opens the screen: three healthy services, both analysis back ends,
  the integrations as the control plane reports them, the metrics and a storage total;
- nothing overlaps and nothing is cut (checked in the page and by screenshots to look at);
- with consent off the support report is refused and the fake Sentry receives nothing;
- "Clear Logs" frees bytes while the services keep running;
- with consent switched on a support report reaches the fake Sentry;
- "Restart All Services" brings the services back healthy, with new processes.

Prints one line per check and "N passed, M failed".
"""

import http.server
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_window_test import sample_main, wait_for  # noqa: E402
from startup_road_test import Case, alive, answer_consent, check_back_after_restart, pids_in, web_ui_second_page  # noqa: E402

# A long case name makes every path on the screen long: the layout must wrap them.
NAME = "diagnostics-" + "a-rather-long-folder-name-" * 3

DIAGNOSTICS = """
const cards = [...document.querySelectorAll('#service-cards .service-card:not(.loading-card)')];
const text = (selector) => (document.querySelector(selector) || {}).textContent || null;
return {
  active: (document.querySelector('.screen.active') || {}).id,
  services: cards.map(card => ({
    title: card.querySelector('.service-name').textContent,
    status: card.querySelector('.status-badge').textContent,
    meta: card.querySelector('.service-meta').textContent,
  })),
  backends: [...document.querySelectorAll('#mir-cards .mir-row')].map(row => row.textContent),
  integrations: [...document.querySelectorAll('#integrations-card .integration-row')].map(row => row.textContent),
  checked: text('#integrations-card .integrations-checked'),
  metrics: [...document.querySelectorAll('#kpi-stats-card tr')].map(row => row.textContent),
  total: text('.storage-summary-size'),
  logs: text('[data-storage-key="logs"] .storage-item-size'),
  status: document.getElementById('export-status').classList.contains('hidden') ? null : text('#export-status'),
  supportBadge: text('.send-diagnostics-head .status-badge'),
  sendDisabled: (document.getElementById('btn-send-diagnostics') || {}).disabled,
  hint: document.getElementById('diagnostics-hint').classList.contains('hidden') ? null : text('#diagnostics-hint'),
};
"""

# What a person would see as broken: cards of the dashboard that overlap, and content that
# sticks out of its card (cut text, unwrapped paths).
LAYOUT = """
const cells = [...document.querySelectorAll(
  '#service-cards > *, #mir-cards > *, #integrations-card > *, #kpi-stats-card > *, .feedback-row > *, #storage-card, .storage-item')];
const rect = (el) => el.getBoundingClientRect();
const problems = [];
for (let i = 0; i < cells.length; i++) {
  for (let j = i + 1; j < cells.length; j++) {
    if (cells[i].contains(cells[j]) || cells[j].contains(cells[i])) continue;
    const a = rect(cells[i]), b = rect(cells[j]);
    const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
    const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
    if (w > 1 && h > 1) problems.push('overlap: ' + (cells[i].id || cells[i].className) + ' / ' + (cells[j].id || cells[j].className));
  }
}
for (const cell of cells) {
  const box = rect(cell);
  for (const inner of cell.querySelectorAll('*')) {
    const r = rect(inner);
    if (r.width === 0 || r.height === 0) continue;
    if (r.right > box.right + 1 || r.left < box.left - 1) problems.push('sticks out: ' + inner.className + ' in ' + (cell.id || cell.className));
  }
}
const screen = document.getElementById('diagnostics-screen');
if (screen.scrollWidth > screen.clientWidth + 1) problems.push('screen scrolls sideways');
return problems;
"""


class FakeSentry:
    """Records every request that reaches it and answers as Sentry's ingest does."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))
                with recorder.lock:
                    recorder.requests.append((self.path, self.headers.get("Content-Type"), len(body)))
                data = b'{"id":"00000000000000000000000000000000"}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.dsn = "http://e2epublickey@127.0.0.1:%d/42" % self.server.server_address[1]

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def logs_bytes(data_dir):
    total = 0
    for folder, _, files in os.walk(os.path.join(data_dir, "logs")):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except OSError:
                pass
    return total


def click(case, selector):
    """Clicks the element after bringing it into view. The click is dispatched from a timer so that
    the script returns before a confirmation the click opens blocks the page. (The driver's own
    element click refuses elements inside the screen's scrolling box as not interactable.)"""
    case.wd.execute(
        "const el = document.querySelector(arguments[0]); el.scrollIntoView({ block: 'center' });"
        "setTimeout(() => el.click(), 0); return true;", [selector])


def accept_confirmation(case):
    text = wait_for(lambda: _alert_text(case), timeout=10)
    case.wd.call("POST", case.wd.s("/alert/accept"), {})
    return text


def _alert_text(case):
    try:
        return case.wd.call("GET", case.wd.s("/alert/text"))
    except Exception:
        return None


def open_from_menu(case):
    case.wd.execute("window.dispatchEvent(new CustomEvent('brx-test-menu', { detail: 'open_diagnostics' })); return true;")


def all_healthy(case):
    shown = case.wd.execute(DIAGNOSTICS)
    # The whole report is drawn: the storage card comes last, after the panels.
    ok = (shown["active"] == "diagnostics-screen" and [s["status"] for s in shown["services"]] == ["Healthy"] * 3
          and shown["total"] is not None and shown["sendDisabled"] is not None)
    return shown if ok else None


def shoot_screen(case, checks, prefix):
    """The screen from top to bottom, one picture per window height."""
    height = case.wd.execute("return document.getElementById('diagnostics-screen').scrollHeight")
    view = case.wd.execute("return window.innerHeight")
    index = 0
    for top in range(0, max(height - view, 0) + view, view):
        case.wd.execute("document.getElementById('diagnostics-screen').scrollTop = arguments[0]; return true;", [top])
        case.shot(checks, "%s-%d.png" % (prefix, index))
        index += 1
    case.wd.execute("document.getElementById('diagnostics-screen').scrollTop = 0; return true;")


def run(binary, payload, out, checks):
    sentry = FakeSentry()
    case = Case(binary, payload, out, NAME, extra_env={"BRIVANTA_SENTRY_DSN": sentry.dsn})
    try:
        answer_consent(case, checks)  # "Keep off"
        shown = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=120)
        checks.check("diag: the web UI came up", shown, case.screen())
        run_dir = os.path.join(case.data_dir, "run")
        first_pids = pids_in(run_dir)

        open_from_menu(case)
        shown = wait_for(lambda: all_healthy(case), timeout=30)
        print("note: the screen shows %s" % json.dumps(shown))
        checks.check("diag: the menu's Diagnostics opens the screen with three healthy services", bool(shown),
                     case.wd.execute(DIAGNOSTICS))
        shown = shown or case.wd.execute(DIAGNOSTICS)
        checks.check("diag: service titles and live pids",
                     [s["title"] for s in shown["services"]] == ["Analysis service", "Control Plane service", "UX service"]
                     and all("PID: %d" % pid in " ".join(s["meta"] for s in shown["services"]) for pid in first_pids.values()),
                     (shown["services"], first_pids))
        checks.check("diag: both analysis back ends present",
                     shown["backends"] == ["Beat This:Present", "Librosa:Present"], shown["backends"])
        checks.check("diag: the integrations as the control plane reports them",
                     shown["integrations"] == ["Zezuderi Div:Offline", "AbletonOSC:Offline"]
                     and shown["checked"] not in (None, "Checked at: unknown"), (shown["integrations"], shown["checked"]))
        checks.check("diag: metrics table", len(shown["metrics"]) == 5 and shown["metrics"][1].startswith("StartupAttempts: "),
                     shown["metrics"])
        checks.check("diag: a storage total", bool(shown["total"]) and shown["total"] != "0 B", shown["total"])
        layout = case.wd.execute(LAYOUT)
        checks.check("diag: nothing overlaps, nothing sticks out", layout == [], layout)
        shoot_screen(case, checks, "diagnostics-e2e")

        # Consent off: the support report is refused and nothing reaches Sentry.
        checks.check("diag: consent off disables the support report", shown["sendDisabled"] is True, shown)
        refused = case.wd.execute_async(
            "const done = arguments[0]; window.__BRX_IPC__.invoke('send_diagnostics_now', {})"
            ".then(v => done({ ok: v }), e => done({ error: String(e) }));")
        checks.check("diag: send_diagnostics_now refused without consent",
                     refused == {"error": "Issue reporting is disabled. Enable it in Diagnostics to send a support report."},
                     refused)
        checks.check("diag: nothing reached the fake Sentry without consent", sentry.seen() == [], sentry.seen())

        # Clear Logs frees bytes; the services keep running.
        before = logs_bytes(case.data_dir)
        click(case, "#btn-clean-logs-inline")
        confirmation = accept_confirmation(case)
        checks.check("diag: Clear Logs asks first", (confirmation or "").startswith("Clear logs?"), confirmation)
        cleared = wait_for(lambda: (case.wd.execute(DIAGNOSTICS)["status"] or "").startswith("Cleared logs (freed "), 30)
        after = logs_bytes(case.data_dir)
        checks.check("diag: Clear Logs frees bytes", cleared and before > 0 and after < before,
                     (case.wd.execute(DIAGNOSTICS)["status"], before, after))
        checks.check("diag: services keep running after Clear Logs",
                     pids_in(run_dir) == first_pids and all(alive(p) for p in first_pids.values()), pids_in(run_dir))
        checks.check("diag: the screen still shows them healthy", bool(wait_for(lambda: all_healthy(case), 15)),
                     case.wd.execute(DIAGNOSTICS)["services"])

        # Consent on: a support report reaches the fake Sentry.
        click(case, "label.issue-reporting-toggle")
        enabled = wait_for(lambda: case.wd.execute(DIAGNOSTICS)["sendDisabled"] is False, 15)
        checks.check("diag: switching consent on enables the support report", enabled, case.wd.execute(DIAGNOSTICS))
        click(case, "#btn-send-diagnostics")
        sent = wait_for(lambda: case.wd.execute(DIAGNOSTICS)["supportBadge"] in ("Sent", "Queued", "Failed"), 60)
        state = case.wd.execute(DIAGNOSTICS)
        envelopes = [r for r in sentry.seen() if r[0].startswith("/api/42/envelope")]
        checks.check("diag: the support report was sent", sent and state["supportBadge"] == "Sent", state)
        checks.check("diag: the fake Sentry received the report's envelope",
                     envelopes and all(r[1] == "application/x-sentry-envelope" for r in envelopes), sentry.seen())
        case.shot(checks, "diagnostics-e2e-support-sent.png")

        # Restart All Services: through the start-up screen back to the web UI, new processes. The
        # web UI first opens a second page, which its run leaves behind in the window's history.
        web_ui_second_page(case, checks)
        click(case, "#btn-restart-all")
        back = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=150)
        new_pids = pids_in(run_dir)
        checks.check("diag: Restart All Services ends on the web UI", back, case.screen())
        checks.check("diag: the services were restarted once, new processes running",
                     sorted(new_pids) == sorted(first_pids) and all(alive(p) for p in new_pids.values())
                     and not set(new_pids.values()) & set(first_pids.values())
                     and not any(alive(p) for p in first_pids.values()), (first_pids, new_pids))
        open_from_menu(case)
        shown = wait_for(lambda: all_healthy(case), timeout=30)
        checks.check("diag: after the restart all three are healthy again", bool(shown), case.wd.execute(DIAGNOSTICS))
        # start_services counts every start-up attempt: after the restart the page ran the whole
        # start-up sequence once more (so a downloaded shell update would be applied there), and
        # that start found the restarted services instead of starting others.
        # The screen shows the report it drew before the restart until its fresh load lands.
        def counted_again():
            metrics = case.wd.execute(DIAGNOSTICS)["metrics"]
            return len(metrics) > 1 and metrics[1].startswith("StartupAttempts: 2 | Failures: 0 |")
        checks.check("diag: the restart ran the start-up sequence once more", wait_for(counted_again, timeout=30),
                     case.wd.execute(DIAGNOSTICS)["metrics"])
        checks.check("diag: that start-up kept the restarted services", pids_in(run_dir) == new_pids,
                     (new_pids, pids_in(run_dir)))
        check_back_after_restart(case, checks, "Restart All Services")

        # A narrow window: the dashboard falls to one column, long paths still wrap.
        try:
            case.wd.call("POST", case.wd.s("/window/rect"), {"width": 820, "height": 900})
            wait_for(lambda: case.wd.execute("return window.innerWidth") < 1000, 10)
        except Exception as error:
            print("note: the window could not be made narrow: %r" % error)
        layout = case.wd.execute(LAYOUT)
        checks.check("diag: narrow window, nothing overlaps or sticks out", layout == [], layout)
        shoot_screen(case, checks, "diagnostics-e2e-narrow")

        ended = case.close_window()
        checks.check("diag: the shell ended after its window closed, nothing left running",
                     ended and case.leftovers() == [], case.leftovers())
    finally:
        case.dispose()
        sentry.close()


def main():
    return sample_main("diag", run)


if __name__ == "__main__":
    sys.exit(main())
