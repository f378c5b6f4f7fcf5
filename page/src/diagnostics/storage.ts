// The storage card: the data directory's disk use area by area, and the actions that free space
// (clear logs, clear analysis artifacts, clear the web UI's cache), reset the database or open the
// logs folder. Each destructive action asks first; every outcome goes to the diagnostics status
// line. A clean-up is only shown as done when the shell answered a byte count: a rejection, or an
// answer without one, is shown as the failure it is, never as space freed.

import { escapeHtml, failureText } from "../lib/helpers";
import type { DiagnosticsReport } from "./cards";
import { replaceMarkup } from "./markup";

export interface StorageItem {
  key?: unknown;
  label?: unknown;
  size_bytes?: unknown;
  detail?: unknown;
  cleanup?: unknown;
  path?: unknown;
}

const LEFT_OUT = new Set(["other_app_files", "other_artifacts", "inactive_payload_cache"]);

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** "0 B", "1023 B", "1.5 KB", "10 KB", "2.0 GB". */
export function sizeText(bytes: unknown): string {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return "0 B";
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

/** Whole megabytes, halves upwards. */
export function freedMegabytes(bytes: number): number {
  return Math.floor(bytes / 1048576 + 0.5);
}

export interface StorageActions {
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  confirm: (text: string) => boolean;
  showStatus: (text: string) => void;
  /** A refresh through the single-flight loader. */
  refresh: () => Promise<void>;
  /** A refresh outside the loader, with the issue-reporting panels redrawn. */
  refreshDirect: () => Promise<void>;
}

interface ButtonSpec {
  id: string;
  caption: string;
}

const BUTTONS_BY_KEY: Record<string, ButtonSpec[]> = {
  logs: [
    { id: "btn-clean-logs-inline", caption: "Clear Logs" },
    { id: "btn-open-logs-inline", caption: "Open Logs Folder" },
  ],
  analysis_artifacts: [{ id: "btn-clean-analysis-inline", caption: "Clear Artifacts" }],
  database: [{ id: "btn-reset-database-inline", caption: "Reset Database" }],
};

function buttonsHtml(specs: ButtonSpec[]): string {
  return specs
    .map((spec) => `<button type="button" id="${spec.id}" class="btn btn-secondary btn-sm">${escapeHtml(spec.caption)}</button>`)
    .join("");
}

function tile(key: string, label: unknown, size: string, texts: unknown[], path: unknown, buttons: string): string {
  return (
    `<div class="storage-item" data-storage-key="${escapeHtml(key)}">` +
    `<div class="storage-item-top"><span class="storage-item-label">${escapeHtml(label)}</span>` +
    `<span class="storage-item-size">${escapeHtml(size)}</span></div>` +
    texts.map((text) => `<div class="storage-item-detail">${escapeHtml(text ?? "")}</div>`).join("") +
    (path === null ? "" : `<div class="storage-item-path">${escapeHtml(path ?? "")}</div>`) +
    `<div class="storage-item-actions">${buttons}</div>` +
    "</div>"
  );
}

/** The kept areas, largest first; equal sizes keep the report's order (the sort is stable). */
export function storageItems(report: DiagnosticsReport): StorageItem[] {
  const items = Array.isArray(report.storage?.items) ? (report.storage.items as unknown[]) : [];
  return items
    .filter((item): item is StorageItem => item !== null && typeof item === "object")
    .filter((item) => !LEFT_OUT.has(String(item.key)))
    .sort((a, b) => (Number(b.size_bytes) || 0) - (Number(a.size_bytes) || 0));
}

export function storageCardHtml(report: DiagnosticsReport): string {
  const tiles = storageItems(report).map((item) => {
    const key = String(item.key ?? "");
    return tile(
      key,
      item.label,
      sizeText(item.size_bytes),
      [item.detail, item.cleanup],
      item.path,
      buttonsHtml(BUTTONS_BY_KEY[key] ?? []),
    );
  });
  tiles.push(
    tile(
      "webview_cache",
      "UX cache",
      "",
      ["WebKit/Chromium cache used by the embedded web UI."],
      null,
      '<button type="button" id="btn-clean-webview-inline" class="btn btn-secondary btn-sm">Clear UX cache</button>',
    ),
  );
  return (
    '<div class="service-name">Local disk usage</div>' +
    '<div class="storage-summary-card"><div class="storage-summary-label">Total space used</div>' +
    `<div class="storage-summary-size">${escapeHtml(sizeText(report.storage?.total_bytes))}</div>` +
    `<div class="storage-summary-location">Location: ${escapeHtml(report.config?.vexmold_home ?? "")}</div></div>` +
    `<div class="storage-grid">${tiles.join("")}</div>`
  );
}

/** The byte count of a clean-up answer; an answer without one is a failure, not "0 MB". */
export function freedBytesOf(answer: unknown): number {
  const value = answer && typeof answer === "object" ? (answer as { freed_bytes?: unknown }).freed_bytes : undefined;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) {
    throw new Error("The shell answered no freed byte count.");
  }
  return value;
}

