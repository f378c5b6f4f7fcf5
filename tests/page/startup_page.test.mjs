// The start-up road in the built page, in Chromium, with the fake shell and Playwright's fake
// clock: the step list and status line while a run goes on, the web UI at the end, the time
// limits, the restart into a downloaded shell update, the error panel and its report action, the
// consent modal, overlapping runs, the window restore and the menu events.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, pageDist, startPageServer } from "./support/harness.mjs";
import { startWebUiStub } from "./support/web_ui_stub.mjs";

let dist;
let server;
let browser;
let webUi;

before(async () => {
  dist = await pageDist();
  server = await startPageServer(dist.dir);
  browser = await launchBrowser();
  webUi = await startWebUiStub();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await webUi?.close();
  await dist?.cleanup();
});

const RECOVERY = {
  current_shell_version: "0.2.23",
  pending_shell_update_version: null,
  last_auto_attempted_shell_update_version: null,
  last_auto_attempted_payload_version: null,
};

function answers(overrides = {}) {
  return {
    get_startup_info: { value: { config: {}, needs_first_run: false, bundled: true, startup_recovery: RECOVERY } },
    get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
    start_services: { deferred: true },
    get_web_url: { value: webUi.origin },
    ...overrides,
  };
}

/**
 * Opens the page with fake timers installed before its first script, paused: page time moves only
 * when the test runs the clock, so neither a time limit nor a timer of the page (the health wait's
 * beat, the background update check 2 seconds after a healthy run) can come early or late on a busy
 * machine. The clock belongs to the browser context: every page of this file opens through here.
 */
async function open(shellAnswers, { window, initScript } = {}) {
  const opened = await openPage(
    browser.context,
    `${server.origin}/`,
    { answers: shellAnswers, window },
    {
      beforeGoto: async (page) => {
        await page.clock.install();
        await page.clock.pauseAt(Date.now() + 60000);
        if (initScript) await page.addInitScript(initScript);
      },
    },
  );
  return opened;
}

const shellCommands = (page) => page.evaluate(() => window.__fakeShell.commands());
const waitForCall = (page, cmd, count = 1) =>
  page.waitForFunction(([name, n]) => window.__fakeShell.commands().filter((c) => c === name).length >= n, [cmd, count]);
const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fakeShell.fire(e, p), [event, payload]);
const settle = (page, cmd, outcome) => page.evaluate(([c, o]) => window.__fakeShell.settle(c, o), [cmd, outcome]);

/** What the start-up screen shows: the steps as "id:status", the status line, the panel. */
function screen(page) {
  return page.evaluate(() => ({
    steps: [...document.querySelectorAll("#startup-steps .step")]
      .map((el) => `${el.dataset.step}:${[...el.classList].filter((c) => c !== "step").join(".")}`)
      .join(" "),
    status: document.getElementById("startup-status").textContent,
    panel: !document.getElementById("startup-error").classList.contains("hidden"),
    title: document.getElementById("error-title").textContent,
    active: document.querySelector(".screen.active")?.id,
  }));
}

async function until(page, predicate, arg) {
  await page.waitForFunction(predicate, arg);
}

const health = (analysis, control_plane, web) => ({
  analysis,
  control_plane,
  web,
  all_healthy: analysis && control_plane && web,
});

/** All three healthy, then one beat of the page's health wait, which looks at the flag every 250 ms. */
async function allHealthy(page) {
  await fire(page, "brivanta://health-update", health(true, true, true));
  await page.clock.runFor(250);
}

