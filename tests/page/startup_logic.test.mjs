// The start-up's rules on their own: the step list and its event table, the health texts, the
// health wait under injected fake timers, failure classification, the window-state record and the
// menu latches. The browser tests drive the same code through the built page.

import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { importPageModule } from "./support/harness.mjs";

let steps;
let sequence;
let failure;
let windowState;
let relay;

before(async () => {
  steps = await importPageModule("startup/steps.ts");
  sequence = await importPageModule("startup/sequence.ts");
  failure = await importPageModule("startup/failure.ts");
  windowState = await importPageModule("window/window_state.ts");
  relay = await importPageModule("relay/frame_relay.ts");
});

const brief = (list) => list.map((step) => `${step.id}:${step.status}`).join(" ");

describe("step list operations", () => {
  const base = () => steps.resetSteps();
  const cases = [
    ["reset", () => base(), "services:pending healthy:pending"],
    ["activate services", () => steps.activateStep(base(), "services"), "services:active healthy:pending"],
    [
      "activating healthy finishes the active services step",
      () => steps.activateStep(steps.activateStep(base(), "services"), "healthy"),
      "services:done healthy:active",
    ],
    ["complete an unknown id changes nothing", () => steps.completeStep(base(), "nope"), "services:pending healthy:pending"],
    ["fail healthy", () => steps.failStep(base(), "healthy"), "services:pending healthy:failed"],
    [
      "a new runtime step goes in front with exactly its status, others untouched",
      () => steps.setRuntimeStep(steps.activateStep(base(), "services"), "active"),
      "prepare-runtime:active services:active healthy:pending",
    ],
    [
      "an existing runtime step activated finishes the other active step",
      () => steps.setRuntimeStep(steps.setRuntimeStep(steps.activateStep(base(), "services"), "done"), "active"),
      "prepare-runtime:active services:done healthy:pending",
    ],
    [
      "a repeated active runtime step leaves the other active step running",
      () => steps.setRuntimeStep(steps.setRuntimeStep(steps.activateStep(base(), "services"), "active"), "active"),
      "prepare-runtime:active services:active healthy:pending",
    ],
    [
      "an unknown status on an existing runtime step changes nothing",
      () => steps.setRuntimeStep(steps.setRuntimeStep(base(), "done"), "weird"),
      "prepare-runtime:done services:pending healthy:pending",
    ],
  ];
  for (const [name, make, expected] of cases) {
    test(name, () => assert.equal(brief(make()), expected));
  }

  test("operations answer new lists and leave their input alone", () => {
    const before = steps.resetSteps();
    const after = steps.activateStep(before, "services");
    assert.equal(brief(before), "services:pending healthy:pending");
    assert.notEqual(before, after);
  });
});

describe("start-up step events", () => {
  // [event, runtime step status after (null: absent), status text]
  const cases = [
    [{ step: "extracting-payload", status: "active" }, "active", "Preparing runtime..."],
    [{ step: "extracting-payload", status: "active", detail: "ignored" }, "active", "Preparing runtime..."],
    [{ step: "extracting-payload", status: "done" }, "done", null],
    [{ step: "extracting-payload", status: "failed" }, "failed", null],
    [{ step: "runtime-update-stage", status: "active", detail: "Staging 3 of 9" }, "active", "Staging 3 of 9"],
    [{ step: "runtime-update-stage", status: "active", detail: null }, "active", "Preparing runtime..."],
    [{ step: "runtime-update-stage", status: "active", detail: "" }, "active", ""],
    [{ step: "runtime-update-stage", status: "done", detail: "x" }, "done", null],
    [{ step: "runtime-update-stage", status: "failed", detail: "Disk full" }, "failed", "Disk full"],
    [{ step: "runtime-update-stage", status: "failed" }, "failed", null],
    [{ step: "startup-online-recovery", status: "active" }, "active", "Checking online recovery..."],
    [{ step: "startup-online-recovery", status: "active", detail: "Looking" }, "active", "Looking"],
    [{ step: "startup-online-recovery", status: "done" }, "done", null],
    [{ step: "startup-online-recovery", status: "failed" }, "failed", "Online recovery failed."],
    [{ step: "startup-online-recovery", status: "failed", detail: "No repair" }, "failed", "No repair"],
    [{ step: "extracting-payload", status: "pending" }, null, null],
    [{ step: "services", status: "active", detail: "Launching" }, null, null],
    [{ step: "healthy", status: "done", detail: "All services are ready" }, null, null],
    [null, null, null],
  ];
  for (const [event, runtime, text] of cases) {
    test(`${JSON.stringify(event)} -> runtime ${runtime}, text ${JSON.stringify(text)}`, () => {
      const applied = steps.applyStartupStepEvent(steps.activateStep(steps.resetSteps(), "services"), event);
      const step = applied.steps.find((s) => s.id === "prepare-runtime");
      assert.equal(step ? step.status : null, runtime);
      assert.equal(applied.statusText, text);
      assert.equal(applied.steps.find((s) => s.id === "services").status, "active");
    });
  }
});

