// The seam between the page's features. A feature folder never imports another feature: where one
// needs another (the diagnostics screen and a crash notice run the start-up again, the update card
// refreshes the diagnostics report, the error panel asks the consent question) it calls a hook
// here, and `app/init.ts` registers every hook with the feature that answers it when the script
// loads, before the page starts. The shapes that cross the seam are declared here too, so this
// module itself rests on `lib/` alone.
//
// Until a hook is registered it does the least that keeps the page correct: the diagnostics screen
// is switched to, a recovery probe offers nothing, an update check does nothing, the diagnostics
// screen's update card is emptied (its placeholder goes) and its header shows the shell's version.

import { byId, setHidden, showScreen } from "../lib/dom";
import { escapeHtml } from "../lib/helpers";

/** What the online recovery probe found; the error panel offers what it names. */
export interface RecoveryProbeResult {
  shellFixVersion?: string | null;
  payloadFixVersion?: string | null;
  [key: string]: unknown;
}

export type ConsentAnswer = "enabled" | "disabled" | "deferred";

export interface ConsentModalOptions {
  title?: string;
  body?: string;
  acceptLabel?: string;
}

export interface ConsentPromptState {
  consent_enabled: boolean;
  prompt_completed: boolean;
}

/** A panel that draws itself into its container; `refresh` reads its state again and redraws. */
export interface PanelController {
  refresh(): Promise<void>;
}

/** The answer of `get_diagnostics`, as the features outside the diagnostics screen read it. */
export type DiagnosticsReportRecord = Record<string, unknown>;

export interface PageHooks {
  /** Runs the whole start-up sequence again and waits for it (restarts, a repair, a crash notice). */
  runStartup(): Promise<void>;
  openDiagnostics(): void;
  probeOnlineRecovery(startupInfo: unknown): Promise<RecoveryProbeResult | null>;
  showRecoveryOptions(probe: RecoveryProbeResult): void;
  hideRecoveryOptions(): void;
  backgroundUpdateCheck(): Promise<void> | void;
  showCrashNotice(payload: unknown): void;
  restartAllServices(): Promise<void> | void;
  downloadShellFix(): Promise<void> | void;
  downloadPayloadFix(): Promise<void> | void;
  observeDiagnosticsScreen(): void;
  disposeDiagnostics(): void;
  /** Draws the consent card of the diagnostics screen from the stored consent. */
  mountConsentPanel(onStatus: (text: string) => void): Promise<void>;
  /** A diagnostics refresh through the screen's single-flight loader, with storage figures measured
   * afresh (files on disk changed); never rejects. */
  refreshDiagnostics(): Promise<void>;
  /** The most recent diagnostics report, or null. */
  lastDiagnosticsReport(): DiagnosticsReportRecord | null;
  /** The diagnostics status line. */
  showDiagnosticsStatus(text: string): void;
  // Called by every diagnostics refresh with the new report: the shell update state's merge rule,
  // the App Update card in "version-card" and the version labels in "version-info".
  applyDiagnosticsReport(report: DiagnosticsReportRecord): void;
  renderUpdateCard(report: DiagnosticsReportRecord): Promise<void> | void;
  renderVersionInfo(report: DiagnosticsReportRecord): void;
}

export const pageHooks: PageHooks = {
  runStartup: async () => {},
  openDiagnostics: () => showScreen("diagnostics-screen"),
  probeOnlineRecovery: async () => null,
  showRecoveryOptions: () => {},
  hideRecoveryOptions: () => {
    setHidden(byId("recovery-actions"), true);
    setHidden(byId("btn-download-shell-fix"), true);
    setHidden(byId("btn-download-payload-fix"), true);
    setHidden(byId("recovery-progress"), true);
  },
  backgroundUpdateCheck: () => {},
  showCrashNotice: () => {},
  restartAllServices: () => {},
  downloadShellFix: () => {},
  downloadPayloadFix: () => {},
  observeDiagnosticsScreen: () => {},
  disposeDiagnostics: () => {},
  mountConsentPanel: async () => {},
  refreshDiagnostics: async () => {},
  lastDiagnosticsReport: () => null,
  showDiagnosticsStatus: () => {},
  applyDiagnosticsReport: () => {},
  renderUpdateCard: () => {
    const card = byId("version-card");
    if (card) card.innerHTML = "";
  },
  renderVersionInfo: (report) => {
    const info = byId("version-info");
    const html = `<span class="version-label">Shell ${escapeHtml(report.app_version ?? "")}</span>`;
    if (info && info.innerHTML !== html) info.innerHTML = html;
  },
};

/** Replaces some of the hooks; the page wiring calls this when the script loads. */
export function registerPageHooks(hooks: Partial<PageHooks>): void {
  Object.assign(pageHooks, hooks);
}
