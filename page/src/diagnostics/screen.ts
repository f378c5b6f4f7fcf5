// The diagnostics screen: the state of the three services, the analysis back ends, the Ableton
// integrations, the metrics, the storage card with its clean-ups, the three issue-reporting panels
// and the restart of all services. Everything comes from `get_diagnostics` (plus the control
// plane's "/capabilities"), read once at every arrival on the screen and then every 3 seconds while
// it stays shown, through one single-flight loader, so a slow report is joined, never stacked.
// The arrival and every refresh asked for by an action (a clean-up, a database reset, the update
// card's check or download) ask the shell to measure the storage afresh; the 3-second ticks take
// the figures of its last walk of the data directory.
//
// The panels are mounted by the first refresh that completes, not merely by the first report: a
// first load that fails after its report arrived must not leave them as placeholders for good.
// The restart is `restart_services` followed by the whole start-up sequence on the start-up
// screen, as at page load, so a shell update downloaded meanwhile is applied by it too.

import { pageHooks } from "../app/hooks";
import { getCurrentWindow, invoke, LogicalSize } from "../bridge";
import { byId, setHidden, showScreen } from "../lib/dom";
import { escapeHtml, failureText } from "../lib/helpers";
import {
  backendCard,
  hintText,
  loadingPlaceholder,
  metricsCard,
  serviceCards,
  type DiagnosticsReport,
} from "./cards";
import { integrationsMarkup } from "./integrations";
import { replaceMarkup } from "./markup";
import { createSingleFlightLoader, createVisibilityRefresher, type RefreshOptions } from "./loader";
import { drawStorageCard } from "./storage";
import { mountFeedbackPanel, mountSupportReportPanel } from "./support";

const CONTAINERS: [id: string, placeholder: string][] = [
  ["service-cards", "Checking services..."],
  ["mir-cards", "Checking MIR backends..."],
  ["integrations-card", "Checking integrations..."],
  ["version-card", "Checking app update..."],
  ["storage-card", "Calculating storage usage..."],
  ["issue-reporting-card", "Loading preferences..."],
  ["send-diagnostics-card", "Loading support report..."],
  ["user-feedback-card", "Loading feedback..."],
  ["kpi-stats-card", "Loading metrics..."],
];

let lastReport: DiagnosticsReport | null = null;
// A refresh has drawn every card once; failures after that go to the status line.
let cardsDrawn = false;
let panelsMounted = false;

/** The most recent report that `get_diagnostics` answered, or null. */
export function lastDiagnosticsReport(): DiagnosticsReport | null {
  return lastReport;
}

/** The diagnostics status line. */
export function showDiagnosticsStatus(text: string): void {
  const line = byId("export-status");
  if (!line) return;
  line.textContent = text;
  setHidden(line, false);
}

function fill(id: string, html: string): void {
  const element = byId(id);
  if (element) replaceMarkup(element, html);
}

function drawHint(report: DiagnosticsReport): void {
  const hint = byId("diagnostics-hint");
  if (!hint) return;
  const text = hintText(report);
  if (hint.textContent !== (text ?? "")) hint.textContent = text ?? "";
  setHidden(hint, text === null);
}

function showFirstLoadFailure(message: string): void {
  fill("service-cards", `<div class="diagnostics-error">${escapeHtml(`Failed to load diagnostics: ${message}`)}</div>`);
  for (const [id] of CONTAINERS) if (id !== "service-cards") fill(id, "");
  // The panels' containers were emptied with the rest: the next refresh draws them anew.
  panelsMounted = false;
}

export interface DirectRefreshOptions {
  /** The consent, support-report and feedback panels are redrawn too. */
  panelRefresh?: boolean;
  /** The shell measures the storage afresh instead of answering its last figures. */
  fresh?: boolean;
}

/**
 * One diagnostics refresh. Never rejects: a failure is shown, as a first-load failure or on the
 * status line.
 */
