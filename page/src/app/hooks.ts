// The page's features that live in other modules (diagnostics screen, online recovery, update
// check, crash notices) plug into the start-up and the page-load wiring here. Until a module
// registers, each hook does the least that keeps the page correct: the diagnostics screen is
// switched to, a recovery probe offers nothing, an update check does nothing, the diagnostics
// screen's update card is emptied (its placeholder goes) and its header shows the shell's version.

import { byId, setHidden, showScreen } from "../lib/dom";
import { escapeHtml } from "../lib/helpers";
import type { RecoveryProbeResult } from "../startup/failure";

export interface PageHooks {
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
  // Called by every diagnostics refresh with the new report: the shell update state's merge rule,
  // the App Update card in "version-card" and the version labels in "version-info".
  applyDiagnosticsReport(report: Record<string, unknown>): void;
  renderUpdateCard(report: Record<string, unknown>): Promise<void> | void;
  renderVersionInfo(report: Record<string, unknown>): void;
}

export const pageHooks: PageHooks = {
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

/** Replaces some of the hooks; modules call this when the script loads, before the page starts. */
export function registerPageHooks(hooks: Partial<PageHooks>): void {
  Object.assign(pageHooks, hooks);
}