describe("a successful run", () => {
  test("steps, status texts and events follow the run; the web UI replaces the start-up screen", async () => {
    const { page, problems } = await open(answers());
    await waitForCall(page, "start_services");
    assert.deepEqual(await screen(page), {
      steps: "services:active healthy:pending",
      status: "Starting services...",
      panel: false,
      title: "",
      active: "startup-screen",
    });
    const markup = await page.evaluate(() => document.getElementById("startup-steps").innerHTML);
    assert.match(markup, /<div class="step active" data-step="services"><div class="step-indicator"><span class="spinner"><\/span><\/div><div class="step-label">Starting services<\/div><\/div>/);

    // [event, payload, steps after, status after]
    const road = [
      ["brivanta://startup-step", { step: "extracting-payload", status: "active" }, "prepare-runtime:active services:active healthy:pending", "Preparing runtime..."],
      ["brivanta://startup-step", { step: "services", status: "active", label: "Starting services", detail: "Launching" }, "prepare-runtime:active services:active healthy:pending", "Preparing runtime..."],
      ["brivanta://startup-step", { step: "extracting-payload", status: "done" }, "prepare-runtime:done services:active healthy:pending", "Preparing runtime..."],
      ["brivanta://health-update", health(false, false, false), "prepare-runtime:done services:active healthy:pending", "Preparing runtime..."],
      ["brivanta://health-update", health(true, false, false), "prepare-runtime:done services:done healthy:active", "Waiting for control plane, web UI..."],
      ["brivanta://health-update", health(true, true, false), "prepare-runtime:done services:done healthy:active", "Setting up UI..."],
    ];
    for (const [event, payload, steps, status] of road) {
      await fire(page, event, payload);
      const shown = await screen(page);
      assert.deepEqual([shown.steps, shown.status], [steps, status], JSON.stringify(payload));
    }
    await settle(page, "start_services", { value: [] });
    await until(page, () => document.getElementById("startup-status").textContent === "Almost there...");
    assert.equal((await screen(page)).steps, "prepare-runtime:done services:done healthy:active");

    await allHealthy(page);
    await until(page, () => document.getElementById("app-screen").classList.contains("active"));
    const frame = await page.evaluate(() => ({
      src: document.getElementById("web-frame").src,
      allow: document.getElementById("web-frame").getAttribute("allow"),
    }));
    assert.match(frame.src, new RegExp(`^${webUi.origin}/\\?desktop=1&desktopToken=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$`));
    assert.equal(frame.allow, "autoplay; fullscreen; microphone; display-capture; clipboard-read; clipboard-write");
    assert.equal((await screen(page)).status, "Ready");

    // The run's subscriptions are gone: later events change nothing.
    await page.waitForFunction(() => [...window.__fakeShell.listeners.values()].every((e) => !e.startsWith("brivanta://startup") && e !== "brivanta://health-update"));
    const before = await screen(page);
    await fire(page, "brivanta://startup-step", { step: "extracting-payload", status: "failed" });
    await fire(page, "brivanta://health-update", health(false, true, false));
    assert.deepEqual(await screen(page), before);
    const commands = () => shellCommands(page).then((commands) => commands.filter((c) => !c.startsWith("plugin:")));
    assert.deepEqual(await commands(), ["get_startup_info", "get_issue_reporting_prompt_state", "start_services", "get_web_url"]);
    // start_services names the run; its health reports carried the same id.
    const [start] = await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd === "start_services").map((c) => c.args));
    assert.match(start.runId, /^[0-9a-f]{24}$/);
    // The background update check follows 2 seconds after the first all-healthy report.
    await page.clock.runFor(2000);
    await until(page, () => window.__fakeShell.commands().includes("check_runtime_payload_updates"));
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("all healthy before start_services answers skips the wait", async () => {
    const { page } = await open(answers());
    await waitForCall(page, "start_services");
    await fire(page, "brivanta://health-update", health(true, true, true));
    await settle(page, "start_services", { value: [] });
    await until(page, () => document.getElementById("app-screen").classList.contains("active"));
    await page.close();
  });
});

