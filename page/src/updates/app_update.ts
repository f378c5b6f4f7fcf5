// Shell and runtime updates in the page: the shell update state and its merge with each
// diagnostics report, the App Update card and the version labels, the manual check and download,
// the background check after each successful start-up, and the two update notices.
//
// Everything that comes from the feed or a report (versions, notes, details) reaches the markup
// only as text. Nothing here restarts the application without a click, except the manual download
// when the report says a runtime update was activated as well (the user asked for the download).

import { invoke, updater } from "../bridge";
import { byId, isScreenActive, replaceInBody } from "../lib/dom";
import { failureText, withTimeLimit } from "../lib/helpers";
import { SHELL_REPAIR_TIMEOUT_MS } from "./recovery";
import { diagnosticsLink, setReportObserver, type DiagnosticsReport } from "./diagnostics_link";

export const MANUAL_CHECK_TIMEOUT_MS = 15_000;
export const NOTICE_LIFETIME_MS = 60_000;
export const NO_RELEASE_PHRASE = "Could not fetch a valid release JSON";

export type ShellUpdateState =
  | { kind: "checking" }
  | { kind: "update_available"; latestVersion: string }
  | { kind: "downloading" }
  | { kind: "ready"; latestVersion: string }
  | { kind: "error"; message: string };

export interface AppUpdateView {
  currentVersion: string;
  targetVersion: string | null;
  status: string;
  badgeLabel: string;
  detail: string;
  restartRequired: boolean;
  showDownloadAction: boolean;
  showRestartAction: boolean;
  showRetryAction: boolean;
  showRetryStartupRecoveryAction: boolean;
}

export interface Row {
  label: string;
  value: string;
}

let shellUpdateState: ShellUpdateState | null = null;
let availableShellUpdate: updater.Update | null = null;
let backgroundCheckRunning = false;

/** For tests and the diagnostics screen. */
export function currentShellUpdateState(): ShellUpdateState | null {
  return shellUpdateState;
}