interface CleanupSpec {
  confirmation: string;
  progress: string;
  command: string;
  success: string;
  failure: string;
  refreshAfter: boolean;
}

const CLEANUPS: Record<string, CleanupSpec> = {
  analysis: {
    confirmation:
      "Clear analysis artifacts? This deletes generated proxies/waveforms/peaks for all jams. Source audio is not touched. You can regenerate later.",
    progress: "Clearing analysis artifacts...",
    command: "cleanup_analysis_artifacts",
    success: "Cleared analysis artifacts (freed {mb} MB).",
    failure: "Clear analysis artifacts failed: ",
    refreshAfter: true,
  },
  logs: {
    confirmation: "Clear logs? This deletes local service logs. Useful when logs grow large.",
    progress: "Clearing logs...",
    command: "cleanup_logs",
    success: "Cleared logs (freed {mb} MB).",
    failure: "Clear logs failed: ",
    refreshAfter: true,
  },
  webview: {
    confirmation:
      "Clear webview cache? This removes local WebKit/Webview cache and may sign you out of embedded web content. The app will rebuild cache on next launch.",
    progress: "Clearing webview cache...",
    command: "cleanup_webview_cache",
    success: "Cleared webview cache (freed {mb} MB).",
    failure: "Clear webview cache failed: ",
    refreshAfter: false,
  },
};

async function runCleanup(spec: CleanupSpec, deps: StorageActions): Promise<void> {
  if (!deps.confirm(spec.confirmation)) return;
  deps.showStatus(spec.progress);
  let freed: number;
  try {
    freed = freedBytesOf(await deps.invoke(spec.command));
  } catch (error) {
    deps.showStatus(spec.failure + failureText(error));
    return;
  }
  deps.showStatus(spec.success.replace("{mb}", String(freedMegabytes(freed))));
  if (spec.refreshAfter) await deps.refresh();
}

export const RESET_CONFIRMATION =
  "This will permanently delete all jam data, ratings, and tags. This cannot be undone. Are you sure?";

async function resetDatabase(deps: StorageActions): Promise<void> {
  if (!deps.confirm(RESET_CONFIRMATION)) return;
  try {
    // The count is not shown, but an answer without one is no proof that the reset happened.
    freedBytesOf(await deps.invoke("reset_database"));
  } catch (error) {
    deps.showStatus(`Database reset failed: ${failureText(error)}`);
    return;
  }
  deps.showStatus("Database reset. Restart services to reinitialize.");
  void deps.refreshDirect();
}

async function openLogs(deps: StorageActions): Promise<void> {
  try {
    await deps.invoke("open_logs_folder");
  } catch (error) {
    deps.showStatus(`Failed to open logs: ${failureText(error)}`);
  }
}

const ACTIONS_BY_ID = {
  "btn-clean-logs-inline": (deps: StorageActions) => runCleanup(CLEANUPS.logs!, deps),
  "btn-open-logs-inline": (deps: StorageActions) => openLogs(deps),
  "btn-clean-analysis-inline": (deps: StorageActions) => runCleanup(CLEANUPS.analysis!, deps),
  "btn-reset-database-inline": (deps: StorageActions) => resetDatabase(deps),
  "btn-clean-webview-inline": (deps: StorageActions) => runCleanup(CLEANUPS.webview!, deps),
};

/** Redraws the storage card into its container and attaches the actions to the new buttons. */
export function drawStorageCard(container: HTMLElement | null, report: DiagnosticsReport, deps: StorageActions): void {
  if (!container) return;
  // Markup of the same shape keeps its buttons, and with them the actions attached when they were
  // built: the same shape means the same button ids in the same places, hence the same actions.
  if (!replaceMarkup(container, storageCardHtml(report))) return;
  for (const [id, action] of Object.entries(ACTIONS_BY_ID)) {
    container.querySelector<HTMLElement>(`#${id}`)?.addEventListener("click", () => {
      action(deps).catch((error: unknown) => deps.showStatus(failureText(error)));
    });
  }
}