describe("time limits", () => {
  // [name, start_services answer, report before the limit, ms to run, steps, raw message]
  const cases = [
    ["health wait, no report", { value: [] }, null, 120000, "services:done healthy:failed", "Health timeout after 120s."],
    [
      "health wait, analysis only",
      { value: [] },
      health(true, false, false),
      120000,
      "services:done healthy:failed",
      "Health timeout after 120s while waiting for control plane, web UI.",
    ],
    ["start_services never answers", { deferred: true }, null, 300000, "services:failed healthy:pending", "Desktop services failed to start: no progress for 300 seconds."],
  ];
  for (const [name, startAnswer, report, ms, steps, raw] of cases) {
    test(name, async () => {
      const { page } = await open(answers({ start_services: startAnswer }));
      await waitForCall(page, "start_services");
      try {
        if (report) await fire(page, "brivanta://health-update", report);
        await page.clock.runFor(ms - 1000);
        assert.equal((await screen(page)).panel, false, "not before the limit");
        await page.clock.runFor(1000);
        await until(page, () => !document.getElementById("startup-error").classList.contains("hidden"));
        const shown = await screen(page);
        assert.equal(shown.steps, steps);
        assert.equal(await page.evaluate(() => document.getElementById("error-raw-message").textContent), raw);
        assert.equal(shown.status, shown.title);
      } finally {
        await page.close();
      }
    });
  }
});

describe("the limit on start_services measures silence", () => {
  test("every start-up event starts the 300 seconds again; silence after the last one fails the run", async () => {
    const { page } = await open(answers());
    await waitForCall(page, "start_services");
    try {
      // [event, payload]: each arrives 299 seconds after the one before, 1,196 seconds in all.
      const signs = [
        ["brivanta://startup-step", { step: "extracting-payload", status: "active" }],
        ["brivanta://startup-step", { step: "extracting-payload", status: "done" }],
        ["brivanta://health-update", health(false, false, false)],
        ["brivanta://startup-step", { step: "services", status: "active", detail: "Launching" }],
      ];
      for (const [event, payload] of signs) {
        await page.clock.runFor(299000);
        assert.equal((await screen(page)).panel, false, `still starting before ${JSON.stringify(payload)}`);
        await fire(page, event, payload);
      }
      await page.clock.runFor(299000);
      assert.equal((await screen(page)).panel, false, "not before 300 seconds of silence");
      await page.clock.runFor(1000);
      await until(page, () => !document.getElementById("startup-error").classList.contains("hidden"));
      const shown = await screen(page);
      assert.deepEqual([shown.title, shown.steps], ["A local service could not be started", "prepare-runtime:done services:failed healthy:pending"]);
      assert.equal(
        await page.evaluate(() => document.getElementById("error-raw-message").textContent),
        "Desktop services failed to start: no progress for 300 seconds.",
      );
    } finally {
      await page.close();
    }
  });

  test("services that answer after a long start go on to the web UI", async () => {
    const { page } = await open(answers());
    await waitForCall(page, "start_services");
    try {
      for (let step = 0; step < 4; step++) {
        await page.clock.runFor(250000);
        await fire(page, "brivanta://startup-step", { step: "runtime-update-stage", status: "active", detail: `Staging ${step + 1} of 4` });
      }
      await until(page, () => document.getElementById("startup-status").textContent === "Staging 4 of 4");
      await settle(page, "start_services", { value: [] });
      await until(page, () => document.getElementById("startup-status").textContent === "Almost there...");
      await fire(page, "brivanta://health-update", health(true, true, true));
      await page.clock.runFor(250);
      await until(page, () => document.getElementById("app-screen").classList.contains("active"));
      assert.equal((await screen(page)).panel, false);
    } finally {
      await page.close();
    }
  });
});

