// Issue-reporting consent on the page: the consent modal with its three answers, the start-up
// prompt that asks while the question is unanswered, and the consent card of the diagnostics
// screen. Nothing here ever rejects: a consent that cannot be read or stored is written to the
// console and the caller goes on, because start-up must not stall on an optional feature.

import type { ConsentAnswer, ConsentModalOptions, ConsentPromptState, PanelController } from "../app/hooks";
import { invoke as bridgeInvoke } from "../bridge";
import { escapeHtml, failureText } from "../lib/helpers";

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const DEFAULT_TITLE = "Help Improve BRIVANTIX";
const DEFAULT_BODY = "Would you like to share anonymous diagnostics to help us improve the app?";
const DEFAULT_ACCEPT = "Yes, Share Diagnostics";

// The modal of the last call that has not been answered yet; a new modal answers it "deferred" so
// that no caller waits for ever on a dialog that is no longer on screen.
let pendingModalAnswer: ((answer: ConsentAnswer) => void) | null = null;

/**
 * Opens the consent modal and answers how it was closed. The option texts are escaped like every
 * other text put into markup, although the page's own callers pass fixed texts.
 */
export function showConsentModal(options: ConsentModalOptions = {}): Promise<ConsentAnswer> {
  document.getElementById("consent-modal")?.remove();
  if (pendingModalAnswer) {
    const previous = pendingModalAnswer;
    pendingModalAnswer = null;
    previous("deferred");
  }
  const title = escapeHtml(options.title ?? DEFAULT_TITLE);
  const body = escapeHtml(options.body ?? DEFAULT_BODY);
  const accept = escapeHtml(options.acceptLabel ?? DEFAULT_ACCEPT);
  const overlay = document.createElement("div");
  overlay.id = "consent-modal";
  overlay.className = "modal-overlay consent-modal";
  overlay.innerHTML =
    '<div class="modal-dialog">' +
    `<div class="modal-header"><h2>${title}</h2>` +
    '<button type="button" class="modal-close" id="consent-modal-close">×</button></div>' +
    '<div class="modal-body"><div class="consent-icon">📊</div>' +
    `<p>${body}</p>` +
    '<div class="consent-features"><ul>' +
    "<li>✓ Shell and payload version info</li>" +
    "<li>✓ Service status when errors occur</li>" +
    "<li>✓ Scrubbed error excerpts (no personal data)</li>" +
    "</ul></div>" +
    '<p style="font-size: 0.85rem">You can change this anytime in Settings or Diagnostics.</p></div>' +
    '<div class="modal-footer">' +
    '<button type="button" id="consent-modal-defer" class="btn btn-secondary">Not now</button>' +
    '<button type="button" id="consent-modal-disable" class="btn btn-secondary">Keep off</button>' +
    `<button type="button" id="consent-modal-accept" class="btn btn-primary">${accept}</button>` +
    "</div></div>";
  document.body.appendChild(overlay);

  return new Promise<ConsentAnswer>((resolve) => {
    let answered = false;
    const answer = (value: ConsentAnswer) => {
      if (answered) return;
      answered = true;
      if (pendingModalAnswer === answer) pendingModalAnswer = null;
      overlay.remove();
      resolve(value);
    };
    pendingModalAnswer = answer;
    const wire = (id: string, value: ConsentAnswer) =>
      overlay.querySelector(`#${id}`)?.addEventListener("click", () => answer(value));
    wire("consent-modal-close", "deferred");
    wire("consent-modal-defer", "deferred");
    wire("consent-modal-disable", "disabled");
    wire("consent-modal-accept", "enabled");
  });
}

export async function storeIssueReportingConsent(enabled: boolean, invoke: Invoke = bridgeInvoke): Promise<void> {
  try {
    await invoke("set_issue_reporting_consent", { enabled });
  } catch (error) {
    console.warn("Failed to set issue reporting consent:", error);
  }
}

export async function readConsentPromptState(invoke: Invoke = bridgeInvoke): Promise<ConsentPromptState | null> {
  try {
    const state = await invoke<Partial<ConsentPromptState> | null>("get_issue_reporting_prompt_state");
    if (!state || typeof state !== "object") return null;
    return { consent_enabled: state.consent_enabled === true, prompt_completed: state.prompt_completed === true };
  } catch {
    return null;
  }
}

/** Asks once per start-up run while the question is unanswered; "Not now" leaves it open. */
export async function maybePromptForIssueReportingConsent(): Promise<void> {
  const state = await readConsentPromptState();
  if (!state || state.prompt_completed) return;
  const answer = await showConsentModal();
  if (answer === "enabled") await storeIssueReportingConsent(true);
  else if (answer === "disabled") await storeIssueReportingConsent(false);
}

