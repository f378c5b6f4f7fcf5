// The update handling plugs into the start-up (online recovery, the background check) and the
// page-load wiring through the page hooks, when the script loads.

import { registerPageHooks } from "../app/hooks";
import { applyDiagnosticsReport, backgroundUpdateCheck, renderUpdateCard, renderVersionInfo } from "./app_update";
import {
  downloadPayloadFix,
  downloadShellFix,
  hideRecoveryOptions,
  probeOnlineRecovery,
  setRecoveryRerun,
  showRecoveryOptions,
} from "./recovery";

registerPageHooks({
  probeOnlineRecovery,
  showRecoveryOptions,
  hideRecoveryOptions,
  backgroundUpdateCheck,
  downloadShellFix,
  downloadPayloadFix,
  applyDiagnosticsReport,
  renderUpdateCard,
  renderVersionInfo,
});

export interface UpdateHandlingDeps {
  /** Runs the start-up sequence again and waits for it (after a payload repair). */
  rerunStartup: () => Promise<void>;
}

export function installUpdateHandling(deps: UpdateHandlingDeps): void {
  setRecoveryRerun(deps.rerunStartup);
}

export { renderUpdateViews, checkForUpdates } from "./app_update";