describe("downloaded shell update at start-up", () => {
  // [pending, last attempted, restarts]
  const cases = [
    ["0.2.24", null, true],
    [" 0.2.24 ", "", true],
    ["0.2.24", "0.2.24", false],
    ["0.2.23", null, false],
    ["", null, false],
  ];
  for (const [pending, last, restarts] of cases) {
    test(`pending ${JSON.stringify(pending)}, last attempted ${JSON.stringify(last)}: ${restarts ? "restarts" : "starts"}`, async () => {
      const recovery = { ...RECOVERY, pending_shell_update_version: pending, last_auto_attempted_shell_update_version: last };
      const { page } = await open(
        answers({
          get_startup_info: { value: { startup_recovery: recovery } },
          mark_auto_attempted_shell_update: { value: RECOVERY },
          restart_app: { deferred: true },
        }),
      );
      if (restarts) {
        await waitForCall(page, "restart_app");
        const calls = await page.evaluate(() => window.__fakeShell.calls.filter((c) => !c.cmd.startsWith("plugin:")));
        assert.deepEqual(calls, [
          { cmd: "get_startup_info", args: {} },
          { cmd: "mark_auto_attempted_shell_update", args: { version: pending } },
          { cmd: "restart_app", args: {} },
        ]);
        assert.equal((await screen(page)).status, `Applying downloaded repair update ${pending}...`);
      } else {
        await waitForCall(page, "start_services");
        assert.equal((await shellCommands(page)).includes("restart_app"), false);
      }
      await page.close();
    });
  }
});

describe("error panel", () => {
  // [rejection text, title, steps, raw message shown]
  const cases = [
    ["Failed to start web (next): port in use", "A local service could not be started", "services:failed healthy:pending", true],
    ["Failed to extract archive entry runtime/x: short read", "Runtime update could not be prepared", "services:active healthy:pending", true],
    ["   ", "Startup did not complete", "services:failed healthy:pending", false],
    [
      'Failed to start analysis (<img src=x onerror="window.__injected=1">): "quoted" & <b>bold</b>',
      "A local service could not be started",
      "services:failed healthy:pending",
      true,
    ],
  ];
  for (const [text, title, steps, rawShown] of cases) {
    test(`start_services rejects ${JSON.stringify(text)}`, async () => {
      const { page } = await open(answers({ start_services: { error: text } }));
      await until(page, () => !document.getElementById("startup-error").classList.contains("hidden"));
      const shown = await screen(page);
      assert.deepEqual([shown.title, shown.status, shown.steps], [title, title, steps]);
      const panel = await page.evaluate(() => ({
        raw: document.getElementById("error-raw-message").textContent,
        rawHidden: document.getElementById("error-raw-message").classList.contains("hidden"),
        details: document.getElementById("error-log").textContent,
        elements: document.querySelectorAll("#startup-error img, #startup-error b").length,
        injected: window.__injected === 1,
      }));
      assert.deepEqual(panel, { raw: text.trim(), rawHidden: !rawShown, details: text, elements: 0, injected: false });
      await page.close();
    });
  }

  test("a recovery candidate probes with fresh start-up information, then shows the panel with the title", async () => {
    const text = "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.";
    const { page } = await open(answers({ start_services: { error: text } }));
    await until(page, () => !document.getElementById("startup-error").classList.contains("hidden"));
    const commands = (await shellCommands(page)).filter((c) => c === "get_startup_info");
    assert.equal(commands.length, 2);
    const shown = await screen(page);
    assert.deepEqual([shown.title, shown.status, shown.steps], ["Startup did not complete", "Startup did not complete", "services:failed healthy:pending"]);
    await page.close();
  });

  test("the probe's steps go on from the failed list: the failed step stays failed", async () => {
    const text = "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.";
    const { page } = await open(answers({ start_services: { error: text }, probe_online_payload_repair: { deferred: true } }));
    await waitForCall(page, "probe_online_payload_repair");
    await fire(page, "brivanta://startup-step", { step: "startup-online-recovery", status: "active", detail: "Looking for a runtime repair" });
    await fire(page, "brivanta://startup-step", { step: "startup-online-recovery", status: "done", detail: "Runtime repair 2.0.0 is available" });
    await settle(page, "probe_online_payload_repair", { value: { available: true, payload_version: "2.0.0" } });
    await until(page, () => !document.getElementById("startup-error").classList.contains("hidden"));
    const shown = await screen(page);
    assert.deepEqual([shown.status, shown.steps], ["Recovery options available", "prepare-runtime:done services:failed healthy:pending"]);
    await page.close();
  });

  test("Retry hides the panel and runs again; the recommendations are plain list items", async () => {
    const { page } = await open(answers({ start_services: { error: "Failed to start web (next): x" } }));
    await until(page, () => !document.getElementById("startup-error").classList.contains("hidden"));
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll("#error-recommendations li")].map((li) => li.textContent)),
      ["Retry startup", "Open Diagnostics", "Send Error Report"],
    );
    await page.evaluate(() => window.__fakeShell.setAnswer("start_services", { deferred: true }));
    await page.click("#btn-retry");
    await waitForCall(page, "start_services", 2);
    const shown = await screen(page);
    assert.deepEqual([shown.panel, shown.steps, shown.status], [false, "services:active healthy:pending", "Starting services..."]);
    await page.close();
  });
});

