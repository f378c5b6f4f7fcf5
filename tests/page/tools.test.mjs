// The page build's tools on small fixture folders: what the asset table generator accepts, hashes
// and refuses, and the build's own refusal of inline script.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { pathToFileURL } from "node:url";
import { brotliDecompressSync } from "node:zlib";
import { repoRoot } from "./support/harness.mjs";

const tools = path.join(repoRoot, "page", "tools");
let gen;
let buildTool;
let temp;

before(async () => {
  gen = await import(pathToFileURL(path.join(tools, "gen_assets.mjs")).href);
  buildTool = await import(pathToFileURL(path.join(tools, "build_page.mjs")).href);
  temp = await mkdtemp(path.join(os.tmpdir(), "brx-page-tools-"));
});
after(async () => rm(temp, { recursive: true, force: true }));

async function fixture(name, files) {
  const dir = path.join(temp, name);
  for (const [rel, content] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(dir, rel)), { recursive: true });
    await writeFile(path.join(dir, rel), content);
  }
  return dir;
}

const sha = (text) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

describe("asset table generator", () => {
  test("compresses every file under its absolute key and hashes scripts and inline styles", async () => {
    const script = "console.log('page');\n";
    const dir = await fixture("ok", {
      "index.html":
        '<html><head><script type="module" src="/assets/index-A.js"></script><style>body{margin:0}</style></head></html>',
      "assets/index-A.js": script,
      "assets/index-A.css": "body{color:red}",
      "assets/logo.svg": "<svg/>",
    });
    const collected = await gen.collectAssets(dir);
    assert.deepEqual(
      collected.assets.map((asset) => [asset.key, asset.mimeType]),
      [
        ["/assets/index-A.css", "text/css"],
        ["/assets/index-A.js", "text/javascript"],
        ["/assets/logo.svg", "image/svg+xml"],
        ["/index.html", "text/html"],
      ],
    );
    for (const asset of collected.assets)
      assert.deepEqual(brotliDecompressSync(asset.compressed), asset.bytes, asset.key);
    assert.deepEqual(collected.scriptHashes, [sha(script)]);
    assert.deepEqual(collected.styleHashes, [sha("body{margin:0}")]);
    const source = gen.renderCpp(collected);
    assert.match(source, /std::span<const std::string_view> style_csp_hashes\(\) \{ return kStyleHashes; \}/);
  });

  const refusals = [
    ["an inline script in the markup", { "index.html": "<script>alert(1)</script>" }, /inline script/],
    ["a folder without markup", { "assets/index-A.js": "1" }, /has no index\.html/],
  ];
  for (const [name, files, message] of refusals) {
    test(`refuses ${name}`, async () => {
      const dir = await fixture(name.replace(/\W+/g, "-"), files);
      await assert.rejects(gen.collectAssets(dir), message);
    });
  }

  test("string literals escape quotes, backslashes, question marks and every non-printable byte", () => {
    const literal = gen.cppStringLiteral(Buffer.from([0x22, 0x5c, 0x3f, 0x3f, 0x3d, 0x00, 0x31, 0x0a, 0xff, 0x41]));
    assert.equal(literal, '"\\"\\\\\\?\\?=\\0001\\012\\377A"');
  });
});

describe("page build", () => {
  const markups = [
    ['<script src="/x.js"></script>', []],
    ['<script type="module" crossorigin src="/assets/index-A.js"></script>', []],
    ["<script>window.x = 1</script>", ["<script>window.x = 1</script>"]],
    ["<SCRIPT type=\"module\">import './a.js'</SCRIPT>", ["<SCRIPT type=\"module\">import './a.js'</SCRIPT>"]],
  ];
  for (const [html, inline] of markups) {
    test(`finds ${inline.length} inline script(s) in ${html}`, () => {
      assert.deepEqual(buildTool.findInlineScripts(html), inline);
    });
  }
});
