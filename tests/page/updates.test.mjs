// Online start-up recovery and the update handling of the built page, in Chromium with the fake
// shell and Playwright's fake clock; the pure decision tables in Node.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { importPageModule, launchBrowser, openPage, pageDist, startPageServer } from "./support/harness.mjs";
import { startWebUiStub } from "./support/web_ui_stub.mjs";

let dist;
let server;
let browser;
let webUi;
let recovery;
let appUpdate;

before(async () => {
  dist = await pageDist();
  server = await startPageServer(dist.dir);
  browser = await launchBrowser();
  webUi = await startWebUiStub();
  recovery = await importPageModule("updates/recovery.ts");
  appUpdate = await importPageModule("updates/update_state.ts");
});

after(async () => {
  await browser?.close();
  await server?.close();
  await webUi?.close();
  await dist?.cleanup();
});

const NO_PAYLOAD = "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.";
const INJECTION = '<img src=x onerror="window.__injected=1">';

function startupInfo(recoveryOverrides = {}) {
  return {
    value: {
      config: {},
      needs_first_run: false,
      bundled: true,
      startup_recovery: {
        current_shell_version: "0.2.23",
        pending_shell_update_version: null,
        last_auto_attempted_shell_update_version: null,
        last_auto_attempted_payload_version: null,
        ...recoveryOverrides,
      },
    },
  };
}

function updateHandle(version, extra = {}) {
  return { rid: 1, currentVersion: "0.2.23", version, date: null, body: null, rawJson: {}, ...extra };
}

async function open(answers, config = {}) {
  return openPage(
    browser.context,
    `${server.origin}/`,
    {
      answers: {
        get_startup_info: startupInfo(),
        get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
        get_web_url: { value: webUi.origin },
        ...answers,
      },
      ...config,
    },
    {
      // Paused: page time moves only when a test runs the clock, so a timer of the page (the
      // diagnostics refresh every 3 seconds, the update check 2 seconds after a healthy run) never
      // lands between a test's action and what it reads of it on a busy machine.
      beforeGoto: async (page) => {
        await page.clock.install();
        await page.clock.pauseAt(Date.now() + 60000);
      },
    },
  );
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg);
const commands = (page) => page.evaluate(() => window.__fakeShell.commands());
const argsOf = (page, cmd) => page.evaluate((c) => window.__fakeShell.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);

function panel(page) {
  return page.evaluate(() => {
    const visible = (id) => {
      const el = document.getElementById(id);
      return !!el && !el.classList.contains("hidden");
    };
    return {
      panel: visible("recovery-actions"),
      status: document.getElementById("recovery-status").textContent,
      shellButton: visible("btn-download-shell-fix"),
      payloadButton: visible("btn-download-payload-fix"),
      progress: visible("recovery-progress"),
      fill: document.getElementById("recovery-progress-fill").style.width,
      label: document.getElementById("recovery-progress-label").textContent,
      sliding: document.getElementById("recovery-progress-fill").classList.contains("recovery-progress-indeterminate"),
      injected: window.__injected === 1,
      images: document.querySelectorAll("#startup-error img").length,
    };
  });
}

async function failedStartup(answers, config) {
  const opened = await open({ start_services: { error: NO_PAYLOAD }, ...answers }, config);
  await until(opened.page, () => document.getElementById("startup-status").textContent !== "" && !document.getElementById("startup-error").classList.contains("hidden"));
  await until(opened.page, () => window.__fakeShell.commands().includes("probe_online_payload_repair"));
  await opened.page.waitForTimeout(0);
  return opened;
}

