// The diagnostics screen in the built page, in Chromium, with the fake shell and Playwright's fake
// clock: the single-flight loader and the 3-second refresher, the cards drawn from fixture reports
// (hostile texts included), the control plane's "/capabilities" against stub servers on loopback,
// the storage card and its confirmations, the support-report and feedback panels with the
// screenshot limit, the first-load failure and "Restart All Services".

import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { importPageModule, launchBrowser, openPage, pageDist, startPageServer } from "./support/harness.mjs";

let dist;
let server;
let browser;
const stubs = {};

/** A loopback server answering "/capabilities" with this handler (CORS open, as the sample's). */
async function startCapabilitiesStub(handler) {
  const sockets = new Set();
  const stub = http.createServer((request, response) => {
    response.setHeader("Access-Control-Allow-Origin", "*");
    if (new URL(request.url, "http://127.0.0.1").pathname !== "/capabilities") {
      response.writeHead(404).end();
      return;
    }
    handler(response);
  });
  stub.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => stub.listen(0, "127.0.0.1", resolve));
  return {
    port: stub.address().port,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        stub.close(resolve);
      }),
  };
}

const json = (status, value) => (response) => {
  response.writeHead(status, { "Content-Type": "application/json" });
  response.end(typeof value === "string" ? value : JSON.stringify(value));
};

const CHECKED_AT = "2026-12-13T10:11:12Z";
const START_TIME = Date.parse("2026-12-13T10:00:00Z");

before(async () => {
  dist = await pageDist();
  server = await startPageServer(dist.dir);
  browser = await launchBrowser();
  const modes = {
    offline: json(200, {
      snapshots: [
        { adapter: "zezuderi_div", available: false },
        { adapter: "ableton_osc", available: false },
      ],
      checkedAt: CHECKED_AT,
    }),
    both: json(200, {
      snapshots: [
        { adapter: "ableton_osc", available: true },
        { adapter: "zezuderi_div", available: true },
        { adapter: "zezuderi_div", available: false },
      ],
      checkedAt: CHECKED_AT,
    }),
    none: json(200, {}),
    oneUp: json(200, { snapshots: [{ adapter: "zezuderi_div", available: true }], checkedAt: "<b>not a date</b>" }),
    unavailable: json(503, { error: "starting" }),
    notJson: json(200, "<html>nope</html>"),
    hang: () => {},
  };
  for (const [name, handler] of Object.entries(modes)) stubs[name] = await startCapabilitiesStub(handler);
});

after(async () => {
  await browser?.close();
  await server?.close();
  for (const stub of Object.values(stubs)) await stub.close();
  await dist?.cleanup();
});

const HOSTILE = `<img src=x onerror="window.__pwned=1">'"&amp;`;

function service(name, status = "Healthy", extra = {}) {
  return { name, status, port: 8000, pid: 4000, detail: null, ...extra };
}

function report(overrides = {}) {
  return {
    app_version: "0.2.23",
    analysis: service("analysis", "Healthy", { port: 8765, pid: 101 }),
    control_plane: service("control-plane", "Healthy", { port: 8766, pid: 102, detail: "" }),
    web: service("web", "Healthy", { port: 3000, pid: 103 }),
    issue_reporting: {
      consent_enabled: true,
      reporter_active: true,
      status: "active",
      message: "Remote issue reporting is active. Environment: production.",
    },
    mir: {
      beat_this: { name: "Beat This", status: "Present", backend: "beat_this", detail: null },
      librosa: { name: "Librosa", status: "Missing", backend: null, detail: "librosa is not installed." },
    },
    app_update: null,
    runtime_updates: { status: "up_to_date" },
    shell_updates: { status: "idle", current_version: "0.2.23", pending_version: null, detail: null },
    storage: {
      total_bytes: 3 * 1048576,
      items: [
        { key: "analysis_artifacts", label: "Total opened jams size", size_bytes: 1024, detail: "d1", cleanup: "c1", path: "/data/artifacts/jams" },
        { key: "exports", label: "Exports", size_bytes: 2048, detail: "d2", cleanup: "c2", path: "/data/exports" },
        { key: "other_artifacts", label: "Other artifacts", size_bytes: 9e9, detail: "", cleanup: "", path: "/x" },
        { key: "runtime_in_use", label: "Runtime in use", size_bytes: 2048, detail: "d3", cleanup: "c3", path: "/data/runtime" },
        { key: "inactive_payload_cache", label: "Inactive payload cache", size_bytes: 9e9, detail: "", cleanup: "", path: "/y" },
        { key: "database", label: "Database", size_bytes: 10240, detail: "d4", cleanup: "c4", path: "/data/db" },
        { key: "logs", label: "Logs", size_bytes: 1536, detail: "d5", cleanup: "c5", path: "/data/logs" },
        { key: "other_app_files", label: "Other app files", size_bytes: 9e9, detail: "", cleanup: "", path: "/z" },
      ],
    },
    machine: {},
    library: {},
    kpis: null,
    config: { vexmold_home: "/data", analysis_port: 8765, control_plane_port: stubs.offline.port, web_port: 3000 },
    ...overrides,
  };
}

const ISSUE_STATUS_ACTIVE = {
  consent_enabled: true,
  reporter_active: true,
  status: "active",
  message: "Remote issue reporting is active. Environment: production.",
};

function answers(overrides = {}) {
  return {
    get_startup_info: { value: { config: {}, needs_first_run: false, bundled: true, startup_recovery: {} } },
    get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
    // The first start-up holds in its health wait; the fake clock never lets it time out here.
    start_services: { value: [] },
    get_diagnostics: { value: report() },
    get_issue_reporting_consent: { value: true },
    get_issue_reporting_status: { value: ISSUE_STATUS_ACTIVE },
    get_last_event_id: { value: null },
    ...overrides,
  };
}

async function open(shellAnswers = answers(), { window, initScript } = {}) {
  const opened = await openPage(
    browser.context,
    `${server.origin}/`,
    { answers: shellAnswers, window },
    {
      // Time stands still unless a test moves it, so a tick or a time limit fires only when asked.
      // The clock runs from its install to the pause, so it starts a minute early: a busy machine
      // that takes a while between the two calls still pauses at the same moment, never past it.
      beforeGoto: async (page) => {
        await page.clock.install({ time: START_TIME - 60_000 });
        await page.clock.pauseAt(START_TIME + 1000);
        if (initScript) await page.addInitScript(initScript);
      },
    },
  );
  await waitFor(opened.page, () => window.__fakeShell.commands().includes("start_services"));
  return opened;
}

/** Waits for a condition in the page; polls on a timer, since the paused clock holds animation frames. */
function waitFor(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { polling: 50 });
}

const calls = (page, cmd) => page.evaluate((c) => window.__fakeShell.commands().filter((x) => x === c).length, cmd);
const waitCalls = (page, cmd, n) =>
  waitFor(page, ([c, k]) => window.__fakeShell.commands().filter((x) => x === c).length >= k, [cmd, n]);
/** The arguments of every `get_diagnostics` so far, in order. */
const diagnosticsArgs = (page) =>
  page.evaluate(() => window.__fakeShell.calls.filter((call) => call.cmd === "get_diagnostics").map((call) => call.args));
