// Page-load initialisation: wires the buttons and the shell's events, attaches the window-size
// persistence, releases menu requests that arrived while the page loaded, and then runs the
// start-up sequence. Features of other modules plug in through `pageHooks`.

import { invoke, listen } from "../bridge";
import { onClick, showScreen } from "../lib/dom";
import { maybePromptForIssueReportingConsent } from "../consent/consent";
import { installFrameRelay, showWebUi } from "../relay/frame_relay";
import {
  hideError,
  openInstallerDownloadPage,
  sendErrorReport,
  setHideRecoveryPanel,
  showError,
} from "../startup/failure";
import {
  createStartupSequence,
  maybeAutoApplyLocalShellUpdate,
  type LaunchOverride,
  type StartupOutcome,
  type StartupInfo,
  type StartupSequence,
} from "../startup/sequence";
import { BASE_STEPS, renderSteps, setStatus } from "../startup/steps";
import {
  attachWindowStatePersistence,
  createOpenLatch,
  detachWindowStatePersistence,
  setupAndRestoreWindow,
} from "../window/window_state";
import { pageHooks } from "./hooks";
import { installUpdateHandling } from "../updates";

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
    startServices: () => invoke("start_services"),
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

/**
 * Runs the start-up sequence and waits for it (page load, Retry, restarts, repairs). A restart
 * passes its own command, which then starts the services in place of `start_services`.
 */
export async function runStartup(launch?: LaunchOverride): Promise<StartupOutcome> {
  return startupSequence().run(launch);
}

export function initPage(): void {
  installUpdateHandling({
    rerunStartup: async () => {
      await runStartup();
    },
  });
  setHideRecoveryPanel(() => pageHooks.hideRecoveryOptions());
  onClick("btn-retry", () => void runStartup());
  onClick("btn-send-error-report", () => void sendErrorReport());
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
