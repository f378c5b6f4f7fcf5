// Markup of the diagnostics screen's cards drawn from the diagnostics report: the three service
// cards, the analysis back-end card, the metrics card and the hint. Every value that comes from
// the report passes through the HTML escape (class names included), so a report can never add
// markup, whatever its texts hold.

import { escapeHtml } from "../lib/helpers";

export interface ServiceDiagnostic {
  name?: unknown;
  status?: unknown;
  port?: unknown;
  pid?: unknown;
  detail?: unknown;
}

export interface BackendDiagnostic {
  name?: unknown;
  status?: unknown;
  detail?: unknown;
}

export interface DiagnosticsReport {
  app_version?: unknown;
  analysis?: ServiceDiagnostic | null;
  control_plane?: ServiceDiagnostic | null;
  web?: ServiceDiagnostic | null;
  issue_reporting?: { reporter_active?: unknown; message?: unknown } | null;
  mir?: { beat_this?: BackendDiagnostic | null; librosa?: BackendDiagnostic | null } | null;
  kpis?: Record<string, unknown> | null;
  storage?: { total_bytes?: unknown; items?: unknown } | null;
  config?: { vexmold_home?: unknown; control_plane_port?: unknown } | null;
  [key: string]: unknown;
}

export const SERVICE_KEYS = ["analysis", "control_plane", "web"] as const;

const SERVICE_TITLES: Record<string, string> = {
  analysis: "Analysis service",
  "control-plane": "Control Plane service",
  web: "UX service",
};

/** The card title of a service name; unknown names are capitalised word by word. */
export function serviceTitle(name: unknown): string {
  const text = String(name ?? "");
  const known = SERVICE_TITLES[text];
  if (known !== undefined) return known;
  const words = text.replace(/_/g, " ").replace(/[\p{L}\p{N}]+/gu, (run) => run.charAt(0).toUpperCase() + run.slice(1));
  return `${words} service`;
}

/** Lower-case state value of a badge class ("status-" + it). */
function stateClass(value: unknown): string {
  return escapeHtml(String(value ?? "").toLowerCase());
}

export function badge(stateValue: unknown, label: unknown): string {
  return `<span class="status-badge status-${stateClass(stateValue)}">${escapeHtml(label)}</span>`;
}

const isPresent = (value: unknown) => value !== null && value !== undefined;

export function serviceCard(service: ServiceDiagnostic | null | undefined): string {
  const s = service ?? {};
  const meta: string[] = [];
  if (isPresent(s.port)) meta.push(`<span>Port: ${escapeHtml(s.port)}</span>`);
  if (isPresent(s.pid)) meta.push(`<span>PID: ${escapeHtml(s.pid)}</span>`);
  const detail = isPresent(s.detail) && String(s.detail) !== "" ? `<div class="service-meta service-detail">${escapeHtml(s.detail)}</div>` : "";
  return (
    '<div class="service-card">' +
    `<div class="service-header"><div class="service-name">${escapeHtml(serviceTitle(s.name))}</div>${badge(s.status, s.status ?? "")}</div>` +
    `<div class="service-meta">${meta.join("")}</div>` +
    detail +
    "</div>"
  );
}

export function serviceCards(report: DiagnosticsReport): string {
  return SERVICE_KEYS.map((key) => serviceCard(report[key] as ServiceDiagnostic | null | undefined)).join("");
}

function backendRow(backend: BackendDiagnostic | null | undefined): string {
  const b = backend ?? {};
  const detail = isPresent(b.detail) ? `<div class="mir-detail">${escapeHtml(b.detail)}</div>` : "";
  return (
    `<div class="mir-row"><span class="mir-row-name">${escapeHtml(b.name ?? "")}:</span>${badge(b.status, b.status ?? "")}</div>` +
    detail
  );
}

export function backendCard(report: DiagnosticsReport): string {
  const mir = report.mir ?? {};
  return (
    '<div class="mir-card"><div class="service-name">ML Analysis</div>' +
    backendRow(mir.beat_this) +
    backendRow(mir.librosa) +
    "</div>"
  );
}

/** "—" when absent, "850ms" below a second, else seconds with one decimal ("12.3s"). */
export function durationText(ms: unknown): string {
  if (ms === null || ms === undefined) return "—";
  const n = Number(ms);
  if (!Number.isFinite(n)) return "—";
  if (n < 1000) return `${n}ms`;
  return `${(n / 1000).toFixed(1)}s`;
}

const NO_KPIS_TEXT = "This section shows local counters/timings for operator support. It is not usage analytics.";

export function metricsCard(report: DiagnosticsReport): string {
  const kpis = report.kpis;
  if (kpis === null || kpis === undefined || typeof kpis !== "object") {
    return (
      '<div class="service-card"><div class="service-header"><div class="service-name">Metrics</div>' +
      '<span class="status-badge status-unknown">No data yet</span></div>' +
      `<p class="p-muted">${escapeHtml(NO_KPIS_TEXT)}</p></div>`
    );
  }
  const k = (key: string) => escapeHtml(kpis[key] ?? 0);
  const rows: [string, string][] = [
    [
      "Startup",
      `Attempts: ${k("startup_attempts")} | Failures: ${k("startup_failures")} | Last: ${escapeHtml(durationText(kpis.last_startup_total_ms))}`,
    ],
    [
      "Health Wait",
      `Runs: ${k("health_wait_runs")} | OK: ${k("health_wait_successes")} | Timeout: ${k("health_wait_timeouts")} | Last: ${escapeHtml(durationText(kpis.last_health_wait_ms))}`,
    ],
    [
      "Updates",
      `Checks: ${k("runtime_update_checks")} | Errors: ${k("runtime_update_errors")} | Last: ${escapeHtml(durationText(kpis.last_runtime_update_check_ms))}`,
    ],
    ["Diagnostics", `Exports: ${k("diagnostics_exports")}`],
  ];
  return (
    '<div class="service-card"><div class="service-header"><div class="service-name">Metrics</div></div>' +
    '<table class="kpi-table"><thead><tr><th>Category</th><th>Metrics</th></tr></thead><tbody>' +
    rows.map(([name, value]) => `<tr><td><strong>${name}</strong></td><td>${value}</td></tr>`).join("") +
    "</tbody></table></div>"
  );
}

export const LOGS_HINT =
  "If services stopped unexpectedly, open the Logs folder and check analysis-api.log, control-plane.log, and web-ui.log for errors.";

/** The hint's text, or null when it is hidden. */
export function hintText(report: DiagnosticsReport): string | null {
  const stopped = SERVICE_KEYS.some((key) => String(report[key]?.status ?? "").toLowerCase() === "stopped");
  if (stopped) return LOGS_HINT;
  if (report.issue_reporting?.reporter_active === true) return null;
  const message = String(report.issue_reporting?.message ?? "");
  return message === "" ? null : message;
}

export function loadingPlaceholder(text: string): string {
  return (
    '<div class="service-card loading-card"><div class="loading-content"><span class="spinner"></span>' +
    `<span class="loading-text">${escapeHtml(text)}</span></div></div>`
  );
}
