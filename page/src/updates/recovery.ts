// Online start-up recovery: when a start-up fails for want of a usable runtime payload, the page
// looks for a newer shell build (the updater facility) and for a payload repair (the shell's
// payload updater), offers what it found on the error panel, and runs the repair the user picks
// with a progress display and a time limit. A shell repair ends in a restart, a payload repair in a
// new start-up run.
//
// Loops across restarts are prevented by the shell's guards: the shell repair records its version
// as tried before it downloads and as pending once installed; the probe skips a build tried last.

import { pageHooks, type RecoveryProbeResult } from "../app/hooks";
import { invoke, updater } from "../bridge";
import { byId, setHidden } from "../lib/dom";
import { failureText, isEligibleShellUpdate, withTimeLimit } from "../lib/helpers";

export const SHELL_PROBE_TIMEOUT_MS = 5_000;
export const SHELL_REPAIR_TIMEOUT_MS = 600_000;
export const PAYLOAD_REPAIR_TIMEOUT_MS = 300_000;

export interface RecoveryOptions extends RecoveryProbeResult {
  shellFixVersion: string | null;
  shellUpdate: updater.Update | null;
  payloadFixVersion: string | null;
}

interface StartupRecoveryInfo {
  current_shell_version?: string | null;
  last_auto_attempted_shell_update_version?: string | null;
}

let currentRecoveryOptions: RecoveryOptions | null = null;

/** For tests: the options the panel shows. */
export function currentRecovery(): RecoveryOptions | null {
  return currentRecoveryOptions;
}

function recoveryInfo(startupInfo: unknown): StartupRecoveryInfo {
  if (!startupInfo || typeof startupInfo !== "object") return {};
  const recovery = (startupInfo as { startup_recovery?: unknown }).startup_recovery;
  return recovery && typeof recovery === "object" ? (recovery as StartupRecoveryInfo) : {};
}

/** Probes the shell feed, then the payload manifest; each half may fail on its own. Never fails. */
export async function probeOnlineRecovery(startupInfo: unknown): Promise<RecoveryOptions> {
  const options: RecoveryOptions = { shellFixVersion: null, shellUpdate: null, payloadFixVersion: null };
  const recovery = recoveryInfo(startupInfo);
  try {
    const update = await updater.check({ timeout: SHELL_PROBE_TIMEOUT_MS });
    if (
      update &&
      isEligibleShellUpdate({
        pendingVersion: update.version,
        currentVersion: recovery.current_shell_version,
        lastAttemptedVersion: recovery.last_auto_attempted_shell_update_version,
      })
    ) {
      options.shellFixVersion = update.version;
      options.shellUpdate = update;
    }
  } catch (error) {
    console.warn("Startup shell recovery probe failed", error);
  }
  try {
    const probe = await invoke<{ available?: boolean; payload_version?: string | null }>("probe_online_payload_repair");
    if (probe && probe.available === true && typeof probe.payload_version === "string" && probe.payload_version !== "") {
      options.payloadFixVersion = probe.payload_version;
    }
  } catch (error) {
    console.warn("Startup payload recovery probe failed", error);
  }
  return options;
}

export function showRecoveryOptions(options: RecoveryProbeResult): void {
  currentRecoveryOptions = {
    shellFixVersion: (options.shellFixVersion as string | null | undefined) ?? null,
    shellUpdate: (options.shellUpdate as updater.Update | null | undefined) ?? null,
    payloadFixVersion: (options.payloadFixVersion as string | null | undefined) ?? null,
  };
  renderRecoveryPanel(currentRecoveryOptions);
}

export function hideRecoveryOptions(): void {
  currentRecoveryOptions = null;
  hideRecoveryPanel();
}

export function renderRecoveryPanel(options: RecoveryOptions): void {
  const panel = byId("recovery-actions");
  const status = byId("recovery-status");
  if (!panel || !status) return;
  const sentences: string[] = [];
  if (options.shellFixVersion) {
    sentences.push(`A repair update ${options.shellFixVersion} is available.`);
    setHidden(byId("btn-download-shell-fix"), false);
  }
  if (options.payloadFixVersion) {
    sentences.push(`An alternate repair ${options.payloadFixVersion} is available.`);
    setHidden(byId("btn-download-payload-fix"), false);
  }
  if (sentences.length > 0) {
    // The versions come from the network: they reach the markup only as text.
    status.textContent = sentences.join(" ");
    setHidden(panel, false);
  }
}