function object(value: unknown): Record<string, unknown> | null {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

export function shellUpdateStateFromReport(shellUpdates: unknown): ShellUpdateState | null {
  const section = object(shellUpdates);
  if (!section) return null;
  if (section.status === "ready") return { kind: "ready", latestVersion: text(section.pending_version) ?? "" };
  if (section.status === "blocked") {
    return {
      kind: "error",
      message: text(section.detail) ?? "A repair update was already tried once. Retry startup recovery to try again.",
    };
  }
  return null;
}

/** The merge rule applied to each new report. */
export function mergeShellUpdateState(state: ShellUpdateState | null, report: DiagnosticsReport | null): ShellUpdateState | null {
  const fromReport = shellUpdateStateFromReport(report?.shell_updates);
  if (fromReport) return fromReport;
  if (state && (state.kind === "checking" || state.kind === "downloading" || state.kind === "update_available")) return state;
  return null;
}

const BADGES: Record<string, string> = {
  up_to_date: "Up to date",
  checking: "Checking",
  update_available: "Update available",
  downloading: "Downloading",
  ready: "Ready",
  attention_needed: "Attention needed",
};

export function describeAppUpdate(report: DiagnosticsReport | null, state: ShellUpdateState | null): AppUpdateView {
  const appUpdate = object(report?.app_update);
  const currentVersion = text(appUpdate?.current_version) ?? text(report?.app_version) ?? "unknown";
  let targetVersion = text(appUpdate?.target_version);
  const baseStatus = text(appUpdate?.status) ?? "up_to_date";
  let status = baseStatus;
  const baseDetail = text(appUpdate?.detail) ?? `Version ${currentVersion} is up to date.`;
  let detail = baseDetail;
  let restartRequired = appUpdate?.restart_required === true;

  if (state && (state.kind === "update_available" || state.kind === "ready") && state.latestVersion !== "") {
    targetVersion = state.latestVersion;
  }
  const target = targetVersion;
  switch (state?.kind) {
    case "checking":
      status = "checking";
      detail = "Checking for updates...";
      break;
    case "update_available":
      status = "update_available";
      detail = target ? `Version ${target} is available. Download it when you are ready.` : "An update is available.";
      break;
    case "downloading":
      status = "downloading";
      detail = target ? `Version ${target} is downloading in the background.` : "Downloading update...";
      break;
    case "ready":
      status = "ready";
      detail = target ? `Version ${target} is ready. Restart to apply.` : "Update downloaded. Restart to apply.";
      restartRequired = true;
      break;
    case "error":
      if (baseStatus !== "ready") {
        status = "attention_needed";
        detail = state.message !== "" ? state.message : baseDetail;
      }
      break;
    default:
      break;
  }
  return {
    currentVersion,
    targetVersion: targetVersion ?? null,
    status,
    badgeLabel: BADGES[status] ?? "Up to date",
    detail,
    restartRequired,
    showDownloadAction: state?.kind === "update_available",
    showRestartAction: restartRequired,
    showRetryAction: status === "attention_needed",
    showRetryStartupRecoveryAction: appUpdate?.retry_startup_recovery_available === true,
  };
}

export function versionLabels(report: DiagnosticsReport | null, state: ShellUpdateState | null): Row[] {
  const view = describeAppUpdate(report, state);
  const rows: Row[] = [{ label: "Current version", value: view.currentVersion }];
  if (view.status === "ready" && view.targetVersion) rows.push({ label: "Ready to update", value: view.targetVersion });
  else rows.push({ label: "Status", value: view.badgeLabel });
  return rows;
}

export function technicalDetailRows(report: DiagnosticsReport | null): Row[] {
  const details = object(object(report?.app_update)?.technical_details) ?? {};
  const appUpdate = object(report?.app_update);
  const lastChecked = appUpdate?.last_checked_unix_seconds;
  const rows: Row[] = [
    { label: "Running shell", value: text(details.running_shell_version) ?? text(report?.app_version) ?? "unknown" },
    { label: "Running runtime", value: text(details.running_runtime_version) ?? "unknown" },
    {
      label: "Last checked",
      value: typeof lastChecked === "number" ? new Date(lastChecked * 1000).toLocaleString() : "Not checked yet",
    },
  ];
  const optional: [string, string][] = [
    ["Downloaded shell", "downloaded_shell_version"],
    ["Downloaded runtime", "downloaded_runtime_version"],
    ["Runtime source", "runtime_manifest_source"],
  ];
  for (const [label, key] of optional) {
    const value = text(details[key]);
    if (value) rows.push({ label, value });
  }
  return rows;
}

function element<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, content?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

function metaRow(label: string, value: string): HTMLElement {
  const row = element("div", "service-meta");
  row.append(element("span", "service-meta-label", label), " ", element("span", "service-meta-value", value));
  return row;
}

function button(id: string, label: string, classes: string, action: () => void): HTMLButtonElement {
  const node = element("button", classes, label);
  node.id = id;
  node.type = "button";
  node.addEventListener("click", action);
  return node;
}

async function retryStartupRecovery(): Promise<void> {
  try {
    await invoke("clear_startup_recovery_guards");
    await invoke("restart_app");
  } catch (error) {
    diagnosticsLink.setStatus(`Retry startup recovery failed: ${failureText(error)}`);
  }
}

function restartApp(): void {
  invoke("restart_app").catch(() => {});
}

/** Renders the App Update card into "version-card" and the chips into "version-info". */
export function renderUpdateViews(): void {
  const report = diagnosticsLink.lastReport();
  if (!report) return;
  const view = describeAppUpdate(report, shellUpdateState);
  const card = byId("version-card");
  if (card) {
    const badge = element("span", `status-badge status-${view.status}`, view.badgeLabel);
    const header = element("div", "app-update-header");
    header.append(element("div", "service-name", "App Update"), badge);
    const details = element("details", "app-update-details");
    details.append(element("summary", undefined, "Technical details"));
    const body = element("div", "app-update-details-body");
    for (const row of technicalDetailRows(report)) body.append(metaRow(`${row.label}:`, row.value));
    details.append(body);
    const actions = element("div", "update-actions");
    actions.append(button("btn-version-check-all", "Check for updates", "btn btn-secondary btn-sm", () => void checkForUpdates()));
    if (view.showDownloadAction)
      actions.append(button("btn-app-update-download", "Download update", "btn btn-primary btn-sm", () => void downloadShellUpdate()));
    if (view.showRestartAction) actions.append(button("btn-app-update-restart", "Restart to update", "btn btn-primary btn-sm", restartApp));
    if (view.showRetryAction)
      actions.append(button("btn-app-update-retry", "Retry update", "btn btn-secondary btn-sm", () => void checkForUpdates()));
    if (view.showRetryStartupRecoveryAction)
      actions.append(
        button("btn-retry-startup-recovery", "Retry startup recovery", "btn btn-secondary btn-sm", () => void retryStartupRecovery()),
      );
    const parts: Node[] = [header, metaRow("Current version:", view.currentVersion)];
    if (view.targetVersion) parts.push(metaRow("Target version:", view.targetVersion));
    parts.push(element("div", "service-meta app-update-detail", view.detail), details, actions);
    card.replaceChildren(...parts);
  }
  const labels = byId("version-info");
  if (labels) {
    labels.replaceChildren(...versionLabels(report, shellUpdateState).map((row) => element("span", "version-label", `${row.label}: ${row.value}`)));
  }
}

function mergeAndRender(report: DiagnosticsReport): void {
  shellUpdateState = mergeShellUpdateState(shellUpdateState, report);
  renderUpdateViews();
}
setReportObserver(mergeAndRender);

function setState(state: ShellUpdateState | null): void {
  shellUpdateState = state;
}

export interface ShellCheckResult {
  update: updater.Update | null;
  state: ShellUpdateState | null;
}

export async function checkShellUpdate(): Promise<ShellCheckResult> {
  const check = updater.check().catch((error: unknown) => {
    if (failureText(error).includes(NO_RELEASE_PHRASE)) return null;
    throw error;
  });
  const update = await withTimeLimit(check, MANUAL_CHECK_TIMEOUT_MS, "Update check timed out after 15 seconds. Please check your connection.");
  if (!update) return { update: null, state: null };
  return { update, state: { kind: "update_available", latestVersion: update.version ?? "" } };
}

interface RuntimeUpdateState {
  status?: string;
  detail?: string | null;
  latest_payload_version?: string | null;
  active_payload_version?: string | null;
}

function runtimeFailure(error: unknown): void {
  let message = failureText(error);
  if (message.includes("size_bytes=0")) message = "Some downloaded files are empty. Please check your connection and try again.";
  diagnosticsLink.setStatus(`Update check failed: ${message}`);
  if (!shellUpdateState) setState({ kind: "error", message });
  renderUpdateViews();
}

export async function checkForUpdates(): Promise<void> {
  setState({ kind: "checking" });
  renderUpdateViews();
  const [runtime, shell] = await Promise.allSettled([invoke<RuntimeUpdateState>("check_runtime_payload_updates"), checkShellUpdate()]);
  if (shell.status === "fulfilled") {
    availableShellUpdate = shell.value.update;
    setState(shell.value.state);
  } else {
    setState({ kind: "error", message: failureText(shell.reason) });
  }
  if (runtime.status === "rejected") {
    runtimeFailure(runtime.reason);
  } else {
    const state = runtime.value ?? {};
    const detail = typeof state.detail === "string" && state.detail !== "" ? ` ${state.detail}` : "";
    diagnosticsLink.setStatus(`App update ${String(state.status)}.${detail}`);
  }
  try {
    await diagnosticsLink.refresh();
  } catch (error) {
    console.warn("Failed to refresh diagnostics after the update check", error);
  }
  renderUpdateViews();
}

export async function downloadShellUpdate(): Promise<void> {
  const update = availableShellUpdate;
  if (!update) {
    setState({ kind: "error", message: "No update is ready to download. Check for updates first." });
    renderUpdateViews();
    return;
  }
  setState({ kind: "downloading" });
  renderUpdateViews();
  try {
    await update.downloadAndInstall();
    const version = update.version ?? null;
    await invoke("mark_pending_shell_update", { version });
    setState({ kind: "ready", latestVersion: version ?? "" });
    await diagnosticsLink.refresh();
    const runtime = object(diagnosticsLink.lastReport()?.runtime_updates);
    if (runtime?.status === "updated") {
      await invoke("restart_app");
      return;
    }
    renderUpdateViews();
  } catch (error) {
    setState({ kind: "error", message: failureText(error) });
    renderUpdateViews();
  }
}

export async function backgroundUpdateCheck(): Promise<void> {
  if (backgroundCheckRunning) return;
  backgroundCheckRunning = true;
  try {
    try {
      const runtime = await invoke<RuntimeUpdateState>("check_runtime_payload_updates");
      if (runtime && runtime.status === "updated") {
        showRuntimeUpdateToast(runtime.latest_payload_version || runtime.active_payload_version || "new version");
      }
    } catch {
      // A failed background runtime check leaves no trace.
    }
    try {
      const update = await updater.check();
      if (update) {
        await withTimeLimit(update.downloadAndInstall(), SHELL_REPAIR_TIMEOUT_MS, "Background shell download timed out");
        const version = update.version ?? null;
        await invoke("mark_pending_shell_update", { version });
        if (isScreenActive("diagnostics-screen")) await diagnosticsLink.refresh();
        availableShellUpdate = update;
        setState({ kind: "ready", latestVersion: version ?? "" });
        renderUpdateViews();
        // The notice offers a restart; nothing restarts without the user's click.
        showShellUpdateToast(version || "new version");
      }
    } catch (error) {
      console.warn("Background shell update download failed", error);
    }
  } finally {
    backgroundCheckRunning = false;
  }
}

interface NoticeSpec {
  id: string;
  icon: string;
  message: string;
  actionId: string;
  dismissId: string;
  action: () => void;
}

function showNotice(spec: NoticeSpec): HTMLElement {
  const notice = element("div", "update-toast");
  notice.id = spec.id;
  const content = element("div", "update-toast-content");
  const action = button(spec.actionId, "Restart", "update-toast-action", () => {
    notice.remove();
    spec.action();
  });
  const dismiss = button(spec.dismissId, "✕", "update-toast-dismiss", () => notice.remove());
  content.append(element("span", "update-toast-icon", spec.icon), element("span", "update-toast-message", spec.message), action, dismiss);
  notice.append(content);
  replaceInBody(notice);
  setTimeout(() => notice.remove(), NOTICE_LIFETIME_MS);
  return notice;
}

export function showShellUpdateToast(version: string): void {
  showNotice({
    id: "shell-update-toast",
    icon: "⬆",
    message: `App update ${version} downloaded. Restart to apply.`,
    actionId: "shell-update-open-btn",
    dismissId: "shell-update-dismiss-btn",
    action: restartApp,
  });
}

export function showRuntimeUpdateToast(version: string): void {
  showNotice({
    id: "update-toast",
    icon: "🎉",
    message: `Update ${version} downloaded. Restart to apply.`,
    actionId: "update-restart-btn",
    dismissId: "update-dismiss-btn",
    action: () => void diagnosticsLink.restartServices(),
  });
}