describe("health texts", () => {
  const report = (analysis, control_plane, web) => ({
    analysis,
    control_plane,
    web,
    all_healthy: analysis && control_plane && web,
  });
  const statusCases = [
    [report(true, true, false), "Setting up UI..."],
    [report(true, false, false), "Waiting for control plane, web UI..."],
    [report(false, true, true), "Waiting for analysis..."],
    [report(false, true, false), "Waiting for analysis, web UI..."],
  ];
  for (const [input, expected] of statusCases) {
    test(`status ${JSON.stringify(input)} -> ${expected}`, () => assert.equal(steps.healthStatusText(input), expected));
  }
  const timeoutCases = [
    [report(true, false, false), 120000, "Health timeout after 120s while waiting for control plane, web UI."],
    [null, 120000, "Health timeout after 120s."],
    [report(true, true, true), 120000, "Health timeout after 120s."],
    [report(false, false, false), 1499, "Health timeout after 1s while waiting for analysis, control plane, web UI."],
    [report(true, true, false), 90500, "Health timeout after 91s while waiting for web UI."],
  ];
  for (const [input, ms, expected] of timeoutCases) {
    test(`timeout ${JSON.stringify(input)} ${ms} -> ${expected}`, () =>
      assert.equal(steps.healthTimeoutMessage(input, ms), expected));
  }
});

/** Timers that move only when the test says so. */
function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setTimeoutFn: (fn, ms) => (timers.set(nextId, { fn, at: now + ms, every: 0 }), nextId++),
    setIntervalFn: (fn, ms) => (timers.set(nextId, { fn, at: now + ms, every: ms }), nextId++),
    clearTimeoutFn: (id) => timers.delete(id),
    clearIntervalFn: (id) => timers.delete(id),
    pending: () => timers.size,
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every) timer.at += timer.every;
        else timers.delete(id);
        timer.fn();
      }
      now = end;
    },
  };
}

const settled = (promise) => {
  const state = { done: false, value: undefined, error: undefined };
  promise.then(
    (value) => Object.assign(state, { done: true, value }),
    (error) => Object.assign(state, { done: true, error }),
  );
  return state;
};
const flush = () => new Promise((resolve) => setImmediate(resolve));