const SHARED_ITEMS = [
  "Shell version, payload version, platform/arch",
  "Coarse service status (analysis/control-plane/web)",
  "Failure codes and a short, scrubbed excerpt of the error",
];
const NOT_SHARED_ITEMS = [
  "Audio files, exported stems, or project contents",
  "Jam titles, tags/ratings, or your comments",
  "Absolute filesystem paths, usernames, or local URLs (these are scrubbed when feasible)",
];

function list(heading: string, items: string[]): string {
  return (
    `<div><div class="issue-reporting-subhead">${escapeHtml(heading)}</div><ul>` +
    items.map((item) => `<li>${escapeHtml(item)}</li>`).join("") +
    "</ul></div>"
  );
}

/** The consent card of the diagnostics screen for the stored consent flag. */
export function renderConsentCard(enabled: boolean): string {
  const badge = enabled
    ? '<span class="status-badge status-updated">On</span>'
    : '<span class="status-badge status-disabled">Off</span>';
  return (
    '<div class="issue-reporting-card">' +
    `<div class="issue-reporting-head"><div class="service-name">${escapeHtml("Optional issue reporting")}</div>${badge}</div>` +
    '<label class="issue-reporting-toggle">' +
    `<input type="checkbox" id="issue-reporting-toggle"${enabled ? " checked" : ""} />` +
    `<span>${escapeHtml("Share diagnostics to help improve BRIVANTIX")}</span></label>` +
    '<div class="issue-reporting-copy">' +
    `<p>${escapeHtml("When enabled, BRIVANTIX may send a small, sanitized error report when the app or a local service fails.")}</p>` +
    `<div class="issue-reporting-cols">${list("Shared", SHARED_ITEMS)}${list("Not shared", NOT_SHARED_ITEMS)}</div>` +
    `<p class="issue-reporting-note">${escapeHtml("This is strictly opt-in. Turning it off stops future remote reporting immediately.")}</p>` +
    "</div></div>"
  );
}

export interface ConsentPanelDeps {
  invoke: Invoke;
  renderHtml: (enabled: boolean) => string;
  getToggleEl: () => HTMLInputElement | null;
  onStatus: (text: string) => void;
}

const consentPanels = new WeakMap<Element, PanelController>();

/** The consent controller of this container, created on first use (later deps are ignored). */
export function createConsentPanel(container: Element, deps: ConsentPanelDeps): PanelController {
  const existing = consentPanels.get(container);
  if (existing) return existing;
  let renderAbort: AbortController | null = null;

  async function render(): Promise<void> {
    const enabled = (await deps.invoke<unknown>("get_issue_reporting_consent")) === true;
    container.innerHTML = deps.renderHtml(enabled);
    renderAbort?.abort();
    renderAbort = new AbortController();
    const toggle = deps.getToggleEl();
    if (!toggle) return;
    const onChange = () => void changed(toggle);
    if (typeof toggle.addEventListener === "function") {
      toggle.addEventListener("change", onChange, { signal: renderAbort.signal });
    } else {
      (toggle as { onchange: unknown }).onchange = onChange;
    }
  }

  async function changed(toggle: HTMLInputElement): Promise<void> {
    try {
      await deps.invoke("set_issue_reporting_consent", { enabled: toggle.checked === true });
      await render();
    } catch (error) {
      deps.onStatus(`Failed to update issue reporting preference: ${failureText(error)}`);
      try {
        await render();
      } catch {
        // The card keeps its previous content; the next refresh redraws it.
      }
    }
  }

  const controller: PanelController = {
    async refresh() {
      try {
        await render();
      } catch {
        container.innerHTML = "";
      }
    },
  };
  consentPanels.set(container, controller);
  return controller;
}

let consentContainer: Element | null | undefined;

/** Creates the consent card's controller once and redraws it from the stored consent. */
export async function mountConsentPanel(onStatus: (text: string) => void = () => {}): Promise<void> {
  if (consentContainer === undefined) consentContainer = document.getElementById("issue-reporting-card");
  if (!consentContainer) return;
  const controller = createConsentPanel(consentContainer, {
    invoke: bridgeInvoke,
    renderHtml: renderConsentCard,
    getToggleEl: () => document.getElementById("issue-reporting-toggle") as HTMLInputElement | null,
    onStatus,
  });
  await controller.refresh();
}