describe("recovery probe combinations", () => {
  // [name, updater check answer (or error), payload probe answer, recovery guards, status, shell button, payload button]
  const cases = [
    ["check times out, payload 2.0.0", { error: "timed out" }, { value: { available: true, payload_version: "2.0.0" } }, {}, "An alternate repair 2.0.0 is available.", false, true],
    ["both found", { value: updateHandle("0.2.24") }, { value: { available: true, payload_version: "2.0.0" } }, {}, "A repair update 0.2.24 is available. An alternate repair 2.0.0 is available.", true, true],
    ["shell build tried last (after trimming)", { value: updateHandle("0.2.24") }, { value: { available: false } }, { last_auto_attempted_shell_update_version: " 0.2.24 " }, "", false, false],
    ["shell build not newer", { value: updateHandle("0.2.23") }, { value: { available: true, payload_version: "" } }, {}, "", false, false],
    ["payload available with a null version", { value: null }, { value: { available: true, payload_version: null } }, {}, "", false, false],
    ["payload not available whatever its version", { value: null }, { value: { available: false, payload_version: "2.0.0" } }, {}, "", false, false],
    ["payload probe rejects", { value: updateHandle("0.2.24") }, { error: "Online recovery manifest probe timed out after 5 seconds." }, {}, "A repair update 0.2.24 is available.", true, false],
    ["versions reach the markup only as text", { value: null }, { value: { available: true, payload_version: `2.0.0${INJECTION}` } }, {}, `An alternate repair 2.0.0${INJECTION} is available.`, false, true],
  ];
  for (const [name, check, probe, guards, status, shellButton, payloadButton] of cases) {
    test(name, async () => {
      const { page } = await failedStartup({
        "plugin:updater|check": check,
        probe_online_payload_repair: probe,
        get_startup_info: startupInfo(guards),
      });
      if (status) await until(page, () => !document.getElementById("recovery-actions").classList.contains("hidden"));
      const shown = await panel(page);
      assert.deepEqual(
        { panel: shown.panel, status: shown.status, shellButton: shown.shellButton, payloadButton: shown.payloadButton, injected: shown.injected, images: shown.images },
        { panel: status !== "", status, shellButton, payloadButton, injected: false, images: 0 },
      );
      const checks = await argsOf(page, "plugin:updater|check");
      assert.deepEqual(checks, [{ timeout: 5000 }]);
      await page.close();
    });
  }
});

