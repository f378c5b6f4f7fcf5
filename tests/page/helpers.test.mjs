// The page's shared helpers: version rules, update eligibility, time limits, escaping, failure text.

import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { importPageModule } from "./support/harness.mjs";

let helpers;
before(async () => {
  helpers = await importPageModule("lib/helpers.ts");
});

describe("parseVersion", () => {
  const cases = [
    ["0.2.23", [0, 2, 23]],
    ["  1.10.0 \n", [1, 10, 0]],
    ["007.08.09", [7, 8, 9]],
    ["1.0.0-beta", null],
    ["1.0", null],
    ["1.0.0.0", null],
    ["v1.0.0", null],
    ["1. 0.0", null],
    ["", null],
    [null, null],
    [undefined, null],
  ];
  for (const [input, expected] of cases) {
    test(`${JSON.stringify(input)} -> ${JSON.stringify(expected)}`, () => {
      assert.deepEqual(helpers.parseVersion(input), expected);
    });
  }
});

describe("compareVersions", () => {
  const cases = [
    // [a, b, expected sign]
    ["0.10.0", "0.9.9", 1],
    ["0.9.9", "0.10.0", -1],
    ["0.2.23", "0.2.23", 0],
    [" 0.2.23", "0.2.23 ", 0],
    ["1.0.0", "0.99.99", 1],
    // A suffix does not parse: compared as text, locale-aware, untrimmed.
    ["1.0.0-beta", "1.0.0", Math.sign("1.0.0-beta".localeCompare("1.0.0"))],
    ["abc", "abd", -1],
    [null, "", 0],
  ];
  for (const [a, b, sign] of cases) {
    test(`${JSON.stringify(a)} vs ${JSON.stringify(b)} has sign ${sign}`, () => {
      assert.equal(Math.sign(helpers.compareVersions(a, b)), sign);
    });
  }

  test("the result of parsed versions is the difference of the first differing pair", () => {
    assert.equal(helpers.compareVersions("1.5.0", "1.2.9"), 3);
    assert.equal(helpers.compareVersions("1.2.3", "1.2.10"), -7);
  });
});

describe("isEligibleShellUpdate", () => {
  const cases = [
    ["blank pending", { currentVersion: "0.2.23", pendingVersion: "   ", lastAttemptedVersion: null }, false],
    ["no pending", { currentVersion: "0.2.23", pendingVersion: null, lastAttemptedVersion: null }, false],
    [
      "pending equals running",
      { currentVersion: "0.2.23", pendingVersion: "0.2.23", lastAttemptedVersion: null },
      false,
    ],
    ["pending older", { currentVersion: "0.2.23", pendingVersion: "0.2.9", lastAttemptedVersion: null }, false],
    [
      "newer but already attempted",
      { currentVersion: "0.2.23", pendingVersion: "0.2.24", lastAttemptedVersion: "0.2.24" },
      false,
    ],
    [
      "attempted differs only by blanks",
      { currentVersion: "0.2.23", pendingVersion: "0.2.24", lastAttemptedVersion: " 0.2.24 " },
      false,
    ],
    [
      "newer with blanks, no attempt",
      { currentVersion: "0.2.23", pendingVersion: "  0.2.24  ", lastAttemptedVersion: null },
      true,
    ],
    [
      "newer, another build attempted",
      { currentVersion: "0.2.23", pendingVersion: "0.3.0", lastAttemptedVersion: "0.2.24" },
      true,
    ],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(helpers.isEligibleShellUpdate(input), expected));
  }
});

describe("escapeHtml", () => {
  const cases = [
    ["a&b", "a&amp;b"],
    ["&amp;", "&amp;amp;"],
    [`<a href="x" title='y'>`, "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;"],
    ["plain text", "plain text"],
    [42, "42"],
    [null, "null"],
  ];
  for (const [input, expected] of cases) {
    test(`${JSON.stringify(input)} -> ${JSON.stringify(expected)}`, () =>
      assert.equal(helpers.escapeHtml(input), expected));
  }
});

describe("failureText", () => {
  const cases = [
    ["an error object gives its message", new Error("Health timeout after 120s."), "Health timeout after 120s."],
    ["a shell error text passes unchanged", "Failed to start web: port busy", "Failed to start web: port busy"],
    ["another value is converted to text", 404, "404"],
    ["undefined", undefined, "undefined"],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(helpers.failureText(input), expected));
  }
});

describe("withTimeLimit", () => {
  function controlled() {
    let resolve;
    let reject;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  test("settles with the operation's result when it comes first", async () => {
    assert.equal(await helpers.withTimeLimit(Promise.resolve("done"), 60_000, "too slow"), "done");
  });

  test("passes the operation's failure on unchanged", async () => {
    await assert.rejects(
      helpers.withTimeLimit(Promise.reject("shell said no"), 60_000, "too slow"),
      (reason) => reason === "shell said no",
    );
  });

  test("fails with an Error carrying the message when the time runs out, and a late result changes nothing", async () => {
    const operation = controlled();
    const limited = helpers.withTimeLimit(operation.promise, 0, "Update check timed out");
    await assert.rejects(limited, (error) => error instanceof Error && error.message === "Update check timed out");
    operation.resolve("late answer");
    await operation.promise;
    await assert.rejects(limited, (error) => error.message === "Update check timed out");
  });
});