export function hideRecoveryPanel(): void {
  for (const id of ["recovery-actions", "btn-download-shell-fix", "btn-download-payload-fix", "recovery-progress"]) {
    setHidden(byId(id), true);
  }
}

export function showRecoveryProgress(done: number, total: number): void {
  const row = byId("recovery-progress");
  const fill = byId("recovery-progress-fill");
  const label = byId("recovery-progress-label");
  if (!row || !fill || !label) return;
  setHidden(row, false);
  const percentage = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  fill.style.width = `${percentage}%`;
  label.textContent = formatByteProgress(done, total);
}

export function setRecoveryButtonsDisabled(disabled: boolean): void {
  for (const id of ["btn-download-shell-fix", "btn-download-payload-fix"]) {
    const button = byId<HTMLButtonElement>(id);
    if (button) button.disabled = disabled;
  }
}

export function setRecoveryStatus(text: string): void {
  const status = byId("recovery-status");
  if (status) status.textContent = text;
}

export async function downloadShellFix(): Promise<void> {
  const options = currentRecoveryOptions;
  if (!options || !options.shellUpdate) return;
  const update = options.shellUpdate;
  setRecoveryButtonsDisabled(true);
  const version = options.shellFixVersion ?? "";
  setRecoveryStatus(`Downloading repair update ${version}...`);
  try {
    await invoke("mark_auto_attempted_shell_update", { version });
    let total = 0;
    let done = 0;
    await withTimeLimit(
      update.downloadAndInstall((event) => {
        if (event.event === "Started") {
          const length = event.data.contentLength;
          if (length) total = length;
        } else if (event.event === "Progress") {
          done += event.data.chunkLength;
          showRecoveryProgress(done, total);
        } else if (event.event === "Finished") {
          showRecoveryProgress(total, total);
        }
      }),
      SHELL_REPAIR_TIMEOUT_MS,
      "Repair update download timed out after 10 minutes.",
    );
    await invoke("mark_pending_shell_update", { version });
    setRecoveryStatus(`Repair update ${version} downloaded. Restarting...`);
    await invoke("restart_app");
  } catch (error) {
    setRecoveryStatus(`Repair update failed: ${failureText(error)}`);
    setRecoveryButtonsDisabled(false);
  }
}

export async function downloadPayloadFix(): Promise<void> {
  setRecoveryButtonsDisabled(true);
  const version = currentRecoveryOptions?.payloadFixVersion ?? "";
  setRecoveryStatus(`Downloading alternate repair ${version}... This may take several minutes.`);
  const row = byId("recovery-progress");
  const fill = byId("recovery-progress-fill");
  const label = byId("recovery-progress-label");
  if (row && fill && label) {
    setHidden(row, false);
    fill.style.width = "0%";
    fill.classList.add("recovery-progress-indeterminate");
    label.textContent = "Downloading...";
  }
  try {
    await withTimeLimit(
      invoke("execute_online_payload_repair"),
      PAYLOAD_REPAIR_TIMEOUT_MS,
      "Payload download timed out after 5 minutes.",
    );
  } catch (error) {
    byId("recovery-progress-fill")?.classList.remove("recovery-progress-indeterminate");
    setRecoveryStatus(`Alternate repair failed: ${failureText(error)}`);
    setRecoveryButtonsDisabled(false);
    return;
  }
  byId("recovery-progress-fill")?.classList.remove("recovery-progress-indeterminate");
  hideRecoveryPanel();
  // The buttons are enabled again for the next time the panel shows, should this run fail too.
  setRecoveryButtonsDisabled(false);
  await pageHooks.runStartup();
}

/** Decimal units chosen on the unrounded value; halves round up. */
export function formatBytes(bytes: number): string {
  const n = Number(bytes) || 0;
  if (n >= 1_000_000_000) return `${(n / 1_000_000_000).toFixed(1)} GB`;
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)} MB`;
  if (n >= 1_000) return `${Math.round(n / 1_000)} KB`;
  return `${n} B`;
}

export function formatByteProgress(done: number, total: number): string {
  return total > 0 ? `${formatBytes(done)} / ${formatBytes(total)}` : formatBytes(done);
}