describe("repairs", () => {
  test("the shell repair marks, downloads with progress, marks pending and restarts", async () => {
    const { page } = await failedStartup({
      "plugin:updater|check": { value: updateHandle("0.2.24") },
      probe_online_payload_repair: { value: { available: false } },
      "plugin:updater|download_and_install": { deferred: true },
      mark_auto_attempted_shell_update: { value: null },
      mark_pending_shell_update: { value: null },
      restart_app: { deferred: true },
    });
    await until(page, () => !document.getElementById("btn-download-shell-fix").classList.contains("hidden"));
    await page.click("#btn-download-shell-fix");
    await until(page, () => window.__fakeShell.commands().includes("plugin:updater|download_and_install"));
    const [download] = await argsOf(page, "plugin:updater|download_and_install");
    const channel = download.onEvent.__brxChannel;
    assert.equal(download.rid, 1);
    const send = (payload) => page.evaluate(([id, p]) => window.__fakeShell.sendChannel(id, p), [channel, payload]);
    await send({ event: "Started", data: { contentLength: 50_000_000 } });
    await send({ event: "Progress", data: { chunkLength: 12_345_678 } });
    await until(page, () => document.getElementById("recovery-progress-label").textContent !== "");
    let shown = await panel(page);
    assert.deepEqual([shown.progress, shown.fill, shown.label], [true, "25%", "12.3 MB / 50.0 MB"]);
    assert.equal(shown.status, "Downloading repair update 0.2.24...");
    assert.equal(await page.evaluate(() => document.getElementById("btn-download-shell-fix").disabled), true);
    await send({ event: "Finished" });
    await until(page, () => document.getElementById("recovery-progress-fill").style.width === "100%");
    shown = await panel(page);
    assert.equal(shown.label, "50.0 MB / 50.0 MB");
    await page.evaluate(() => window.__fakeShell.settle("plugin:updater|download_and_install", { value: null }));
    await until(page, () => window.__fakeShell.commands().includes("restart_app"));
    assert.deepEqual(await argsOf(page, "mark_auto_attempted_shell_update"), [{ version: "0.2.24" }]);
    assert.deepEqual(await argsOf(page, "mark_pending_shell_update"), [{ version: "0.2.24" }]);
    assert.equal((await panel(page)).status, "Repair update 0.2.24 downloaded. Restarting...");
    await page.close();
  });

  test("a refused mark ends the shell repair before any download", async () => {
    const { page } = await failedStartup({
      "plugin:updater|check": { value: updateHandle("0.2.24") },
      probe_online_payload_repair: { value: { available: false } },
      mark_auto_attempted_shell_update: { error: "Failed to save settings: disk full" },
    });
    await until(page, () => !document.getElementById("btn-download-shell-fix").classList.contains("hidden"));
    await page.click("#btn-download-shell-fix");
    await until(page, () => document.getElementById("recovery-status").textContent.startsWith("Repair update failed"));
    assert.equal((await panel(page)).status, "Repair update failed: Failed to save settings: disk full");
    assert.ok(!(await commands(page)).includes("plugin:updater|download_and_install"));
    assert.equal(await page.evaluate(() => document.getElementById("btn-download-shell-fix").disabled), false);
    await page.close();
  });

  test("a failed payload repair keeps the row with its label and enables the buttons", async () => {
    const { page } = await failedStartup({
      "plugin:updater|check": { value: null },
      probe_online_payload_repair: { value: { available: true, payload_version: "2.0.0" } },
      execute_online_payload_repair: { deferred: true },
    });
    await until(page, () => !document.getElementById("btn-download-payload-fix").classList.contains("hidden"));
    await page.click("#btn-download-payload-fix");
    await until(page, () => window.__fakeShell.commands().includes("execute_online_payload_repair"));
    let shown = await panel(page);
    assert.deepEqual([shown.status, shown.sliding, shown.label, shown.fill], ["Downloading alternate repair 2.0.0... This may take several minutes.", true, "Downloading...", "0%"]);
    await page.evaluate(() =>
      window.__fakeShell.settle("execute_online_payload_repair", { error: "Another runtime payload update is already running. Wait for it to finish." }),
    );
    await until(page, () => document.getElementById("recovery-status").textContent.startsWith("Alternate repair failed"));
    shown = await panel(page);
    assert.deepEqual([shown.sliding, shown.progress, shown.label], [false, true, "Downloading..."]);
    assert.equal(shown.status, "Alternate repair failed: Another runtime payload update is already running. Wait for it to finish.");
    await page.close();
  });
});

describe("formatBytes and progress text", () => {
  const cases = [
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [1499, "1 KB"],
    [999_999, "1000 KB"],
    [1_234_567, "1.2 MB"],
    [999_999_999, "1000.0 MB"],
    [2_500_000_000, "2.5 GB"],
  ];
  for (const [bytes, text] of cases) test(`${bytes} -> ${text}`, () => assert.equal(recovery.formatBytes(bytes), text));
  test("progress without a total shows the bytes alone", () => {
    assert.equal(recovery.formatByteProgress(12_345_678, 0), "12.3 MB");
    assert.equal(recovery.formatByteProgress(12_345_678, 50_000_000), "12.3 MB / 50.0 MB");
  });
});

