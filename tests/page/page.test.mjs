// The built page in a real Chromium under the shell's content security policy: that it loads and
// runs cleanly, its markup at load, the screen switch, and the style rules the script relies on.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { bundleForBrowser, launchBrowser, openPage, pageDist, startPageServer } from "./support/harness.mjs";

let dist;
let server;
let browser;

before(async () => {
  dist = await pageDist();
  const domModule = await bundleForBrowser('import * as dom from "./lib/dom"; window.dom = dom;');
  server = await startPageServer(dist.dir, { "/test/dom.js": { type: "text/javascript", body: domModule } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await dist?.cleanup();
});

// The start-up run holds at its first command, so the page stays as a person sees it while loading.
const HOLD_STARTUP = { answers: { get_startup_info: { deferred: true } } };

async function loadPage(options = {}) {
  const opened = await openPage(browser.context, `${server.origin}/`, HOLD_STARTUP, options);
  await opened.page.waitForLoadState("load");
  return opened;
}

/** Loads the screen-switch module of the page into the page under test (as a same-origin file). */
async function withDom(page) {
  await page.addScriptTag({ url: "/test/dom.js", type: "module" });
  await page.waitForFunction(() => window.dom !== undefined);
}

function visibleScreens(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".screen")]
      .filter((el) => getComputedStyle(el).display !== "none")
      .map((el) => el.id),
  );
}

describe("build output", () => {
  test("three files, content-tagged, referenced from the markup as a module script and a stylesheet", () => {
    const keys = [...server.files.keys()];
    assert.equal(keys.length, 3, keys.join(", "));
    const css = keys.find((key) => key.endsWith(".css"));
    const js = keys.find((key) => key.endsWith(".js"));
    const html = keys.find((key) => key.endsWith(".html"));
    assert.match(css, /^\/assets\/index-[A-Za-z0-9]{8}\.css$/);
    assert.match(js, /^\/assets\/index-[A-Za-z0-9]{8}\.js$/);
    assert.equal(html, "/index.html");
    const markup = server.files.get(html).toString("utf8");
    assert.ok(markup.includes(`<script type="module" crossorigin src="${js}"></script>`), markup);
    assert.ok(markup.includes(`<link rel="stylesheet" crossorigin href="${css}">`), markup);
    assert.equal([...markup.matchAll(/<script\b/g)].length, 1, "no script but the module file");
  });

  test("the page loads and runs under the policy without errors, and the policy really blocks inline script", async () => {
    const { page, problems } = await loadPage();
    // The page's script ran: its wiring switches screens.
    await page.evaluate(() => document.getElementById("btn-back-to-app").click());
    assert.deepEqual(await visibleScreens(page), ["app-screen"]);
    assert.deepEqual(problems, []);
    assert.equal(await page.evaluate(() => window.__policyViolations ?? []).then((list) => list.length), 0);

    // Control: an inline script added to the document is refused, so the check above can fail.
    await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inlineRan = true;";
      document.body.appendChild(script);
    });
    assert.equal(await page.evaluate(() => window.__inlineRan === true), false);
    assert.deepEqual(await page.evaluate(() => window.__policyViolations), ["script-src-elem inline"]);
    await page.close();
  });
});

