// The support-report and feedback panels of the diagnostics screen. Both follow the consent card's
// controller pattern: one controller per container (created once), a state record that every
// change replaces, and a redraw that replaces the container's content and drops the previous
// drawing's handlers. Every variable text (results, hints, report ids, the typed message) is
// escaped. The screenshot is checked against the shell's own limit before a byte of it is read.

import type { PanelController } from "../app/hooks";
import { invoke as bridgeInvoke } from "../bridge";
import { escapeHtml, failureText } from "../lib/helpers";

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const SCREENSHOT_LIMIT_BYTES = 5_000_000;
export const SCREENSHOT_TOO_LARGE = "Screenshot is too large (max 5MB).";

interface IssueStatus {
  consentEnabled: boolean | null;
  reporterActive: boolean | null;
  statusHint: string | null;
}

type SupportState = "idle" | "sending" | "success" | "queued" | "failure";

interface SupportRecord extends IssueStatus {
  state: SupportState;
  reportId: string | null;
  message: string | null;
}

interface FeedbackRecord extends IssueStatus {
  state: Exclude<SupportState, "queued">;
  message: string | null;
  lastEventId: string | null;
  screenshotDataUrl: string | null;
  includeAssociation: boolean;
  text: string;
}

const BADGES: Record<string, [string, string]> = {
  success: ["ok", "Sent"],
  queued: ["updated", "Queued"],
  failure: ["failed", "Failed"],
  sending: ["running", "Sending"],
};

function badge(state: SupportState, consentEnabled: boolean | null): string {
  const [cls, label] = BADGES[state] ?? (consentEnabled === true ? ["updated", "On"] : ["disabled", "Off"]);
  return `<span class="status-badge status-${cls}">${label}</span>`;
}

function resultClass(state: SupportState): string {
  if (state === "success") return " status-success";
  if (state === "failure") return " status-error";
  return "";
}

async function readIssueStatus(invoke: Invoke): Promise<IssueStatus> {
  try {
    const status = await invoke<{ consent_enabled?: unknown; reporter_active?: unknown; message?: unknown } | null>(
      "get_issue_reporting_status",
    );
    return {
      consentEnabled: status?.consent_enabled === true,
      reporterActive: status?.reporter_active === true,
      statusHint: status?.message === undefined || status?.message === null ? null : String(status.message),
    };
  } catch {
    return { consentEnabled: null, reporterActive: null, statusHint: null };
  }
}

/** "transport_not_configured: why" → "why"; other texts unchanged. */
export function stripTransportPrefix(text: string): string {
  const prefix = "transport_not_configured:";
  return text.startsWith(prefix) ? text.slice(prefix.length).trim() : text;
}

/** The feedback result line for a rejection of `send_user_feedback`. */
export function feedbackErrorMessage(errorText: string): string {
  if (errorText === "consent_disabled") return "Enable optional issue reporting to send feedback.";
  if (errorText === "missing_message") return "Message is required.";
  if (errorText.startsWith("transport_not_configured")) return stripTransportPrefix(errorText);
  if (errorText === "screenshot_too_large") return SCREENSHOT_TOO_LARGE;
  if (errorText === "invalid_screenshot") return "Invalid screenshot data.";
  return "Send failed.";
}

function warning(cls: string, record: IssueStatus, consentText: string): string {
  if (record.consentEnabled === false) return `<div class="${cls} status-warning">${escapeHtml(consentText)}</div>`;
  if (record.reporterActive === false && record.statusHint) {
    return `<div class="${cls} status-warning">${escapeHtml(record.statusHint)}</div>`;
  }
  return "";
}

/** Registers a handler that the next drawing removes (or sets the property where there is none). */
function on(element: HTMLElement | null, type: "click" | "change" | "input", handler: () => void, signal: AbortSignal, property = false): void {
  if (!element) return;
  if (typeof element.addEventListener === "function") element.addEventListener(type, handler, { signal });
  else if (property) (element as unknown as Record<string, unknown>)[`on${type}`] = handler;
}

// ---- support report ----

export interface SupportReportDeps {
  invoke: Invoke;
  getButtonEl: () => HTMLElement | null;
  onStatus: (text: string) => void;
}

export function supportReportHtml(record: SupportRecord): string {
  const sending = record.state === "sending";
  const disabled = sending || record.consentEnabled === false;
  return (
    '<div class="send-diagnostics-card">' +
    `<div class="send-diagnostics-head"><div class="service-name">Support Report</div>${badge(record.state, record.consentEnabled)}</div>` +
    '<p class="p-muted">Send a sanitized support report now, including the full diagnostics bundle (service status, config summary, and recent log tails). Paths, usernames, and local URLs are scrubbed before upload.</p>' +
    warning("send-diagnostics-status", record, "Enable optional issue reporting to send a support report.") +
    '<div class="send-diagnostics-actions">' +
    `<button type="button" id="btn-send-diagnostics" class="btn btn-primary"${disabled ? " disabled" : ""}>${sending ? "Sending..." : "Send diagnostics now"}</button>` +
    "</div>" +
    (record.message ? `<div class="send-diagnostics-status${resultClass(record.state)}">${escapeHtml(record.message)}</div>` : "") +
    (record.reportId
      ? `<div class="send-diagnostics-meta"><span>Report ID: <code>${escapeHtml(record.reportId)}</code></span></div>`
      : "") +
    "</div>"
  );
}

