// The crash notice: when a service stops unexpectedly ("brivanta://service-exited"), a notice at
// the bottom of the window names the service and its exit code and offers a restart. When the
// analysis service stopped in the middle of a job, the notice first says it is checking, then
// asks the analysis service (once it answers again) which jam's analysis was interrupted and at
// which stage, and becomes a short account of the resume with a button that opens that jam.
//
// At most one notice exists; a new event replaces it. The resume step runs on after its notice is
// gone, and its only guard is whether that notice is still in the document. Every text that comes
// from the event or from the analysis service is escaped before it goes into the markup.

import { pageHooks } from "../app/hooks";
import { invoke } from "../bridge";
import { byId, replaceInBody, showScreen } from "../lib/dom";
import { limitedRequest, lookupAnalysisResume } from "./analysis_resume";
import {
  checkingMessage,
  crashNoticeMarkup,
  interruptedMessage,
  readServiceExit,
  resumeMessage,
  stoppedMessage,
  type ServiceExit,
} from "./crash_messages";

export const CRASH_NOTICE_LIFETIME_MS = 30_000;
export const UI_STATE_REQUEST_LIMIT_MS = 5_000;

export interface CrashNoticeOptions {
  /** null: the notice stays until it is dismissed or replaced. Default: 30 s. */
  autoDismissMs?: number | null;
  showViewProgress?: boolean;
}

/** Removes the notice after `ms`; a timer is never cancelled and touches only its own notice. */
function scheduleRemoval(notice: HTMLElement, ms: number): void {
  setTimeout(() => notice.remove(), ms);
}

/** Writes the notice's content and wires its buttons (again, after every rewrite). */
function writeNotice(notice: HTMLElement, message: string, viewProgress: (() => void) | null): void {
  notice.innerHTML = crashNoticeMarkup(message, viewProgress !== null);
  notice.querySelector("#crash-restart-btn")?.addEventListener("click", () => {
    notice.remove();
    showScreen("startup-screen");
    void pageHooks.runStartup();
  });
  notice.querySelector("#crash-dismiss-btn")?.addEventListener("click", () => notice.remove());
  if (viewProgress) {
    notice.querySelector("#crash-view-progress-btn")?.addEventListener("click", () => {
      notice.remove();
      viewProgress();
    });
  }
}

/** Shows a notice in place of any earlier one and answers it. */
export function showCrashToast(message: string, options: CrashNoticeOptions = {}): HTMLElement {
  const notice = document.createElement("div");
  notice.id = "crash-toast";
  notice.className = "crash-toast";
  writeNotice(notice, message, null);
  replaceInBody(notice);
  const lifetime = options.autoDismissMs === undefined ? CRASH_NOTICE_LIFETIME_MS : options.autoDismissMs;
  if (lifetime !== null) scheduleRemoval(notice, lifetime);
  return notice;
}

function setNoticeMessage(notice: HTMLElement, message: string): void {
  const element = notice.querySelector(".crash-toast-message");
  if (element) element.textContent = message;
}

/** Shows the web UI with the jam selected: the web service remembers it, the frame reloads. */
export async function openJam(jamId: string, webPort: number): Promise<void> {
  showScreen("app-screen");
  try {
    await limitedRequest(
      (input, init) => fetch(input, init),
      `http://127.0.0.1:${webPort}/api/ui-state`,
      UI_STATE_REQUEST_LIMIT_MS,
      {
        method: "PATCH",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ last_selected_jam_id: jamId }),
      },
    );
  } catch (error) {
    console.warn("Failed to persist selected jam for crash toast navigation", error);
  }
  const frame = byId<HTMLIFrameElement>("web-frame");
  const address = frame?.getAttribute("src");
  // Assigning its own address again reloads it; the address keeps its token.
  if (frame && address) frame.src = address;
}

interface ConfigPorts {
  analysisPort: number;
  webPort: number;
}

function portsOf(info: unknown): ConfigPorts {
  const config = (info as { config?: { analysis_port?: unknown; web_port?: unknown } } | null)?.config;
  const analysisPort = Number(config?.analysis_port);
  const webPort = Number(config?.web_port);
  if (!Number.isInteger(analysisPort) || !Number.isInteger(webPort)) {
    throw new Error("get_startup_info answered no service ports");
  }
  return { analysisPort, webPort };
}

/** Asks for the interrupted analysis and turns the checking notice into its account. */
async function resolveResume(notice: HTMLElement, exit: ServiceExit): Promise<void> {
  try {
    const ports = portsOf(await invoke("get_startup_info"));
    const details = await lookupAnalysisResume({ analysisPort: ports.analysisPort });
    if (!notice.isConnected) return;
    if (details) {
      writeNotice(notice, resumeMessage(details), () => void openJam(details.jamId, ports.webPort));
    } else {
      setNoticeMessage(notice, interruptedMessage(exit.service, exit.exitCode));
    }
  } catch (error) {
    console.warn("Failed to resolve interrupted analysis resume details for crash toast", error);
    if (notice.isConnected) setNoticeMessage(notice, interruptedMessage(exit.service, exit.exitCode));
  }
}

/** The page's answer to "brivanta://service-exited". */
export function handleServiceExited(payload: unknown): void {
  const exit = readServiceExit(payload);
  const checking = exit.service === "analysis" && exit.wasBusy;
  if (!checking) {
    showCrashToast(stoppedMessage(exit.service, exit.exitCode));
    return;
  }
  const notice = showCrashToast(checkingMessage(exit.service, exit.exitCode), { autoDismissMs: null });
  void resolveResume(notice, exit).finally(() => {
    if (notice.isConnected) scheduleRemoval(notice, CRASH_NOTICE_LIFETIME_MS);
  });
}
