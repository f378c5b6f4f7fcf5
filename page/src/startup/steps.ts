// The start-up step list and the texts derived from the shell's progress events. Every operation
// answers a new list, so a run can keep its list as a plain value and re-render it after each change.

import { escapeHtml } from "../lib/helpers";

export type StepStatus = "pending" | "active" | "done" | "failed";

export interface Step {
  id: string;
  label: string;
  status: StepStatus;
}

export const RUNTIME_STEP_ID = "prepare-runtime";
export const RUNTIME_STEP_LABEL = "Preparing runtime";

export const BASE_STEPS: readonly Step[] = Object.freeze([
  { id: "services", label: "Starting services", status: "pending" as StepStatus },
  { id: "healthy", label: "Warming up", status: "pending" as StepStatus },
]);

/** Payload of "brivanta://startup-step". */
export interface StartupStepEvent {
  step?: unknown;
  status?: unknown;
  label?: unknown;
  detail?: unknown;
}

/** Payload of "brivanta://health-update". */
export interface HealthReport {
  analysis: boolean;
  control_plane: boolean;
  web: boolean;
  all_healthy: boolean;
  /** The run id given to the `start_services` whose health wait sent the report, when one was. */
  run_id?: string;
}

export function resetSteps(baseSteps: readonly Step[] = BASE_STEPS): Step[] {
  return baseSteps.map((step) => ({ id: step.id, label: step.label, status: "pending" }));
}

/** The step becomes active; any other active step is taken as finished. */
export function activateStep(steps: readonly Step[], id: string): Step[] {
  return steps.map((step) => {
    if (step.id === id) return { ...step, status: "active" };
    if (step.status === "active") return { ...step, status: "done" };
    return { ...step };
  });
}

function setStepStatus(steps: readonly Step[], id: string, status: StepStatus): Step[] {
  return steps.map((step) => (step.id === id ? { ...step, status } : { ...step }));
}

export function completeStep(steps: readonly Step[], id: string): Step[] {
  return setStepStatus(steps, id, "done");
}

export function failStep(steps: readonly Step[], id: string): Step[] {
  return setStepStatus(steps, id, "failed");
}

/**
 * The runtime step enters the list only when the shell reports runtime work. When it is new it is
 * put in front with exactly the reported status, leaving the others alone (so two steps may be
 * active at once: unpacking happens inside "Starting services").
 */
export function setRuntimeStep(steps: readonly Step[], status: string): Step[] {
  const runtime = steps.find((step) => step.id === RUNTIME_STEP_ID);
  if (runtime) {
    // A long unpack or download repeats its "active" step while it makes progress: the repeat
    // says the step still runs, and changes no other step.
    if (status === "active" && runtime.status === "active") return steps.map((step) => ({ ...step }));
    if (status === "active") return activateStep(steps, RUNTIME_STEP_ID);
    if (status === "done") return completeStep(steps, RUNTIME_STEP_ID);
    if (status === "failed") return failStep(steps, RUNTIME_STEP_ID);
    return steps.map((step) => ({ ...step }));
  }
  return [{ id: RUNTIME_STEP_ID, label: RUNTIME_STEP_LABEL, status: status as StepStatus }, ...steps.map((s) => ({ ...s }))];
}

const RUNTIME_EVENT_STEPS = new Set(["extracting-payload", "runtime-update-stage", "startup-online-recovery"]);

/** The detail as a text, or null when it is absent or null ("else" applies only then). */
function detailOf(event: StartupStepEvent): string | null {
  if (event.detail === undefined || event.detail === null) return null;
  return String(event.detail);
}

/** Applies one start-up step event: the new list and the status text to show (null: none). */
export function applyStartupStepEvent(
  steps: readonly Step[],
  event: StartupStepEvent | null | undefined,
): { steps: Step[]; statusText: string | null } {
  const unchanged = { steps: steps.map((step) => ({ ...step })), statusText: null };
  if (!event || typeof event !== "object") return unchanged;
  const name = event.step;
  const status = event.status;
  if (typeof name !== "string" || !RUNTIME_EVENT_STEPS.has(name)) return unchanged;
  if (status !== "active" && status !== "done" && status !== "failed") return unchanged;
  const next = setRuntimeStep(steps, status);
  const detail = detailOf(event);
  let statusText: string | null = null;
  if (name === "extracting-payload") {
    statusText = status === "active" ? "Preparing runtime..." : null;
  } else if (name === "runtime-update-stage") {
    if (status === "active") statusText = detail ?? "Preparing runtime...";
    else if (status === "failed") statusText = detail;
  } else {
    if (status === "active") statusText = detail ?? "Checking online recovery...";
    else if (status === "failed") statusText = detail ?? "Online recovery failed.";
  }
  return { steps: next, statusText };
}

/** The display names of the services that the report shows as not healthy, in a fixed order. */
export function missingServices(report: Partial<HealthReport> | null | undefined): string[] {
  if (!report) return [];
  const missing: string[] = [];
  if (report.analysis !== true) missing.push("analysis");
  if (report.control_plane !== true) missing.push("control plane");
  if (report.web !== true) missing.push("web UI");
  return missing;
}

export function healthStatusText(report: Partial<HealthReport>): string {
  const missing = missingServices(report);
  if (missing.length === 1 && missing[0] === "web UI") return "Setting up UI...";
  return `Waiting for ${missing.join(", ")}...`;
}

export function healthTimeoutMessage(report: Partial<HealthReport> | null | undefined, timeoutMs: number): string {
  const seconds = Math.round(timeoutMs / 1000);
  const missing = missingServices(report);
  const tail = missing.length > 0 ? ` while waiting for ${missing.join(", ")}` : "";
  return `Health timeout after ${seconds}s${tail}.`;
}

const INDICATORS: Record<StepStatus, string> = {
  pending: '<span class="dot"></span>',
  active: '<span class="spinner"></span>',
  done: '<span class="check">✓</span>',
  failed: '<span class="fail">✕</span>',
};

/** The markup of the step list. Ids and labels are escaped: a runtime label may come from outside. */
export function stepsMarkup(steps: readonly Step[]): string {
  return steps
    .map((step) => {
      const status = INDICATORS[step.status] ? step.status : "pending";
      return (
        `<div class="step ${escapeHtml(status)}" data-step="${escapeHtml(step.id)}">` +
        `<div class="step-indicator">${INDICATORS[status]}</div>` +
        `<div class="step-label">${escapeHtml(step.label)}</div></div>`
      );
    })
    .join("");
}

export function renderSteps(steps: readonly Step[]): void {
  const container = document.getElementById("startup-steps");
  if (container) container.innerHTML = stepsMarkup(steps);
}

export function setStatus(text: string): void {
  const element = document.getElementById("startup-status");
  if (element) element.textContent = text;
}
