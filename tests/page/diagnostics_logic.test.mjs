// The diagnostics screen's timing pieces on their own, under fake timers: which loads the
// single-flight loader runs, fresh or not, for the requests that reach it while a load is in
// flight, when a request's promise settles, and what the visibility refresher asks for at an
// arrival and at every tick. The browser tests drive the same code through the built page.

import assert from "node:assert/strict";
import { before, describe, mock, test } from "node:test";
import { importPageModule } from "./support/harness.mjs";

let loaderModule;

before(async () => {
  loaderModule = await importPageModule("diagnostics/loader.ts");
});

/** Lets every settled promise run its reactions. */
const drain = () => new Promise((resolve) => setImmediate(resolve));

/** A loader whose loads end only when the test ends them; `loads` lists each with its fresh flag. */
function loaderWithHeldLoads() {
  const loads = [];
  const loader = loaderModule.createSingleFlightLoader({
    load: (fresh) => new Promise((resolve) => loads.push({ fresh, end: resolve })),
    hasContent: () => true,
    showPlaceholders: () => {},
  });
  return { loader, loads };
}

describe("single-flight loader: fresh loads", () => {
  const TICK = { queue: false };
  const ARRIVAL = { queue: true, fresh: true };
  const CLEANUP = { fresh: true };
  // [case, the request that starts the first load, requests while it runs, fresh flags of the loads]
  const cases = [
    ["a fresh request queues a fresh load behind a tick's load", TICK, [CLEANUP], [false, true]],
    ["a fresh request that would only join a tick's load queues a fresh one", TICK, [{ queue: false, fresh: true }], [false, true]],
    ["a fresh request that only joins a fresh load is satisfied by it", ARRIVAL, [{ queue: false, fresh: true }], [true]],
    ["a plain request queued first becomes fresh when a fresh one joins", TICK, [{}, { queue: false, fresh: true }], [false, true]],
    ["a plain request queued after a fresh one keeps the queued load fresh", TICK, [CLEANUP, {}], [false, true]],
    ["a fresh request queues behind a fresh load too", ARRIVAL, [CLEANUP, CLEANUP], [true, true]],
    ["plain requests queue a plain load", ARRIVAL, [{}, {}], [true, false]],
    ["ticks during a load queue nothing", ARRIVAL, [TICK, TICK], [true]],
  ];
  for (const [name, first, during, expected] of cases) {
    test(name, async () => {
      const { loader, loads } = loaderWithHeldLoads();
      void loader.refresh(first);
      await drain();
      for (const request of during) void loader.refresh(request);
      await drain();
      assert.equal(loads.length, 1, "one load at a time");
      loads[0].end();
      await drain();
      loads[1]?.end();
      await drain();
      assert.deepEqual(
        loads.map((load) => load.fresh),
        expected,
      );
      assert.equal(loader.inFlight, false);
    });
  }

  test("a fresh request settles with the load queued for it, a plain one with the load it joined", async () => {
    const { loader, loads } = loaderWithHeldLoads();
    const settled = [];
    void loader.refresh(TICK);
    await drain();
    void loader.refresh({}).then(() => settled.push("plain"));
    void loader.refresh(CLEANUP).then(() => settled.push("fresh"));
    loads[0].end();
    await drain();
    assert.deepEqual(settled, ["plain"]);
    assert.deepEqual(
      loads.map((load) => load.fresh),
      [false, true],
    );
    loads[1].end();
    await drain();
    assert.deepEqual(settled, ["plain", "fresh"]);
  });

  test("a queued fresh load that fails still settles its requests, and the loader goes on", async () => {
    const warn = mock.method(console, "warn", () => {});
    try {
      const attempts = [];
      const loader = loaderModule.createSingleFlightLoader({
        load: (fresh) => {
          attempts.push(fresh);
          return Promise.reject(new Error("denied"));
        },
        hasContent: () => true,
        showPlaceholders: () => {},
      });
      const first = loader.refresh(TICK);
      const fresh = loader.refresh(CLEANUP);
      await first;
      await fresh;
      assert.deepEqual(attempts, [false, true]);
      assert.equal(warn.mock.callCount(), 2);
      await loader.refresh(TICK);
      assert.deepEqual(attempts, [false, true, false]);
    } finally {
      warn.mock.restore();
    }
  });
});

/**
 * Intervals that run only when the test moves their time. The refresher takes its timer functions
 * as options, so this needs nothing of node's own mock timers, whose options differ across the
 * node versions the suites run on.
 */
function fakeIntervals() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setIntervalFn: (fn, ms) => (timers.set(nextId, { fn, at: now + ms, every: ms }), nextId++),
    clearIntervalFn: (id) => timers.delete(id),
    tick(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.values()].filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        now = due.at;
        due.at += due.every;
        due.fn();
      }
      now = end;
    },
  };
}

describe("visibility refresher", () => {
  test("an arrival loads fresh, the ticks after it load plain, hidden stops them", async () => {
    const { loader, loads } = loaderWithHeldLoads();
    const clock = fakeIntervals();
    const refresher = loaderModule.createVisibilityRefresher({
      refresh: (options) => loader.refresh(options),
      setIntervalFn: clock.setIntervalFn,
      clearIntervalFn: clock.clearIntervalFn,
    });
    const finishAll = async () => {
      for (const load of loads) load.end();
      await drain();
    };
    refresher.setShown(true);
    await drain();
    await finishAll();
    clock.tick(3000);
    await drain();
    await finishAll();
    clock.tick(3000);
    await drain();
    await finishAll();
    refresher.setShown(false);
    clock.tick(9000);
    refresher.setShown(true);
    await drain();
    await finishAll();
    refresher.dispose();
    clock.tick(9000);
    await drain();
    assert.deepEqual(
      loads.map((load) => load.fresh),
      [true, false, false, true],
    );
  });
});
