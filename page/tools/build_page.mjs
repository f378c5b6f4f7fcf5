#!/usr/bin/env node
// Builds the page into a directory of content-tagged files:
//   <out>/index.html, <out>/assets/index-<tag>.js, <out>/assets/index-<tag>.css
// The markup template (page/index.html) gets a module script and a style sheet link in place of its
// "page-assets" marker. The page must hold no inline script: the shell's content security policy
// allows scripts only by the hash of the one script file, so an inline script would never run.
//
// Usage: node page/tools/build_page.mjs --out <dir> [--no-minify]

import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile, rename } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const ASSET_MARKER = "<!-- page-assets -->";

function parseArgs(argv) {
  const options = { out: null, minify: true };
  for (let index = 0; index < argv.length; index++) {
    const arg = argv[index];
    if (arg === "--out") options.out = argv[++index];
    else if (arg === "--no-minify") options.minify = false;
    else throw new Error(`unknown argument: ${arg}`);
  }
  if (!options.out) throw new Error("usage: build_page.mjs --out <dir> [--no-minify]");
  return options;
}

/** Fails on any inline script: a <script> element without a src attribute. */
export function findInlineScripts(html) {
  const inline = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(match[1])) inline.push(match[0].slice(0, 80));
  }
  return inline;
}

export async function buildPage({ out, minify = true }) {
  const outDir = path.resolve(out);
  // Build into a fresh sibling folder and swap it in, so a failed build never leaves a mix of old
  // and new content-tagged files behind.
  const stagingDir = `${outDir}.staging`;
  await rm(stagingDir, { recursive: true, force: true });
  await mkdir(stagingDir, { recursive: true });

  const result = await build({
    entryPoints: { index: path.join(pageDir, "src", "main.ts") },
    outdir: stagingDir,
    entryNames: "assets/[name]-[hash]",
    assetNames: "assets/[name]-[hash]",
    bundle: true,
    format: "esm",
    platform: "browser",
    // WebKitGTK 2.40+ (Debian 12) and current Chromium.
    target: ["safari16", "chrome110"],
    minify,
    sourcemap: false,
    legalComments: "none",
    charset: "utf8",
    metafile: true,
    logLevel: "warning",
    absWorkingDir: pageDir,
  });

  let script = null;
  let style = null;
  for (const [file, info] of Object.entries(result.metafile.outputs)) {
    const rel = path.relative(stagingDir, path.resolve(pageDir, file)).split(path.sep).join("/");
    if (info.entryPoint && rel.endsWith(".js")) {
      script = rel;
      if (info.cssBundle)
        style = path.relative(stagingDir, path.resolve(pageDir, info.cssBundle)).split(path.sep).join("/");
    }
  }
  if (!script) throw new Error("the page build produced no script");

  const template = await readFile(path.join(pageDir, "index.html"), "utf8");
  if (!template.includes(ASSET_MARKER)) throw new Error(`page/index.html lacks the marker ${ASSET_MARKER}`);
  const tags = [`<script type="module" crossorigin src="/${script}"></script>`];
  if (style) tags.push(`<link rel="stylesheet" crossorigin href="/${style}">`);
  const html = template.replace(ASSET_MARKER, tags.join("\n    "));
  const inline = findInlineScripts(html);
  if (inline.length > 0)
    throw new Error(`page/index.html holds inline script, which the policy blocks: ${inline.join(", ")}`);
  await writeFile(path.join(stagingDir, "index.html"), html);

  await rm(outDir, { recursive: true, force: true });
  await rename(stagingDir, outDir);
  return { outDir, script: `/${script}`, style: style ? `/${style}` : null };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const built = await buildPage(parseArgs(process.argv.slice(2)));
    console.log(`page built: ${built.script} ${built.style ?? ""}`.trim());
  } catch (error) {
    console.error(`page build failed: ${error?.message ?? error}`);
    process.exit(1);
  }
}
