#!/usr/bin/env node
// Screenshots of the start-up road for a person to look at, drawn by the page's own code with the
// fake shell: node tests/page/support/road_screenshots.mjs <out-dir>
// Writes road-startup-mid-run.png, road-failure-panel.png, road-consent-modal.png and
// road-web-ui.png (a stand-in web UI served on 127.0.0.1 in the frame).

import { mkdir } from "node:fs/promises";
import path from "node:path";
import { launchBrowser, openPage, pageDist, startPageServer } from "./harness.mjs";
import { startWebUiStub, stubFrame } from "./web_ui_stub.mjs";

const [outDir = "page-screenshots"] = process.argv.slice(2);
await mkdir(outDir, { recursive: true });
const dist = await pageDist();
const server = await startPageServer(dist.dir);
const webUi = await startWebUiStub();
const browser = await launchBrowser();
const shot = (page, name) => page.screenshot({ path: path.join(outDir, name), animations: "disabled", fullPage: true });
const answers = (extra) => ({
  get_startup_info: { value: { startup_recovery: { current_shell_version: "0.2.23" } } },
  get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
  start_services: { deferred: true },
  get_web_url: { value: webUi.origin },
  ...extra,
});
const problems = [];
try {
  {
    const opened = await openPage(browser.context, `${server.origin}/`, { answers: answers() });
    problems.push(...opened.problems);
    const page = opened.page;
    await page.waitForFunction(() => window.__fakeShell.commands().includes("start_services"));
    await page.evaluate(() => {
      window.__fakeShell.fire("brivanta://startup-step", { step: "extracting-payload", status: "active" });
      window.__fakeShell.fire("brivanta://startup-step", { step: "extracting-payload", status: "done" });
      window.__fakeShell.fire("brivanta://health-update", { analysis: true, control_plane: false, web: false, all_healthy: false });
    });
    await shot(page, "road-startup-mid-run.png");
    await page.evaluate(() => {
      window.__fakeShell.settle("start_services", { value: [] });
      window.__fakeShell.fire("brivanta://health-update", { analysis: true, control_plane: true, web: true, all_healthy: true });
    });
    await page.waitForFunction(() => document.getElementById("app-screen").classList.contains("active"));
    await stubFrame(page, webUi.origin, "/");
    await shot(page, "road-web-ui.png");
    await page.close();
  }
  {
    const opened = await openPage(browser.context, `${server.origin}/`, {
      answers: answers({ start_services: { error: "Failed to start web (next): spawn <node> failed: No such file or directory (os error 2)" } }),
    });
    problems.push(...opened.problems);
    const page = opened.page;
    await page.waitForFunction(() => !document.getElementById("startup-error").classList.contains("hidden"));
    await page.evaluate(() => (document.getElementById("error-details").open = true));
    await shot(page, "road-failure-panel.png");
    await page.close();
  }
  {
    const opened = await openPage(browser.context, `${server.origin}/`, {
      answers: answers({ get_issue_reporting_prompt_state: { value: { consent_enabled: false, prompt_completed: false } } }),
    });
    problems.push(...opened.problems);
    const page = opened.page;
    await page.waitForSelector("#consent-modal");
    await shot(page, "road-consent-modal.png");
    await page.close();
  }
  if (problems.length > 0) console.error(problems.join("\n"));
  console.log(`screenshots in ${path.resolve(outDir)}`);
} finally {
  await browser.close();
  await server.close();
  await webUi.close();
  await dist.cleanup();
}
