// What a failed start-up run shows: the failure kind read from the rejection text, the step it
// marks as failed, whether an online repair is worth probing, and the error panel with its report
// and installer actions. Every text that comes from the shell reaches the markup as text only.

import {
  pageHooks,
  type ConsentAnswer,
  type ConsentModalOptions,
  type ConsentPromptState,
  type RecoveryProbeResult,
} from "../app/hooks";
import { invoke as bridgeInvoke } from "../bridge";
import { byId, setHidden } from "../lib/dom";
import { escapeHtml, failureText } from "../lib/helpers";
import { failStep, type Step } from "./steps";

export type FailureKind =
  | "payload_extract_failed"
  | "health_timeout"
  | "service_spawn_failed"
  | "startup_recovery_probe_failed"
  | "unknown_startup_failure";

export interface StartupErrorModel {
  kind: FailureKind;
  title: string;
  summary: string;
  recommendations: string[];
  detailsTitle: string;
  rawMessage: string;
  details: string;
}

const PAYLOAD_PHRASES = [
  "failed to extract",
  "failed to unpack",
  "failed to extract archive entry",
  "failed to open payload archive",
  "failed to read payload archive",
  "failed to activate staged payload directory",
];

const RULES: ReadonlyArray<[FailureKind, readonly string[]]> = [
  ["payload_extract_failed", PAYLOAD_PHRASES],
  ["health_timeout", ["did not become healthy within", "health timeout after"]],
  [
    "service_spawn_failed",
    ["failed to start analysis", "failed to start control plane", "failed to start web", "desktop services failed to start"],
  ],
  [
    "startup_recovery_probe_failed",
    [
      "online runtime recovery is unavailable",
      "failed to fetch runtime recovery manifest",
      "runtime recovery manifest probe timed out",
      "repair update download timed out",
      "payload download timed out",
    ],
  ],
];

const KINDS: Record<FailureKind, { title: string; summary: string; recommendations: string[]; step: string }> = {
  payload_extract_failed: {
    title: "Runtime update could not be prepared",
    summary:
      "BRIVANTIX could not finish preparing the runtime files needed to start. A retry may succeed if the update staging only failed temporarily.",
    recommendations: ["Retry startup", "Open Diagnostics", "Send Error Report", "Get a fresh installer"],
    step: "prepare-runtime",
  },
  health_timeout: {
    title: "Services took too long to become ready",
    summary: "BRIVANTIX started its local services, but they did not all report healthy before startup timed out.",
    recommendations: ["Retry startup", "Open Diagnostics", "Send Error Report"],
    step: "healthy",
  },
  service_spawn_failed: {
    title: "A local service could not be started",
    summary:
      "BRIVANTIX could not launch one or more required background services. Diagnostics can show which service failed.",
    recommendations: ["Retry startup", "Open Diagnostics", "Send Error Report"],
    step: "services",
  },
  startup_recovery_probe_failed: {
    title: "Recovery update could not be checked",
    summary:
      "BRIVANTIX could not confirm an online repair path for this startup problem. You can retry recovery or install a fresh build.",
    recommendations: ["Retry startup", "Retry startup recovery", "Open Diagnostics", "Get a fresh installer"],
    step: "prepare-runtime",
  },
  unknown_startup_failure: {
    title: "Startup did not complete",
    summary:
      "BRIVANTIX hit an unexpected problem during startup. Retry first, then use Diagnostics or send an error report if it happens again.",
    recommendations: ["Retry startup", "Open Diagnostics", "Send Error Report"],
    step: "services",
  },
};

function combinedText(message: string | null | undefined, details: string | null | undefined): string {
  return `${message ?? ""}\n${details ?? ""}`.toLowerCase();
}

export function classifyStartupFailure(message?: string | null, details?: string | null): FailureKind {
  const text = combinedText(message, details);
  for (const [kind, phrases] of RULES) {
    if (phrases.some((phrase) => text.includes(phrase))) return kind;
  }
  return "unknown_startup_failure";
}

export function failedStepForKind(kind: FailureKind): string {
  return (KINDS[kind] ?? KINDS.unknown_startup_failure).step;
}

export function isOnlineRecoveryCandidate(text: string): boolean {
  const lower = String(text ?? "").toLowerCase();
  return lower.includes("no runtime payload is available") || PAYLOAD_PHRASES.some((p) => lower.includes(p));
}

/** The message and the details that the page takes from a rejected value. */
export function failureParts(failure: unknown): { message: string; details: string } {
  if (failure instanceof Error) return { message: failure.message, details: failure.stack ?? "" };
  if (typeof failure === "string") return { message: failure, details: failure };
  return { message: String(failure), details: "" };
}

export function buildStartupErrorModel(message?: string | null, details?: string | null): StartupErrorModel {
  const kind = classifyStartupFailure(message, details);
  const fixed = KINDS[kind];
  return {
    kind,
    title: fixed.title,
    summary: fixed.summary,
    recommendations: [...fixed.recommendations],
    detailsTitle: "Technical details",
    rawMessage: String(message ?? "").trim(),
    details: details ?? "",
  };
}

// ---- the panel ----

export function clearErrorReportStatus(): void {
  const line = byId("error-report-status");
  if (!line) return;
  line.textContent = "";
  line.classList.add("hidden");
}

export function showErrorReportStatus(text: string): void {
  const line = byId("error-report-status");
  if (!line) return;
  line.textContent = text;
  line.classList.remove("hidden");
}

