// The crash notice in the built page, in Chromium: the shell's "brivanta://service-exited" comes
// from the fake shell, the analysis and web services are a scripted loopback server (with the
// cross-origin answers the real services give), the web UI in the frame is the stand-in.

import assert from "node:assert/strict";
import http from "node:http";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, pageDist, startPageServer } from "./support/harness.mjs";
import { startWebUiStub, stubFrame } from "./support/web_ui_stub.mjs";

let dist;
let server;
let browser;
let webUi;
let services;

/**
 * One loopback server standing for both the analysis and the web service. `routes` maps
 * "METHOD path" to an answer {status, body} or to an async function giving one; every request is
 * recorded with its body.
 */
async function startServiceStub() {
  const state = { routes: {}, requests: [] };
  const stub = http.createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      const path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
      const cors = { "Access-Control-Allow-Origin": "*" };
      if (request.method === "OPTIONS") {
        response.writeHead(204, {
          ...cors,
          "Access-Control-Allow-Methods": "GET, PATCH, OPTIONS",
          "Access-Control-Allow-Headers": "content-type",
        });
        response.end();
        return;
      }
      const body = Buffer.concat(chunks).toString();
      state.requests.push({
        method: request.method,
        path,
        body,
        type: request.headers["content-type"],
      });
      let answer = state.routes[`${request.method} ${path}`] ?? { status: 404, body: "{}" };
      if (typeof answer === "function") answer = await answer();
      response.writeHead(answer.status, { ...cors, "Content-Type": "application/json" });
      response.end(typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body));
    });
  });
  await new Promise((resolve) => stub.listen(0, "127.0.0.1", resolve));
  state.port = stub.address().port;
  state.close = () =>
    new Promise((resolve) => {
      stub.closeAllConnections?.();
      stub.close(resolve);
    });
  return state;
}

before(async () => {
  dist = await pageDist();
  server = await startPageServer(dist.dir);
  browser = await launchBrowser();
  webUi = await startWebUiStub();
  services = await startServiceStub();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await webUi?.close();
  await services?.close();
  await dist?.cleanup();
});

const HEALTHY = { analysis: true, control_plane: true, web: true, all_healthy: true };

function answers() {
  return {
    get_startup_info: {
      value: {
        config: { analysis_port: services.port, web_port: services.port },
        startup_recovery: { current_shell_version: "0.2.23" },
      },
    },
    get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
    start_services: { value: [] },
    get_web_url: { value: webUi.origin },
  };
}

/**
 * With `pausedClock`, fake timers are installed before the page's first script and page time moves
 * only when the test runs the clock; the clock belongs to the browser context, so such a test
 * resumes it when it ends, for the tests after it whose pages need time to pass.
 */
async function open({ pausedClock = false } = {}) {
  const opened = await openPage(
    browser.context,
    `${server.origin}/`,
    { answers: answers() },
    {
      beforeGoto: pausedClock
        ? async (page) => {
            await page.clock.install();
            await page.clock.pauseAt(Date.now() + 60000);
          }
        : undefined,
    },
  );
  const warnings = [];
  opened.page.on("console", (message) => {
    if (message.type() === "warning") warnings.push(message.text());
  });
  await opened.page.waitForFunction(() => window.__fakeShell.commands().includes("start_services"));
  return { ...opened, warnings };
}

async function bootToWebUi(page) {
  await page.evaluate((report) => window.__fakeShell.fire("brivanta://health-update", report), HEALTHY);
  await page.waitForFunction(() => document.getElementById("app-screen").classList.contains("active"));
  await stubFrame(page, webUi.origin);
}

const exited = (page, payload) =>
  page.evaluate((p) => window.__fakeShell.fire("brivanta://service-exited", p), payload);

/** What the notice shows, or null when there is none. */
const notice = (page) =>
  page.evaluate(() => {
    const toasts = document.querySelectorAll("#crash-toast");
    if (toasts.length === 0) return null;
    const toast = toasts[0];
    return {
      count: toasts.length,
      className: toast.className,
      icon: toast.querySelector(".crash-toast-icon")?.textContent,
      message: toast.querySelector(".crash-toast-message")?.textContent,
      buttons: [...toast.querySelectorAll("button")].map((b) => `${b.id}:${b.className}:${b.textContent}`),
      elements: toast.querySelectorAll("*").length,
    };
  });

