// Page-load initialisation and the wiring of the page's features: registers which feature answers
// each page hook, wires the buttons and the shell's events, attaches the window-size persistence,
// releases menu requests that arrived while the page loaded, and then runs the start-up sequence.
// This module and `main.ts` are the only ones that import feature folders; the features reach one
// another through `pageHooks` alone.

import { invoke, listen } from "../bridge";
import { onClick, showScreen } from "../lib/dom";
import {
  maybePromptForIssueReportingConsent,
  mountConsentPanel,
  readConsentPromptState,
  showConsentModal,
  storeIssueReportingConsent,
} from "../consent/consent";
import {
  disposeDiagnostics,
  lastDiagnosticsReport,
  observeDiagnosticsScreen,
  openDiagnostics,
  refreshDiagnostics,
  restartAllServices,
  showDiagnosticsStatus,
} from "../diagnostics/screen";
import { handleServiceExited } from "../notices/crash_notice";
import { installFrameRelay, showWebUi } from "../relay/frame_relay";
import {
  hideError,
  openInstallerDownloadPage,
  sendErrorReport,
  showError,
  showErrorReportStatus,
} from "../startup/failure";
import {
  createStartupSequence,
  maybeAutoApplyLocalShellUpdate,
  type StartupOutcome,
  type StartupInfo,
  type StartupSequence,
} from "../startup/sequence";
import { BASE_STEPS, renderSteps, setStatus } from "../startup/steps";
import {
  applyDiagnosticsReport,
  backgroundUpdateCheck,
  downloadPayloadFix,
  downloadShellFix,
  hideRecoveryOptions,
  probeOnlineRecovery,
  renderUpdateCard,
  renderVersionInfo,
  showRecoveryOptions,
} from "../updates";
import {
  attachWindowStatePersistence,
  createOpenLatch,
  detachWindowStatePersistence,
  setupAndRestoreWindow,
} from "../window/window_state";
import { pageHooks, registerPageHooks } from "./hooks";

export const HELP_ADDRESS = "https://docs.brivanta.com/";

// The relay and the menu latches exist from the moment the script loads, so that a message or a
// menu request that arrives before the page-load initialisation is not lost.
installFrameRelay();
const diagnosticsLatch = createOpenLatch(() => pageHooks.openDiagnostics());
const helpLatch = createOpenLatch(() => {
  window.open(HELP_ADDRESS, "_blank");
});
const ANY_TARGET = { target: { kind: "Any" as const } };
listen("brivanta://open-diagnostics", () => diagnosticsLatch.requestOpen(), ANY_TARGET).catch((error) =>
  console.warn("Failed to listen for the diagnostics menu event", error),
);
listen("brivanta://open-help", () => helpLatch.requestOpen(), ANY_TARGET).catch((error) =>
  console.warn("Failed to listen for the help menu event", error),
);

let sequence: StartupSequence | null = null;

function startupSequence(): StartupSequence {
  sequence ??= createStartupSequence({
    baseSteps: BASE_STEPS,
    listen: (event, handler) => listen(event, handler),
    getStartupInfo: () => invoke<StartupInfo>("get_startup_info"),
    maybeAutoApplyLocalShellUpdate: (info) => maybeAutoApplyLocalShellUpdate(info, { setStatus }),
    maybePromptForIssueReportingConsent,
    startServices: (runId) => invoke("start_services", { runId }),
    onHealthy: () => {
      setTimeout(() => {
        Promise.resolve()
          .then(() => pageHooks.backgroundUpdateCheck())
          .catch((error) => console.warn("Failed to run the background update check", error));
      }, 2000);
    },
    onReady: () => showWebUi({ restoreWindow: () => setupAndRestoreWindow() }),
    probeOnlineRecovery: (info) => pageHooks.probeOnlineRecovery(info),
    view: {
      renderSteps,
      setStatus,
      showError,
      hideError,
      showRecoveryOptions: (probe) => pageHooks.showRecoveryOptions(probe),
      hideRecoveryOptions: () => pageHooks.hideRecoveryOptions(),
    },
  });
  return sequence;
}

/** Runs the whole start-up sequence and waits for it (page load, Retry, restarts, repairs). */
export async function runStartup(): Promise<StartupOutcome> {
  return startupSequence().run();
}

// Every hook is answered before the page starts; the latches above call them only from then on.
registerPageHooks({
  runStartup: async () => {
    await runStartup();
  },
  // The diagnostics screen.
  openDiagnostics,
  restartAllServices,
  observeDiagnosticsScreen,
  disposeDiagnostics,
  refreshDiagnostics: () => refreshDiagnostics(),
  lastDiagnosticsReport,
  showDiagnosticsStatus,
  mountConsentPanel,
  // Online recovery and the update handling.
  probeOnlineRecovery,
  showRecoveryOptions,
  hideRecoveryOptions,
  backgroundUpdateCheck,
  downloadShellFix,
  downloadPayloadFix,
  applyDiagnosticsReport,
  renderUpdateCard,
  renderVersionInfo,
  // The crash notices.
  showCrashNotice: handleServiceExited,
});

function sendStartupErrorReport(): Promise<void> {
  return sendErrorReport({
    invoke,
    readConsentPromptState: () => readConsentPromptState(),
    showConsentModal,
    storeIssueReportingConsent: (enabled) => storeIssueReportingConsent(enabled),
    onStatus: showErrorReportStatus,
  });
}

export function initPage(): void {
  onClick("btn-retry", () => void runStartup());
  onClick("btn-send-error-report", () => void sendStartupErrorReport());
  onClick("btn-diagnostics-from-error", () => pageHooks.openDiagnostics());
  onClick("btn-download-installer", () => void openInstallerDownloadPage());
  onClick("btn-download-shell-fix", () => void pageHooks.downloadShellFix());
  onClick("btn-download-payload-fix", () => void pageHooks.downloadPayloadFix());
  onClick("btn-back-to-app", () => showScreen("app-screen"));
  onClick("btn-restart-all", () => void pageHooks.restartAllServices());
  listen("brivanta://service-exited", (event) => pageHooks.showCrashNotice(event.payload)).catch((error) =>
    console.warn("Failed to listen for service exits", error),
  );

  void attachWindowStatePersistence();
  pageHooks.observeDiagnosticsScreen();
  diagnosticsLatch.markReady();
  helpLatch.markReady();
  window.addEventListener("beforeunload", () => {
    pageHooks.disposeDiagnostics();
    detachWindowStatePersistence();
  });
  void runStartup();
}