describe("Send Error Report", () => {
  const SENT = { value: { queued: false, sent: true, report_id: "rep_0123456789ab", message: "" } };
  // [name, extra answers, modal answer button (null: no modal expected), status line, set consent args, sends]
  const cases = [
    ["consent on, sent", { get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } }, send_diagnostics_now: SENT }, null, "Error report sent (rep_0123456789ab).", [], true],
    ["consent on, shell message wins", { send_diagnostics_now: { value: { queued: true, sent: false, report_id: "rep_1", message: "Support report queued (will retry)." } } }, null, "Support report queued (will retry).", [], true],
    ["consent on, queued without message", { send_diagnostics_now: { value: { queued: true, sent: false, report_id: "rep_2", message: "" } } }, null, "Error report queued (rep_2).", [], true],
    ["consent on, neither", { send_diagnostics_now: { value: { queued: false, sent: false, report_id: "rep_3", message: "" } } }, null, "Error report failed.", [], true],
    ["consent on, shell fails", { send_diagnostics_now: { error: "Failed to build bundle: disk full" } }, null, "Error report failed: Failed to build bundle: disk full", [], true],
    ["consent on, the shell refuses the command", { send_diagnostics_now: { error: "command send_diagnostics_now not allowed" } }, null, "Error report failed: command send_diagnostics_now not allowed", [], true],
    ["consent off, answered before", { get_issue_reporting_prompt_state: { value: { consent_enabled: false, prompt_completed: true } } }, null, "Optional issue reporting is off. Turn it on in Settings or Diagnostics to send a report.", [], false],
    ["prompt state unreadable, consent on", { get_issue_reporting_prompt_state: { error: "load failed" }, get_issue_reporting_consent: { value: true }, send_diagnostics_now: SENT }, null, "Error report sent (rep_0123456789ab).", [], true],
    ["nothing readable: nothing happens", { get_issue_reporting_prompt_state: { error: "load failed" }, get_issue_reporting_consent: { error: "load failed" } }, null, "", [], false],
    ["unanswered, accept", { get_issue_reporting_prompt_state: { value: { consent_enabled: false, prompt_completed: false } }, set_issue_reporting_consent: { value: null }, send_diagnostics_now: SENT }, "consent-modal-accept", "Error report sent (rep_0123456789ab).", [{ enabled: true }], true],
    ["unanswered, keep off", { get_issue_reporting_prompt_state: { value: { consent_enabled: false, prompt_completed: false } }, set_issue_reporting_consent: { value: null } }, "consent-modal-disable", "Optional issue reporting stays off. No report was sent.", [{ enabled: false }], false],
    ["unanswered, not now", { get_issue_reporting_prompt_state: { value: { consent_enabled: false, prompt_completed: false } } }, "consent-modal-defer", "No report was sent.", [], false],
    ["unanswered, close", { get_issue_reporting_prompt_state: { value: { consent_enabled: false, prompt_completed: false } } }, "consent-modal-close", "No report was sent.", [], false],
    ["accepted but not stored: the shell's refusal shows", { get_issue_reporting_prompt_state: { value: { consent_enabled: false, prompt_completed: false } }, set_issue_reporting_consent: { error: "save failed" }, send_diagnostics_now: { error: "Issue reporting is disabled. Enable it in Diagnostics to send a support report." } }, "consent-modal-accept", "Error report failed: Issue reporting is disabled. Enable it in Diagnostics to send a support report.", [{ enabled: true }], true],
  ];
  for (const [name, extra, button, status, setCalls, sends] of cases) {
    test(name, async () => {
      // The run itself must not meet the modal: it reads a completed prompt, then the case's answers apply.
      const { page } = await open(answers({ start_services: { error: "Failed to start web (next): x" } }));
      await until(page, () => !document.getElementById("startup-error").classList.contains("hidden"));
      await page.evaluate((table) => {
        for (const [cmd, answer] of Object.entries(table)) window.__fakeShell.setAnswer(cmd, answer);
      }, extra);
      const callsBefore = await page.evaluate(() => window.__fakeShell.calls.length);
      await page.click("#btn-send-error-report");
      if (button) {
        await page.waitForSelector("#consent-modal");
        assert.equal(await page.textContent("#consent-modal h2"), "Share a startup error report?");
        assert.equal(await page.textContent("#consent-modal-accept"), "Share and Send Report");
        await page.click(`#${button}`);
        assert.equal(await page.$("#consent-modal"), null);
      }
      if (status) {
        await page.waitForFunction((text) => document.getElementById("error-report-status").textContent === text, status);
      } else {
        await page.waitForFunction(
          (n) => window.__fakeShell.calls.slice(n).some((c) => c.cmd === "get_issue_reporting_consent"),
          callsBefore,
        );
      }
      const after = await page.evaluate((n) => window.__fakeShell.calls.slice(n), callsBefore);
      assert.deepEqual(after.filter((c) => c.cmd === "set_issue_reporting_consent").map((c) => c.args), setCalls);
      assert.equal(after.some((c) => c.cmd === "send_diagnostics_now"), sends);
      const line = await page.evaluate(() => {
        const el = document.getElementById("error-report-status");
        return { text: el.textContent, hidden: el.classList.contains("hidden") };
      });
      assert.deepEqual(line, { text: status, hidden: status === "" });
      await page.close();
    });
  }

  test("Get New Installer shows the opener's failure", async () => {
    const { page } = await open(
      answers({ start_services: { error: "x" }, open_download_page: { error: "No application knows how to open https" } }),
    );
    await until(page, () => !document.getElementById("startup-error").classList.contains("hidden"));
    await page.click("#btn-download-installer");
    await page.waitForFunction(
      () => document.getElementById("error-report-status").textContent === "Could not open download page: No application knows how to open https",
    );
    await page.close();
  });
});