const waitForMessage = (page, text) =>
  page.waitForFunction((t) => document.querySelector("#crash-toast .crash-toast-message")?.textContent === t, text);

const RESTART = "crash-restart-btn:crash-toast-action:Restart";
const DISMISS = "crash-dismiss-btn:crash-toast-dismiss:\u2715";
const VIEW = "crash-view-progress-btn:crash-toast-action crash-toast-action-secondary:View progress";

/** A gate that holds an answer until the test opens it. */
function gate(answer) {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { route: async () => (await opened, answer), open };
}

describe("crash notice", () => {
  test("plain notices: texts, literal names, one at a time, removed after 30 s", async () => {
    const { page, problems } = await open({ pausedClock: true });
    try {
      await exited(page, { service: "web", exit_code: 0, was_busy: false });
      await waitForMessage(page, "web service stopped unexpectedly (exit code 0).");
      const shown = await notice(page);
      assert.equal(shown.className, "crash-toast");
      assert.equal(shown.icon, "\u26a0");
      assert.deepEqual(shown.buttons, [RESTART, DISMISS]);

      // A busy flag on another service never leads to the check; a hostile name stays text. It
      // replaces the first notice, whose timer then touches only its own (gone) notice.
      await page.clock.runFor(20_000);
      const hostile = `control-plane<img src=x onerror="window.__pwned=1">&amp;`;
      await exited(page, { service: hostile, exit_code: null, was_busy: true });
      await waitForMessage(page, `${hostile} service stopped unexpectedly.`);
      const replaced = await notice(page);
      assert.equal(replaced.count, 1);
      assert.equal(replaced.elements, 6, "no element beyond the notice's own");
      assert.equal(await page.evaluate(() => window.__pwned), undefined);

      await page.clock.runFor(20_000);
      assert.equal((await notice(page))?.message, `${hostile} service stopped unexpectedly.`);
      await page.clock.runFor(10_500);
      assert.equal(await notice(page), null);
      assert.deepEqual(problems, []);
    } finally {
      await page.clock.resume();
      await page.close();
    }
  });

  test("Restart removes the notice and runs the start-up sequence again; \u2715 just removes it", async () => {
    const { page } = await open();
    await bootToWebUi(page);
    await exited(page, { service: "analysis", exit_code: 1, was_busy: false });
    await waitForMessage(page, "analysis service stopped unexpectedly (exit code 1).");
    await page.click("#crash-restart-btn");
    assert.equal(await notice(page), null);
    await page.waitForFunction(() => window.__fakeShell.commands().filter((c) => c === "start_services").length === 2);
    assert.equal(await page.evaluate(() => document.querySelector(".screen.active").id), "startup-screen");

    await exited(page, { service: "web", exit_code: 2, was_busy: false });
    await page.click("#crash-dismiss-btn");
    assert.equal(await notice(page), null);
    await page.close();
  });

  test("a busy analysis: checking, then the resume account, and View progress opens the jam", async () => {
    const jamId = "jam <b>&'\"/x";
    let healthCalls = 0;
    services.requests.length = 0;
    services.routes = {
      "GET /health": () => ({ status: ++healthCalls === 1 ? 503 : 200, body: { ok: true } }),
      "GET /jams": { status: 200, body: [{ id: "jam-done" }, { id: jamId }] },
      "GET /jams/jam-done/analysis:status": { status: 200, body: { status: "completed", resume_supported: false } },
      [`GET /jams/${jamId}/analysis:status`]: {
        status: 200,
        body: { status: "running", resume_supported: true, resume_from_stage: " tempo_key " },
      },
      "PATCH /api/ui-state": { status: 200, body: {} },
    };
    const { page, problems } = await open();
    await bootToWebUi(page);
    const framesBefore = webUi.requests.length;
    await exited(page, { service: "analysis", exit_code: null, was_busy: true });
    const checking = await notice(page);
    assert.equal(checking.message, "analysis service stopped unexpectedly. Checking for interrupted analysis\u2026");
    assert.deepEqual(checking.buttons, [RESTART, DISMISS]);

    await waitForMessage(page, "Analysis interrupted at Detecting key and tempo. Completed stages reused. Resuming\u2026");
    assert.deepEqual((await notice(page)).buttons, [VIEW, RESTART, DISMISS]);
    assert.equal(healthCalls, 2, "the 503 was probed again");
    assert.deepEqual(
      services.requests.map((r) => `${r.method} ${r.path}`),
      ["GET /health", "GET /health", "GET /jams", "GET /jams/jam-done/analysis:status", `GET /jams/${jamId}/analysis:status`],
    );

    await page.click("#crash-view-progress-btn");
    assert.equal(await notice(page), null);
    await page.waitForFunction(() => document.querySelector(".screen.active")?.id === "app-screen");
    const deadline = Date.now() + 10000;
    while (!services.requests.some((r) => r.method === "PATCH") && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const patch = services.requests.find((r) => r.method === "PATCH");
    assert.equal(patch.path, "/api/ui-state");
    assert.equal(patch.type, "application/json");
    assert.deepEqual(JSON.parse(patch.body), { last_selected_jam_id: jamId });
    // The frame loads its address again, token and all.
    const until = Date.now() + 10000;
    while (webUi.requests.length === framesBefore && Date.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.equal(webUi.requests.length, framesBefore + 1);
    assert.ok(webUi.requests.at(-1).includes("desktopToken="), webUi.requests.at(-1));
    // The browser logs the 503 of the first probe; nothing else went wrong.
    assert.deepEqual(
      problems.filter((p) => !p.includes("status of 503")),
      [],
    );
    await page.close();
  });

  test("unresolved lookups, dismissals and replacements", async () => {
    // An answer that is not JSON: the interrupted message and a warning.
    services.routes = { "GET /health": { status: 200, body: {} }, "GET /jams": { status: 200, body: "<html>" } };
    const first = await open();
    await exited(first.page, { service: "analysis", exit_code: 9, was_busy: true });
    await waitForMessage(
      first.page,
      "analysis service stopped unexpectedly (exit code 9). An analysis may have been interrupted \u2014 you can retry from the jam page.",
    );
    assert.deepEqual((await notice(first.page)).buttons, [RESTART, DISMISS]);
    assert.ok(
      first.warnings.some((w) => w.startsWith("Failed to resolve interrupted analysis resume details for crash toast")),
      first.warnings.join("\n"),
    );
    await first.page.close();

    // Dismissed while checking: when the lookup ends (here with its warning), nothing comes back.
    const WARNING = "Failed to resolve interrupted analysis resume details for crash toast";
    const ended = (page) => page.waitForEvent("console", (m) => m.type() === "warning" && m.text().startsWith(WARNING));
    const held = gate({ status: 200, body: "<html>" });
    services.routes = { "GET /health": { status: 200, body: {} }, "GET /jams": held.route };
    const { page } = await open();
    // Each lookup's end is awaited from before it starts: on a busy machine a request's own time
    // limit may end it before the gate opens, which ends it all the same.
    let lookupEnded = ended(page);
    await exited(page, { service: "analysis", exit_code: null, was_busy: true });
    await page.click("#crash-dismiss-btn");
    held.open();
    await lookupEnded;
    assert.equal(await notice(page), null);

    // A second event while checking replaces the notice, and the first lookup leaves it alone.
    const heldAgain = gate({ status: 200, body: "<html>" });
    services.routes["GET /jams"] = heldAgain.route;
    lookupEnded = ended(page);
    await exited(page, { service: "analysis", exit_code: null, was_busy: true });
    await waitForMessage(page, "analysis service stopped unexpectedly. Checking for interrupted analysis\u2026");
    await exited(page, { service: "web", exit_code: 3, was_busy: false });
    heldAgain.open();
    await lookupEnded;
    assert.equal((await notice(page)).message, "web service stopped unexpectedly (exit code 3).");
    await page.close();
  });
});
