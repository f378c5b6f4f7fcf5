// The frame relay in the built page, in Chromium: a stand-in web UI on 127.0.0.1 is shown in the
// frame after a start-up run; requests come from its real window or are dispatched as message
// events with a chosen origin and source, and every answer that reaches the stand-in is recorded.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, pageDist, startPageServer } from "./support/harness.mjs";
import { startWebUiStub, stubFrame } from "./support/web_ui_stub.mjs";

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

const HEALTHY = { analysis: true, control_plane: true, web: true, all_healthy: true };

/** Opens the page and runs it to the web UI; answers the stand-in's address at `path`. */
async function bootToWebUi(extraAnswers = {}, path = "/") {
  const { page, problems } = await openPage(browser.context, `${server.origin}/`, {
    answers: {
      get_startup_info: { value: { startup_recovery: { current_shell_version: "0.2.23" } } },
      get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
      start_services: { value: [] },
      get_web_url: { value: `${webUi.origin}${path}` },
      audio_get_status: { value: { state: "idle", currentTimeSeconds: 0 } },
      ...extraAnswers,
    },
  });
  await page.waitForFunction(() => window.__fakeShell.commands().includes("start_services"));
  await page.evaluate((report) => window.__fakeShell.fire("brivanta://health-update", report), HEALTHY);
  await page.waitForFunction(() => document.getElementById("app-screen").classList.contains("active"));
  const frame = await stubFrame(page, webUi.origin, path);
  const token = await frame.evaluate(() => window.__token);
  return { page, problems, frame, token };
}

const received = (frame) => frame.evaluate(() => window.__received.map((m) => ({ origin: m.origin, ...m.data })));
const relayedCalls = (page) =>
  page.evaluate(() => window.__fakeShell.calls.filter((c) => !c.cmd.startsWith("plugin:") && !["get_startup_info", "get_issue_reporting_prompt_state", "start_services", "get_web_url", "check_runtime_payload_updates"].includes(c.cmd)));

let sentinelCount = 0;
/** A valid request after the case: once its answer is in, any answer to the case would be too. */
async function sentinel(page, frame, token) {
  const id = `sentinel-${++sentinelCount}`;
  await frame.evaluate(
    ([i, t]) => window.__request({ type: "tauri-invoke", id: i, cmd: "audio_get_status", desktopToken: t }),
    [id, token],
  );
  await frame.waitForFunction((i) => window.__received.some((m) => m.data && m.data.id === i), id);
  return id;
}

