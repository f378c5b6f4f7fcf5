// What the update handling uses of the diagnostics screen: its refresh (which hands each new report
// to the update handling through the page hooks), its copy of the last report, its status line and
// its restart-services action.

import {
  lastDiagnosticsReport,
  refreshDiagnostics,
  restartAllServices,
  showDiagnosticsStatus,
} from "../diagnostics/screen";

export type DiagnosticsReport = Record<string, unknown>;

export interface DiagnosticsLink {
  /** Fetches a new report, merges and renders it; completes when done. */
  refresh(): Promise<void>;
  lastReport(): DiagnosticsReport | null;
  setStatus(text: string): void;
  restartServices(): Promise<void> | void;
}

export const diagnosticsLink: DiagnosticsLink = {
  refresh: () => refreshDiagnostics(),
  lastReport: () => lastDiagnosticsReport() as DiagnosticsReport | null,
  setStatus: (text) => showDiagnosticsStatus(text),
  restartServices: () => restartAllServices(),
};
