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
import { diagnosticsLink, type DiagnosticsReport } from "./diagnostics_link";
import {
  describeAppUpdate,
  mergeShellUpdateState,
  object,
  technicalDetailRows,
  versionLabels,
  type ShellUpdateState,
} from "./update_state";

export type { ShellUpdateState } from "./update_state";

export const MANUAL_CHECK_TIMEOUT_MS = 15_000;
export const NOTICE_LIFETIME_MS = 60_000;
export const NO_RELEASE_PHRASE = "Could not fetch a valid release JSON";

let shellUpdateState: ShellUpdateState | null = null;
let availableShellUpdate: updater.Update | null = null;
let backgroundCheckRunning = false;

/** For tests and the diagnostics screen. */
export function currentShellUpdateState(): ShellUpdateState | null {
  return shellUpdateState;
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

// The diagnostics screen redraws every 3 seconds. A card drawn again with the same content would
// close the "Technical details" the user opened, drop the focus of its buttons and make the web
// view lay out and paint it anew, so a drawing is kept while what it shows is unchanged (and while
// nobody else replaced the container's content).
const drawn = new WeakMap<Element, { key: string; first: Node | null }>();

function unchangedDrawing(container: Element, key: string): boolean {
  const last = drawn.get(container);
  return last !== undefined && last.key === key && last.first === container.firstChild && last.first !== null;
}

function rememberDrawing(container: Element, key: string): void {
  drawn.set(container, { key, first: container.firstChild });
}

/** The App Update card in "version-card", from a report and the current shell update state. */
export function renderUpdateCard(report: DiagnosticsReport): void {
  const view = describeAppUpdate(report, shellUpdateState);
  const card = byId("version-card");
  if (!card) return;
  const rows = technicalDetailRows(report);
  const key = JSON.stringify([view, rows]);
  if (unchangedDrawing(card, key)) return;
  const wasOpen = card.querySelector<HTMLDetailsElement>("details.app-update-details")?.open ?? false;
  const badge = element("span", `status-badge status-${view.status}`, view.badgeLabel);
  const header = element("div", "app-update-header");
  header.append(element("div", "service-name", "App Update"), badge);
  const details = element("details", "app-update-details");
  details.open = wasOpen;
  details.append(element("summary", undefined, "Technical details"));
  const body = element("div", "app-update-details-body");
  for (const row of rows) body.append(metaRow(`${row.label}:`, row.value));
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
  rememberDrawing(card, key);
}

/** The version chips in "version-info". */
export function renderVersionInfo(report: DiagnosticsReport): void {
  const labels = byId("version-info");
  if (!labels) return;
  const texts = versionLabels(report, shellUpdateState).map((row) => `${row.label}: ${row.value}`);
  const key = JSON.stringify(texts);
  if (unchangedDrawing(labels, key)) return;
  labels.replaceChildren(...texts.map((text) => element("span", "version-label", text)));
  rememberDrawing(labels, key);
}

/** Renders the card and the chips from the last diagnostics report; without one, nothing. */
export function renderUpdateViews(): void {
  const report = diagnosticsLink.lastReport();
  if (!report) return;
  renderUpdateCard(report);
  renderVersionInfo(report);
}

/** The merge rule, applied by the diagnostics refresh to each new report before it renders. */
export function applyDiagnosticsReport(report: DiagnosticsReport): void {
  shellUpdateState = mergeShellUpdateState(shellUpdateState, report);
}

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
  // A release the shell already installed waits for the restart: it is ready, not offered again.
  if (update.installed) return { update, state: { kind: "ready", latestVersion: update.version ?? "" } };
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
      if (update?.installed) {
        // Installed by an earlier check and waiting for the restart: nothing to fetch again.
        setState({ kind: "ready", latestVersion: update.version ?? "" });
        renderUpdateViews();
      } else if (update) {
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