describe("relay tests, by a dispatched message event", () => {
  let session;
  before(async () => {
    session = await bootToWebUi({
      log_browser_event: { error: "Failed to load settings: denied" },
      audio_seek: { value: null },
    });
  });
  after(async () => session?.page.close());

  // [name, origin ("frame": the frame's own), source ("frame" | "page" | "none"), data changes, answer (null: none), invoked args]
  const cases = [
    ["valid request", "frame", "frame", {}, { type: "tauri-invoke-result", res: { state: "idle", currentTimeSeconds: 0 } }, {}],
    ["origin on the default port", "http://127.0.0.1", "frame", {}, null, null],
    ["localhost origin that is not the frame's", "localhost", "frame", {}, null, null],
    ["https origin that is not the frame's", "https", "frame", {}, null, null],
    ["not a loopback origin", "http://example.test:80", "frame", {}, null, null],
    ["source is not the frame's window", "frame", "page", {}, null, null],
    ["no source", "frame", "none", {}, null, null],
    ["wrong type", "frame", "frame", { type: "tauri-invoke-result" }, null, null],
    ["no data", "frame", "frame", null, null, null],
    ["token missing", "frame", "frame", { desktopToken: undefined }, null, null],
    ["token differs in one character", "frame", "frame", { desktopToken: "flip" }, null, null],
    ["command not relayed", "frame", "frame", { cmd: "get_web_url" }, { type: "tauri-invoke-error", err: "unauthorized command" }, null],
    ["restart_services is not relayed", "frame", "frame", { cmd: "restart_services" }, { type: "tauri-invoke-error", err: "unauthorized command" }, null],
    ["the updater's check is not relayed", "frame", "frame", { cmd: "plugin:updater|check" }, { type: "tauri-invoke-error", err: "unauthorized command" }, null],
    ["the updater's download and install is not relayed", "frame", "frame", { cmd: "plugin:updater|download_and_install", args: { rid: 1 } }, { type: "tauri-invoke-error", err: "unauthorized command" }, null],
    ["mark_pending_shell_update is not relayed", "frame", "frame", { cmd: "mark_pending_shell_update", args: { version: "9.9.9" } }, { type: "tauri-invoke-error", err: "unauthorized command" }, null],
    ["restart_app is not relayed", "frame", "frame", { cmd: "restart_app" }, { type: "tauri-invoke-error", err: "unauthorized command" }, null],
    ["arguments passed unchanged", "frame", "frame", { cmd: "audio_seek", args: { positionSeconds: 12.5, nested: { a: [1, "x"] } } }, { type: "tauri-invoke-result", res: null }, { positionSeconds: 12.5, nested: { a: [1, "x"] } }],
    ["shell failure text passes unchanged", "frame", "frame", { cmd: "log_browser_event", args: { level: "info", message: "m" } }, { type: "tauri-invoke-error", err: "Failed to load settings: denied" }, { level: "info", message: "m" }],
    // A console line longer than the shell logs is sent as what is logged of it, whatever its length.
    ["a console line is cut to what the shell logs", "frame", "frame", { cmd: "log_browser_event", args: { level: "w".repeat(40), message: `${"a".repeat(8191)}\u{1F600}${"b".repeat(100_000)}`, extra: "x".repeat(10) } }, { type: "tauri-invoke-error", err: "Failed to load settings: denied" }, { level: "w".repeat(32), message: `${"a".repeat(8191)}\u{1F600}` }],
  ];

  let caseNumber = 0;
  for (const [name, originKind, sourceKind, changes, answer, invokedArgs] of cases) {
    test(name, async () => {
      const { page, frame, token } = session;
      const id = { case: ++caseNumber };
      const base = { type: "tauri-invoke", id, cmd: "audio_get_status", desktopToken: token };
      let data = changes === null ? null : { ...base, ...changes };
      if (data && changes.desktopToken === "flip") data.desktopToken = `${token.slice(0, -1)}${token.endsWith("0") ? "1" : "0"}`;
      if (data && "desktopToken" in changes && changes.desktopToken === undefined) delete data.desktopToken;
      const origin = {
        frame: webUi.origin,
        localhost: `http://localhost:${webUi.port}`,
        https: `https://127.0.0.1:${webUi.port}`,
      }[originKind] ?? originKind;
      const callsBefore = (await relayedCalls(page)).length;
      const receivedBefore = (await received(frame)).length;
      await page.evaluate(
        ([o, s, d]) => {
          const frameWindow = document.getElementById("web-frame").contentWindow;
          const source = s === "frame" ? frameWindow : s === "page" ? window : null;
          window.dispatchEvent(new MessageEvent("message", { origin: o, source, data: d }));
        },
        [origin, sourceKind, data],
      );
      const sentinelId = await sentinel(page, frame, token);
      const answers = (await received(frame)).slice(receivedBefore).filter((m) => m.id !== sentinelId);
      assert.deepEqual(answers, answer ? [{ origin: server.origin, ...answer, id }] : []);
      const calls = (await relayedCalls(page)).slice(callsBefore).slice(0, -1); // the sentinel's call is last
      assert.deepEqual(calls.map((c) => c.args), invokedArgs === null ? [] : [invokedArgs]);
    });
  }
});

