// The page-interface library against the fake shell in a real Chromium: command calls and their
// replies, channels, event subscriptions, the window API and the updater.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { bundleForBrowser, launchBrowser, openPage, pageDist, startPageServer } from "./support/harness.mjs";

let dist;
let server;
let browser;

before(async () => {
  dist = await pageDist();
  const bridgeModule = await bundleForBrowser('import * as bridge from "./bridge/index"; window.bridge = bridge;');
  server = await startPageServer(dist.dir, {
    "/test/bridge.html": {
      type: "text/html",
      body: '<!doctype html><html><head><script type="module" src="/test/bridge.js"></script></head><body></body></html>',
    },
    "/test/bridge.js": { type: "text/javascript", body: bridgeModule },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await dist?.cleanup();
});

/** A fresh page holding the library as `window.bridge`, with the fake shell configured. */
async function bridgePage(shellConfig = {}, options = {}) {
  const opened = await openPage(browser.context, `${server.origin}/test/bridge.html`, shellConfig, options);
  await opened.page.waitForFunction(() => window.bridge !== undefined);
  return opened;
}

async function calls(page) {
  return page.evaluate(() => window.__fakeShell.calls);
}

describe("invoke", () => {
  test("resolves with the answer and sends the command with its arguments", async () => {
    const { page, problems } = await bridgePage({ answers: { get_web_url: { value: "http://127.0.0.1:4173" } } });
    const answer = await page.evaluate(() =>
      window.bridge.invoke("get_web_url", { keep: [1, "two", { three: null }] }),
    );
    assert.equal(answer, "http://127.0.0.1:4173");
    assert.deepEqual(await calls(page), [{ cmd: "get_web_url", args: { keep: [1, "two", { three: null }] } }]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("rejections arrive as the shell's error text, a plain string", async () => {
    const { page } = await bridgePage({
      answers: { start_services: { error: "Failed to start web: address in use" } },
    });
    const cases = [
      ["start_services", "Failed to start web: address in use"],
      ["audio_recover_output", "command audio_recover_output not found"],
    ];
    for (const [cmd, text] of cases) {
      const outcome = await page.evaluate(
        (name) =>
          window.bridge.invoke(name).then(
            () => ({ resolved: true }),
            (reason) => ({ type: typeof reason, reason }),
          ),
        cmd,
      );
      assert.deepEqual(outcome, { type: "string", reason: text }, cmd);
    }
    await page.close();
  });

  test("arguments become plain data: absent -> {}, channels -> their marker, sizes -> width and height", async () => {
    const { page } = await bridgePage({ answers: { probe: { value: null } } });
    const channelId = await page.evaluate(async () => {
      const { Channel, LogicalSize, invoke } = window.bridge;
      const channel = new Channel();
      await invoke("probe");
      await invoke("probe", { nested: { onEvent: channel }, size: new LogicalSize(800, 600), skipped: () => 1 });
      return channel.id;
    });
    assert.deepEqual(await calls(page), [
      { cmd: "probe", args: {} },
      { cmd: "probe", args: { nested: { onEvent: { __brxChannel: channelId } }, size: { width: 800, height: 600 } } },
    ]);
    await page.close();
  });

  test("without the shell's bridge object a call rejects with a clear text", async () => {
    const { page } = await bridgePage({}, { withShell: false });
    const reason = await page.evaluate(() => window.bridge.invoke("get_startup_info").catch((text) => text));
    assert.equal(reason, "The desktop shell is not available in this window.");
    await page.close();
  });
});

describe("channels", () => {
  test("deliver their messages in order until closed; other ids are ignored", async () => {
    const { page, problems } = await bridgePage();
    const received = await page.evaluate(() => {
      const seen = [];
      const channel = new window.bridge.Channel((message) => seen.push(message));
      const shell = window.__fakeShell;
      shell.sendChannel(channel.id, { n: 1 });
      shell.sendChannel(channel.id, { n: 2 });
      shell.sendChannel(channel.id + 1000, { n: "stray" });
      shell.sendChannel(channel.id, { n: 3 });
      channel.close();
      shell.sendChannel(channel.id, { n: "after close" });
      return seen;
    });
    assert.deepEqual(received, [{ n: 1 }, { n: 2 }, { n: 3 }]);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("events", () => {
  test("listeners receive their event's payloads; unlisten stops them and releases the shell's subscription once", async () => {
    const { page } = await bridgePage();
    const result = await page.evaluate(async () => {
      const { listen } = window.bridge;
      const shell = window.__fakeShell;
      const seen = [];
      const stopSteps = await listen("brivanta://startup-step", (event) =>
        seen.push(["a", event.event, event.payload]),
      );
      await listen("brivanta://startup-step", (event) => seen.push(["b", event.payload.step]));
      await listen("brivanta://health-update", (event) => seen.push(["health", event.payload.all_healthy]));
      shell.fire("brivanta://startup-step", { step: "services", status: "active" });
      shell.fire("brivanta://health-update", { all_healthy: true });
      shell.fire("brivanta://unrelated", 1);
      stopSteps();
      stopSteps();
      shell.fire("brivanta://startup-step", { step: "healthy", status: "done" });
      await new Promise((resolve) => setTimeout(resolve, 0));
      return {
        seen,
        unlistens: shell.calls.filter((call) => call.cmd === "plugin:event|unlisten").map((call) => call.args),
      };
    });
    assert.deepEqual(result.seen, [
      ["a", "brivanta://startup-step", { step: "services", status: "active" }],
      ["b", "services"],
      ["health", true],
      ["b", "healthy"],
    ]);
    assert.deepEqual(result.unlistens, [{ event: "brivanta://startup-step", eventId: 100 }]);
    await page.close();
  });

  test("an event that arrived before the page listened is handed over when it starts listening", async () => {
    const { page } = await bridgePage();
    const seen = await page.evaluate(async () => {
      window.__fakeShell.fire("brivanta://open-diagnostics", null);
      const seen = [];
      await window.bridge.listen("brivanta://open-diagnostics", (event) => seen.push(event.payload));
      return seen;
    });
    assert.deepEqual(seen, [null]);
    await page.close();
  });

  test("a refused subscription rejects with the shell's text and its handler never runs", async () => {
    const { page } = await bridgePage({
      answers: { "plugin:event|listen": { error: "command plugin:event|listen not allowed" } },
    });
    const outcome = await page.evaluate(async () => {
      const seen = [];
      const reason = await window.bridge
        .listen("brivanta://service-exited", (event) => seen.push(event))
        .catch((text) => text);
      window.__fakeShell.fire("brivanta://service-exited", { service: "web" });
      return { reason, seen };
    });
    assert.deepEqual(outcome, { reason: "command plugin:event|listen not allowed", seen: [] });
    await page.close();
  });

  test("once fires a single time; a throwing handler does not starve the others; emit reaches the shell", async () => {
    const { page, problems } = await bridgePage();
    const result = await page.evaluate(async () => {
      const { emit, listen, once } = window.bridge;
      const shell = window.__fakeShell;
      const seen = [];
      await once("brivanta://open-help", () => seen.push("once"));
      await listen("brivanta://open-help", () => {
        throw new Error("faulty handler");
      });
      await listen("brivanta://open-help", () => seen.push("steady"));
      shell.fire("brivanta://open-help", null);
      shell.fire("brivanta://open-help", null);
      await emit("page-ready", { at: "load" });
      return { seen, last: shell.calls.at(-1) };
    });
    assert.deepEqual(result.seen, ["once", "steady", "steady"]);
    assert.deepEqual(result.last, { cmd: "plugin:event|emit", args: { event: "page-ready", payload: { at: "load" } } });
    // The faulty handler is reported on the console, twice, and nothing else is.
    assert.equal(problems.length, 2);
    assert.match(problems[0], /Failed to handle the event brivanta:\/\/open-help/);
    await page.close();
  });
});

describe("window", () => {
  test("reads physical size, scale factor and state, and sets sizes in logical pixels", async () => {
    const { page } = await bridgePage({ window: { width: 1440, height: 900, scaleFactor: 2 } });
    const result = await page.evaluate(async () => {
      const { LogicalSize, PhysicalSize, getCurrentWindow } = window.bridge;
      const win = getCurrentWindow();
      const inner = await win.innerSize();
      const factor = await win.scaleFactor();
      const logical = inner.toLogical(factor);
      const resized = [];
      await win.onResized((event) => resized.push([event.payload.type, event.payload.width, event.payload.height]));
      await win.setResizable(true);
      await win.setMinSize(new LogicalSize(800, 600));
      await win.setSize(new LogicalSize(1280, 800));
      await win.setSize(new PhysicalSize(2000, 1300));
      await win.center();
      const maximizedBefore = await win.isMaximized();
      await win.maximize();
      return {
        inner: [inner.type, inner.width, inner.height],
        factor,
        logical: [logical.width, logical.height],
        maximized: [maximizedBefore, await win.isMaximized()],
        resized,
      };
    });
    assert.deepEqual(result, {
      inner: ["Physical", 2880, 1800],
      factor: 2,
      logical: [1440, 900],
      maximized: [false, true],
      resized: [
        ["Physical", 2560, 1600],
        ["Physical", 2000, 1300],
        ["Physical", 2000, 1300],
      ],
    });
    const setters = (await calls(page)).filter((call) => /\|(set_.*|center|maximize)$/.test(call.cmd));
    assert.deepEqual(setters, [
      { cmd: "plugin:window|set_resizable", args: { value: true } },
      { cmd: "plugin:window|set_min_size", args: { value: { width: 800, height: 600 } } },
      { cmd: "plugin:window|set_size", args: { value: { width: 1280, height: 800 } } },
      { cmd: "plugin:window|set_size", args: { value: { width: 1000, height: 650 } } },
      { cmd: "plugin:window|center", args: {} },
      { cmd: "plugin:window|maximize", args: {} },
    ]);
    await page.close();
  });

  test("nonsense from the shell is refused instead of turning into NaN sizes", async () => {
    const cases = [
      [
        "plugin:window|scale_factor",
        { value: 0 },
        (bridge) => bridge.getCurrentWindow().scaleFactor(),
        "The shell answered an invalid scale factor",
      ],
      [
        "plugin:window|inner_size",
        { value: { width: "wide" } },
        (bridge) => bridge.getCurrentWindow().innerSize(),
        "The shell answered an invalid window width",
      ],
    ];
    for (const [cmd, answer, call, text] of cases) {
      const { page } = await bridgePage({ answers: { [cmd]: answer } });
      const reason = await page.evaluate(`(${call})(window.bridge).then(() => "resolved", (text) => text)`);
      assert.equal(reason, text, cmd);
      await page.close();
    }
  });
});

describe("updater", () => {
  test("check answers null when no newer shell is offered and passes its time limit on", async () => {
    const { page } = await bridgePage();
    const update = await page.evaluate(() => window.bridge.updater.check({ timeout: 5000 }));
    assert.equal(update, null);
    assert.deepEqual(await calls(page), [{ cmd: "plugin:updater|check", args: { timeout: 5000 } }]);
    await page.close();
  });

  test("check failures keep the shell's text", async () => {
    const text = "Could not fetch a valid release JSON from the remote";
    const { page } = await bridgePage({ answers: { "plugin:updater|check": { error: text } } });
    assert.equal(await page.evaluate(() => window.bridge.updater.check().catch((reason) => reason)), text);
    await page.close();
  });

  const downloads = [
    ["a completed download reports start, every chunk and finish", { chunks: [100, 250, 50] }, "installed"],
    [
      "a failed download rejects with the shell's text after its progress",
      { chunks: [10], error: "signature mismatch" },
      "signature mismatch",
    ],
  ];
  for (const [name, download, outcome] of downloads) {
    test(name, async () => {
      const { page } = await bridgePage({
        update: { rid: 7, currentVersion: "0.2.23", version: "0.2.24", date: null, body: "Fixes" },
        download,
      });
      const result = await page.evaluate(async () => {
        const update = await window.bridge.updater.check();
        const events = [];
        const outcome = await update
          .downloadAndInstall((progress) => events.push(progress))
          .then(
            () => "installed",
            (reason) => reason,
          );
        return { version: update.version, current: update.currentVersion, outcome, events };
      });
      const total = download.chunks.reduce((sum, size) => sum + size, 0);
      assert.deepEqual(result, {
        version: "0.2.24",
        current: "0.2.23",
        outcome,
        events: [
          { event: "Started", data: { contentLength: total } },
          ...download.chunks.map((size) => ({ event: "Progress", data: { chunkLength: size } })),
          { event: "Finished" },
        ],
      });
      const install = (await calls(page)).find((call) => call.cmd === "plugin:updater|download_and_install");
      assert.equal(install.args.rid, 7);
      assert.equal(typeof install.args.onEvent.__brxChannel, "number");
      await page.close();
    });
  }
});