const supportPanels = new WeakMap<Element, PanelController>();

export function createSupportReportPanel(container: Element, deps: SupportReportDeps): PanelController {
  const existing = supportPanels.get(container);
  if (existing) return existing;
  let record: SupportRecord = {
    state: "idle",
    reportId: null,
    message: null,
    consentEnabled: null,
    statusHint: null,
    reporterActive: null,
  };
  let drawing: AbortController | null = null;

  function render(): void {
    container.innerHTML = supportReportHtml(record);
    drawing?.abort();
    drawing = new AbortController();
    on(deps.getButtonEl(), "click", () => void send(), drawing.signal, true);
  }

  // Every change takes the record as it is when the change lands, after its await: a record read
  // before the await would undo what happened meanwhile (a send starting or ending).
  async function refresh(): Promise<void> {
    const status = await readIssueStatus(deps.invoke);
    record = { ...record, ...status };
    render();
  }

  async function send(): Promise<void> {
    if (record.state === "sending") return;
    record = { ...record, state: "sending", message: null, reportId: null };
    render();
    try {
      const answer = (await deps.invoke<Record<string, unknown> | null>("send_diagnostics_now")) ?? {};
      const state: SupportState = answer.sent === true ? "success" : answer.queued === true ? "queued" : "failure";
      const message = typeof answer.message === "string" && answer.message !== "" ? answer.message : null;
      const reportId = typeof answer.report_id === "string" && answer.report_id !== "" ? answer.report_id : null;
      record = { ...record, state, message, reportId };
      const fallback = { success: "Support report sent.", queued: "Support report queued.", failure: "Support report failed." };
      deps.onStatus(message ?? fallback[state as keyof typeof fallback]);
    } catch (error) {
      const message = stripTransportPrefix(failureText(error)) || "Send failed.";
      record = { ...record, state: "failure", message };
      deps.onStatus(message);
    }
    await refresh();
  }

  const controller: PanelController = { refresh };
  supportPanels.set(container, controller);
  return controller;
}

// ---- feedback ----

export interface FeedbackDeps {
  invoke: Invoke;
  getSendButtonEl: () => HTMLElement | null;
  getMessageEl: () => HTMLTextAreaElement | null;
  getIncludeAssociationEl: () => HTMLInputElement | null;
  getScreenshotEl: () => HTMLInputElement | null;
  onStatus: (text: string) => void;
}

export function feedbackHtml(record: FeedbackRecord): string {
  const sending = record.state === "sending";
  const disabled = sending || record.consentEnabled === false ? " disabled" : "";
  const association = record.lastEventId
    ? '<div class="user-feedback-row user-feedback-assoc"><label class="user-feedback-check">' +
      `<input type="checkbox" id="user-feedback-include-association"${record.includeAssociation === false ? "" : " checked"}${disabled} />` +
      "<span>Link this feedback to your most recent error report ID to help support triage.</span></label></div>"
    : "";
  return (
    '<div class="user-feedback-card">' +
    `<div class="user-feedback-head"><div class="service-name">Send Feedback</div>${badge(record.state, record.consentEnabled)}</div>` +
    '<div class="user-feedback-form">' +
    '<label class="user-feedback-row">' +
    `<textarea id="user-feedback-message" rows="4" placeholder="What happened? What did you expect?"${disabled}>${escapeHtml(record.text)}</textarea></label>` +
    '<label class="user-feedback-row"><span class="user-feedback-label">Screenshot (optional)</span>' +
    `<input type="file" id="user-feedback-screenshot" accept="image/*"${disabled} />` +
    '<div class="user-feedback-meta">Optional screenshot (max 5MB).</div></label>' +
    association +
    warning("user-feedback-status", record, "Enable optional issue reporting to send feedback.") +
    '<div class="user-feedback-actions">' +
    `<button type="button" id="btn-send-feedback" class="btn btn-primary"${disabled}>${sending ? "Sending..." : "Send feedback"}</button>` +
    "</div></div>" +
    (record.message ? `<div class="user-feedback-status${resultClass(record.state)}">${escapeHtml(record.message)}</div>` : "") +
    "</div>"
  );
}

/** Reads a file as a Base64 data URL. */
function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === "string" ? resolve(reader.result) : reject(new Error("no data")));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });
}