describe("relay, requests from the web UI's own window", () => {
  test("ids of any kind come back as sent; a request without args invokes with an empty object", async () => {
    const { page, frame, token, problems } = await bootToWebUi();
    const ids = [7, "text-id", { nested: [1, { x: "y" }] }, null, 0, ""];
    for (const id of ids) {
      await frame.evaluate(([i, t]) => window.__request({ type: "tauri-invoke", id: i, cmd: "audio_get_status", desktopToken: t }), [id, token]);
    }
    await frame.waitForFunction((n) => window.__received.length >= n, ids.length);
    const answers = await received(frame);
    assert.deepEqual(answers.map((a) => a.id), ids);
    assert.ok(answers.every((a) => a.type === "tauri-invoke-result" && a.origin === server.origin));
    const calls = await relayedCalls(page);
    assert.deepEqual(calls, ids.map(() => ({ cmd: "audio_get_status", args: {} })));
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("two requests in flight are answered once each, in the order their commands settle", async () => {
    const { page, frame, token } = await bootToWebUi({ audio_play: { deferred: true }, audio_pause: { deferred: true } });
    await frame.evaluate((t) => {
      window.__request({ type: "tauri-invoke", id: "play", cmd: "audio_play", desktopToken: t });
      window.__request({ type: "tauri-invoke", id: "pause", cmd: "audio_pause", desktopToken: t });
    }, token);
    await page.waitForFunction(() => window.__fakeShell.pendingCount() === 2);
    await page.evaluate(() => window.__fakeShell.settle("audio_pause", { error: "poisoned lock: another task failed inside" }));
    await frame.waitForFunction(() => window.__received.length === 1);
    await page.evaluate(() => window.__fakeShell.settle("audio_play", { value: null }));
    await frame.waitForFunction(() => window.__received.length === 2);
    await sentinel(page, frame, token);
    const answers = (await received(frame)).slice(0, 2);
    assert.deepEqual(answers, [
      { origin: server.origin, type: "tauri-invoke-error", id: "pause", err: "poisoned lock: another task failed inside" },
      { origin: server.origin, type: "tauri-invoke-result", id: "play", res: null },
    ]);
    await page.close();
  });

  test("a web UI that asks as soon as its document runs, while the showing still sets up the window, gets every answer", async () => {
    const { page, frame } = await bootToWebUi(
      {
        "plugin:window|set_resizable": { deferred: true },
        get_issue_reporting_consent: { value: false },
        get_downloads_folder_path: { value: "/home/someone/Downloads" },
      },
      "/eager",
    );
    await frame.waitForFunction(() => window.__received.length >= 2);
    assert.equal(await page.evaluate(() => window.__fakeShell.pendingCount()), 1, "the window set-up is still waiting");
    assert.deepEqual(await received(frame), [
      { origin: server.origin, type: "tauri-invoke-result", id: "eager-0", res: false },
      { origin: server.origin, type: "tauri-invoke-result", id: "eager-1", res: "/home/someone/Downloads" },
    ]);
    await page.evaluate(() => window.__fakeShell.settle("plugin:window|set_resizable", { value: null }));
    await page.close();
  });

  test("a result that cannot cross to the frame is answered with the relay's error", async () => {
    const { page, frame, token } = await bootToWebUi();
    // A function cannot be cloned into another window.
    await page.evaluate(() => window.__fakeShell.setAnswer("audio_get_status", { value: { f: () => 1 } }));
    await frame.evaluate((t) => window.__request({ type: "tauri-invoke", id: "odd", cmd: "audio_get_status", desktopToken: t }), token);
    await frame.waitForFunction(() => window.__received.length >= 1);
    assert.deepEqual(await received(frame), [
      { origin: server.origin, type: "tauri-invoke-error", id: "odd", err: "The shell's answer could not be passed to the web UI." },
    ]);
    await page.close();
  });

  test("a frame inside the web UI, same origin and token, is not answered and invokes nothing", async () => {
    const { page, frame, token } = await bootToWebUi({}, "/nested");
    const inner = await stubFrame(page, webUi.origin, "/inner");
    await inner.evaluate((t) => window.__request({ type: "tauri-invoke", id: "inner", cmd: "audio_play", desktopToken: t }), token);
    await sentinel(page, frame, token);
    assert.deepEqual(await inner.evaluate(() => window.__received), []);
    assert.deepEqual((await received(frame)).map((m) => m.id), [`sentinel-${sentinelCount}`]);
    assert.equal((await relayedCalls(page)).some((c) => c.cmd === "audio_play"), false);
    await page.close();
  });

  test("after a new showing, the old token is refused and an answer for the old document is dropped", async () => {
    const { page, frame, token } = await bootToWebUi({ audio_play: { deferred: true } });
    await frame.evaluate((t) => window.__request({ type: "tauri-invoke", id: "old", cmd: "audio_play", desktopToken: t }), token);
    await page.waitForFunction(() => window.__fakeShell.pendingCount() === 1);

    // A second start-up run shows the web UI again: new token, the frame reloads.
    await page.evaluate(() => document.getElementById("btn-retry").click());
    await page.waitForFunction(() => window.__fakeShell.commands().filter((c) => c === "start_services").length === 2);
    await page.evaluate((report) => window.__fakeShell.fire("brivanta://health-update", report), HEALTHY);
    await page.waitForFunction(() => window.__fakeShell.commands().filter((c) => c === "get_web_url").length === 2);
    await page.waitForFunction((old) => !document.getElementById("web-frame").src.includes(old), token);
    const fresh = await stubFrame(page, webUi.origin, "/");
    await fresh.waitForFunction((old) => window.__token && window.__token !== old, token);
    const newToken = await fresh.evaluate(() => window.__token);
    assert.notEqual(newToken, token);

    await page.evaluate(() => window.__fakeShell.settle("audio_play", { value: null }));
    await fresh.evaluate((t) => window.__request({ type: "tauri-invoke", id: "stale", cmd: "audio_pause", desktopToken: t }), token);
    await sentinel(page, fresh, newToken);
    const ids = (await received(fresh)).map((m) => m.id);
    assert.deepEqual(ids, [`sentinel-${sentinelCount}`]);
    assert.equal((await relayedCalls(page)).some((c) => c.cmd === "audio_pause"), false);
    await page.close();
  });

  test("a web UI address that is not a URL fails the showing and opens the relay to nobody", async () => {
    const { page } = await openPage(browser.context, `${server.origin}/`, {
      answers: {
        get_startup_info: { value: { startup_recovery: {} } },
        get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
        start_services: { value: [] },
        get_web_url: { value: "not a url" },
      },
    });
    await page.waitForFunction(() => window.__fakeShell.commands().includes("start_services"));
    await page.evaluate((report) => window.__fakeShell.fire("brivanta://health-update", report), HEALTHY);
    await page.waitForFunction(() => !document.getElementById("startup-error").classList.contains("hidden"));
    const state = await page.evaluate(() => ({
      src: document.getElementById("web-frame").getAttribute("src"),
      active: document.querySelector(".screen.active").id,
      title: document.getElementById("error-title").textContent,
    }));
    assert.deepEqual(state, { src: null, active: "startup-screen", title: "Startup did not complete" });
    await page.close();
  });
});
