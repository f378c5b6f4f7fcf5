#!/usr/bin/env node
// Takes screenshots of the built page in headless Chromium for a person to look at:
//   node tests/page/support/screenshot.mjs <out-dir> [width height]
// Writes startup-load.png (the page as it loads), startup-steps.png (a start-up run in progress)
// and startup-error.png (the error panel with its recovery block), drawn with sample content.

import { mkdir } from "node:fs/promises";
import path from "node:path";
import { openPage, startPageSession } from "./harness.mjs";

const [outDir = "page-screenshots", width = "1440", height = "900"] = process.argv.slice(2);
await mkdir(outDir, { recursive: true });
const { server, browser, close } = await startPageSession();
try {
  const { page, problems } = await openPage(
    browser.context,
    `${server.origin}/`,
    {},
    {
      viewport: { width: Number(width), height: Number(height) },
    },
  );
  await page.waitForLoadState("load");
  await page.screenshot({ path: path.join(outDir, "startup-load.png") });

  await page.evaluate(() => {
    const row = (id, status, label, mark) =>
      `<div class="step ${status}" data-step="${id}"><div class="step-indicator">${mark}</div><div class="step-label">${label}</div></div>`;
    document.getElementById("startup-steps").innerHTML =
      row("prepare-runtime", "done", "Preparing runtime", '<span class="check">✓</span>') +
      row("services", "active", "Starting services", '<span class="spinner"></span>') +
      row("healthy", "pending", "Warming up", '<span class="dot"></span>');
    document.getElementById("startup-status").textContent = "Starting services...";
  });
  await page.screenshot({ path: path.join(outDir, "startup-steps.png"), animations: "disabled" });

  await page.evaluate(() => {
    const set = (id, text) => (document.getElementById(id).textContent = text);
    document.querySelector('[data-step="services"]').className = "step failed";
    document.querySelector('[data-step="services"] .step-indicator').innerHTML = '<span class="fail">✕</span>';
    set("startup-status", "Recovery options available");
    set("error-title", "A local service could not be started");
    set(
      "error-message",
      "BRIVANTIX could not launch one or more required background services. Diagnostics can show which service failed.",
    );
    document.getElementById("error-recommendations").innerHTML = [
      "Retry startup",
      "Open Diagnostics",
      "Send Error Report",
    ]
      .map((text) => `<li>${text}</li>`)
      .join("");
    set("error-raw-message", "Failed to start web: address already in use");
    document.getElementById("error-raw-message").classList.remove("hidden");
    set("error-log", "Failed to start web: address already in use");
    document.getElementById("error-details").open = true;
    set("recovery-status", "A repair update (0.2.24) is available.");
    document.getElementById("recovery-actions").classList.remove("hidden");
    document.getElementById("btn-download-shell-fix").classList.remove("hidden");
    document.getElementById("recovery-progress").classList.remove("hidden");
    document.getElementById("recovery-progress-fill").style.width = "42%";
    set("recovery-progress-label", "Downloading 42%");
    document.getElementById("startup-error").classList.remove("hidden");
  });
  await page.screenshot({ path: path.join(outDir, "startup-error.png"), animations: "disabled", fullPage: true });
  if (problems.length > 0) console.error(problems.join("\n"));
  console.log(`screenshots in ${path.resolve(outDir)}`);
} finally {
  await close();
}
