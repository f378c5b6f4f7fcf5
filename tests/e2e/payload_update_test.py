"""A runtime payload update end to end: found by the background check after start-up, activated
while the services go on, and run by the services once they are restarted.

Runs under a private X server (run_with_xvfb.sh) and drives the window through WebKitWebDriver. The
shell ships the sample payload; the runtime manifest address and key point at a loopback host that
publishes 2026.12.1: the sample payload declaring that version, with one more file that marks it.

- after the services report healthy, the background check downloads 2026.12.1, activates it and
  shows the runtime update notice; the running services go on from the shipped payload;
- the notice's Restart restarts the services, which then work inside 2026.12.1 and are healthy.

Prints one line per check and "N passed, M failed".
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from payload_host import check_services_run, host_main, repack_as, working_dir  # noqa: E402
from shell_window_test import wait_for  # noqa: E402
from startup_road_test import Case, alive, answer_consent, pids_in  # noqa: E402

VERSION = "2026.12.1"
MARKER = "update-marker.txt"

NOTICE = """
const n = document.querySelector('#update-toast .update-toast-message');
return n ? n.textContent : null;
"""


def payload_dirs(pids):
    """The payload folder each service works in (by its working directory), or None."""
    out = {}
    for name, pid in pids.items():
        parts = (working_dir(pid) or "").split("/runtime/payloads/")
        out[name] = parts[1].split("/")[0] if len(parts) == 2 else None
    return out


def run(options, publisher, host, checks, cases):
    archive = os.path.join(host.work, "payload-%s.tar.gz" % VERSION)
    repack_as(options.payload, archive, VERSION, {MARKER: "payload %s\n" % VERSION})
    env = host.publish(publisher, archive, VERSION)
    case = Case(options.binary, options.payload, options.out, "payload-update", extra_env=env)
    cases.append(case)
    answer_consent(case, checks)
    shown = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=120)
    checks.check("payload-update: the services started from the shipped payload", shown, case.screen())
    run_dir = os.path.join(case.data_dir, "run")
    before = pids_in(run_dir)
    started_from = payload_dirs(before)
    checks.check("payload-update: the three services work inside the shipped payload",
                 len(before) == 3 and all(str(d).startswith("bundled-") for d in started_from.values()),
                 started_from)

    notice = wait_for(lambda: case.wd.execute(NOTICE), timeout=90)
    checks.check("payload-update: the background check downloaded %s and says so" % VERSION,
                 notice == "Update %s downloaded. Restart to apply." % VERSION, notice)
    # Files the same as in the running payload are copied from it; what changed is fetched.
    fetched = set(p for p in host.fetched() if p.startswith("/v/"))
    changed = {"/v/%s/%s" % (VERSION, name) for name in (MARKER, "brivanta-payload-metadata.json")}
    checks.check("payload-update: the manifest and the changed files came from the host",
                 "/manifest.json" in host.fetched() and changed <= fetched <= host.published_paths(VERSION),
                 sorted(fetched))
    payload_dir = os.path.join(case.data_dir, "runtime", "payloads", VERSION)
    with open(os.path.join(case.data_dir, "runtime", "active-payload-version")) as f:
        active = f.read().strip()
    checks.check("payload-update: %s is the active payload, with its marker" % VERSION,
                 active == VERSION and os.path.isfile(os.path.join(payload_dir, MARKER)), active)
    checks.check("payload-update: the running services go on from the shipped payload",
                 pids_in(run_dir) == before and all(alive(p) for p in before.values())
                 and payload_dirs(before) == started_from, payload_dirs(before))
    case.shot(checks, "payload-update-e2e-notice.png")

    case.wd.execute("document.getElementById('update-restart-btn').click(); return true;")
    restarted = wait_for(lambda: (lambda now: now if len(now) == 3 and not set(now.values()) & set(before.values())
                                  else None)(pids_in(run_dir)), timeout=180)
    checks.check("payload-update: the notice's Restart restarted the services", bool(restarted), pids_in(run_dir))
    back = wait_for(lambda: case.screen()["active"] == "app-screen", timeout=120)
    checks.check("payload-update: the web UI shows again after the restart", back, case.screen())
    check_services_run(checks, "payload-update", case, VERSION)


if __name__ == "__main__":
    sys.exit(host_main("payload-update", run))
