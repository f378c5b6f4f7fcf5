#!/usr/bin/env python3
"""Service crashes while the real shell runs, end to end on the sample payload.

Runs under a private X server (run_with_xvfb.sh) and drives the window through WebKitWebDriver,
on a fresh data directory (see startup_road_test.py for the set-up of a case).

- a service that is stopped while the shell runs: the crash notice names it with its exit code;
  its Restart runs the start-up again and brings the three services back healthy;
- an analysis killed in the middle of a stage while the service reports it busy: the notice says
  it is checking; once the services are restarted the notice tells at which stage the analysis
  was interrupted and that it resumes, and View progress sends the web UI to that jam.
- a shell started by a launcher that ignores SIGCHLD still learns of a service that ended.

Screenshots go to the output folder. Prints one line per check and "N passed, M failed".
"""

import json
import os
import signal
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_window_test import sample_main, wait_for  # noqa: E402
from startup_road_test import Case, alive, answer_consent, check_back_after_restart, pids_in, web_ui_second_page  # noqa: E402

NOTICE = """
const toast = document.getElementById('crash-toast');
if (!toast) return null;
return {
  message: toast.querySelector('.crash-toast-message').textContent,
  buttons: [...toast.querySelectorAll('button')].map(b => b.id),
  screen: (document.querySelector('.screen.active') || {}).id,
};
"""

STAGE_SECONDS_WHILE_RESUMED = "600"