const setAnswer = (page, cmd, answer) => page.evaluate(([c, a]) => window.__fakeShell.setAnswer(c, a), [cmd, answer]);
const settle = (page, cmd, outcome, options = {}) =>
  page.evaluate(([c, o, opt]) => window.__fakeShell.settle(c, o, opt), [cmd, outcome, options]);
const pending = (page, cmd = null) => page.evaluate((c) => window.__fakeShell.pendingCount(c ?? undefined), cmd);
const openDiagnostics = (page) => page.evaluate(() => window.__fakeShell.fire("brivanta://open-diagnostics", null));
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
const status = (page) =>
  page.evaluate(() => {
    const line = document.getElementById("export-status");
    return line.classList.contains("hidden") ? null : line.textContent;
  });
const drawn = (page) => waitFor(page, () => document.querySelectorAll("#service-cards .service-card:not(.loading-card)").length === 3);
/**
 * Waits until a first load is over: it draws the service cards first, then goes on with the panels
 * (each an answer of its own) and replaces the last placeholder at its end; a tick before that
 * joins it.
 */
const loaded = (page) => waitFor(page, () => document.querySelectorAll(".diagnostics-dashboard .loading-text").length === 0);

/** Opens the screen and waits until the first report is drawn with its panels. */
async function openDrawn(shellAnswers, options) {
  const opened = await open(shellAnswers, options);
  await openDiagnostics(opened.page);
  await drawn(opened.page);
  await waitFor(opened.page, () => document.getElementById("btn-send-feedback") !== null);
  return opened;
}

describe("single-flight loader and refresher", () => {
  test("a 7-second load: ticks during it start nothing, the next tick after it does; hidden stops the ticks", async () => {
    const { page } = await open(answers({ get_diagnostics: { deferred: true } }));
    await openDiagnostics(page);
    await waitCalls(page, "get_diagnostics", 1);
    const placeholders = await page.evaluate(() =>
      [...document.querySelectorAll(".diagnostics-dashboard .loading-text")].map((el) => el.textContent),
    );
    assert.deepEqual(placeholders, [
      "Checking services...",
      "Checking MIR backends...",
      "Checking integrations...",
      "Checking app update...",
      "Loading metrics...",
      "Loading preferences...",
      "Loading support report...",
      "Loading feedback...",
      "Calculating storage usage...",
    ]);
    await page.clock.runFor(6000);
    assert.equal(await calls(page, "get_diagnostics"), 1, "ticks at 3 s and 6 s join the load in flight");
    await page.clock.runFor(1000);
    await settle(page, "get_diagnostics", { value: report() });
    await loaded(page);
    assert.equal(await calls(page, "get_diagnostics"), 1, "nothing queued by the ticks");
    await page.clock.runFor(2000); // the tick at 9 s
    await waitCalls(page, "get_diagnostics", 2);
    await settle(page, "get_diagnostics", { value: report() });

    await page.click("#btn-back-to-app");
    await waitFor(page, () => document.getElementById("app-screen").classList.contains("active"));
    const before = await calls(page, "get_diagnostics");
    await page.clock.runFor(30000);
    assert.equal(await calls(page, "get_diagnostics"), before, "no loads while hidden");
    await page.close();
  });

  test("leaving and coming back during a load queues exactly one more, never two at once", async () => {
    const { page } = await open(answers({ get_diagnostics: { deferred: true } }));
    await openDiagnostics(page);
    await waitCalls(page, "get_diagnostics", 1);
    await page.click("#btn-back-to-app");
    await openDiagnostics(page);
    await openDiagnostics(page); // already shown: nothing more
    await page.clock.runFor(100);
    assert.equal(await calls(page, "get_diagnostics"), 1);
    assert.equal(await pending(page), 1);
    await settle(page, "get_diagnostics", { value: report() });
    await waitCalls(page, "get_diagnostics", 2);
    assert.equal(await pending(page), 1, "the queued load starts when the first ends");
    await settle(page, "get_diagnostics", { value: report() });
    await drawn(page);
    await page.clock.runFor(100);
    assert.equal(await calls(page, "get_diagnostics"), 2, "one queued load only");
    await page.close();
  });

  test("arriving hides an old status line; opening while shown starts no load", async () => {
    const { page } = await openDrawn();
    await page.evaluate(() => {
      const line = document.getElementById("export-status");
      line.textContent = "old message";
      line.classList.remove("hidden");
    });
    const before = await calls(page, "get_diagnostics");
    await openDiagnostics(page);
    await waitFor(page, () => document.getElementById("export-status").classList.contains("hidden"));
    await page.clock.runFor(100);
    assert.equal(await calls(page, "get_diagnostics"), before);
    await page.close();
  });

  // [logical width, resized]
  for (const [width, resized] of [
    [800, false],
    [799, true],
  ]) {
    test(`opening on a window ${width} wide ${resized ? "enlarges it" : "leaves it alone"}`, async () => {
      const { page } = await open(answers(), { window: { width, height: 700 } });
      await openDiagnostics(page);
      await drawn(page);
      const win = await page.evaluate(() => window.__fakeShell.window);
      if (resized) {
        assert.deepEqual([win.width, win.height, win.resizable, win.centered], [1024, 768, true, 1]);
        assert.deepEqual(win.minSize, { width: 800, height: 600 });
      } else {
        assert.deepEqual([win.width, win.height, win.centered], [width, 700, 0]);
      }
      await page.close();
    });
  }
});