describe("the App Update card's decision table", () => {
  const READY_REPORT = { app_version: "0.2.23", app_update: { current_version: "0.2.23", status: "ready", target_version: "0.2.24", detail: "Restart.", restart_required: true } };
  // [name, report, state, {status, badge, detail, target, download, restart, retry}]
  const cases = [
    ["no app_update", { app_version: "0.2.23" }, null, ["up_to_date", "Up to date", "Version 0.2.23 is up to date.", null, false, false, false]],
    ["nothing at all", {}, null, ["up_to_date", "Up to date", "Version unknown is up to date.", null, false, false, false]],
    ["checking", { app_version: "0.2.23" }, { kind: "checking" }, ["checking", "Checking", "Checking for updates...", null, false, false, false]],
    ["update available", { app_version: "0.2.23" }, { kind: "update_available", latestVersion: "0.2.24" }, ["update_available", "Update available", "Version 0.2.24 is available. Download it when you are ready.", "0.2.24", true, false, false]],
    ["update available without version", { app_version: "0.2.23" }, { kind: "update_available", latestVersion: "" }, ["update_available", "Update available", "An update is available.", null, true, false, false]],
    ["downloading", { app_version: "0.2.23" }, { kind: "downloading" }, ["downloading", "Downloading", "Downloading update...", null, false, false, false]],
    ["ready", { app_version: "0.2.23" }, { kind: "ready", latestVersion: "0.2.24" }, ["ready", "Ready", "Version 0.2.24 is ready. Restart to apply.", "0.2.24", false, true, false]],
    ["error", { app_version: "0.2.23" }, { kind: "error", message: "boom" }, ["attention_needed", "Attention needed", "boom", null, false, false, true]],
    ["error does not change a ready report", READY_REPORT, { kind: "error", message: "boom" }, ["ready", "Ready", "Restart.", "0.2.24", false, true, false]],
    ["unknown report status shows Up to date", { app_update: { status: "strange", current_version: "1.0.0" } }, null, ["strange", "Up to date", "Version 1.0.0 is up to date.", null, false, false, false]],
  ];
  for (const [name, report, state, expected] of cases) {
    test(name, () => {
      const view = appUpdate.describeAppUpdate(report, state);
      assert.deepEqual(
        [view.status, view.badgeLabel, view.detail, view.targetVersion, view.showDownloadAction, view.showRestartAction, view.showRetryAction],
        expected,
      );
    });
  }

  test("version labels and technical rows", () => {
    assert.deepEqual(appUpdate.versionLabels({ app_version: "0.2.23" }, { kind: "ready", latestVersion: "0.2.24" }), [
      { label: "Current version", value: "0.2.23" },
      { label: "Ready to update", value: "0.2.24" },
    ]);
    assert.deepEqual(appUpdate.versionLabels({ app_version: "0.2.23" }, null), [
      { label: "Current version", value: "0.2.23" },
      { label: "Status", value: "Up to date" },
    ]);
    assert.deepEqual(
      appUpdate.technicalDetailRows({ app_version: "0.2.23", app_update: { technical_details: { downloaded_shell_version: "0.2.24", runtime_manifest_source: "" } } }),
      [
        { label: "Running shell", value: "0.2.23" },
        { label: "Running runtime", value: "unknown" },
        { label: "Last checked", value: "Not checked yet" },
        { label: "Downloaded shell", value: "0.2.24" },
      ],
    );
  });
});

describe("the merge rule", () => {
  const blocked = { shell_updates: { status: "blocked" } };
  const cases = [
    ["ready report replaces anything", { kind: "checking" }, { shell_updates: { status: "ready", pending_version: "0.2.24" } }, { kind: "ready", latestVersion: "0.2.24" }],
    ["blocked report without detail", null, blocked, { kind: "error", message: "A repair update was already tried once. Retry startup recovery to try again." }],
    ["blocked report with detail", { kind: "ready", latestVersion: "1" }, { shell_updates: { status: "blocked", detail: "Blocked." } }, { kind: "error", message: "Blocked." }],
    ["checking stays", { kind: "checking" }, {}, { kind: "checking" }],
    ["downloading stays", { kind: "downloading" }, { shell_updates: { status: "idle" } }, { kind: "downloading" }],
    ["update_available stays", { kind: "update_available", latestVersion: "0.2.24" }, {}, { kind: "update_available", latestVersion: "0.2.24" }],
    ["an unconfirmed ready goes", { kind: "ready", latestVersion: "0.2.24" }, {}, null],
    ["an unconfirmed error goes", { kind: "error", message: "x" }, { shell_updates: { status: "up_to_date" } }, null],
  ];
  for (const [name, state, report, expected] of cases) {
    test(name, () => assert.deepEqual(appUpdate.mergeShellUpdateState(state, report), expected));
  }
});