describe("consent at start-up", () => {
  // [button, stored consent (null: nothing stored)]
  const cases = [
    ["consent-modal-accept", { enabled: true }],
    ["consent-modal-disable", { enabled: false }],
    ["consent-modal-defer", null],
    ["consent-modal-close", null],
  ];
  for (const [button, stored] of cases) {
    test(`${button}: ${stored ? JSON.stringify(stored) : "nothing"} stored, then the run goes on`, async () => {
      const { page } = await open(
        answers({
          get_issue_reporting_prompt_state: { value: { consent_enabled: false, prompt_completed: false } },
          set_issue_reporting_consent: { value: null },
        }),
      );
      await page.waitForSelector("#consent-modal");
      const modal = await page.evaluate(() => ({
        title: document.querySelector("#consent-modal h2").textContent,
        classes: document.getElementById("consent-modal").className,
        buttons: [...document.querySelectorAll("#consent-modal button")].map((b) => `${b.id}:${b.textContent}`),
        items: [...document.querySelectorAll("#consent-modal li")].map((li) => li.textContent),
      }));
      assert.deepEqual(modal, {
        title: "Help Improve BRIVANTIX",
        classes: "modal-overlay consent-modal",
        buttons: [
          "consent-modal-close:×",
          "consent-modal-defer:Not now",
          "consent-modal-disable:Keep off",
          "consent-modal-accept:Yes, Share Diagnostics",
        ],
        items: [
          "✓ Shell and payload version info",
          "✓ Service status when errors occur",
          "✓ Scrubbed error excerpts (no personal data)",
        ],
      });
      assert.equal((await shellCommands(page)).includes("start_services"), false, "the run waits for the answer");
      await page.click(`#${button}`);
      await waitForCall(page, "start_services");
      const sets = await page.evaluate(() =>
        window.__fakeShell.calls.filter((c) => c.cmd === "set_issue_reporting_consent").map((c) => c.args),
      );
      assert.deepEqual(sets, stored ? [stored] : []);
      assert.equal(await page.$("#consent-modal"), null);
      await page.close();
    });
  }

  test("an unreadable prompt state opens no modal and the run goes on", async () => {
    const { page } = await open(answers({ get_issue_reporting_prompt_state: { error: "load failed" } }));
    await waitForCall(page, "start_services");
    assert.equal(await page.$("#consent-modal"), null);
    await page.close();
  });
});

