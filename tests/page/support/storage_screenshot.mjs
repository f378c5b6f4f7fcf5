#!/usr/bin/env node
// A screenshot of the diagnostics screen's storage card for a person to look at, drawn by the
// page's own code with the fake shell: node tests/page/support/storage_screenshot.mjs <out-dir>
// The card is drawn with Logs 500 MB, analysis artifacts 100 MB and the database 50 MB, then
// redrawn after "Clear Artifacts" left the artifacts at 0 B, which puts the database tile before
// the artifacts tile; storage-card-reordered.png shows the card after that redraw, each button in
// its own tile, and the question each of the two swapped buttons asks is printed (and cancelled).

import { mkdir } from "node:fs/promises";
import path from "node:path";
import { openPage, startPageSession } from "./harness.mjs";

const [outDir = "page-screenshots"] = process.argv.slice(2);
await mkdir(outDir, { recursive: true });
const MB = 1048576;
const item = (key, label, size, detail, cleanup) => ({ key, label, size_bytes: size, detail, cleanup, path: `/home/user/.brivantix/${key}` });
const report = (artifacts) => ({
  app_version: "0.2.23",
  analysis: { name: "analysis", status: "Healthy", port: 8765, pid: 101 },
  control_plane: { name: "control-plane", status: "Healthy", port: 8766, pid: 102 },
  web: { name: "web", status: "Healthy", port: 3000, pid: 103 },
  issue_reporting: { reporter_active: true },
  storage: {
    total_bytes: 550 * MB + artifacts,
    items: [
      item("logs", "Logs", 500 * MB, "Service logs of the three local services.", "Clearing removes old log files."),
      item("analysis_artifacts", "Total opened jams size", artifacts, "Proxies, waveforms and peaks.", "Regenerated when a jam opens."),
      item("database", "Database", 50 * MB, "Jams, ratings and tags.", "A reset deletes all jam data."),
    ],
  },
  // No control plane port: the integrations card shows its fallback without a request.
  config: { vexmold_home: "/home/user/.brivantix" },
});
const answers = {
  get_startup_info: { value: { startup_recovery: {} } },
  get_issue_reporting_prompt_state: { value: { consent_enabled: true, prompt_completed: true } },
  start_services: { deferred: true },
  get_diagnostics: { value: report(100 * MB) },
  get_issue_reporting_consent: { value: true },
  get_issue_reporting_status: { value: { consent_enabled: true, reporter_active: true } },
  get_last_event_id: { value: null },
};
const order = (page) =>
  page.evaluate(() => [...document.querySelectorAll("#storage-card .storage-item")].map((tile) => tile.dataset.storageKey).join(" "));

const { server, browser, close } = await startPageSession();
try {
  const { page, problems } = await openPage(
    browser.context,
    `${server.origin}/`,
    { answers },
    {
      beforeGoto: async (p) => {
        await p.clock.install();
        await p.clock.pauseAt(Date.now() + 60000);
      },
    },
  );
  await page.waitForFunction(() => window.__fakeShell.commands().includes("start_services"));
  await page.evaluate(() => window.__fakeShell.fire("brivanta://open-diagnostics", null));
  await page.waitForFunction(() => document.querySelectorAll("#storage-card .storage-item").length === 4);
  const before = await order(page);
  await page.evaluate((next) => window.__fakeShell.setAnswer("get_diagnostics", { value: next }), report(0));
  await page.clock.runFor(3000);
  await page.waitForFunction(
    (previous) => [...document.querySelectorAll("#storage-card .storage-item")].map((tile) => tile.dataset.storageKey).join(" ") !== previous,
    before,
  );
  await page.locator("#storage-card").screenshot({ path: path.join(outDir, "storage-card-reordered.png"), animations: "disabled" });
  console.log(`tiles before: ${before}\ntiles after:  ${await order(page)}`);
  for (const id of ["btn-clean-analysis-inline", "btn-reset-database-inline"]) {
    const caption = await page.textContent(`#${id}`);
    const dialog = page.waitForEvent("dialog");
    const clicked = page.click(`#${id}`);
    const shown = await dialog;
    console.log(`"${caption}" asks: ${shown.message()}`);
    await shown.dismiss();
    await clicked;
  }
  if (problems.length > 0) console.error(problems.join("\n"));
  console.log(`screenshot in ${path.resolve(outDir)}`);
  await page.clock.resume();
} finally {
  await close();
}
