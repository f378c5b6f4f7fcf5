// The page's shell update state and the pure rules over it: the state a diagnostics report gives,
// the merge rule applied to each new report, the App Update card's view, the version labels and
// the technical rows. No document or shell access here.

export type DiagnosticsReport = Record<string, unknown>;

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

export function object(value: unknown): Record<string, unknown> | null {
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