describe("overlapping runs", () => {
  test("a replaced run that times out later never paints over the newer run", async () => {
    const { page } = await open(answers());
    await waitForCall(page, "start_services");
    // The first run waits for start_services for ever; Retry starts a second one that succeeds.
    await page.evaluate(() => window.__fakeShell.setAnswer("start_services", { value: [] }));
    await page.evaluate(() => document.getElementById("btn-retry").click());
    await waitForCall(page, "start_services", 2);
    await until(page, () => document.getElementById("startup-status").textContent === "Almost there...");
    await allHealthy(page);
    await until(page, () => document.getElementById("app-screen").classList.contains("active"));
    const before = await screen(page);
    // Past the first run's time limit on start_services and any health wait.
    await page.clock.runFor(400000);
    assert.deepEqual(await screen(page), before);
    assert.equal(before.panel, false);
    assert.equal((await shellCommands(page)).filter((c) => c === "get_web_url").length, 1);
    await page.close();
  });

  test("a replaced run whose command fails later shows no error panel", async () => {
    const { page } = await open(answers());
    await waitForCall(page, "start_services");
    await page.evaluate(() => document.getElementById("btn-retry").click());
    await waitForCall(page, "start_services", 2);
    await settle(page, "start_services", { error: "Failed to start web (next): old run" });
    await page.clock.runFor(10);
    const shown = await screen(page);
    assert.deepEqual([shown.panel, shown.steps, shown.status], [false, "services:active healthy:pending", "Starting services..."]);
    await page.close();
  });
});