describe("health wait", () => {
  test("resolves at once when already healthy, without a timer", async () => {
    const timers = fakeTimers();
    await sequence.waitForHealthy({ isHealthy: () => true, getLatestHealthReport: () => null, ...timers });
    assert.equal(timers.pending(), 0);
  });

  test("resolves at the first poll that sees healthy and stops both timers", async () => {
    const timers = fakeTimers();
    let healthy = false;
    const wait = settled(sequence.waitForHealthy({ isHealthy: () => healthy, getLatestHealthReport: () => null, ...timers }));
    timers.advance(1000);
    await flush();
    assert.equal(wait.done, false);
    healthy = true;
    timers.advance(249);
    await flush();
    assert.equal(wait.done, false, "not before the next 250 ms poll");
    timers.advance(1);
    await flush();
    assert.deepEqual([wait.done, wait.error], [true, undefined]);
    assert.equal(timers.pending(), 0);
  });

  test("fails at the time limit with the latest report's missing services", async () => {
    const timers = fakeTimers();
    let latest = null;
    const wait = settled(sequence.waitForHealthy({ isHealthy: () => false, getLatestHealthReport: () => latest, ...timers }));
    timers.advance(60000);
    latest = { analysis: true, control_plane: false, web: false, all_healthy: false };
    timers.advance(59999);
    await flush();
    assert.equal(wait.done, false);
    timers.advance(1);
    await flush();
    assert.ok(wait.error instanceof Error);
    assert.equal(wait.error.message, "Health timeout after 120s while waiting for control plane, web UI.");
    assert.equal(timers.pending(), 0);
  });
});

describe("health wait ended by its run's successor", () => {
  // [case, abort before the wait starts]
  for (const [name, early] of [
    ["an abort while it waits ends it at once and stops both timers", false],
    ["a signal aborted already ends it before any timer starts", true],
  ]) {
    test(name, async () => {
      const timers = fakeTimers();
      const controller = new AbortController();
      const reason = new Error("a newer run took over");
      if (early) controller.abort(reason);
      const wait = settled(
        sequence.waitForHealthy({ isHealthy: () => false, getLatestHealthReport: () => null, signal: controller.signal, ...timers }),
      );
      if (!early) {
        timers.advance(1000);
        await flush();
        assert.equal(wait.done, false);
        controller.abort(reason);
      }
      await flush();
      assert.deepEqual([wait.done, wait.error], [true, reason]);
      assert.equal(timers.pending(), 0);
    });
  }
});

describe("listener owner", () => {
  test("removes completed subscriptions once, and ones that complete after disposal at once", async () => {
    const owner = sequence.createListenerOwner();
    const removed = [];
    await owner.track(Promise.resolve(() => removed.push("a")));
    let finishLate;
    const late = owner.track(new Promise((resolve) => (finishLate = resolve)));
    const disposal = owner.dispose();
    assert.equal(owner.dispose(), disposal, "later calls answer the same completion");
    finishLate(() => removed.push("late"));
    await late;
    await disposal;
    assert.deepEqual(removed.sort(), ["a", "late"]);
  });

  test("a failed subscription request fails track, not dispose", async () => {
    const owner = sequence.createListenerOwner();
    await assert.rejects(owner.track(Promise.reject("listen refused")), (e) => e === "listen refused");
    await owner.dispose();
  });
});

