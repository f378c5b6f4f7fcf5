"""Online start-up recovery end to end: a shell that ships no payload repairs itself from a loopback
runtime update host and starts its services.

Runs under a private X server (run_with_xvfb.sh) and drives the window through WebKitWebDriver. The
application folder holds the shell and an empty resources/ folder; the runtime manifest address and
key point at a loopback host that publishes the sample payload as 2026.12.1 (publish_payload), and
the shell update feed is off, so only the payload repair can be offered.

- the start-up fails with "No runtime payload is available", probes the host and shows the error
  panel with the recovery panel offering "Try Alternate Repair" alone;
- the click disables the buttons and shows the sliding progress row while the files come from the
  host (held at the host until the picture is taken);
- the start-up then runs again from the repaired payload and shows the web UI with the three
  services healthy, each working inside the repaired payload.

Prints one line per check and "N passed, M failed".
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from payload_host import check_services_run, host_main  # noqa: E402
from shell_window_test import wait_for  # noqa: E402
from startup_road_test import RECORD_STARTUP, Case, answer_consent  # noqa: E402

VERSION = "2026.12.1"

RECOVERY_PANEL = """
const byId = (id) => document.getElementById(id);
const shown = (id) => !!byId(id) && !byId(id).classList.contains('hidden');
return {
  panel: shown('recovery-actions'),
  text: byId('recovery-status').textContent,
  shellButton: shown('btn-download-shell-fix'),
  payloadButton: shown('btn-download-payload-fix'),
  disabled: [byId('btn-download-shell-fix').disabled, byId('btn-download-payload-fix').disabled],
  progress: shown('recovery-progress'),
  label: byId('recovery-progress-label').textContent,
  fill: byId('recovery-progress-fill').style.width,
  sliding: byId('recovery-progress-fill').classList.contains('recovery-progress-indeterminate'),
  status: byId('startup-status').textContent,
};
"""


def run(options, publisher, host, checks, cases):
    env = host.publish(publisher, options.payload, VERSION)
    case = Case(options.binary, None, options.out, "recovery", extra_env=env)
    cases.append(case)
    case.wd.execute(RECORD_STARTUP)
    answer_consent(case, checks)

    offered = wait_for(lambda: case.wd.execute(RECOVERY_PANEL)["panel"], timeout=90)
    panel = case.wd.execute(RECOVERY_PANEL)
    screen = case.screen()
    print("note: the failed start-up shows %s" % json.dumps(dict(screen, recovery=panel)))
    checks.check("recovery: the start-up failed for want of a payload",
                 screen["panel"] and screen["raw"].startswith("No runtime payload is available"), screen)
    checks.check("recovery: the recovery panel offers the payload repair alone",
                 offered and panel["text"] == "An alternate repair %s is available." % VERSION
                 and panel["payloadButton"] and not panel["shellButton"] and not panel["progress"], panel)
    checks.check("recovery: the status line says options are available",
                 screen["status"] == "Recovery options available", screen["status"])
    checks.check("recovery: the probe's steps leave the failed service step failed",
                 screen["steps"] == "prepare-runtime:done services:failed healthy:pending", screen["steps"])
    checks.check("recovery: the probe read the manifest and fetched no file yet",
                 "/manifest.json" in host.fetched()
                 and not [p for p in host.fetched() if p.startswith("/v/")], host.fetched())
    case.shot(checks, "online-recovery-e2e-offered.png")

    host.hold_downloads()
    case.wd.execute("document.getElementById('btn-download-payload-fix').click(); return true;")
    held = host.held.wait(timeout=60)
    # The host holds the first file until the picture is taken; the shell gives up on a
    # download that stalls for 30 seconds, so nothing else happens in between.
    repairing = wait_for(lambda: (lambda p: p if p["progress"] else None)(case.wd.execute(RECOVERY_PANEL)),
                         timeout=20)
    print("note: while repairing the panel shows %s" % json.dumps(repairing))
    checks.check("recovery: the repair downloads the files from the host", held, host.fetched())
    checks.check("recovery: the panel shows the repair running",
                 bool(repairing)
                 and repairing["text"] == "Downloading alternate repair %s... This may take several minutes." % VERSION
                 and repairing["disabled"] == [True, True]
                 and repairing["label"] == "Downloading..." and repairing["sliding"], repairing)
    try:
        case.shot(checks, "online-recovery-e2e-repairing.png")
    finally:
        host.release_downloads()

    shown = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=180)
    checks.check("recovery: the start-up ran again and shows the web UI", shown, case.screen())
    fetched = set(p for p in host.fetched() if p.startswith("/v/"))
    checks.check("recovery: every file of the repair came from the host",
                 fetched == host.published_paths(VERSION), sorted(host.published_paths(VERSION) - fetched))
    check_services_run(checks, "recovery", case, VERSION)
    road = case.wd.execute("return window.__road")
    print("note: start-up screen went through %s" % json.dumps(road))
    statuses = [entry["status"] for entry in road]
    checks.check("recovery: the start-up screen went through the probe and the repair",
                 "Looking for a runtime repair" in statuses and "Recovery options available" in statuses
                 and statuses[-1] == "Ready", statuses)


if __name__ == "__main__":
    sys.exit(host_main("recovery", run))
