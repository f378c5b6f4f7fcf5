// What the update handling uses of the diagnostics screen, reached through the page hooks: its
// refresh (which hands each new report back to the update handling), its copy of the last report,
// its status line and its restart-services action.

import { pageHooks, type DiagnosticsReportRecord } from "../app/hooks";

export type DiagnosticsReport = DiagnosticsReportRecord;

export interface DiagnosticsLink {
  /** Fetches a new report, merges and renders it; completes when done. */
  refresh(): Promise<void>;
  lastReport(): DiagnosticsReport | null;
  setStatus(text: string): void;
  restartServices(): Promise<void> | void;
}

export const diagnosticsLink: DiagnosticsLink = {
  refresh: () => pageHooks.refreshDiagnostics(),
  lastReport: () => pageHooks.lastDiagnosticsReport(),
  setStatus: (text) => pageHooks.showDiagnosticsStatus(text),
  restartServices: () => pageHooks.restartAllServices(),
};
