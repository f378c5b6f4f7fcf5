// Shared fixture of the page tests: the built page served by a loopback HTTP server (port 0) with
// the shell's content security policy, a fresh headless Chromium, and the fake shell injected into
// every page before its scripts run.

import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "esbuild";
import { chromium } from "playwright-core";
import { installFakeShell } from "./fake_shell.mjs";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const pageSrc = path.join(repoRoot, "page", "src");

// The window's policy as the shell configures it; the shell adds the script hash to script-src.
export const BASE_POLICY =
  "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; frame-src http://127.0.0.1:*; " +
  "img-src 'self' data: http://127.0.0.1:*";

export function cspHash(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

export function policyWithHashes(hashes) {
  return BASE_POLICY.replace(
    "script-src 'self' 'unsafe-inline'",
    `script-src 'self' 'unsafe-inline' ${hashes.join(" ")}`,
  );
}

/** The built page: the build tree's copy when ctest names it, else a fresh build in a temp dir. */
export async function pageDist() {
  const fromBuild = process.env.BRX_PAGE_DIST;
  if (fromBuild && existsSync(path.join(fromBuild, "index.html"))) return { dir: fromBuild, cleanup: async () => {} };
  const temp = await mkdtemp(path.join(os.tmpdir(), "brx-page-dist-"));
  const { buildPage } = await import(pathToFileURL(path.join(repoRoot, "page", "tools", "build_page.mjs")).href);
  await buildPage({ out: path.join(temp, "dist") });
  return { dir: path.join(temp, "dist"), cleanup: () => rm(temp, { recursive: true, force: true }) };
}

/** Bundles a few lines that import page modules into one browser module (test-only code). */
export async function bundleForBrowser(contents) {
  const result = await build({
    stdin: { contents, resolveDir: pageSrc, loader: "ts", sourcefile: "under-test.ts" },
    bundle: true,
    format: "esm",
    platform: "browser",
    target: ["chrome110"],
    write: false,
    logLevel: "silent",
  });
  return result.outputFiles[0].text;
}

/** Compiles a page module for Node and imports it. */
export async function importPageModule(relativePath) {
  const result = await build({
    entryPoints: [path.join(pageSrc, relativePath)],
    bundle: true,
    format: "esm",
    platform: "neutral",
    write: false,
    logLevel: "silent",
  });
  const source = result.outputFiles[0].text;
  return import(`data:text/javascript;base64,${Buffer.from(source).toString("base64")}`);
}

const MIME = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

async function listFiles(dir, base = dir) {
  const out = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...(await listFiles(full, base)));
    else out.push(path.relative(base, full).split(path.sep).join("/"));
  }
  return out;
}

/**
 * Serves the built page from memory on 127.0.0.1, port 0. HTML goes out with the shell's policy
 * and the hash of every script file of the page; `extra` adds test-only routes (path -> {body, type}).
 */
export async function startPageServer(distDir, extra = {}) {
  const files = new Map();
  for (const rel of await listFiles(distDir)) files.set(`/${rel}`, await readFile(path.join(distDir, rel)));
  const scriptHashes = [...files].filter(([key]) => key.endsWith(".js")).map(([, bytes]) => cspHash(bytes));
  const policy = policyWithHashes(scriptHashes);
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    let key = decodeURIComponent(url.pathname);
    let body;
    let type;
    if (Object.prototype.hasOwnProperty.call(extra, key)) {
      ({ body, type } = extra[key]);
    } else {
      if (key === "/") key = "/index.html";
      if (!files.has(key)) key = "/index.html"; // the shell serves the markup for unknown paths too
      body = files.get(key);
      type = MIME[path.extname(key)] ?? "application/octet-stream";
    }
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers);
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    files,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** A fresh headless Chromium with its own profile folder, removed on close. */
export async function launchBrowser() {
  const profile = await mkdtemp(path.join(os.tmpdir(), "brx-chromium-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.BRX_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 900 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** The built page on its server and a fresh browser, for scripts; `close` ends all three. */
export async function startPageSession() {
  const dist = await pageDist();
  const server = await startPageServer(dist.dir);
  const browser = await launchBrowser();
  return {
    server,
    browser,
    close: async () => {
      await browser.close();
      await server.close();
      await dist.cleanup();
    },
  };
}

/**
 * Opens a page with the fake shell installed. Console errors, page errors and policy violations
 * are collected in `problems`, so a test can insist that the page ran cleanly.
 */
export async function openPage(context, url, shellConfig = {}, { viewport, withShell = true, beforeGoto } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  if (withShell) await page.addInitScript({ content: `(${installFakeShell})(${JSON.stringify(shellConfig)});` });
  await page.addInitScript({
    content:
      "document.addEventListener('securitypolicyviolation', (e) => " +
      "{ (window.__policyViolations ||= []).push(e.violatedDirective + ' ' + e.blockedURI); });",
  });
  // A test may install fake timers or more init scripts before the page's first script runs.
  if (beforeGoto) await beforeGoto(page);
  await page.goto(url);
  return { page, problems };
}