def http(method, url, body=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return response.status, json.loads(response.read() or b"null")


def answer(method, url, body=None):
    """The answer's JSON, or None when the service does not answer (yet)."""
    try:
        return http(method, url, body)[1]
    except OSError as error:
        print("note: %s %s: %r" % (method, url, error))
        return None


def healthy(url):
    try:
        return urllib.request.urlopen(url, timeout=5).status == 200
    except Exception:
        return False


def settings(case):
    with open(os.path.join(case.data_dir, "desktop-config.json")) as f:
        return json.load(f)


def all_healthy(case):
    config = settings(case)
    return (healthy("http://127.0.0.1:%d/health" % config["analysis_port"])
            and healthy("http://127.0.0.1:%d/health" % config["control_plane_port"])
            and healthy("http://127.0.0.1:%d/" % config["web_port"]))


def status_polls(case):
    """How many times the shell has asked the analysis service for "/status" so far."""
    try:
        with open(os.path.join(case.data_dir, "logs", "analysis-api.log")) as f:
            return sum(1 for line in f if '"GET /status ' in line)
    except OSError:
        return 0


def notice(case):
    return case.wd.execute(NOTICE)


def run(binary, payload, out, checks):
    # The analysis that the services resume after the crash stays in its stage long enough to be
    # seen; the test shortens the stages of the first run itself.
    os.environ["VEXMOLD_SAMPLE_STAGE_SECONDS"] = STAGE_SECONDS_WHILE_RESUMED
    case = Case(binary, payload, out, "crash")
    try:
        answer_consent(case, checks)
        up = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=120)
        checks.check("crash: the web UI is shown", up, case.screen())
        run_dir = os.path.join(case.data_dir, "run")

        # 1. A service stopped from outside: exit code in the notice.
        pids = pids_in(run_dir)
        os.kill(pids["analysis.pid"], signal.SIGTERM)  # the sample service ends with status 0
        shown = wait_for(lambda: notice(case), timeout=60)
        print("note: notice %s" % json.dumps(shown))
        checks.check("crash: the notice names the service and its exit code",
                     bool(shown) and shown["message"] == "analysis service stopped unexpectedly (exit code 0)."
                     and shown["buttons"] == ["crash-restart-btn", "crash-dismiss-btn"], shown)
        case.shot(checks, "crash-notice-exit-code.png")

        # 2. Restart: the start-up runs again and the services come back healthy. The web UI first
        # opens a second page, which its run leaves behind in the window's history.
        web_ui_second_page(case, checks)
        case.wd.execute("document.getElementById('crash-restart-btn').click(); return true;")
        gone = wait_for(lambda: notice(case) is None, timeout=10)
        back = wait_for(lambda: case.screen()["active"] == "app-screen" and notice(case) is None
                        and len(pids_in(run_dir)) == 3 and pids_in(run_dir) != pids, timeout=120)
        checks.check("crash: Restart removed the notice", gone)
        checks.check("crash: the start-up ran again to the web UI", back, case.screen())
        new_pids = pids_in(run_dir)
        checks.check("crash: three new services, all running and healthy",
                     sorted(new_pids) == ["analysis.pid", "control-plane.pid", "web.pid"]
                     and all(alive(p) for p in new_pids.values()) and all_healthy(case), new_pids)
        check_back_after_restart(case, checks, "the crash notice's Restart")

        # 3. A busy analysis killed in the middle of a stage.
        analysis = "http://127.0.0.1:%d" % settings(case)["analysis_port"]
        http("POST", analysis + "/sample/analysis", {"stage_seconds": 0.05, "hold_at_stage": "tempo_key"})
        status, _ = http("POST", analysis + "/jams/jam-copper-stairs/analysis:start", {})
        checks.check("crash: the sample analysis started", status == 202, status)
        in_stage = wait_for(lambda: http("GET", analysis + "/jams/jam-copper-stairs/analysis:status")[1]
                            .get("current_stage") == "tempo_key", timeout=30)
        checks.check("crash: the analysis reached tempo_key", in_stage)
        # The shell must have seen it busy: a status poll after the job reached its stage.
        polls = status_polls(case)
        seen = wait_for(lambda: status_polls(case) > polls, timeout=30)
        checks.check("crash: the shell polled the busy status", seen)
        os.kill(pids_in(run_dir)["analysis.pid"], signal.SIGKILL)
        checking = wait_for(lambda: (notice(case) or {}).get("message", "").endswith("Checking for interrupted analysis\u2026"),
                            timeout=60)
        checks.check("crash: the notice says it checks for an interrupted analysis",
                     checking and notice(case)["message"]
                     == "analysis service stopped unexpectedly. Checking for interrupted analysis\u2026", notice(case))
        case.shot(checks, "crash-notice-checking.png")

        # Restart All Services, as the diagnostics screen offers it; the notice stays meanwhile.
        restarted = case.wd.execute_async(
            "const done = arguments[0];"
            "window.__BRX_IPC__.invoke('restart_services', {}).then(r => done({ ok: r }), e => done({ error: String(e) }));")
        checks.check("crash: restart_services answered the three services",
                     isinstance(restarted, dict) and isinstance(restarted.get("ok"), list) and len(restarted["ok"]) == 3,
                     restarted)
        expected = "Analysis interrupted at Detecting key and tempo. Completed stages reused. Resuming\u2026"
        resumed = wait_for(lambda: (notice(case) or {}).get("message") == expected, timeout=150)
        print("note: notice %s" % json.dumps(notice(case)))
        checks.check("crash: the notice tells the stage of the interrupted analysis and that it resumes", resumed,
                     notice(case))
        checks.check("crash: the resumed notice offers View progress",
                     resumed and notice(case)["buttons"] == ["crash-view-progress-btn", "crash-restart-btn",
                                                             "crash-dismiss-btn"], notice(case))
        analysis = "http://127.0.0.1:%d" % settings(case)["analysis_port"]
        _, record = http("GET", analysis + "/jams/jam-copper-stairs/analysis:status")
        checks.check("crash: the service resumed the jam at that stage, earlier stages reused",
                     record["status"] == "running" and record["resume_from_stage"] == "tempo_key"
                     and record["completed_stages"] == ["segmentation", "activity_map", "instrument_tags",
                                                        "waveform_peaks"], record)
        case.shot(checks, "crash-notice-resumed.png")

        # View progress: the web UI is told the jam and reloads. The analysis service answers first
        # after a restart; the web service may still be starting, so wait for it as a person would.
        checks.check("crash: the restarted services are healthy", wait_for(lambda: all_healthy(case), timeout=90))
        case.wd.execute("document.getElementById('crash-view-progress-btn').click(); return true;")
        web = "http://127.0.0.1:%d" % settings(case)["web_port"]
        selected = wait_for(lambda: (answer("GET", web + "/api/ui-state") or {}).get("last_selected_jam_id")
                            == "jam-copper-stairs", timeout=30)
        checks.check("crash: View progress selected the jam in the web UI",
                     selected and case.screen()["active"] == "app-screen" and notice(case) is None,
                     answer("GET", web + "/api/ui-state"))

        # Let the resumed analysis finish so the services can stop at once.
        answer("POST", analysis + "/sample/analysis", {"stage_seconds": 0})
        wait_for(lambda: (answer("GET", analysis + "/status") or {}).get("busy") is False, timeout=30)
        ended = case.close_window()
        checks.check("crash: the shell ended after its window closed, nothing left running",
                     ended and case.leftovers() == [], case.leftovers())
    finally:
        case.dispose()
    ignored_sigchld_case(binary, payload, out, checks)


def ignored_sigchld_case(binary, payload, out, checks):
    """Started by a launcher that ignores SIGCHLD: the shell still sees a service end."""
    case = Case(binary, payload, out, "crash-sigchld", ignore_sigchld=True)
    try:
        answer_consent(case, checks)
        up = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=120)
        checks.check("crash-sigchld: the web UI is shown", up, case.screen())
        pids = pids_in(os.path.join(case.data_dir, "run"))
        os.kill(pids["analysis.pid"], signal.SIGTERM)
        shown = wait_for(lambda: notice(case), timeout=60)
        print("note: notice %s" % json.dumps(shown))
        checks.check("crash-sigchld: the notice names the service and its exit code",
                     bool(shown) and shown["message"] == "analysis service stopped unexpectedly (exit code 0).",
                     shown)
        ended = case.close_window()
        checks.check("crash-sigchld: the shell ended after its window closed, nothing left running",
                     ended and case.leftovers() == [], case.leftovers())
    finally:
        case.dispose()


def main():
    return sample_main("crash", run)


if __name__ == "__main__":
    sys.exit(main())
