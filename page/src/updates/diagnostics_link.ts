// What the update handling uses of the diagnostics screen: its refresh, its copy of the last
// report, its status line and its restart-services action. The diagnostics screen registers its own
// with `setDiagnosticsLink`; until it does, the defaults below fetch the report themselves.

import { invoke } from "../bridge";
import { byId, setHidden } from "../lib/dom";
import { pageHooks } from "../app/hooks";

export type DiagnosticsReport = Record<string, unknown>;

export interface DiagnosticsLink {
  /** Fetches a new report, applies the update merge to it and renders; completes when done. */
  refresh(): Promise<void>;
  lastReport(): DiagnosticsReport | null;
  setStatus(text: string): void;
  restartServices(): Promise<void> | void;
}

let report: DiagnosticsReport | null = null;
let onReport: (report: DiagnosticsReport) => void = () => {};

/** Called by the update handling with its merge-and-render step for every new report. */
export function setReportObserver(observer: (report: DiagnosticsReport) => void): void {
  onReport = observer;
}

/** The diagnostics screen calls this with each report it receives. */
export function reportReceived(next: DiagnosticsReport): void {
  report = next;
  onReport(next);
}

const defaults: DiagnosticsLink = {
  async refresh() {
    const next = await invoke<DiagnosticsReport>("get_diagnostics");
    if (next && typeof next === "object") reportReceived(next);
  },
  lastReport: () => report,
  setStatus(text) {
    const line = byId("export-status");
    if (!line) return;
    line.textContent = text;
    setHidden(line, false);
  },
  restartServices: () => pageHooks.restartAllServices(),
};

export const diagnosticsLink: DiagnosticsLink = { ...defaults };

export function setDiagnosticsLink(link: Partial<DiagnosticsLink>): void {
  Object.assign(diagnosticsLink, link);
}