export function showError(model: StartupErrorModel): void {
  const panel = byId("startup-error");
  const title = byId("error-title");
  const summary = byId("error-message");
  const list = byId("error-recommendations");
  const raw = byId("error-raw-message");
  const detailsSummary = byId("error-details-summary");
  const details = byId("error-log");
  if (!panel || !title || !summary || !list || !raw || !detailsSummary || !details) return;
  title.textContent = model.title;
  summary.textContent = model.summary;
  list.innerHTML = model.recommendations.map((item) => `<li>${escapeHtml(item)}</li>`).join("");
  detailsSummary.textContent = model.detailsTitle;
  raw.textContent = model.rawMessage;
  setHidden(raw, model.rawMessage.trim().length === 0);
  details.textContent = model.details;
  clearErrorReportStatus();
  panel.classList.remove("hidden");
}

export function hideError(): void {
  setHidden(byId("startup-error"), true);
  const list = byId("error-recommendations");
  if (list) list.innerHTML = "";
  setHidden(byId("error-raw-message"), true);
  clearErrorReportStatus();
  // The recovery block belongs to the online recovery.
  pageHooks.hideRecoveryOptions();
}

// ---- the panel's two actions ----

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface ErrorReportDeps {
  invoke: Invoke;
  readConsentPromptState: () => Promise<ConsentPromptState | null>;
  showConsentModal: (options: ConsentModalOptions) => Promise<ConsentAnswer>;
  storeIssueReportingConsent: (enabled: boolean) => Promise<void>;
  onStatus: (text: string) => void;
}

interface SupportReportResult {
  queued?: unknown;
  sent?: unknown;
  report_id?: unknown;
  message?: unknown;
}

/** The error panel's "Send Error Report": asks for consent where it is unanswered, then sends. */
export async function sendErrorReport(deps: ErrorReportDeps): Promise<void> {
  const state = await deps.readConsentPromptState();
  if (state && !state.prompt_completed) {
    const answer = await deps.showConsentModal({
      title: "Share a startup error report?",
      body: "BRIVANTIX can only send this startup report if you opt in to optional issue reporting first.",
      acceptLabel: "Share and Send Report",
    });
    if (answer === "disabled") {
      await deps.storeIssueReportingConsent(false);
      deps.onStatus("Optional issue reporting stays off. No report was sent.");
      return;
    }
    if (answer !== "enabled") {
      deps.onStatus("No report was sent.");
      return;
    }
    await deps.storeIssueReportingConsent(true);
  } else {
    let enabled: boolean;
    if (state) {
      enabled = state.consent_enabled;
    } else {
      try {
        enabled = (await deps.invoke<unknown>("get_issue_reporting_consent")) === true;
      } catch {
        return; // Neither read works: nothing is sent and the line stays as it was.
      }
    }
    if (!enabled) {
      deps.onStatus("Optional issue reporting is off. Turn it on in Settings or Diagnostics to send a report.");
      return;
    }
  }

  deps.onStatus("Sending error report...");
  let result: SupportReportResult | null;
  try {
    result = await deps.invoke<SupportReportResult | null>("send_diagnostics_now");
  } catch (error) {
    deps.onStatus(`Error report failed: ${failureText(error)}`);
    return;
  }
  const answer = result ?? {};
  const message = typeof answer.message === "string" ? answer.message : "";
  if (message.length > 0) deps.onStatus(message);
  else if (answer.sent === true) deps.onStatus(`Error report sent (${String(answer.report_id)}).`);
  else if (answer.queued === true) deps.onStatus(`Error report queued (${String(answer.report_id)}).`);
  else deps.onStatus("Error report failed.");
}

export async function openInstallerDownloadPage(invoke: Invoke = bridgeInvoke): Promise<void> {
  try {
    await invoke("open_download_page");
  } catch (error) {
    showErrorReportStatus(`Could not open download page: ${failureText(error)}`);
  }
}

// ---- the failure path of a run ----

export interface FailureView {
  renderSteps(steps: Step[]): void;
  setStatus(text: string): void;
  showError(model: StartupErrorModel): void;
  showRecoveryOptions(probe: RecoveryProbeResult): void;
}

export type FailureOutcome =
  | { kind: "recovery-options"; probe: RecoveryProbeResult }
  | { kind: "failed"; errorModel: StartupErrorModel };

export interface FailurePathOptions {
  failure: unknown;
  steps: Step[];
  view: FailureView;
  getStartupInfo: () => Promise<unknown>;
  probeOnlineRecovery: (startupInfo: unknown) => Promise<RecoveryProbeResult | null | undefined>;
}

export async function runFailurePath(options: FailurePathOptions): Promise<FailureOutcome> {
  const { message, details } = failureParts(options.failure);
  const model = buildStartupErrorModel(message, details);
  const steps = failStep(options.steps, failedStepForKind(model.kind));
  options.view.renderSteps(steps);
  if (isOnlineRecoveryCandidate(`${message}\n${details}`)) {
    options.view.setStatus("Checking for repair update...");
    let info: unknown = null;
    let haveInfo = true;
    try {
      info = await options.getStartupInfo();
    } catch (error) {
      console.warn("Failed to read startup info during recovery probe", error);
      haveInfo = false;
    }
    if (haveInfo) {
      const probe = await options.probeOnlineRecovery(info);
      if (probe && (probe.shellFixVersion || probe.payloadFixVersion)) {
        options.view.showError(model);
        options.view.showRecoveryOptions(probe);
        options.view.setStatus("Recovery options available");
        return { kind: "recovery-options", probe };
      }
    }
  }
  options.view.showError(model);
  options.view.setStatus(model.title);
  return { kind: "failed", errorModel: model };
}