describe("markup at load", () => {
  let page;
  before(async () => {
    ({ page } = await loadPage());
  });
  after(async () => page?.close());

  test("document head and the three screens, start-up screen alone visible", async () => {
    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      bodyChildren: [...document.body.children].map((el) => `${el.id}.${[...el.classList].join(".")}`),
    }));
    assert.deepEqual(head, {
      lang: "en",
      title: "BRIVANTIX",
      charset: "UTF-8",
      viewport: "width=device-width, initial-scale=1.0",
      bodyChildren: ["startup-screen.screen.active", "app-screen.screen", "diagnostics-screen.screen"],
    });
    assert.deepEqual(await visibleScreens(page), ["startup-screen"]);
  });

  // [id, classes, text at load (null: not checked), hidden at load]
  const elements = [
    ["startup-steps", "startup-steps", "Starting servicesWarming up", false], // the run's first drawing
    ["startup-status", "startup-status", "Initializing...", false],
    ["startup-error", "startup-error hidden", null, true],
    ["error-title", "startup-error-title", "", true],
    ["error-message", "startup-error-summary", "", true],
    ["error-recommendations", "startup-error-recommendations-list", "", true],
    ["btn-retry", "btn btn-primary", "Retry", true],
    ["btn-send-error-report", "btn btn-secondary", "Send Error Report", true],
    ["btn-diagnostics-from-error", "btn btn-secondary", "Open Diagnostics", true],
    ["btn-download-installer", "btn btn-secondary", "Get New Installer", true],
    ["recovery-actions", "recovery-actions hidden", null, true],
    ["recovery-status", "recovery-status", "", true],
    ["btn-download-shell-fix", "btn btn-primary hidden", "Download Repair Update", true],
    ["btn-download-payload-fix", "btn btn-primary hidden", "Try Alternate Repair", true],
    ["recovery-progress", "recovery-progress hidden", null, true],
    ["recovery-progress-fill", "recovery-progress-fill", "", true],
    ["recovery-progress-label", "recovery-progress-label", "", true],
    ["error-report-status", "startup-error-status hidden", "", true],
    ["error-details", "", null, true],
    ["error-details-summary", "", "Technical details", true],
    ["error-raw-message", "startup-error-raw-message hidden", "", true],
    ["error-log", "", "", true],
    ["web-frame", "web-frame", "", true],
    ["version-info", "version-info", "", true],
    ["btn-back-to-app", "btn btn-secondary", "Back to App", true],
    ["service-cards", "service-cards", "", true],
    ["mir-cards", "mir-cards", "", true],
    ["integrations-card", "mir-cards", "", true],
    ["version-card", "runtime-update-card", "", true],
    ["kpi-stats-card", "kpi-stats-card", "", true],
    ["issue-reporting-card", "issue-reporting-card-wrap", "", true],
    ["send-diagnostics-card", "send-diagnostics-card-wrap", "", true],
    ["user-feedback-card", "user-feedback-card-wrap", "", true],
    ["storage-card", "storage-card", "", true],
    ["diagnostics-hint", "diagnostics-hint hidden", "", true],
    ["btn-restart-all", "btn btn-primary", "Restart All Services", true],
    ["export-status", "export-status hidden", "", true],
  ];
  test("every element the script looks up: classes, content and visibility", async () => {
    const found = await page.evaluate(
      (ids) =>
        ids.map((id) => {
          const el = document.getElementById(id);
          if (!el) return [id, null];
          const box = el.getBoundingClientRect();
          return [id, el.className, el.textContent.trim(), box.width === 0 && box.height === 0];
        }),
      elements.map(([id]) => id),
    );
    assert.deepEqual(
      found,
      elements.map(([id, classes, text, hidden], index) => [id, classes, text ?? found[index][2], hidden]),
    );
  });

  test("fixed texts, document order, the closed details disclosure and the frame's sandbox", async () => {
    const facts = await page.evaluate(() => {
      const q = (selector) => document.querySelector(selector);
      const order = (ids) =>
        ids
          .map((id) => document.getElementById(id))
          .every(
            (el, i, all) =>
              i === 0 || (all[i - 1].compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0,
          );
      return {
        logo: q(".startup-container > .logo")?.textContent,
        sectionLabel: q(".startup-error-recommendations > .startup-error-section-label")?.textContent,
        note: q(".startup-error-note")?.textContent,
        titleTag: q("#error-title")?.tagName,
        titleInHeader: q(".startup-error-header > #error-title + #error-message") !== null,
        firstErrorAction: q(".error-actions > .btn")?.id,
        recoveryButtons: [...document.querySelectorAll(".recovery-buttons > .btn")].map((el) => el.id),
        progressBar: q(".recovery-progress > .recovery-progress-bar > #recovery-progress-fill") !== null,
        detailsOpen: q("#error-details").open,
        frameSrc: q("#web-frame").getAttribute("src"),
        frameSandbox: [...q("#web-frame").sandbox].sort(),
        heading: q(".diagnostics-header > h1")?.textContent,
        feedbackRow: [...document.querySelectorAll(".feedback-row > [id]")].map((el) => el.id),
        hintLive: q("#diagnostics-hint").getAttribute("aria-live"),
        startupOrder: order([
          "startup-steps",
          "startup-status",
          "startup-error",
          "btn-retry",
          "recovery-actions",
          "error-report-status",
          "error-details",
        ]),
        diagnosticsOrder: order([
          "version-info",
          "btn-back-to-app",
          "service-cards",
          "mir-cards",
          "integrations-card",
          "version-card",
          "kpi-stats-card",
          "issue-reporting-card",
          "storage-card",
          "diagnostics-hint",
          "btn-restart-all",
          "export-status",
        ]),
      };
    });
    assert.deepEqual(facts, {
      logo: "BRIVANTIX",
      sectionLabel: "Recommended actions",
      note: "If recovery still fails, send an error report and then try a fresh installer from brivanta.com.",
      titleTag: "H2",
      titleInHeader: true,
      firstErrorAction: "btn-retry",
      recoveryButtons: ["btn-download-shell-fix", "btn-download-payload-fix"],
      progressBar: true,
      detailsOpen: false,
      frameSrc: null,
      // Everything the web UI does stays open to it; moving the top window does not (no
      // "allow-top-navigation" of any kind).
      frameSandbox: [
        "allow-downloads",
        "allow-forms",
        "allow-modals",
        "allow-popups",
        "allow-same-origin",
        "allow-scripts",
        "allow-storage-access-by-user-activation",
      ],
      heading: "Diagnostics",
      feedbackRow: ["issue-reporting-card", "send-diagnostics-card", "user-feedback-card"],
      hintLive: "polite",
      startupOrder: true,
      diagnosticsOrder: true,
    });
  });
});

