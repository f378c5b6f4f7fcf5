#!/usr/bin/env node
// Screenshots of the update handling for a person to look at, drawn by the page's own code with the
// fake shell: node tests/page/support/update_screenshots.mjs <out-dir>
// Writes update-recovery-offer.png (both repairs offered), update-recovery-progress.png (a shell
// repair part way through) and update-card.png (the App Update card after a manual check, with the
// shell update notice).

import { mkdir } from "node:fs/promises";
import path from "node:path";
import { launchBrowser, openPage, pageDist, startPageServer } from "./harness.mjs";

const [outDir = "page-screenshots"] = process.argv.slice(2);
await mkdir(outDir, { recursive: true });
const dist = await pageDist();
const server = await startPageServer(dist.dir);
const browser = await launchBrowser();
const shot = (page, name) => page.screenshot({ path: path.join(outDir, name), animations: "disabled", fullPage: true });
const handle = (version) => ({ rid: 1, currentVersion: "0.2.23", version, date: null, body: null, rawJson: {} });
const base = {
  get_startup_info: { value: { startup_recovery: { current_shell_version: "0.2.23" } } },
  get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
  get_web_url: { value: "http://127.0.0.1:9/" },
};
const problems = [];
try {
  {
    const opened = await openPage(browser.context, `${server.origin}/`, {
      answers: {
        ...base,
        start_services: { error: "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater." },
        "plugin:updater|check": { value: handle("0.2.24") },
        probe_online_payload_repair: { value: { available: true, payload_version: "2.0.0" } },
        mark_auto_attempted_shell_update: { value: null },
        "plugin:updater|download_and_install": { deferred: true },
      },
    });
    problems.push(...opened.problems);
    const page = opened.page;
    await page.waitForFunction(() => !document.getElementById("recovery-actions").classList.contains("hidden"));
    await shot(page, "update-recovery-offer.png");
    await page.click("#btn-download-shell-fix");
    await page.waitForFunction(() => window.__fakeShell.commands().includes("plugin:updater|download_and_install"));
    await page.evaluate(() => {
      const call = window.__fakeShell.calls.find((c) => c.cmd === "plugin:updater|download_and_install");
      const id = call.args.onEvent.__brxChannel;
      window.__fakeShell.sendChannel(id, { event: "Started", data: { contentLength: 50_000_000 } });
      window.__fakeShell.sendChannel(id, { event: "Progress", data: { chunkLength: 12_345_678 } });
    });
    await page.waitForFunction(() => document.getElementById("recovery-progress-label").textContent !== "");
    await shot(page, "update-recovery-progress.png");
    await page.close();
  }
  {
    const report = {
      app_version: "0.2.23",
      app_update: {
        current_version: "0.2.23",
        status: "up_to_date",
        last_checked_unix_seconds: 1765620000,
        technical_details: { running_runtime_version: "1.4.0", runtime_manifest_source: "BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL" },
      },
      runtime_updates: { status: "up_to_date" },
    };
    const opened = await openPage(
      browser.context,
      `${server.origin}/`,
      {
        answers: {
          ...base,
          start_services: { value: [] },
          check_runtime_payload_updates: { value: { status: "up_to_date", detail: "Runtime payload 1.4.0 is current." } },
          get_diagnostics: { value: report },
          mark_pending_shell_update: { value: null },
        },
        update: handle("0.2.24"),
      },
      { beforeGoto: (page) => page.clock.install() },
    );
    problems.push(...opened.problems);
    const page = opened.page;
    await page.waitForFunction(() => window.__fakeShell.commands().includes("start_services"));
    await page.evaluate(() => {
      window.__fakeShell.fire("brivanta://health-update", { analysis: true, control_plane: true, web: true, all_healthy: true });
    });
    await page.waitForFunction(() => document.getElementById("app-screen").classList.contains("active"));
    await page.evaluate(() => {
      for (const screen of document.querySelectorAll(".screen")) screen.classList.remove("active");
      document.getElementById("diagnostics-screen").classList.add("active");
    });
    await page.clock.runFor(2000);
    await page.waitForFunction(() => document.getElementById("shell-update-toast") !== null);
    await page.evaluate((u) => window.__fakeShell.setAnswer("plugin:updater|check", { value: u }), handle("0.2.25"));
    await page.click("#btn-version-check-all");
    await page.waitForFunction(() => document.getElementById("btn-app-update-download") !== null);
    await page.evaluate(() => (document.querySelector("#version-card details").open = true));
    await shot(page, "update-card.png");
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
  await dist.cleanup();
}
if (problems.length > 0) console.log(`problems: ${problems.join("; ")}`);
console.log(`screenshots in ${outDir}`);