describe("cards from the report", () => {
  test("services, back ends, metrics, hint and storage from an ordinary report", async () => {
    const kpis = {
      startup_attempts: 3,
      startup_failures: 1,
      last_startup_total_ms: 999,
      health_wait_runs: 2,
      health_wait_successes: 2,
      health_wait_timeouts: 0,
      last_health_wait_ms: 12345,
      runtime_update_checks: 4,
      runtime_update_errors: 1,
      last_runtime_update_check_ms: null,
      diagnostics_exports: 7,
    };
    const fixture = report({
      analysis: service("analysis", "Healthy", { port: null, pid: null, detail: "" }),
      web: service("my_custom-svc", "Starting", { detail: "Waiting for health." }),
      kpis,
      issue_reporting: { consent_enabled: false, reporter_active: false, message: "Optional issue reporting is disabled by user consent." },
    });
    const { page, problems } = await openDrawn(answers({ get_diagnostics: { value: fixture } }));
    await waitFor(page, () => document.querySelector("#integrations-card .integration-row") !== null);
    const cards = await page.evaluate(() =>
      [...document.querySelectorAll("#service-cards .service-card")].map((card) => ({
        title: card.querySelector(".service-name").textContent,
        badge: card.querySelector(".status-badge").className + " " + card.querySelector(".status-badge").textContent,
        meta: [...card.querySelectorAll(".service-meta")].map((el) => el.textContent),
      })),
    );
    assert.deepEqual(cards, [
      { title: "Analysis service", badge: "status-badge status-healthy Healthy", meta: [""] },
      { title: "Control Plane service", badge: "status-badge status-healthy Healthy", meta: ["Port: 8766PID: 102"] },
      { title: "My Custom-Svc service", badge: "status-badge status-starting Starting", meta: ["Port: 8000PID: 4000", "Waiting for health."] },
    ]);
    assert.equal(
      await text(page, "#mir-cards .mir-card"),
      "ML AnalysisBeat This:PresentLibrosa:Missinglibrosa is not installed.",
    );
    const metrics = await page.evaluate(() =>
      [...document.querySelectorAll("#kpi-stats-card tr")].map((row) => [...row.cells].map((c) => c.textContent)),
    );
    assert.deepEqual(metrics, [
      ["Category", "Metrics"],
      ["Startup", "Attempts: 3 | Failures: 1 | Last: 999ms"],
      ["Health Wait", "Runs: 2 | OK: 2 | Timeout: 0 | Last: 12.3s"],
      ["Updates", "Checks: 4 | Errors: 1 | Last: —"],
      ["Diagnostics", "Exports: 7"],
    ]);
    assert.equal(await text(page, "#diagnostics-hint"), "Optional issue reporting is disabled by user consent.");
    const tiles = await page.evaluate(() =>
      [...document.querySelectorAll("#storage-card .storage-item")].map(
        (tile) =>
          `${tile.dataset.storageKey}=${tile.querySelector(".storage-item-size").textContent}[${[...tile.querySelectorAll("button")].map((b) => b.id).join(",")}]`,
      ),
    );
    assert.deepEqual(tiles, [
      "database=10 KB[btn-reset-database-inline]",
      "exports=2.0 KB[]",
      "runtime_in_use=2.0 KB[]",
      "logs=1.5 KB[btn-clean-logs-inline,btn-open-logs-inline]",
      "analysis_artifacts=1.0 KB[btn-clean-analysis-inline]",
      "webview_cache=[btn-clean-webview-inline]",
    ]);
    assert.equal(await text(page, ".storage-summary-size"), "3.0 MB");
    assert.equal(await text(page, ".storage-summary-location"), "Location: /data");
    assert.equal(await text(page, "#version-info"), "Current version: 0.2.23Status: Up to date");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("hostile texts in the report, an error and the capabilities answer stay text", async () => {
    const fixture = report({
      app_version: HOSTILE,
      analysis: service(HOSTILE, `Healthy" onmouseover="window.__pwned=2`, { port: HOSTILE, pid: HOSTILE, detail: HOSTILE }),
      mir: { beat_this: { name: HOSTILE, status: HOSTILE, detail: HOSTILE }, librosa: null },
      issue_reporting: { reporter_active: false, message: HOSTILE },
      kpis: { startup_attempts: HOSTILE, last_startup_total_ms: HOSTILE },
      storage: { total_bytes: HOSTILE, items: [{ key: HOSTILE, label: HOSTILE, size_bytes: 5, detail: HOSTILE, cleanup: HOSTILE, path: HOSTILE }] },
      config: { vexmold_home: HOSTILE, control_plane_port: stubs.oneUp.port },
    });
    const { page, problems } = await openDrawn(answers({ get_diagnostics: { value: fixture } }));
    await waitFor(page, () => document.querySelector("#integrations-card .integration-row") !== null);
    const facts = await page.evaluate((hostile) => {
      const root = document.getElementById("diagnostics-screen");
      return {
        images: root.querySelectorAll("img").length,
        handlers: root.querySelectorAll("[onmouseover],[onerror]").length,
        pwned: window.__pwned ?? null,
        serviceDetail: document.querySelector("#service-cards .service-detail").textContent === hostile,
        title: document.querySelector("#service-cards .service-name").textContent,
        hint: document.getElementById("diagnostics-hint").textContent === hostile,
        location: document.querySelector(".storage-summary-location").textContent === `Location: ${hostile}`,
        path: document.querySelector(".storage-item-path").textContent === hostile,
        version: document.getElementById("version-info").textContent === `Current version: ${hostile}Status: Up to date`,
        checked: document.querySelector(".integrations-checked").textContent,
        rows: [...document.querySelectorAll("#integrations-card .integration-row")].map((r) => r.textContent),
      };
    }, HOSTILE);
    assert.deepEqual(facts, {
      images: 0,
      handlers: 0,
      pwned: null,
      serviceDetail: true,
      title: `<Img Src=X Onerror="Window.  Pwned=1">'"&Amp; service`,
      hint: true,
      location: true,
      path: true,
      version: true,
      checked: "Checked at: unknown",
      rows: ["Zezuderi Div:Up / Working", "AbletonOSC:Not Running"],
    });

    // An error text is text as well, in the status line after a report was shown.
    await setAnswer(page, "get_diagnostics", { error: HOSTILE });
    await page.clock.runFor(3000);
    await waitFor(page, () => document.getElementById("export-status").textContent.startsWith("Diagnostics refresh failed"));
    assert.equal(await status(page), `Diagnostics refresh failed: ${HOSTILE}`);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#diagnostics-screen img").length), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("kpis null: badge and note; a stopped service points the hint at the logs", async () => {
    const fixture = report({ web: service("web", "Stopped", { pid: null, detail: "Not running." }), kpis: null });
    const { page } = await openDrawn(answers({ get_diagnostics: { value: fixture } }));
    assert.equal(await text(page, "#kpi-stats-card .status-badge"), "No data yet");
    assert.match(await text(page, "#kpi-stats-card .p-muted"), /^This section shows local counters\/timings/);
    assert.match(await text(page, "#diagnostics-hint"), /^If services stopped unexpectedly, open the Logs folder/);
    await setAnswer(page, "get_diagnostics", { value: report({ web: service("web", "Failed") }) });
    await page.clock.runFor(3000);
    await waitFor(page, () => document.getElementById("diagnostics-hint").classList.contains("hidden"));
    await page.close();
  });

  test("a first load that fails leaves the error box, and the next load mounts the panels", async () => {
    const { page } = await open(answers({ get_diagnostics: { error: "Failed to load settings: <b>denied</b>" } }));
    await openDiagnostics(page);
    await waitFor(page, () => document.querySelector("#service-cards .diagnostics-error") !== null);
    assert.equal(await text(page, "#service-cards .diagnostics-error"), "Failed to load diagnostics: Failed to load settings: <b>denied</b>");
    const emptied = await page.evaluate(() =>
      ["mir-cards", "integrations-card", "version-card", "kpi-stats-card", "issue-reporting-card", "send-diagnostics-card", "user-feedback-card", "storage-card"].map(
        (id) => document.getElementById(id).innerHTML,
      ),
    );
    assert.deepEqual(emptied, ["", "", "", "", "", "", "", ""]);

    await setAnswer(page, "get_diagnostics", { value: report() });
    await page.clock.runFor(3000);
    await drawn(page);
    await waitFor(page, 
      () =>
        document.getElementById("issue-reporting-toggle")?.checked === true &&
        document.getElementById("btn-send-diagnostics") !== null &&
        document.getElementById("btn-send-feedback") !== null,
    );
    await page.close();
  });
});

describe("integrations from /capabilities", () => {
  // [stub, control plane status, rows or fallback, tip, checked]
  const cases = [
    ["offline", "Healthy", ["Zezuderi Div:Offline", "AbletonOSC:Offline"], true, null],
    ["both", "Healthy", ["Zezuderi Div:Up / Working", "AbletonOSC:Up / Working"], false, null],
    ["none", "Healthy", ["Zezuderi Div:Not Running", "AbletonOSC:Not Running"], true, "Checked at: unknown"],
    ["unavailable", "Stopped", "Starting|Waiting for Control Plane service…", false, null],
    ["unavailable", "Healthy", "Unavailable|Could not check Ableton integrations. Ensure Ableton Live is running with Zezuderi Div.", false, null],
    ["notJson", "Starting", "Starting|Waiting for Control Plane service…", false, null],
    ["hang", "Failed", "Unavailable|Could not check Ableton integrations. Ensure Ableton Live is running with Zezuderi Div.", false, null],
  ];
  for (const [stub, controlPlane, expected, tip, checked] of cases) {
    test(`${stub}, control plane ${controlPlane}`, async () => {
      const fixture = report({
        control_plane: service("control-plane", controlPlane),
        config: { vexmold_home: "/data", control_plane_port: stubs[stub].port },
      });
      const { page } = await open(answers({ get_diagnostics: { value: fixture } }));
      await openDiagnostics(page);
      await waitCalls(page, "get_diagnostics", 1);
      if (stub === "hang") {
        await page.clock.runFor(1900);
        assert.match(await text(page, "#integrations-card"), /Checking integrations/, "still waiting before 2 s");
        await page.clock.runFor(100);
      }
      await waitFor(page, () => !document.querySelector("#integrations-card .loading-card") && document.querySelector("#integrations-card .mir-card"));
      const card = await page.evaluate(() => ({
        title: document.querySelector("#integrations-card .service-name").textContent,
        rows: [...document.querySelectorAll("#integrations-card .integration-row")].map((r) => r.textContent),
        fallback: document.querySelector("#integrations-card .integrations-fallback")?.textContent ?? null,
        badge: document.querySelector("#integrations-card > .mir-card > .status-badge")?.textContent ?? null,
        tip: document.querySelector("#integrations-card .integrations-tip") !== null,
        checked: document.querySelector("#integrations-card .integrations-checked")?.textContent ?? null,
      }));
      assert.equal(card.title, "Ableton Integrations");
      if (Array.isArray(expected)) {
        assert.deepEqual(card.rows, expected);
        assert.equal(card.tip, tip);
        if (checked) assert.equal(card.checked, checked);
        else assert.notEqual(card.checked, "Checked at: unknown");
      } else {
        assert.equal(`${card.badge}|${card.fallback}`, expected);
        assert.deepEqual(card.rows, []);
      }
      await page.close();
    });
  }
});

describe("storage actions", () => {
  /** Clicks a storage button, answering its confirmation (true: OK). */
  async function click(page, id, accept) {
    const dialog = page.waitForEvent("dialog");
    const clicked = page.click(`#${id}`);
    const shown = await dialog;
    const message = shown.message();
    if (accept) await shown.accept();
    else await shown.dismiss();
    await clicked;
    return message;
  }

  test("freed megabytes, cancel, failures and malformed answers", async () => {
    const { page } = await openDrawn();
    // [button, answer, accept, status after, command expected]
    const cases = [
      ["btn-clean-logs-inline", { value: { freed_bytes: 0 } }, true, "Cleared logs (freed 0 MB).", "cleanup_logs"],
      ["btn-clean-logs-inline", { value: { freed_bytes: 1572864 } }, true, "Cleared logs (freed 2 MB).", "cleanup_logs"],
      ["btn-clean-analysis-inline", { value: { freed_bytes: 524287 } }, true, "Cleared analysis artifacts (freed 0 MB).", "cleanup_analysis_artifacts"],
      ["btn-clean-webview-inline", { value: { freed_bytes: 3 * 1048576 } }, true, "Cleared webview cache (freed 3 MB).", "cleanup_webview_cache"],
      ["btn-clean-logs-inline", { error: "Permission denied" }, true, "Clear logs failed: Permission denied", "cleanup_logs"],
      ["btn-clean-logs-inline", { value: null }, true, "Clear logs failed: The shell answered no freed byte count.", "cleanup_logs"],
      ["btn-reset-database-inline", { error: "Failed to remove /data/db/jams.db: Permission denied" }, true,
        "Database reset failed: Failed to remove /data/db/jams.db: Permission denied", "reset_database"],
      ["btn-reset-database-inline", { value: { freed: "lots" } }, true, "Database reset failed: The shell answered no freed byte count.", "reset_database"],
      ["btn-clean-logs-inline", { value: { freed_bytes: 1 } }, false, null, null],
      ["btn-reset-database-inline", { value: { freed_bytes: 1 } }, false, null, null],
    ];
    for (const [id, answer, accept, expected, command] of cases) {
      await page.evaluate(() => {
        const line = document.getElementById("export-status");
        line.textContent = "";
        line.classList.add("hidden");
      });
      if (command) await setAnswer(page, command, answer);
      const before = await page.evaluate(() => window.__fakeShell.commands().length);
      const loadsBefore = await calls(page, "get_diagnostics");
      const message = await click(page, id, accept);
      assert.ok(message.length > 20, message);
      if (expected) await waitFor(page, (t) => document.getElementById("export-status").textContent === t, expected);
      await page.clock.runFor(10);
      const issued = await page.evaluate((n) => window.__fakeShell.commands().slice(n).filter((c) => !c.startsWith("get_")), before);
      assert.deepEqual(issued, command ? [command] : [], `${id} ${JSON.stringify(answer)}`);
      assert.equal(await status(page), expected);
      // Space freed by logs or artifacts redraws the cards; failures and the web cache do not.
      const refreshed = /^Cleared (logs|analysis)/.test(expected ?? "");
      if (refreshed) await waitCalls(page, "get_diagnostics", loadsBefore + 1);
      else assert.equal(await calls(page, "get_diagnostics"), loadsBefore, `${id}: no refresh`);
    }
    await page.close();
  });

  test("a database reset redraws outside the loader, panels included; open logs failure", async () => {
    const { page } = await openDrawn(answers({ reset_database: { value: { freed_bytes: 4096 } }, open_logs_folder: { error: "No file manager" } }));
    const consentReads = await calls(page, "get_issue_reporting_consent");
    await setAnswer(page, "get_diagnostics", { value: report({ analysis: service("analysis", "Stopped"), web: service("web", "Stopped") }) });
    const dialog = page.waitForEvent("dialog");
    const clicked = page.click("#btn-reset-database-inline");
    const shown = await dialog;
    assert.equal(shown.message(), "This will permanently delete all jam data, ratings, and tags. This cannot be undone. Are you sure?");
    await shown.accept();
    await clicked;
    await waitFor(page, () => document.getElementById("export-status").textContent === "Database reset. Restart services to reinitialize.");
    await waitCalls(page, "get_issue_reporting_consent", consentReads + 1);
    await waitFor(page, () => document.getElementById("diagnostics-hint").textContent.startsWith("If services stopped"));
    await page.click("#btn-open-logs-inline");
    await waitFor(page, () => document.getElementById("export-status").textContent === "Failed to open logs: No file manager");
    await page.close();
  });

  test("the arrival, the clean-ups and a database reset measure the storage afresh; the ticks do not", async () => {
    const freed = { value: { freed_bytes: 0 } };
    const { page } = await openDrawn(
      answers({ cleanup_logs: freed, cleanup_analysis_artifacts: freed, cleanup_webview_cache: freed, reset_database: freed }),
    );
    const FRESH = { fresh: true };
    const expected = [FRESH];
    assert.deepEqual(await diagnosticsArgs(page), expected, "the arrival");
    await page.clock.runFor(3000);
    await waitCalls(page, "get_diagnostics", 2);
    expected.push({});
    assert.deepEqual(await diagnosticsArgs(page), expected, "a tick");
    // [button, what the refresh after it asks for; null: no refresh]
    for (const [id, args] of [
      ["btn-clean-logs-inline", FRESH],
      ["btn-clean-analysis-inline", FRESH],
      ["btn-clean-webview-inline", null],
      ["btn-reset-database-inline", FRESH],
    ]) {
      const loadsBefore = await calls(page, "get_diagnostics");
      await click(page, id, true);
      if (args) {
        await waitCalls(page, "get_diagnostics", loadsBefore + 1);
        expected.push(args);
      }
      await page.clock.runFor(10);
      assert.deepEqual(await diagnosticsArgs(page), expected, id);
    }
    await page.clock.runFor(3000);
    await waitCalls(page, "get_diagnostics", expected.length + 1);
    expected.push({});
    assert.deepEqual(await diagnosticsArgs(page), expected, "the next tick");
    await page.close();
  });

  test("a clean-up during a load in flight queues exactly one more load", async () => {
    const { page } = await openDrawn(answers({ cleanup_logs: { value: { freed_bytes: 0 } } }));
    await setAnswer(page, "get_diagnostics", { deferred: true });
    await page.clock.runFor(3000);
    const inFlight = await calls(page, "get_diagnostics");
    page.once("dialog", (d) => d.accept());
    await page.click("#btn-clean-logs-inline");
    await waitFor(page, () => document.getElementById("export-status").textContent === "Cleared logs (freed 0 MB).");
    assert.equal(await calls(page, "get_diagnostics"), inFlight);
    await settle(page, "get_diagnostics", { value: report() });
    await waitCalls(page, "get_diagnostics", inFlight + 1);
    const [tick, queued] = (await diagnosticsArgs(page)).slice(-2);
    assert.deepEqual([tick, queued], [{}, { fresh: true }], "the queued load measures afresh, unlike the tick it followed");
    await settle(page, "get_diagnostics", { value: report() });
    await page.clock.runFor(10);
    assert.equal(await calls(page, "get_diagnostics"), inFlight + 1);
    await page.close();
  });

  test("after every reorder of the tiles each button runs the action of its own caption", async () => {
    // The commands never answer, so no clean-up redraws the card: only the test's refreshes do.
    const never = { deferred: true };
    const actions = {
      cleanup_logs: never,
      cleanup_analysis_artifacts: never,
      cleanup_webview_cache: never,
      reset_database: never,
      open_logs_folder: never,
    };
    const sized = (logs, artifacts, database) => {
      const item = (key, label, size_bytes) => ({ key, label, size_bytes, detail: "", cleanup: "", path: `/data/${key}` });
      return report({
        storage: {
          total_bytes: logs + artifacts + database,
          items: [item("logs", "Logs", logs), item("analysis_artifacts", "Total opened jams size", artifacts), item("database", "Database", database)],
        },
      });
    };
    // [logs, artifacts, database bytes, tiles drawn]: each row reorders the row before it.
    const orders = [
      [500, 100, 50, "logs analysis_artifacts database webview_cache"],
      [500, 0, 50, "logs database analysis_artifacts webview_cache"], // after "Clear Artifacts"
      [500, 80, 50, "logs analysis_artifacts database webview_cache"], // artifacts growing past the database
      [500, 900, 50, "analysis_artifacts logs database webview_cache"],
      [500, 900, 1000, "database analysis_artifacts logs webview_cache"],
      [500, 0, 1000, "database logs analysis_artifacts webview_cache"],
    ];
    // [button, caption, tile, confirmation (null: none asked), command]
    const buttons = [
      ["btn-clean-logs-inline", "Clear Logs", "logs", "Clear logs? This deletes local service logs. Useful when logs grow large.", "cleanup_logs"],
      ["btn-open-logs-inline", "Open Logs Folder", "logs", null, "open_logs_folder"],
      ["btn-clean-analysis-inline", "Clear Artifacts", "analysis_artifacts", /^Clear analysis artifacts\? This deletes generated/, "cleanup_analysis_artifacts"],
      ["btn-reset-database-inline", "Reset Database", "database", "This will permanently delete all jam data, ratings, and tags. This cannot be undone. Are you sure?", "reset_database"],
      ["btn-clean-webview-inline", "Clear UX cache", "webview_cache", /^Clear webview cache\? This removes local WebKit/, "cleanup_webview_cache"],
    ];
    const tileOrder = (page) =>
      page.evaluate(() => [...document.querySelectorAll("#storage-card .storage-item")].map((tile) => tile.dataset.storageKey).join(" "));
    const issuedSince = (page, n) =>
      page.evaluate((k) => window.__fakeShell.commands().slice(k).filter((c) => !c.startsWith("get_") && !c.startsWith("plugin:")), n);
    const { page } = await openDrawn(answers({ get_diagnostics: { value: sized(...orders[0].slice(0, 3)) }, ...actions }));
    for (const [logs, artifacts, database, drawnOrder] of orders) {
      if ((await tileOrder(page)) !== drawnOrder) {
        await setAnswer(page, "get_diagnostics", { value: sized(logs, artifacts, database) });
        await page.clock.runFor(3000);
        await waitFor(
          page,
          (order) => [...document.querySelectorAll("#storage-card .storage-item")].map((tile) => tile.dataset.storageKey).join(" ") === order,
          drawnOrder,
        );
      }
      for (const [id, caption, tile, confirmation, command] of buttons) {
        const drawnButton = await page.evaluate((i) => {
          const button = document.getElementById(i);
          return `${button.closest(".storage-item").dataset.storageKey}:${button.textContent}`;
        }, id);
        assert.equal(drawnButton, `${tile}:${caption}`, `${drawnOrder}: ${id}`);
        const before = await page.evaluate(() => window.__fakeShell.commands().length);
        if (confirmation === null) {
          await page.click(`#${id}`);
        } else {
          const message = await click(page, id, true);
          if (typeof confirmation === "string") assert.equal(message, confirmation, `${drawnOrder}: ${caption}`);
          else assert.match(message, confirmation, `${drawnOrder}: ${caption}`);
        }
        await waitFor(page, (k) => window.__fakeShell.commands().slice(k).some((c) => !c.startsWith("get_") && !c.startsWith("plugin:")), before);
        assert.deepEqual(await issuedSince(page, before), [command], `${drawnOrder}: ${caption}`);
      }
    }
    await page.close();
  });
});

describe("support report and feedback", () => {
  const panels = (page) =>
    page.evaluate(() => ({
      supportBadge: document.querySelector(".send-diagnostics-head .status-badge")?.className + ":" + document.querySelector(".send-diagnostics-head .status-badge")?.textContent,
      feedbackBadge: document.querySelector(".user-feedback-head .status-badge")?.className + ":" + document.querySelector(".user-feedback-head .status-badge")?.textContent,
      supportResult: document.querySelector(".send-diagnostics-card > .send-diagnostics-status:not(.status-warning)")?.textContent ?? null,
      supportWarning: document.querySelector(".send-diagnostics-status.status-warning")?.textContent ?? null,
      feedbackWarning: document.querySelector(".user-feedback-status.status-warning")?.textContent ?? null,
      reportId: document.querySelector(".send-diagnostics-meta code")?.textContent ?? null,
      sendDisabled: document.getElementById("btn-send-diagnostics").disabled,
      feedbackDisabled: document.getElementById("btn-send-feedback").disabled,
      textareaDisabled: document.getElementById("user-feedback-message").disabled,
    }));

  test("consent off: both panels warn and disable their controls", async () => {
    const { page } = await openDrawn(
      answers({
        get_issue_reporting_consent: { value: false },
        get_issue_reporting_status: { value: { consent_enabled: false, reporter_active: false, status: "consent_disabled", message: "Optional issue reporting is disabled by user consent." } },
      }),
    );
    assert.deepEqual(await panels(page), {
      supportBadge: "status-badge status-disabled:Off",
      feedbackBadge: "status-badge status-disabled:Off",
      supportResult: null,
      supportWarning: "Enable optional issue reporting to send a support report.",
      feedbackWarning: "Enable optional issue reporting to send feedback.",
      reportId: null,
      sendDisabled: true,
      feedbackDisabled: true,
      textareaDisabled: true,
    });
    // Switching reporting on enables both panels once the stored value is read back.
    await setAnswer(page, "set_issue_reporting_consent", { value: null });
    await setAnswer(page, "get_issue_reporting_consent", { value: true });
    await setAnswer(page, "get_issue_reporting_status", { value: ISSUE_STATUS_ACTIVE });
    await page.click("#issue-reporting-toggle");
    await waitFor(page, () => document.getElementById("btn-send-diagnostics").disabled === false && document.getElementById("btn-send-feedback").disabled === false);
    const after = await panels(page);
    assert.deepEqual([after.supportBadge, after.supportWarning, after.feedbackWarning], ["status-badge status-updated:On", null, null]);
    assert.deepEqual(await page.evaluate(() => window.__fakeShell.calls.find((c) => c.cmd === "set_issue_reporting_consent").args), { enabled: true });
    await page.close();
  });

  test("support report: sending, sent, queued, refused; invalid DSN hint", async () => {
    const notConfigured = { consent_enabled: true, reporter_active: false, status: "not_configured", message: "Remote issue reporting is not configured: invalid Sentry DSN." };
    const { page } = await openDrawn(answers({ get_issue_reporting_status: { value: notConfigured }, send_diagnostics_now: { deferred: true } }));
    let shown = await panels(page);
    assert.equal(shown.supportWarning, notConfigured.message);
    assert.equal(shown.feedbackWarning, notConfigured.message);
    assert.equal(shown.supportBadge, "status-badge status-updated:On");

    // [answer, badge, result line, report id, status line]
    const cases = [
      [{ value: { queued: true, sent: false, report_id: "abc<i>1</i>", message: "Support report queued (will retry)." } }, "status-badge status-updated:Queued", "Support report queued (will retry).", "abc<i>1</i>", "Support report queued (will retry)."],
      [{ value: { queued: true, sent: true, report_id: "f00", message: "" } }, "status-badge status-ok:Sent", null, "f00", "Support report sent."],
      [{ error: "transport_not_configured:  Remote issue reporting is not configured: invalid Sentry DSN. " }, "status-badge status-failed:Failed", "Remote issue reporting is not configured: invalid Sentry DSN.", null, "Remote issue reporting is not configured: invalid Sentry DSN."],
      [{ error: "" }, "status-badge status-failed:Failed", "Send failed.", null, "Send failed."],
    ];
    for (const [answer, badgeText, result, reportId, line] of cases) {
      await page.click("#btn-send-diagnostics");
      await waitFor(page, () => document.getElementById("btn-send-diagnostics").textContent === "Sending...");
      shown = await panels(page);
      assert.equal(shown.supportBadge, "status-badge status-running:Sending");
      assert.equal(shown.sendDisabled, true);
      await settle(page, "send_diagnostics_now", answer);
      await waitFor(page, () => document.getElementById("btn-send-diagnostics").textContent === "Send diagnostics now");
      shown = await panels(page);
      assert.deepEqual([shown.supportBadge, shown.supportResult, shown.reportId, await status(page)], [badgeText, result, reportId, line]);
    }
    await page.close();
  });

  test("feedback: error map, success clears the text, association and the screenshot limit", async () => {
    const { page } = await openDrawn(answers({ get_last_event_id: { value: "e".repeat(32) } }));
    assert.equal(await page.evaluate(() => document.getElementById("user-feedback-include-association").checked), true);
    // [rejection, result]
    const errors = [
      ["consent_disabled", "Enable optional issue reporting to send feedback."],
      ["missing_message", "Message is required."],
      ["transport_not_configured: Remote issue reporting is not configured: invalid Sentry DSN.", "Remote issue reporting is not configured: invalid Sentry DSN."],
      ["screenshot_too_large", "Screenshot is too large (max 5MB)."],
      ["invalid_screenshot", "Invalid screenshot data."],
      ["send_failed", "Send failed."],
      ["<script>boom</script>", "Send failed."],
    ];
    for (const [error, message] of errors) {
      await setAnswer(page, "send_user_feedback", { error });
      await page.fill("#user-feedback-message", "  It broke <b>here</b>  ");
      await page.click("#btn-send-feedback");
      await waitFor(page, (m) => document.querySelector(".user-feedback-status.status-error")?.textContent === m, message);
      assert.equal(await status(page), message);
      assert.equal(await page.evaluate(() => document.getElementById("user-feedback-message").value), "It broke <b>here</b>", "kept, trimmed");
    }

    // The screenshot limit: exactly 5,000,000 bytes is read and sent, one byte more is refused unread.
    await page.setInputFiles("#user-feedback-screenshot", { name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(5_000_001, 1) });
    await waitFor(page, () => document.querySelector(".user-feedback-status")?.textContent === "Screenshot is too large (max 5MB).");
    await page.setInputFiles("#user-feedback-screenshot", { name: "ok.png", mimeType: "image/png", buffer: Buffer.alloc(5_000_000, 1) });
    await waitFor(page, () => document.querySelector(".user-feedback-status") === null);
    await page.click("#user-feedback-include-association");
    await setAnswer(page, "send_user_feedback", { value: { message: "Feedback sent. Thank you!", report_id: "a".repeat(32), sent: true } });
    await page.click("#btn-send-feedback");
    await waitFor(page, () => document.querySelector(".user-feedback-status.status-success")?.textContent === "Feedback sent. Thank you!");
    const sent = await page.evaluate(() => {
      const call = window.__fakeShell.calls.filter((c) => c.cmd === "send_user_feedback").at(-1);
      const feedback = call.args.feedback;
      return {
        keys: Object.keys(feedback),
        message: feedback.message,
        screenshot: feedback.screenshot_data.slice(0, 22),
        decoded: atob(feedback.screenshot_data.split(",")[1]).length,
        associated: feedback.associated_event_id,
      };
    });
    assert.deepEqual(sent, {
      keys: ["message", "screenshot_data", "associated_event_id"],
      message: "It broke <b>here</b>",
      screenshot: "data:image/png;base64,",
      decoded: 5_000_000,
      associated: null,
    });
    assert.equal(await page.evaluate(() => document.getElementById("user-feedback-message").value), "");
    assert.equal((await panels(page)).feedbackBadge, "status-badge status-ok:Sent");

    // The screenshot stays chosen; the association is back on once the box is drawn anew.
    await page.fill("#user-feedback-message", "again");
    await page.click("#btn-send-feedback");
    await waitFor(page, (n) => window.__fakeShell.calls.filter((c) => c.cmd === "send_user_feedback").length === n, errors.length + 2);
    const again = await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd === "send_user_feedback").at(-1).args.feedback);
    assert.equal(again.screenshot_data.length > 1000, true);
    assert.equal(again.associated_event_id, null, "the unticked box is kept across drawings");
    await page.close();
  });

  describe("a send and a refresh that overlap", () => {
    const button = (page) =>
      page.evaluate(() => {
        const el = document.getElementById("btn-send-diagnostics");
        return `${el.textContent}${el.disabled ? " (disabled)" : ""}`;
      });
    /** Starts a refresh of the support panel: a change of the consent switch redraws it. */
    async function startPanelRefresh(page) {
      const before = await calls(page, "get_issue_reporting_status");
      await page.click("#issue-reporting-toggle");
      await waitCalls(page, "get_issue_reporting_status", before + 1);
    }
    /** Lets every status read answer from now on, the held ones included. */
    async function releaseStatusReads(page) {
      await setAnswer(page, "get_issue_reporting_status", { value: ISSUE_STATUS_ACTIVE });
      for (let held = await pending(page, "get_issue_reporting_status"); held > 0; held--) {
        await settle(page, "get_issue_reporting_status", { value: ISSUE_STATUS_ACTIVE });
      }
    }
    const SENT = { value: { sent: true, queued: false, report_id: "rep_1", message: "" } };
    const heldAnswers = () =>
      answers({ send_diagnostics_now: { deferred: true }, set_issue_reporting_consent: { value: null } });

    test("a refresh that answers during a send leaves it sending, and a second send cannot start", async () => {
      const { page } = await openDrawn(heldAnswers());
      await setAnswer(page, "get_issue_reporting_status", { deferred: true });
      await startPanelRefresh(page);
      await page.click("#btn-send-diagnostics");
      await waitFor(page, () => document.getElementById("btn-send-diagnostics").textContent === "Sending...");
      await settle(page, "get_issue_reporting_status", { value: ISSUE_STATUS_ACTIVE });
      // The refresh has drawn the panel once more when the feedback panel's read follows it.
      await waitFor(page, (n) => window.__fakeShell.pendingCount("get_issue_reporting_status") === n, 1);
      assert.equal(await button(page), "Sending... (disabled)");
      await page.evaluate(() => document.getElementById("btn-send-diagnostics").click());
      await page.clock.runFor(10);
      assert.equal(await calls(page, "send_diagnostics_now"), 1);
      await releaseStatusReads(page);
      await settle(page, "send_diagnostics_now", SENT);
      await waitFor(page, () => document.getElementById("btn-send-diagnostics").textContent === "Send diagnostics now");
      assert.equal(await text(page, ".send-diagnostics-head .status-badge"), "Sent");
      await page.close();
    });

    test("a refresh started during a send that answers after it does not bring the send back", async () => {
      const { page } = await openDrawn(heldAnswers());
      await setAnswer(page, "get_issue_reporting_status", { deferred: true });
      await page.click("#btn-send-diagnostics");
      await waitFor(page, () => document.getElementById("btn-send-diagnostics").textContent === "Sending...");
      await startPanelRefresh(page);
      await settle(page, "send_diagnostics_now", SENT);
      // The send's own refresh reads the status too; it answers first, the older read last.
      await waitFor(page, (n) => window.__fakeShell.pendingCount("get_issue_reporting_status") === n, 2);
      await settle(page, "get_issue_reporting_status", { value: ISSUE_STATUS_ACTIVE }, { latest: true });
      await waitFor(page, () => document.getElementById("btn-send-diagnostics").textContent === "Send diagnostics now");
      await settle(page, "get_issue_reporting_status", { value: ISSUE_STATUS_ACTIVE });
      await waitFor(page, (n) => window.__fakeShell.pendingCount("get_issue_reporting_status") === n, 1);
      assert.equal(await button(page), "Send diagnostics now");
      assert.equal(await text(page, ".send-diagnostics-head .status-badge"), "Sent");
      await releaseStatusReads(page);
      await page.close();
    });

    test("a screenshot read that ends during a feedback send leaves it sending", async () => {
      // The screenshot's read is held until the test lets it go, as a slow disk would hold it.
      const holdReads = {
        content:
          "window.__heldReads = [];" +
          "window.FileReader = class extends FileReader {" +
          "  readAsDataURL(blob) { window.__heldReads.push(() => super.readAsDataURL(blob)); } };",
      };
      const { page } = await openDrawn(answers({ send_user_feedback: { deferred: true } }), { initScript: holdReads });
      await page.fill("#user-feedback-message", "It broke");
      await page.setInputFiles("#user-feedback-screenshot", { name: "s.png", mimeType: "image/png", buffer: Buffer.alloc(64, 1) });
      await waitFor(page, () => window.__heldReads.length === 1);
      await page.click("#btn-send-feedback");
      await waitFor(page, () => document.getElementById("btn-send-feedback").textContent === "Sending...");
      // The read's end draws the panel once more.
      await page.evaluate(() => {
        window.__drawn = 0;
        new MutationObserver(() => window.__drawn++).observe(document.getElementById("user-feedback-card"), { childList: true });
        window.__heldReads.shift()();
      });
      await waitFor(page, () => window.__drawn > 0);
      const shown = await page.evaluate(() => {
        const el = document.getElementById("btn-send-feedback");
        return `${el.textContent}${el.disabled ? " (disabled)" : ""}`;
      });
      assert.equal(shown, "Sending... (disabled)");
      await page.evaluate(() => document.getElementById("btn-send-feedback").click());
      await page.clock.runFor(10);
      assert.equal(await calls(page, "send_user_feedback"), 1);
      await settle(page, "send_user_feedback", { value: { sent: true, message: "Feedback sent." } });
      await waitFor(page, () => document.querySelector(".user-feedback-status.status-success")?.textContent === "Feedback sent.");
      assert.equal(await page.evaluate(() => document.getElementById("btn-send-feedback").disabled), false);
      await page.close();
    });
  });
});

