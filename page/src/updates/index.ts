// What the update handling offers the page wiring: the online start-up recovery, the background
// check after a successful start-up, and the App Update card with its merge rule.

export {
  applyDiagnosticsReport,
  backgroundUpdateCheck,
  checkForUpdates,
  renderUpdateCard,
  renderUpdateViews,
  renderVersionInfo,
} from "./app_update";
export {
  downloadPayloadFix,
  downloadShellFix,
  hideRecoveryOptions,
  probeOnlineRecovery,
  showRecoveryOptions,
} from "./recovery";