describe("window restore when the web UI shows", () => {
  // [name, stored text, window, set_size, centred, maximised]
  const cases = [
    ["no record", null, { width: 1440, height: 900 }, { width: 1440, height: 900 }, 0, false],
    ["stored size", '{"width":1280,"height":800,"maximized":false}', { width: 1440, height: 900 }, { width: 1280, height: 800 }, 1, false],
    ["stored maximised", '{"width":1280,"height":800,"maximized":true}', { width: 1440, height: 900 }, { width: 1280, height: 800 }, 0, true],
    ["hi-dpi window of 1440 by 900 logical", '{"width":1000,"height":700,"maximized":false}', { width: 1440, height: 900, scaleFactor: 2 }, { width: 1000, height: 700 }, 1, false],
    ["resized window is left alone", '{"width":1280,"height":800,"maximized":false}', { width: 1441, height: 900 }, null, 0, false],
    ["unreadable record", "{oops", { width: 1440, height: 900 }, { width: 1440, height: 900 }, 0, false],
  ];
  for (const [name, stored, win, size, centred, maximised] of cases) {
    test(name, async () => {
      const initScript =
        stored === null
          ? { content: "localStorage.clear();" }
          : { content: `localStorage.setItem("vx-desktop-window-state", ${JSON.stringify(stored)});` };
      const { page } = await open(answers({ start_services: { value: [] } }), { window: win, initScript });
      await waitForCall(page, "start_services");
      await allHealthy(page);
      await until(page, () => document.getElementById("app-screen").classList.contains("active"));
      await page.waitForFunction(() => window.__fakeShell.commands().includes("plugin:window|set_min_size"));
      await page.waitForFunction(
        (expectSize) => !expectSize || window.__fakeShell.commands().includes("plugin:window|set_size"),
        size,
      );
      if (maximised) await page.waitForFunction(() => window.__fakeShell.window.maximized);
      const calls = await page.evaluate(() => window.__fakeShell.calls.filter((c) => c.cmd.startsWith("plugin:window|set")));
      assert.deepEqual(calls.slice(0, 2), [
        { cmd: "plugin:window|set_resizable", args: { value: true } },
        { cmd: "plugin:window|set_min_size", args: { value: { width: 800, height: 600 } } },
      ]);
      assert.deepEqual(calls.slice(2).map((c) => c.args.value), size ? [size] : []);
      const state = await page.evaluate(() => ({ ...window.__fakeShell.window }));
      assert.equal(state.centered, centred);
      assert.equal(state.maximized, maximised);
      await page.close();
    });
  }

  test("every resize rewrites the record; while maximised it keeps the size from before", async () => {
    const { page } = await open(answers(), {
      window: { width: 1280, height: 800 },
      initScript: { content: "localStorage.clear();" },
    });
    await waitForCall(page, "start_services");
    const stored = () => page.evaluate(() => localStorage.getItem("vx-desktop-window-state"));
    // [window after the resize, record]
    const steps = [
      [{ width: 700, height: 500, maximized: false }, '{"width":800,"height":600,"maximized":false}'],
      [{ width: 1280, height: 800, maximized: false }, '{"width":1280,"height":800,"maximized":false}'],
      [{ width: 1920, height: 1080, maximized: true }, '{"width":1280,"height":800,"maximized":true}'],
      [{ width: 1300, height: 820, maximized: false }, '{"width":1300,"height":820,"maximized":false}'],
    ];
    for (const [win, record] of steps) {
      await page.evaluate((w) => {
        Object.assign(window.__fakeShell.window, w);
        window.__fakeShell.fire("window://resized", { width: w.width, height: w.height });
      }, win);
      await page.waitForFunction((r) => localStorage.getItem("vx-desktop-window-state") === r, record);
    }
    assert.equal(await stored(), steps.at(-1)[1]);
    await page.close();
  });
});

describe("menu events", () => {
  test("Diagnostics requests that arrive while the page loads open the screen once; Help opens each time", async () => {
    const initScript = {
      content:
        "window.__opened = []; window.open = (url, target) => { window.__opened.push([url, target]); return null; };" +
        "for (let i = 0; i < 3; i++) window.__fakeShell.fire('brivanta://open-diagnostics', null);",
    };
    const { page } = await open(answers(), { initScript });
    await waitForCall(page, "start_services");
    assert.equal((await screen(page)).active, "diagnostics-screen");
    await page.evaluate(() => document.getElementById("btn-back-to-app").click());
    await fire(page, "brivanta://open-help", null);
    await fire(page, "brivanta://open-help", null);
    const opened = await page.evaluate(() => window.__opened);
    assert.equal(opened.length, 2);
    for (const [url, target] of opened) {
      assert.match(url, /^https:\/\//);
      assert.equal(target, "_blank");
    }
    await fire(page, "brivanta://open-diagnostics", null);
    assert.equal((await screen(page)).active, "diagnostics-screen");
    await page.close();
  });
});