describe("Restart All Services", () => {
  test("a failure stays on the screen; the button is disabled while the command runs", async () => {
    const { page } = await openDrawn(answers({ restart_services: { deferred: true } }));
    await page.click("#btn-restart-all");
    await waitCalls(page, "restart_services", 1);
    assert.equal(await page.evaluate(() => document.getElementById("btn-restart-all").disabled), true);
    assert.equal(await status(page), "Restarting services...");
    await page.evaluate(() => document.getElementById("btn-restart-all").click());
    await settle(page, "restart_services", { error: "Services not running" });
    await waitFor(page, () => document.getElementById("export-status").textContent === "Restart failed: Services not running");
    assert.equal(await page.evaluate(() => document.getElementById("btn-restart-all").disabled), false);
    assert.equal(await page.evaluate(() => document.querySelector(".screen.active").id), "diagnostics-screen");
    assert.equal(await calls(page, "restart_services"), 1, "clicks while it runs start nothing");
    assert.equal(await calls(page, "start_services"), 1);
    await page.close();
  });

  test("success runs the whole start-up sequence again, up to the web UI", async () => {
    const { page } = await openDrawn(answers({ restart_services: { deferred: true }, get_web_url: { value: `http://127.0.0.1:${stubs.none.port}` } }));
    const before = await page.evaluate(() => window.__fakeShell.commands().length);
    await page.click("#btn-restart-all");
    await waitCalls(page, "restart_services", 1);
    await settle(page, "restart_services", { value: [] });
    await waitFor(page, () => document.getElementById("startup-screen").classList.contains("active"));
    await waitCalls(page, "start_services", 2);
    await waitFor(page, () => document.getElementById("startup-status").textContent === "Almost there...");
    const road = await page.evaluate(
      (n) => window.__fakeShell.commands().slice(n).filter((c) => !c.startsWith("plugin:") && c !== "get_diagnostics"),
      before,
    );
    assert.deepEqual(road, ["restart_services", "get_startup_info", "get_issue_reporting_prompt_state", "start_services"]);
    await page.evaluate(() =>
      window.__fakeShell.fire("brivanta://health-update", { analysis: true, control_plane: true, web: true, all_healthy: true }),
    );
    await page.clock.runFor(500); // the health wait looks at the flag on its own beat
    await waitFor(page, () => document.getElementById("app-screen").classList.contains("active"));
    assert.equal(await calls(page, "restart_services"), 1);
    assert.equal(await page.evaluate(() => document.getElementById("btn-restart-all").disabled), false);
    const loads = await calls(page, "get_diagnostics");
    await page.clock.runFor(9000);
    assert.equal(await calls(page, "get_diagnostics"), loads, "no refresh while the screen is hidden");
    await page.close();
  });

  // [case, where the report about services that the restarted run did not launch comes from]
  const foreignReports = [
    ["the restart's own health wait (no run id)", "restart"],
    ["the wait of the page load's start", "earlier start"],
  ];
  for (const [name, source] of foreignReports) {
    test(`a report from ${name} does not count for the restarted run: the web UI waits for its own`, async () => {
      const { page } = await openDrawn(answers({ restart_services: { value: [] }, get_web_url: { value: `http://127.0.0.1:${stubs.none.port}` } }));
      await setAnswer(page, "start_services", { deferred: true });
      await page.click("#btn-restart-all");
      await waitCalls(page, "start_services", 2);
      // The services restarted a moment ago answer healthy while the run's start_services is still
      // on its way to stopping and launching them again.
      await page.evaluate((from) => {
        const report = { analysis: true, control_plane: true, web: true, all_healthy: true };
        if (from === "restart") window.__BRX_IPC__.deliver({ kind: "event", event: "brivanta://health-update", payload: report });
        else window.__fakeShell.fire("brivanta://health-update", { ...report, run_id: window.__fakeShell.runIdOfStart(0) });
      }, source);
      await settle(page, "start_services", { value: [] });
      await waitFor(page, () => document.getElementById("startup-status").textContent === "Almost there...");
      await page.clock.runFor(1000);
      assert.equal(await calls(page, "get_web_url"), 0, "the web UI is not shown on another start's report");
      assert.equal(await page.evaluate(() => document.querySelector(".screen.active").id), "startup-screen");
      await page.evaluate(() =>
        window.__fakeShell.fire("brivanta://health-update", { analysis: true, control_plane: true, web: true, all_healthy: true }),
      );
      await page.clock.runFor(250);
      await waitFor(page, () => document.getElementById("app-screen").classList.contains("active"));
      const runIds = await page.evaluate(() => [window.__fakeShell.runIdOfStart(0), window.__fakeShell.runIdOfStart(1)]);
      assert.ok(runIds.every((id) => /^[0-9a-f]{24}$/.test(id)), JSON.stringify(runIds));
      assert.notEqual(runIds[0], runIds[1]);
      await page.close();
    });
  }

  test("a run that a newer one takes over ends at once: the button is ready again without waiting for health", async () => {
    const { page } = await openDrawn(answers({ restart_services: { value: [] } }));
    await page.click("#btn-restart-all");
    await waitCalls(page, "start_services", 2);
    await waitFor(page, () => document.getElementById("startup-status").textContent === "Almost there...");
    assert.equal(await page.evaluate(() => document.getElementById("btn-restart-all").disabled), true);
    // A newer run (here Retry; a crash notice's Restart or a repair alike) takes over while the
    // restart's run waits for health. Page time stands still: the old run can only end, not time out.
    await setAnswer(page, "start_services", { deferred: true });
    await page.evaluate(() => document.getElementById("btn-retry").click());
    await waitCalls(page, "start_services", 3);
    await waitFor(page, () => document.getElementById("btn-restart-all").disabled === false);
    assert.equal(await page.evaluate(() => document.getElementById("startup-error").classList.contains("hidden")), true);
    await page.evaluate(() => document.getElementById("btn-restart-all").click());
    await waitCalls(page, "restart_services", 2);
    await page.close();
  });

  test("a shell update downloaded meanwhile is applied by the restart", async () => {
    const { page } = await openDrawn(
      answers({ restart_services: { value: [] }, mark_auto_attempted_shell_update: { value: null }, restart_app: { deferred: true } }),
    );
    const recovery = { current_shell_version: "0.2.23", pending_shell_update_version: "0.2.24", last_auto_attempted_shell_update_version: null };
    await setAnswer(page, "get_startup_info", { value: { config: {}, startup_recovery: recovery } });
    const before = await page.evaluate(() => window.__fakeShell.calls.length);
    await page.click("#btn-restart-all");
    await waitCalls(page, "restart_app", 1);
    const road = await page.evaluate(
      (n) => window.__fakeShell.calls.slice(n).filter((c) => !c.cmd.startsWith("plugin:") && c.cmd !== "get_diagnostics"),
      before,
    );
    assert.deepEqual(road, [
      { cmd: "restart_services", args: {} },
      { cmd: "get_startup_info", args: {} },
      { cmd: "mark_auto_attempted_shell_update", args: { version: "0.2.24" } },
      { cmd: "restart_app", args: {} },
    ]);
    assert.equal(await text(page, "#startup-status"), "Applying downloaded repair update 0.2.24...");
    assert.equal(await calls(page, "start_services"), 1, "only the page load's own start");
    await page.close();
  });
});