describe("screen switch", () => {
  test("shows exactly the named screen, keeps an already visible one, and leaves notices and the modal open", async () => {
    const { page, problems } = await loadPage();
    await withDom(page);
    const steps = [
      ["diagnostics-screen", ["diagnostics-screen"]],
      ["diagnostics-screen", ["diagnostics-screen"]],
      ["app-screen", ["app-screen"]],
      ["startup-screen", ["startup-screen"]],
    ];
    await page.evaluate(() => {
      const notice = document.createElement("div");
      notice.id = "crash-toast";
      notice.className = "crash-toast";
      notice.textContent = "The analysis service stopped.";
      document.body.appendChild(notice);
    });
    for (const [target, expected] of steps) {
      await page.evaluate((id) => window.dom.showScreen(id), target);
      assert.deepEqual(await visibleScreens(page), expected, `after switching to ${target}`);
      assert.equal(await page.evaluate((id) => window.dom.isScreenActive(id), target), true);
      assert.equal(await page.isVisible("#crash-toast"), true);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("replaceInBody keeps one element per id", async () => {
    const { page } = await loadPage();
    await withDom(page);
    const count = await page.evaluate(() => {
      for (const text of ["first", "second"]) {
        const modal = document.createElement("div");
        modal.id = "consent-modal";
        modal.textContent = text;
        window.dom.replaceInBody(modal);
      }
      return [document.querySelectorAll("#consent-modal").length, document.getElementById("consent-modal").textContent];
    });
    assert.deepEqual(count, [1, "second"]);
    await page.close();
  });
});

describe("style rules", () => {
  test("hidden wins over a class that displays the element", async () => {
    const { page } = await loadPage();
    const displays = await page.evaluate(() => {
      document.getElementById("startup-error").classList.remove("hidden");
      document.getElementById("recovery-actions").classList.remove("hidden");
      return ["recovery-actions", "btn-download-shell-fix", "btn-download-payload-fix", "btn-retry"].map(
        (id) => getComputedStyle(document.getElementById(id)).display,
      );
    });
    assert.deepEqual(displays, ["block", "none", "none", "flex"]);
    await page.close();
  });

  test("an error panel taller than a small window scrolls inside the start-up screen instead of being clipped", async () => {
    const { page } = await loadPage({ viewport: { width: 800, height: 600 } });
    const geometry = await page.evaluate(() => {
      document.getElementById("error-recommendations").innerHTML = "<li>Retry startup</li>".repeat(6);
      document.getElementById("error-log").textContent = "Failed to start web\n".repeat(20);
      document.getElementById("error-details").open = true;
      document.getElementById("startup-error").classList.remove("hidden");
      const screen = document.getElementById("startup-screen");
      const logoTop = document.querySelector(".logo").getBoundingClientRect().top;
      screen.scrollTop = screen.scrollHeight;
      const log = document.getElementById("error-log").getBoundingClientRect();
      return {
        overflows: screen.scrollHeight > screen.clientHeight,
        logoTop,
        logBottomInView: log.bottom <= window.innerHeight,
      };
    });
    assert.equal(geometry.overflows, true);
    assert.ok(geometry.logoTop >= 24, `logo top ${geometry.logoTop}`);
    assert.equal(geometry.logBottomInView, true);
    await page.close();
  });

  // [viewport width, expected notice width]
  const noticeWidths = [
    [400, 352],
    [607, 559],
    [608, 560],
    [1440, 560],
  ];
  for (const [viewportWidth, expected] of noticeWidths) {
    test(`a notice in a ${viewportWidth}px window is ${expected}px wide, 24px above the bottom, centred`, async () => {
      const { page } = await loadPage({ viewport: { width: viewportWidth, height: 700 } });
      const box = await page.evaluate(() => {
        const notice = document.createElement("div");
        notice.className = "update-toast";
        notice.style.animation = "none";
        notice.textContent = "Update ready";
        document.body.appendChild(notice);
        const rect = notice.getBoundingClientRect();
        return { width: rect.width, left: rect.left, bottomGap: window.innerHeight - rect.bottom };
      });
      assert.deepEqual(box, { width: expected, left: (viewportWidth - expected) / 2, bottomGap: 24 });
      await page.close();
    });
  }

  test("a later notice covers an earlier one and the modal covers both", async () => {
    const { page } = await loadPage();
    const topmost = await page.evaluate(() => {
      const add = (id, className) => {
        const el = document.createElement("div");
        el.id = id;
        el.className = className;
        el.style.animation = "none";
        el.textContent = id;
        document.body.appendChild(el);
        return el;
      };
      const crash = add("crash-toast", "crash-toast");
      add("update-toast", "update-toast");
      const rect = crash.getBoundingClientRect();
      const at = () => document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2)?.id;
      const before = at();
      add("consent-modal", "modal-overlay consent-modal");
      return [before, at()];
    });
    assert.deepEqual(topmost, ["update-toast", "consent-modal"]);
    await page.close();
  });

  // [dashboard content width, expected columns]: one column below 656px, one more per 336px.
  const dashboards = [
    [655, 1],
    [656, 2],
    [991, 2],
    [992, 3],
    [1328, 4],
  ];
  for (const [contentWidth, columns] of dashboards) {
    test(`the diagnostics dashboard at ${contentWidth}px has ${columns} column(s)`, async () => {
      // The screen has 24px padding on each side.
      const { page } = await loadPage({ viewport: { width: contentWidth + 48, height: 800 } });
      await withDom(page);
      const layout = await page.evaluate(() => {
        window.dom.showScreen("diagnostics-screen");
        const cards = document.getElementById("service-cards");
        for (const name of ["analysis", "control-plane", "web"]) {
          const card = document.createElement("div");
          card.className = "service-card";
          card.textContent = name;
          cards.appendChild(card);
        }
        const dashboard = document.querySelector(".diagnostics-dashboard");
        return {
          width: dashboard.getBoundingClientRect().width,
          columns: getComputedStyle(dashboard).gridTemplateColumns.split(" ").length,
        };
      });
      assert.deepEqual(layout, { width: contentWidth, columns });
      await page.close();
    });
  }

  test("theme, step marks and badge colours", async () => {
    const { page } = await loadPage();
    const colours = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const theme = Object.fromEntries(
        [
          "--bg",
          "--surface",
          "--primary",
          "--success",
          "--error",
          "--warning",
          "--text",
          "--text-muted",
          "--border",
          "--radius",
          "--radius-sm",
        ].map((name) => [name, root.getPropertyValue(name).trim()]),
      );
      const steps = document.getElementById("startup-steps");
      steps.innerHTML = ["pending", "active", "done", "failed"]
        .map(
          (status) =>
            `<div class="step ${status}" data-step="${status}"><div class="step-indicator"></div><div class="step-label">${status}</div></div>`,
        )
        .join("");
      const labels = Object.fromEntries(
        [...steps.querySelectorAll(".step")].map((row) => [
          row.dataset.step,
          getComputedStyle(row.querySelector(".step-label")).color,
        ]),
      );
      const badge = (state) => {
        const el = document.createElement("span");
        el.className = `status-badge status-${state}`;
        document.body.appendChild(el);
        const style = getComputedStyle(el);
        return [style.color, style.backgroundColor];
      };
      const badges = Object.fromEntries(
        ["starting", "up_to_date", "missing", "downloading", "stopped", "unknown"].map((s) => [s, badge(s)]),
      );
      return { theme, labels, badges, bodyOverflow: getComputedStyle(document.body).overflow };
    });
    assert.deepEqual(colours, {
      theme: {
        "--bg": "#0d0d0d",
        "--surface": "#1a1a1a",
        "--primary": "#6366f1",
        "--success": "#22c55e",
        "--error": "#ef4444",
        "--warning": "#f59e0b",
        "--text": "#f5f5f5",
        "--text-muted": "#9ca3af",
        "--border": "#2a2a2a",
        "--radius": "8px",
        "--radius-sm": "6px",
      },
      labels: {
        pending: "rgb(156, 163, 175)",
        active: "rgb(245, 245, 245)",
        done: "rgb(156, 163, 175)",
        failed: "rgb(239, 68, 68)",
      },
      badges: {
        starting: ["rgb(245, 158, 11)", "rgba(245, 158, 11, 0.2)"],
        up_to_date: ["rgb(34, 197, 94)", "rgba(34, 197, 94, 0.2)"],
        missing: ["rgb(239, 68, 68)", "rgba(239, 68, 68, 0.2)"],
        downloading: ["rgb(165, 180, 252)", "rgba(99, 102, 241, 0.18)"],
        stopped: ["rgb(156, 163, 175)", "rgba(156, 163, 175, 0.2)"],
        unknown: ["rgb(245, 245, 245)", "rgba(0, 0, 0, 0)"],
      },
      bodyOverflow: "hidden",
    });
    await page.close();
  });
});