export async function refreshDiagnosticsDirect({ panelRefresh = true, fresh = false }: DirectRefreshOptions = {}): Promise<void> {
  try {
    const answer = await invoke<unknown>("get_diagnostics", fresh ? { fresh: true } : {});
    if (answer === null || typeof answer !== "object" || Array.isArray(answer)) {
      throw new Error("The diagnostics report is not an object.");
    }
    const report = answer as DiagnosticsReport;
    lastReport = report;
    pageHooks.applyDiagnosticsReport(report);
    fill("service-cards", serviceCards(report));
    fill("mir-cards", backendCard(report));
    fill("integrations-card", await integrationsMarkup(report));
    await pageHooks.renderUpdateCard(report);
    if (panelRefresh) {
      await pageHooks.mountConsentPanel(showDiagnosticsStatus);
      await mountSupportReportPanel(showDiagnosticsStatus);
      await mountFeedbackPanel(showDiagnosticsStatus);
      panelsMounted = true;
    }
    fill("kpi-stats-card", metricsCard(report));
    drawStorageCard(byId("storage-card"), report, {
      invoke,
      confirm: (text) => window.confirm(text),
      showStatus: showDiagnosticsStatus,
      refresh: () => refreshDiagnostics(),
      refreshDirect: () => refreshDiagnosticsDirect({ panelRefresh: true, fresh: true }),
    });
    pageHooks.renderVersionInfo(report);
    drawHint(report);
    cardsDrawn = true;
  } catch (error) {
    const message = failureText(error);
    if (cardsDrawn) showDiagnosticsStatus(`Diagnostics refresh failed: ${message}`);
    else showFirstLoadFailure(message);
  }
}

const loader = createSingleFlightLoader({
  load: (fresh) => refreshDiagnosticsDirect({ panelRefresh: !panelsMounted, fresh }),
  hasContent: () => lastReport !== null,
  showPlaceholders: () => {
    for (const [id, text] of CONTAINERS) fill(id, loadingPlaceholder(text));
  },
});

/**
 * A refresh through the single-flight loader, fresh unless the options say otherwise: its callers
 * refresh after something on disk changed (a clean-up, an update check or download). Never rejects.
 */
export function refreshDiagnostics(options: RefreshOptions = {}): Promise<void> {
  return loader.refresh({ fresh: true, ...options });
}

const refresher = createVisibilityRefresher({ refresh: (options) => loader.refresh(options) });

async function enlargeNarrowWindow(): Promise<void> {
  try {
    const window = getCurrentWindow();
    const [size, scale] = await Promise.all([window.innerSize(), window.scaleFactor()]);
    if (size.width / scale >= 800) return;
    const ignore = () => {};
    void window.setResizable(true).catch(ignore);
    void window.setMinSize(new LogicalSize(800, 600)).catch(ignore);
    void window.setSize(new LogicalSize(1024, 768)).catch(ignore);
    void window.center().catch(ignore);
  } catch (error) {
    console.warn("Failed to resize window for diagnostics", error);
  }
}

export function openDiagnostics(): void {
  showScreen("diagnostics-screen");
  void enlargeNarrowWindow();
  refresher.setShown(true);
}

// The support-report and feedback panels show whether sending is allowed. A change of the consent
// switch redraws only the consent card, so once that redraw lands (the stored value is then
// known) the two panels read the issue-reporting status again; otherwise they would stay disabled
// after the user switched reporting on.
let consentChanged = false;

function followConsentChanges(): void {
  const card = byId("issue-reporting-card");
  if (!card) return;
  // Capture: the switch's own handler may store and redraw before the event would bubble up here.
  card.addEventListener(
    "change",
    (event) => {
      if ((event.target as Element | null)?.id === "issue-reporting-toggle") consentChanged = true;
    },
    true,
  );
  new MutationObserver(() => {
    if (!consentChanged) return;
    consentChanged = false;
    void mountSupportReportPanel(showDiagnosticsStatus).then(() => mountFeedbackPanel(showDiagnosticsStatus));
  }).observe(card, { childList: true });
}

let observer: MutationObserver | null = null;

export function observeDiagnosticsScreen(): void {
  const screen = byId("diagnostics-screen");
  if (!screen || observer) return;
  observer = new MutationObserver(() => {
    const shown = screen.classList.contains("active");
    refresher.setShown(shown);
    if (shown) setHidden(byId("export-status"), true);
  });
  observer.observe(screen, { attributes: true, attributeFilter: ["class"] });
  followConsentChanges();
}

let restarting: Promise<void> | null = null;

/**
 * Restarts the three services through `restart_services`, with the button disabled and the
 * progress on the status line; on success the start-up screen runs the whole start-up sequence up
 * to the web UI, on failure the message stays on this screen. A second request while one runs
 * joins it.
 */
export function restartAllServices(): Promise<void> {
  restarting ??= (async () => {
    const button = byId<HTMLButtonElement>("btn-restart-all");
    if (button) button.disabled = true;
    showDiagnosticsStatus("Restarting services...");
    try {
      try {
        await invoke("restart_services");
      } catch (error) {
        showDiagnosticsStatus(`Restart failed: ${failureText(error)}`);
        return;
      }
      showScreen("startup-screen");
      await pageHooks.runStartup();
    } finally {
      if (button) button.disabled = false;
      restarting = null;
    }
  })();
  return restarting;
}

/** Stops the periodic refresh for good (the page is going away). */
export function disposeDiagnostics(): void {
  refresher.dispose();
}