describe("failure classification", () => {
  // [message, details, kind, failed step, recovery candidate]
  const cases = [
    ["Failed to extract archive entry runtime/bin/python3: short read", undefined, "payload_extract_failed", "prepare-runtime", true],
    ["Failed to OPEN payload archive /x: gone", "", "payload_extract_failed", "prepare-runtime", true],
    ["Failed to activate staged payload directory: EXDEV", null, "payload_extract_failed", "prepare-runtime", true],
    ["Health timeout after 120s. Failed to start web", null, "health_timeout", "healthy", false],
    ["services did not become healthy within 90 seconds", null, "health_timeout", "healthy", false],
    ["Failed to start analysis (python3): No such file or directory", null, "service_spawn_failed", "services", false],
    ["Failed to start control plane (node): EACCES", null, "service_spawn_failed", "services", false],
    ["Failed to start web (next): port in use", null, "service_spawn_failed", "services", false],
    ["Desktop services failed to start: no progress for 300 seconds.", null, "service_spawn_failed", "services", false],
    [
      "Online runtime recovery is unavailable because no manifest URL/public key is configured.",
      null,
      "startup_recovery_probe_failed",
      "prepare-runtime",
      false,
    ],
    ["Payload download timed out", null, "startup_recovery_probe_failed", "prepare-runtime", false],
    [
      "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater.",
      null,
      "unknown_startup_failure",
      "services",
      true,
    ],
    ["something odd", "Error: x\n    at failed to unpack (bundle.js:1)", "payload_extract_failed", "prepare-runtime", true],
    ["", "", "unknown_startup_failure", "services", false],
    [undefined, undefined, "unknown_startup_failure", "services", false],
  ];
  for (const [message, details, kind, step, candidate] of cases) {
    test(`${JSON.stringify(message)} -> ${kind}`, () => {
      assert.equal(failure.classifyStartupFailure(message, details), kind);
      assert.equal(failure.failedStepForKind(kind), step);
      assert.equal(failure.isOnlineRecoveryCandidate(`${message ?? ""}\n${details ?? ""}`), candidate);
    });
  }

  test("error model of a plain-text rejection: same text as raw message (trimmed) and details", () => {
    const parts = failure.failureParts("  Failed to start web (next): boom \n");
    const model = failure.buildStartupErrorModel(parts.message, parts.details);
    assert.deepEqual(model, {
      kind: "service_spawn_failed",
      title: "A local service could not be started",
      summary:
        "BRIVANTIX could not launch one or more required background services. Diagnostics can show which service failed.",
      recommendations: ["Retry startup", "Open Diagnostics", "Send Error Report"],
      detailsTitle: "Technical details",
      rawMessage: "Failed to start web (next): boom",
      details: "  Failed to start web (next): boom \n",
    });
  });

  test("an error object gives its message and its stack; another value its text and no details", () => {
    const error = new Error("Health timeout after 120s.");
    assert.deepEqual(failure.failureParts(error), { message: error.message, details: error.stack });
    assert.deepEqual(failure.failureParts(42), { message: "42", details: "" });
  });
});