describe("updates after start-up", () => {
  async function healthy(answers, config) {
    const opened = await open({ start_services: { value: [] }, ...answers }, config);
    const { page } = opened;
    await until(page, () => window.__fakeShell.commands().includes("start_services"));
    await page.evaluate(() => window.__fakeShell.fire("brivanta://health-update", { analysis: true, control_plane: true, web: true, all_healthy: true }));
    await page.clock.runFor(250); // one beat of the start-up's health wait
    await until(page, () => document.getElementById("app-screen").classList.contains("active"));
    return opened;
  }

  test("the background check downloads a shell update, marks it pending and only offers a restart", async () => {
    const version = `0.2.24${INJECTION}`;
    const { page } = await healthy(
      {
        check_runtime_payload_updates: { value: { status: "updated", latest_payload_version: "2.0.0", detail: null } },
        mark_pending_shell_update: { value: null },
        restart_app: { value: null },
      },
      { update: updateHandle(version), download: { chunks: [1000, 2000] } },
    );
    assert.ok(!(await commands(page)).includes("check_runtime_payload_updates"));
    await page.clock.runFor(2000);
    await until(page, () => document.getElementById("shell-update-toast") !== null);
    const toasts = await page.evaluate(() => ({
      shell: document.querySelector("#shell-update-toast .update-toast-message").textContent,
      runtime: document.querySelector("#update-toast .update-toast-message").textContent,
      images: document.querySelectorAll(".update-toast img").length,
      injected: window.__injected === 1,
    }));
    assert.deepEqual(toasts, {
      shell: `App update ${version} downloaded. Restart to apply.`,
      runtime: "Update 2.0.0 downloaded. Restart to apply.",
      images: 0,
      injected: false,
    });
    assert.deepEqual(await argsOf(page, "mark_pending_shell_update"), [{ version }]);
    assert.ok(!(await commands(page)).includes("restart_app"), "no restart without the user's click");
    // Each notice goes by itself after a minute; a click on Restart restarts.
    await page.clock.runFor(60_000);
    await until(page, () => document.querySelectorAll(".update-toast").length === 0);
    await page.close();
  });

  test("a release the shell already installed shows ready to restart and is never fetched again", async () => {
    const report = {
      app_version: "0.2.23",
      app_update: { current_version: "0.2.23", status: "up_to_date" },
      runtime_updates: { status: "up_to_date" },
      shell_updates: { status: "ready", pending_version: "0.2.24" },
    };
    const { page } = await healthy(
      {
        check_runtime_payload_updates: { value: { status: "up_to_date" } },
        get_diagnostics: { value: report },
        mark_pending_shell_update: { value: null },
      },
      { update: updateHandle("0.2.24", { installed: true }) },
    );
    await page.evaluate(() => {
      for (const screen of document.querySelectorAll(".screen")) screen.classList.remove("active");
      document.getElementById("diagnostics-screen").classList.add("active");
    });
    // The background check after each successful start-up finds it again.
    await page.clock.runFor(2000);
    await until(page, () => window.__fakeShell.commands().includes("plugin:updater|check"));
    await until(page, () => document.querySelector("#version-card .status-badge")?.className === "status-badge status-ready");
    // So does a manual check: the card stays ready and offers the restart, not a download.
    await page.click("#btn-version-check-all");
    await until(page, () => window.__fakeShell.commands().filter((c) => c === "plugin:updater|check").length === 2);
    await until(page, () => document.querySelector("#version-card .status-badge")?.className === "status-badge status-ready");
    const shown = await page.evaluate(() => ({
      buttons: [...document.querySelectorAll("#version-card .update-actions button")].map((b) => b.id),
      labels: [...document.querySelectorAll("#version-info .version-label")].map((l) => l.textContent),
      toasts: document.querySelectorAll(".update-toast").length,
    }));
    assert.deepEqual(shown, {
      buttons: ["btn-version-check-all", "btn-app-update-restart"],
      labels: ["Current version: 0.2.23", "Ready to update: 0.2.24"],
      toasts: 0,
    });
    const sent = await commands(page);
    assert.ok(!sent.includes("plugin:updater|download_and_install"), "nothing is downloaded again");
    assert.ok(!sent.includes("mark_pending_shell_update"));
    await page.close();
  });

  test("the shell notice's Restart button removes it and restarts", async () => {
    const { page } = await healthy(
      { check_runtime_payload_updates: { value: { status: "up_to_date" } }, mark_pending_shell_update: { value: null }, restart_app: { value: null } },
      { update: updateHandle("0.2.24") },
    );
    await page.clock.runFor(2000);
    await until(page, () => document.getElementById("shell-update-toast") !== null);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#update-toast").length), 0);
    await page.click("#shell-update-open-btn");
    await until(page, () => window.__fakeShell.commands().includes("restart_app"));
    assert.equal(await page.evaluate(() => document.querySelectorAll(".update-toast").length), 0);
    await page.close();
  });

  test("a refresh keeps the card while it shows the same; the opened technical details stay open", async () => {
    const report = (runtime) => ({
      app_version: "0.2.23",
      app_update: { current_version: "0.2.23", status: "up_to_date", technical_details: { running_runtime_version: runtime } },
      runtime_updates: { status: "up_to_date" },
    });
    const { page } = await healthy({ check_runtime_payload_updates: { value: { status: "up_to_date" } }, get_diagnostics: { value: report("1.0.0") } });
    await page.evaluate(() => {
      for (const screen of document.querySelectorAll(".screen")) screen.classList.remove("active");
      document.getElementById("diagnostics-screen").classList.add("active");
    });
    await until(page, () => document.querySelector("#version-card details") !== null);
    const loads = () => page.evaluate(() => window.__fakeShell.commands().filter((c) => c === "get_diagnostics").length);
    await page.evaluate(() => {
      document.querySelector("#version-card details").open = true;
      window.__drawn = [document.querySelector("#version-card details"), document.querySelector("#version-info .version-label")];
    });
    const before = await loads();
    await page.clock.runFor(3000);
    await until(page, (n) => window.__fakeShell.commands().filter((c) => c === "get_diagnostics").length > n, before);
    // One task of the page's own (the paused clock holds its timers) lets the refreshed report draw.
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        }),
    );
    assert.deepEqual(
      await page.evaluate(() => [
        window.__drawn[0] === document.querySelector("#version-card details"),
        window.__drawn[1] === document.querySelector("#version-info .version-label"),
        document.querySelector("#version-card details").open,
      ]),
      [true, true, true],
    );
    // New content redraws the card, and what the user opened stays open.
    await page.evaluate((r) => window.__fakeShell.setAnswer("get_diagnostics", { value: r }), report("1.1.0"));
    await page.clock.runFor(3000);
    await until(page, () => document.querySelector("#version-card .app-update-details-body").textContent.includes("1.1.0"));
    assert.equal(await page.evaluate(() => document.querySelector("#version-card details").open), true);
    await page.close();
  });

  test("the card renders from a report on the diagnostics screen; a manual check offers the download", async () => {
    const report = {
      app_version: "0.2.23",
      app_update: { current_version: "0.2.23", status: "up_to_date", technical_details: { running_runtime_version: `1.0.0${INJECTION}` } },
      runtime_updates: { status: "up_to_date" },
    };
    const { page } = await healthy(
      {
        check_runtime_payload_updates: { value: { status: "up_to_date", detail: "Runtime payload is current." } },
        get_diagnostics: { value: report },
        mark_pending_shell_update: { value: null },
      },
      { update: updateHandle("0.2.24") },
    );
    await page.evaluate(() => {
      for (const screen of document.querySelectorAll(".screen")) screen.classList.remove("active");
      document.getElementById("diagnostics-screen").classList.add("active");
    });
    const card = () =>
      page.evaluate(() => ({
        badge: document.querySelector("#version-card .status-badge")?.className,
        detail: document.querySelector("#version-card .app-update-detail")?.textContent,
        buttons: [...document.querySelectorAll("#version-card .update-actions button")].map((b) => b.id),
        labels: [...document.querySelectorAll("#version-info .version-label")].map((l) => l.textContent),
        technical: document.querySelector("#version-card .app-update-details-body")?.textContent,
        images: document.querySelectorAll("#version-card img").length,
        status: document.getElementById("export-status").textContent,
      }));
    // The background check downloads 0.2.24 and, with the diagnostics screen showing, refreshes it.
    await page.clock.runFor(2000);
    await until(page, () => document.querySelector("#version-card .status-badge") !== null);
    let shown = await card();
    assert.equal(shown.badge, "status-badge status-ready");
    assert.equal(shown.detail, "Version 0.2.24 is ready. Restart to apply.");
    assert.deepEqual(shown.buttons, ["btn-version-check-all", "btn-app-update-restart"]);
    assert.deepEqual(shown.labels, ["Current version: 0.2.23", "Ready to update: 0.2.24"]);
    assert.ok(shown.technical.includes(`Running runtime:1.0.0${INJECTION}`) || shown.technical.includes(`1.0.0${INJECTION}`));
    assert.equal(shown.images, 0);

    // A manual check that finds 0.2.25 offers the download; the report does not confirm "ready"
    // any more, so the merge keeps "update_available".
    await page.evaluate((u) => window.__fakeShell.setAnswer("plugin:updater|check", { value: u }), updateHandle("0.2.25"));
    await page.click("#btn-version-check-all");
    await until(page, () => document.getElementById("btn-app-update-download") !== null);
    shown = await card();
    assert.equal(shown.badge, "status-badge status-update_available");
    assert.equal(shown.detail, "Version 0.2.25 is available. Download it when you are ready.");
    assert.equal(shown.status, "App update up_to_date. Runtime payload is current.");
    // The user's check may have replaced the runtime payload: the report it asks for measures afresh.
    assert.deepEqual((await argsOf(page, "get_diagnostics")).at(-1), { fresh: true });
    // The real report confirms the download as soon as the shell has recorded it (and not before:
    // a refresh while the card offers the download must not take its button away).
    await page.evaluate(() => window.__fakeShell.setAnswer("mark_pending_shell_update", { deferred: true }));
    await page.click("#btn-app-update-download");
    await until(page, () => window.__fakeShell.pendingCount("mark_pending_shell_update") === 1);
    await page.evaluate((r) => window.__fakeShell.setAnswer("get_diagnostics", { value: r }), {
      ...report,
      shell_updates: { status: "ready", pending_version: "0.2.25" },
    });
    await page.evaluate(() => window.__fakeShell.settle("mark_pending_shell_update", { value: null }));
    await until(page, () => document.querySelector("#version-card .status-badge")?.className === "status-badge status-ready");
    assert.deepEqual((await argsOf(page, "mark_pending_shell_update")).at(-1), { version: "0.2.25" });
    assert.ok(!(await commands(page)).includes("restart_app"));

    // A check whose feed has no valid release document finds nothing; another failure is shown.
    await page.evaluate((r) => window.__fakeShell.setAnswer("get_diagnostics", { value: r }), report);
    await page.evaluate(() => window.__fakeShell.setAnswer("plugin:updater|check", { error: "Could not fetch a valid release JSON from the remote" }));
    await page.click("#btn-version-check-all");
    await until(page, () => !document.querySelector("#version-card .status-badge")?.className.includes("checking"));
    await until(page, () => window.__fakeShell.commands().filter((c) => c === "get_diagnostics").length >= 3);
    await page.waitForFunction(() => document.getElementById("btn-app-update-download") === null);
    shown = await card();
    assert.equal(shown.badge, "status-badge status-up_to_date");
    await page.close();
  });
});