describe("pure rules", () => {
  test("size text, durations, titles and the feedback error map", async () => {
    const storage = await importPageModule("diagnostics/storage.ts");
    const cards = await importPageModule("diagnostics/cards.ts");
    const support = await importPageModule("diagnostics/support.ts");
    // [bytes, text]
    for (const [bytes, expected] of [
      [0, "0 B"],
      [-5, "0 B"],
      [1023, "1023 B"],
      [1024, "1.0 KB"],
      [1536, "1.5 KB"],
      [10240, "10 KB"],
      [2147483648, "2.0 GB"],
      [1024 ** 5 * 3, "3072 TB"],
    ]) {
      assert.equal(storage.sizeText(bytes), expected, String(bytes));
    }
    for (const [bytes, mb] of [
      [0, 0],
      [524287, 0],
      [524288, 1],
      [1572864, 2],
    ]) {
      assert.equal(storage.freedMegabytes(bytes), mb, String(bytes));
    }
    for (const [ms, expected] of [
      [null, "—"],
      [undefined, "—"],
      [999, "999ms"],
      [1000, "1.0s"],
      [12345, "12.3s"],
    ]) {
      assert.equal(cards.durationText(ms), expected, String(ms));
    }
    for (const [name, title] of [
      ["analysis", "Analysis service"],
      ["control-plane", "Control Plane service"],
      ["web", "UX service"],
      ["audio_bridge", "Audio Bridge service"],
    ]) {
      assert.equal(cards.serviceTitle(name), title);
    }
    assert.equal(support.stripTransportPrefix("transport_not_configured:  why "), "why");
    assert.equal(support.stripTransportPrefix("other"), "other");
  });
});
