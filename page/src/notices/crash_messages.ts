// The crash notice's texts and markup, apart from the page so they can be checked on their own.
// The message is escaped into the markup: a service name or stage id shows literally.

import { escapeHtml } from "../lib/helpers";
import { stageLabel, type ResumeDetails } from "./analysis_resume";

export interface ServiceExit {
  service: string;
  exitCode: number | null;
  wasBusy: boolean;
}

/** The event's payload as the notice reads it. */
export function readServiceExit(payload: unknown): ServiceExit {
  const record = typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>) : {};
  const code = record.exit_code;
  return {
    service: String(record.service ?? ""),
    exitCode: typeof code === "number" && Number.isInteger(code) ? code : null,
    wasBusy: record.was_busy === true,
  };
}

export function stoppedMessage(service: string, exitCode: number | null): string {
  const exitPart = exitCode === null ? "" : ` (exit code ${exitCode})`;
  return `${service} service stopped unexpectedly${exitPart}.`;
}

export function checkingMessage(service: string, exitCode: number | null): string {
  return `${stoppedMessage(service, exitCode)} Checking for interrupted analysis\u2026`;
}

export function interruptedMessage(service: string, exitCode: number | null): string {
  return `${stoppedMessage(service, exitCode)} An analysis may have been interrupted \u2014 you can retry from the jam page.`;
}

export function resumeMessage(details: ResumeDetails): string {
  const stage = `Analysis interrupted at ${stageLabel(details.resumeFromStage)}. Completed stages reused.`;
  return details.isAutoResuming ? `${stage} Resuming\u2026` : `${stage} Resuming when service restarts\u2026`;
}

/** The notice's inner markup; the message is escaped, so it shows literally. */
export function crashNoticeMarkup(message: string, showViewProgress: boolean): string {
  const viewProgress = showViewProgress
    ? '<button id="crash-view-progress-btn" class="crash-toast-action crash-toast-action-secondary">View progress</button>'
    : "";
  return (
    '<div class="crash-toast-content">' +
    '<span class="crash-toast-icon">\u26a0</span>' +
    `<span class="crash-toast-message">${escapeHtml(message)}</span>` +
    '<div class="crash-toast-actions">' +
    viewProgress +
    '<button id="crash-restart-btn" class="crash-toast-action">Restart</button>' +
    '<button id="crash-dismiss-btn" class="crash-toast-dismiss">\u2715</button>' +
    "</div></div>"
  );
}