describe("window-state record", () => {
  const clamp = (...args) => windowState.clampWindowDimension(...args);
  const clampCases = [
    [500, 800, 1440, 800],
    [1000.5, 800, 1440, 1001],
    [1000.4, 800, 1440, 1000],
    ["1200", 800, 1440, 1440],
    [Number.NaN, 800, 1440, 1440],
    [Infinity, 800, 1440, 1440],
    [null, 600, 900, 900],
  ];
  for (const [value, min, fallback, expected] of clampCases) {
    test(`clamp ${String(value)} -> ${expected}`, () => assert.equal(clamp(value, min, fallback), expected));
  }

  const parseCases = [
    ['{"width":1280,"height":800,"maximized":false}', { width: 1280, height: 800, maximized: false }],
    ["[]", { width: 1440, height: 900, maximized: false }],
    ['{"width":"1200","height":700.5,"maximized":"yes"}', { width: 1440, height: 701, maximized: false }],
    ["null", null],
    ["42", null],
    ["", null],
    ["   ", null],
    ["{not json", null],
    [undefined, null],
  ];
  for (const [text, expected] of parseCases) {
    test(`parse ${JSON.stringify(text)}`, () => assert.deepEqual(windowState.parseWindowState(text), expected));
  }

  test("serialise writes compact JSON in key order and refuses nothing to write", () => {
    assert.equal(
      windowState.serializeWindowState({ maximized: true, height: 700, width: 900 }),
      '{"width":900,"height":700,"maximized":true}',
    );
    assert.throws(() => windowState.serializeWindowState(null), /^Error: Desktop window state is required before serialization\.$/);
  });

  test("load and save go through the one storage key; no storage reads none and writes nothing", () => {
    const store = new Map();
    const storage = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, v) };
    assert.equal(windowState.loadWindowState(storage), null);
    windowState.saveWindowState(storage, { width: 700, height: 500 });
    assert.deepEqual([...store], [["vx-desktop-window-state", '{"width":800,"height":600,"maximized":false}']]);
    assert.deepEqual(windowState.loadWindowState(storage), { width: 800, height: 600, maximized: false });
    assert.equal(windowState.loadWindowState(null), null);
    windowState.saveWindowState(null, { width: 1, height: 1 });
  });

  const nextCases = [
    ["first record", null, 700, 500, false, { width: 800, height: 600, maximized: false }],
    ["maximised keeps the size from before", { width: 1280, height: 800 }, 1920, 1080, true, { width: 1280, height: 800, maximized: true }],
    ["un-maximised stores the new size", { width: 1280, height: 800, maximized: true }, 1300, 820, false, { width: 1300, height: 820, maximized: false }],
    ["first record while maximised stores the maximised size", null, 1920, 1080, true, { width: 1920, height: 1080, maximized: true }],
    ["a non-number size falls back to the previous", { width: 1000, height: 700 }, "x", NaN, "true", { width: 1000, height: 700, maximized: false }],
  ];
  for (const [name, previousState, width, height, maximized, expected] of nextCases) {
    test(`next: ${name}`, () =>
      assert.deepEqual(windowState.nextWindowState({ previousState, width, height, maximized }), expected));
  }

  const planCases = [
    ["no record, configured size", 1440, 900, null, { width: 1440, height: 900, maximized: false, center: false }],
    ["stored size, centred", 1440, 900, { width: 1280, height: 800, maximized: false }, { width: 1280, height: 800, maximized: false, center: true }],
    ["stored maximised, not centred", 1440, 900, { width: 1280, height: 800, maximized: true }, { width: 1280, height: 800, maximized: true, center: false }],
    ["resized by a fraction: untouched", 1440.5, 900, { width: 1280, height: 800 }, null],
    ["resized: untouched", 1441, 900, null, null],
    ["stored exactly the configured size: centred", 1440, 900, { width: 1440, height: 900 }, { width: 1440, height: 900, maximized: false, center: true }],
  ];
  for (const [name, currentWidth, currentHeight, storedState, expected] of planCases) {
    test(`plan: ${name}`, () =>
      assert.deepEqual(windowState.planWindowRestore({ currentWidth, currentHeight, storedState }), expected));
  }
});

describe("menu latch", () => {
  const cases = [
    // [calls, runs of the action]
    [["requestOpen", "requestOpen", "requestOpen", "markReady"], 1],
    [["markReady", "requestOpen", "requestOpen"], 2],
    [["markReady", "markReady"], 0],
    [["requestOpen", "markReady", "markReady", "requestOpen"], 2],
  ];
  for (const [calls, runs] of cases) {
    test(`${calls.join(", ")} runs the action ${runs} time(s)`, () => {
      let count = 0;
      const latch = windowState.createOpenLatch(() => count++);
      for (const call of calls) latch[call]();
      assert.equal(count, runs);
    });
  }
});

describe("frame address", () => {
  const token = "0b7f2c1e-6a4d-4c1b-9f0e-2d3c4b5a6978";
  const cases = [
    ["http://127.0.0.1:5173", `http://127.0.0.1:5173/?desktop=1&desktopToken=${token}`],
    ["http://127.0.0.1:5173/app?x=1&desktopToken=old", `http://127.0.0.1:5173/app?x=1&desktopToken=${token}&desktop=1`],
    ["http://localhost:80", `http://localhost/?desktop=1&desktopToken=${token}`],
  ];
  for (const [address, expected] of cases) {
    test(`${address}`, () => assert.equal(relay.buildFrameAddress(address, token), expected));
  }
  test("an address that is not a URL throws", () => assert.throws(() => relay.buildFrameAddress("not a url", token)));
  test("exactly the twenty relayed commands", () => {
    assert.equal(relay.RELAYED_COMMANDS.size, 20);
    for (const name of ["get_web_url", "restart_services", "start_services", "audio_recover_output", "send_diagnostics_now"]) {
      assert.equal(relay.RELAYED_COMMANDS.has(name), false, name);
    }
  });
});
