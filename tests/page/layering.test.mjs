// The direction of the page's imports: `lib/` and `bridge/` at the ground, the feature folders
// above them reaching each other only through the seam `app/hooks.ts`, and `app/` with `main.ts`
// on top wiring the features together. The import lines are read with TypeScript's own
// pre-processor, so type-only, re-exporting, side-effect and dynamic imports all count.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import ts from "typescript";
import { pageSrc } from "./support/harness.mjs";

const GROUND = new Set(["lib", "bridge"]);
const FEATURES = new Set(["startup", "consent", "relay", "window", "diagnostics", "updates", "notices"]);
const SEAM = "app/hooks.ts";

/** The folder a page path (relative to page/src, "/"-separated) belongs to; "" for main.ts. */
function folderOf(relative) {
  const slash = relative.indexOf("/");
  return slash < 0 ? "" : relative.slice(0, slash);
}

/** The import specifiers of one source text. */
function importsOf(source) {
  return ts.preProcessFile(source, true, true).importedFiles.map((file) => file.fileName);
}

/** The page path an import of `from` names, completed as the bundler does (".ts", "/index.ts"). */
function resolve(from, specifier) {
  const joined = path.posix.normalize(path.posix.join(path.posix.dirname(from), specifier));
  if (path.posix.extname(joined) !== "") return joined;
  return existsSync(path.join(pageSrc, `${joined}.ts`)) ? `${joined}.ts` : `${joined}/index.ts`;
}

/** Why this import breaks the direction, or null when it keeps it. */
function violation(from, specifier) {
  if (!specifier.startsWith(".")) return null; // a package, not a folder of the page
  const target = resolve(from, specifier);
  if (target.startsWith("../")) return `${from} imports ${specifier}, outside the page`;
  const own = folderOf(from);
  const theirs = folderOf(target);
  if (target.endsWith(".css")) return null;
  if (own === "" || (own === "app" && from !== SEAM)) return null; // the wiring may import anything
  if (GROUND.has(own) || from === SEAM) {
    return GROUND.has(theirs) ? null : `${from} rests on lib/ and bridge/ alone, yet imports ${target}`;
  }
  if (!FEATURES.has(own)) return `${from} lies in a folder that is neither ground, feature nor app`;
  if (theirs === own || GROUND.has(theirs) || target === SEAM) return null;
  return `${from} imports ${target}: a feature reaches another feature or the app only through ${SEAM}`;
}

async function sources(dir, base = dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await sources(full, base)));
    else if (entry.name.endsWith(".ts")) out.push(path.relative(base, full).split(path.sep).join("/"));
  }
  return out;
}

describe("import direction of page/src", () => {
  test("every import keeps the direction", async () => {
    const files = await sources(pageSrc);
    assert.ok(files.includes("main.ts") && files.includes(SEAM), "the page's sources are found");
    const broken = [];
    for (const file of files) {
      for (const specifier of importsOf(await readFile(path.join(pageSrc, file), "utf8"))) {
        const why = violation(file, specifier);
        if (why) broken.push(why);
      }
    }
    assert.deepEqual(broken, []);
  });

  test("the check sees every kind of import line", () => {
    const source = [
      'import type { A } from "../app/init";',
      "import {",
      "  b,",
      '} from "../consent/consent";',
      'export { c } from "../updates";',
      'import "../notices/crash_notice";',
      'const d = () => import("../relay/frame_relay");',
      'import { e } from "../app/hooks";',
      'import { f } from "../lib/dom";',
      'import { g } from "./cards";',
    ].join("\n");
    const found = importsOf(source).map((specifier) => violation("diagnostics/screen.ts", specifier) !== null);
    assert.deepEqual(found, [true, true, true, true, true, false, false, false]);
    // [importing file, specifier, breaks the direction]
    const cases = [
      ["app/hooks.ts", "../startup/failure", true],
      ["app/hooks.ts", "../lib/dom", false],
      ["lib/dom.ts", "../app/hooks", true],
      ["bridge/index.ts", "./core", false],
      ["app/init.ts", "../diagnostics/screen", false],
      ["main.ts", "./styles/base.css", false],
      ["extras/thing.ts", "../lib/dom", true],
    ];
    for (const [from, specifier, broken] of cases) {
      assert.equal(violation(from, specifier) !== null, broken, `${from} -> ${specifier}`);
    }
  });
});
