// The relay's cut of a console line on its own: what it keeps of a text, counted as the shell
// counts characters, and that its lengths are the ones the shell logs.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { before, describe, test } from "node:test";
import { importPageModule } from "./support/harness.mjs";

let relay;
before(async () => {
  relay = await importPageModule("relay/frame_relay.ts");
});

describe("firstCharacters", () => {
  const face = "\u{1F600}";
  // [case, text, max, kept]
  const cases = [
    ["shorter than the cut", "abc", 5, "abc"],
    ["exactly the cut", "abcde", 5, "abcde"],
    ["longer than the cut", "abcdef", 5, "abcde"],
    ["a pair counts once", `${face}${face}${face}`, 2, `${face}${face}`],
    ["a pair at the cut is kept whole", `abcd${face}x`, 5, `abcd${face}`],
    ["a lone high surrogate counts once", "\ud83dabcdef", 3, "\ud83dab"],
    ["a lone low surrogate counts once", "\ude00abcdef", 3, "\ude00ab"],
    ["a high surrogate at the very end", "abcd\ud83d", 5, "abcd\ud83d"],
    ["nothing kept", "abc", 0, ""],
  ];
  for (const [name, text, max, kept] of cases) {
    test(name, () => assert.equal(relay.firstCharacters(text, max), kept));
  }
});

describe("consoleLineArgs", () => {
  const long = "m".repeat(9000);
  // [case, args, sent]
  const cases = [
    ["a short line as it is", { level: "info", message: "m" }, { level: "info", message: "m" }],
    ["level and message cut, other keys dropped", { level: "l".repeat(33), message: long, stack: long }, { level: "l".repeat(32), message: "m".repeat(8192) }],
    ["a missing field stays missing", { message: "m" }, { message: "m" }],
    ["a field that is not a text goes on for the shell to refuse", { level: 3, message: ["m"] }, { level: 3, message: ["m"] }],
    ["arguments that are not an object go on as they are", "line", "line"],
    ["an array goes on as it is", ["line"], ["line"]],
    ["null goes on as it is", null, null],
  ];
  for (const [name, args, sent] of cases) {
    test(name, () => assert.deepEqual(relay.consoleLineArgs(args), sent));
  }
});

test("the relay cuts a console line to the lengths the shell logs", async () => {
  const source = await readFile(new URL("../../src/commands/support_commands.cpp", import.meta.url), "utf8");
  const shellConstant = (name) => {
    const match = new RegExp(`\\b${name}\\s*=\\s*(\\d+)\\s*;`).exec(source);
    assert.ok(match, `${name} is defined in support_commands.cpp`);
    return Number(match[1]);
  };
  assert.equal(relay.CONSOLE_LEVEL_CHARS, shellConstant("kMaxBrowserLevelChars"));
  assert.equal(relay.CONSOLE_MESSAGE_CHARS, shellConstant("kMaxBrowserMessageChars"));
});