const feedbackPanels = new WeakMap<Element, PanelController>();

export function createFeedbackPanel(container: Element, deps: FeedbackDeps): PanelController {
  const existing = feedbackPanels.get(container);
  if (existing) return existing;
  let record: FeedbackRecord = {
    state: "idle",
    message: null,
    consentEnabled: null,
    reporterActive: null,
    statusHint: null,
    lastEventId: null,
    screenshotDataUrl: null,
    includeAssociation: true,
    text: "",
  };
  let drawing: AbortController | null = null;

  function render(): void {
    container.innerHTML = feedbackHtml(record);
    drawing?.abort();
    drawing = new AbortController();
    const signal = drawing.signal;
    const message = deps.getMessageEl();
    on(message, "input", () => (record = { ...record, text: message?.value ?? "" }), signal);
    const association = deps.getIncludeAssociationEl();
    on(association, "change", () => (record = { ...record, includeAssociation: association?.checked === true }), signal);
    const screenshot = deps.getScreenshotEl();
    on(screenshot, "change", () => void chooseScreenshot(screenshot), signal, true);
    const button = deps.getSendButtonEl();
    on(button, "click", () => void send(), signal, true);
  }

  async function chooseScreenshot(input: HTMLInputElement | null): Promise<void> {
    const file = input?.files?.[0];
    if (!file) {
      record = { ...record, screenshotDataUrl: null };
    } else if (file.size > SCREENSHOT_LIMIT_BYTES) {
      record = { ...record, message: SCREENSHOT_TOO_LARGE, screenshotDataUrl: null };
    } else {
      try {
        const screenshotDataUrl = await readAsDataUrl(file);
        record = { ...record, screenshotDataUrl, message: null };
      } catch {
        record = { ...record, message: "Failed to read screenshot.", screenshotDataUrl: null };
      }
    }
    render();
  }

  async function readLastEventId(): Promise<string | null> {
    try {
      const id = await deps.invoke<unknown>("get_last_event_id");
      return typeof id === "string" && id !== "" ? id : null;
    } catch {
      return null;
    }
  }

  async function refresh(): Promise<void> {
    const status = await readIssueStatus(deps.invoke);
    const lastEventId = await readLastEventId();
    record = { ...record, ...status, lastEventId };
    render();
  }

  async function send(): Promise<void> {
    if (record.state === "sending") return;
    const text = (deps.getMessageEl()?.value ?? "").trim();
    const checkbox = deps.getIncludeAssociationEl();
    const associate = checkbox ? checkbox.checked === true : record.includeAssociation !== false;
    const associatedId = associate ? record.lastEventId : null;
    record = { ...record, state: "sending", message: null, text };
    render();
    try {
      const answer =
        (await deps.invoke<Record<string, unknown> | null>("send_user_feedback", {
          feedback: { message: text, screenshot_data: record.screenshotDataUrl, associated_event_id: associatedId },
        })) ?? {};
      const sent = answer.sent === true;
      const message =
        typeof answer.message === "string" && answer.message !== "" ? answer.message : sent ? "Feedback sent." : "Feedback failed.";
      record = { ...record, state: sent ? "success" : "failure", message, text: sent ? "" : record.text };
      deps.onStatus(message);
    } catch (error) {
      const message = feedbackErrorMessage(failureText(error));
      record = { ...record, state: "failure", message };
      deps.onStatus(message);
    }
    await refresh();
  }

  const controller: PanelController = { refresh };
  feedbackPanels.set(container, controller);
  return controller;
}

// ---- mounting on the diagnostics screen ----

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T | null;
let supportContainer: Element | null | undefined;
let feedbackContainer: Element | null | undefined;

export async function mountSupportReportPanel(onStatus: (text: string) => void): Promise<void> {
  if (supportContainer === undefined) supportContainer = byId("send-diagnostics-card");
  if (!supportContainer) return;
  await createSupportReportPanel(supportContainer, {
    invoke: bridgeInvoke,
    getButtonEl: () => byId("btn-send-diagnostics"),
    onStatus,
  }).refresh();
}

export async function mountFeedbackPanel(onStatus: (text: string) => void): Promise<void> {
  if (feedbackContainer === undefined) feedbackContainer = byId("user-feedback-card");
  if (!feedbackContainer) return;
  await createFeedbackPanel(feedbackContainer, {
    invoke: bridgeInvoke,
    getSendButtonEl: () => byId("btn-send-feedback"),
    getMessageEl: () => byId<HTMLTextAreaElement>("user-feedback-message"),
    getIncludeAssociationEl: () => byId<HTMLInputElement>("user-feedback-include-association"),
    getScreenshotEl: () => byId<HTMLInputElement>("user-feedback-screenshot"),
    onStatus,
  }).refresh();
}
