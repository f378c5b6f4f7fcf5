// The page's start-up sequence: read the start-up information, restart into a downloaded shell
// update when one is due, ask for issue-reporting consent, follow the shell's progress events,
// start the services, wait until all three report healthy and show the web UI. A failure anywhere
// goes to the failure path, which marks the failed step and shows the error panel.
//
// Runs may overlap: Retry, a restart or a repair starts a new run while an older one may still be
// waiting. Each run carries a generation number; once a newer run has started, the older one keeps
// going to its end (its commands cannot be recalled) but no longer touches the screen, so it can
// never paint its timeout or its web UI over the newer run.

import type { RecoveryProbeResult } from "../app/hooks";
import { invoke as bridgeInvoke } from "../bridge";
import { isEligibleShellUpdate, withSilenceLimit, type SilenceLimit } from "../lib/helpers";
import { runFailurePath, type FailureView, type StartupErrorModel } from "./failure";
import {
  activateStep,
  applyStartupStepEvent,
  completeStep,
  healthStatusText,
  healthTimeoutMessage,
  resetSteps,
  type HealthReport,
  type StartupStepEvent,
  type Step,
} from "./steps";

export type UnlistenFn = () => void;
export type ListenFn = <T>(event: string, handler: (event: { payload: T }) => void) => Promise<UnlistenFn>;

// ---- listener owner ----

export interface ListenerOwner {
  track(request: Promise<UnlistenFn>): Promise<void>;
  dispose(): Promise<void>;
  readonly disposed: boolean;
}

export function createListenerOwner(): ListenerOwner {
  const inFlight = new Set<Promise<unknown>>();
  const removals: UnlistenFn[] = [];
  let disposed = false;
  let disposal: Promise<void> | null = null;
  return {
    get disposed() {
      return disposed;
    },
    async track(request) {
      const settled = request.then(
        () => undefined,
        () => undefined,
      );
      inFlight.add(settled);
      try {
        const remove = await request;
        if (disposed) {
          await Promise.resolve()
            .then(remove)
            .catch(() => {});
        } else {
          removals.push(remove);
        }
      } finally {
        inFlight.delete(settled);
      }
    },
    dispose() {
      if (disposal) return disposal;
      disposed = true;
      disposal = (async () => {
        await Promise.allSettled([...inFlight]);
        const toRemove = removals.splice(0);
        await Promise.allSettled(toRemove.map((remove) => Promise.resolve().then(remove)));
      })();
      return disposal;
    },
  };
}

export async function subscribeStartupEvents(options: {
  owner: ListenerOwner;
  listen: ListenFn;
  onStartupStep: (payload: StartupStepEvent) => void;
  onHealthUpdate: (payload: HealthReport) => void;
}): Promise<void> {
  await Promise.all([
    options.owner.track(
      options.listen<StartupStepEvent>("brivanta://startup-step", (event) => options.onStartupStep(event.payload)),
    ),
    options.owner.track(
      options.listen<HealthReport>("brivanta://health-update", (event) => options.onHealthUpdate(event.payload)),
    ),
  ]);
}

// ---- health wait ----

export interface WaitForHealthyOptions {
  isHealthy: () => boolean;
  getLatestHealthReport: () => HealthReport | null;
  timeoutMs?: number;
  pollIntervalMs?: number;
  setTimeoutFn?: (handler: () => void, ms: number) => unknown;
  clearTimeoutFn?: (handle: unknown) => void;
  setIntervalFn?: (handler: () => void, ms: number) => unknown;
  clearIntervalFn?: (handle: unknown) => void;
}

export function waitForHealthy(options: WaitForHealthyOptions): Promise<void> {
  const timeoutMs = options.timeoutMs ?? 120000;
  const pollIntervalMs = options.pollIntervalMs ?? 250;
  const setTimeoutFn = options.setTimeoutFn ?? ((handler, ms) => setTimeout(handler, ms));
  const clearTimeoutFn = options.clearTimeoutFn ?? ((handle) => clearTimeout(handle as number));
  const setIntervalFn = options.setIntervalFn ?? ((handler, ms) => setInterval(handler, ms));
  const clearIntervalFn = options.clearIntervalFn ?? ((handle) => clearInterval(handle as number));
  if (options.isHealthy()) return Promise.resolve();
  return new Promise<void>((resolve, reject) => {
    let done = false;
    const finish = () => {
      done = true;
      clearIntervalFn(interval);
      clearTimeoutFn(timer);
    };
    const interval = setIntervalFn(() => {
      if (done) return;
      if (options.isHealthy()) {
        finish();
        resolve();
      }
    }, pollIntervalMs);
    const timer = setTimeoutFn(() => {
      if (done) return;
      finish();
      reject(new Error(healthTimeoutMessage(options.getLatestHealthReport(), timeoutMs)));
    }, timeoutMs);
  });
}

// ---- pending shell update ----

interface StartupRecoveryInfo {
  current_shell_version?: string | null;
  pending_shell_update_version?: string | null;
  last_auto_attempted_shell_update_version?: string | null;
}

export interface StartupInfo {
  startup_recovery?: StartupRecoveryInfo | null;
  [key: string]: unknown;
}

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export async function maybeAutoApplyLocalShellUpdate(
  info: StartupInfo | null | undefined,
  deps: { invoke?: Invoke; setStatus: (text: string) => void },
): Promise<boolean> {
  const invoke = deps.invoke ?? bridgeInvoke;
  const recovery = info?.startup_recovery ?? {};
  const pending = recovery.pending_shell_update_version;
  const eligible = isEligibleShellUpdate({
    currentVersion: recovery.current_shell_version,
    pendingVersion: pending,
    lastAttemptedVersion: recovery.last_auto_attempted_shell_update_version,
  });
  if (!eligible) return false;
  const version = String(pending);
  deps.setStatus(`Applying downloaded repair update ${version}...`);
  await invoke("mark_auto_attempted_shell_update", { version });
  await invoke("restart_app");
  return true;
}

// ---- the sequence ----

export interface StartupView extends FailureView {
  hideError(): void;
  hideRecoveryOptions(): void;
}

export type StartupOutcome =
  | { kind: "local-recovery" }
  | { kind: "ready" }
  | { kind: "recovery-options"; probe: RecoveryProbeResult }
  | { kind: "failed"; errorModel: StartupErrorModel }
  // A newer run took over the screen before this one ended.
  | { kind: "superseded" };

export interface StartupSequenceOptions {
  baseSteps: readonly Step[];
  listen: ListenFn;
  getStartupInfo: () => Promise<StartupInfo>;
  maybeAutoApplyLocalShellUpdate: (info: StartupInfo) => Promise<boolean>;
  maybePromptForIssueReportingConsent: () => Promise<void>;
  startServices: () => Promise<unknown>;
  onHealthy: () => void | Promise<void>;
  onReady: () => Promise<void>;
  probeOnlineRecovery: (info: unknown) => Promise<RecoveryProbeResult | null | undefined>;
  view: StartupView;
  waitForHealthy?: (options: WaitForHealthyOptions) => Promise<void>;
}

export interface StartupSequence {
  run(): Promise<StartupOutcome>;
}

/**
 * How long `start_services` may go without a start-up event before the page calls the start-up
 * failed. The limit is on silence, not on the whole: a first unpack of a large payload on a slow
 * disk takes far longer, but the shell reports its steps and health meanwhile, and each report
 * starts the limit again.
 */
export const START_SERVICES_SILENCE_LIMIT_MS = 300000;
export const START_SERVICES_TIMEOUT_MESSAGE = "Desktop services failed to start: no progress for 300 seconds.";

export function createStartupSequence(options: StartupSequenceOptions): StartupSequence {
  let currentOwner: ListenerOwner | null = null;
  let generation = 0;
  const wait = options.waitForHealthy ?? waitForHealthy;

  async function run(): Promise<StartupOutcome> {
    const myGeneration = ++generation;
    const isCurrent = () => generation === myGeneration;
    // The view of this run: silent once a newer run has started.
    const view: StartupView = {
      renderSteps: (steps) => isCurrent() && options.view.renderSteps(steps),
      setStatus: (text) => isCurrent() && options.view.setStatus(text),
      showError: (model) => isCurrent() && options.view.showError(model),
      hideError: () => isCurrent() && options.view.hideError(),
      showRecoveryOptions: (probe) => isCurrent() && options.view.showRecoveryOptions(probe),
      hideRecoveryOptions: () => isCurrent() && options.view.hideRecoveryOptions(),
    };

    const previousOwner = currentOwner;
    const owner = createListenerOwner();
    currentOwner = owner;
    if (previousOwner) await previousOwner.dispose();

    let steps = resetSteps(options.baseSteps);
    let latestReport: HealthReport | null = null;
    let allHealthy = false;
    let healthyFired = false;
    // The limit on `start_services` while it runs; every start-up event is a sign of life.
    let startLimit: SilenceLimit<unknown> | null = null;

    const onStartupStep = (payload: StartupStepEvent) => {
      startLimit?.heard();
      const applied = applyStartupStepEvent(steps, payload);
      steps = applied.steps;
      if (applied.statusText) view.setStatus(applied.statusText);
      view.renderSteps(steps);
    };
    const onHealthUpdate = (report: HealthReport) => {
      startLimit?.heard();
      if (!report || typeof report !== "object") return;
      latestReport = report;
      const flags = [report.analysis === true, report.control_plane === true, report.web === true];
      const anyHealthy = flags.some(Boolean);
      if (!anyHealthy && report.all_healthy !== true) return;
      if (anyHealthy) steps = completeStep(steps, "services");
      if (report.all_healthy === true) {
        allHealthy = true;
        steps = completeStep(steps, "healthy");
        view.setStatus("Ready");
        if (!healthyFired && isCurrent()) {
          healthyFired = true;
          Promise.resolve()
            .then(options.onHealthy)
            .catch((error) => console.warn("Startup onHealthy callback failed", error));
        }
      } else {
        steps = activateStep(steps, "healthy");
        view.setStatus(healthStatusText(report));
      }
      view.renderSteps(steps);
    };

    try {
      view.hideError();
      view.hideRecoveryOptions();
      view.renderSteps(steps);
      try {
        const info = await options.getStartupInfo();
        if (!isCurrent()) return { kind: "superseded" };
        if (await options.maybeAutoApplyLocalShellUpdate(info)) return { kind: "local-recovery" };
        await options.maybePromptForIssueReportingConsent();
        if (!isCurrent()) return { kind: "superseded" };
        await subscribeStartupEvents({ owner, listen: options.listen, onStartupStep, onHealthUpdate });
        steps = activateStep(steps, "services");
        view.setStatus("Starting services...");
        view.renderSteps(steps);
        const started = options.startServices();
        startLimit = withSilenceLimit(started, START_SERVICES_SILENCE_LIMIT_MS, START_SERVICES_TIMEOUT_MESSAGE);
        try {
          await startLimit.done;
        } finally {
          startLimit = null;
        }
        steps = activateStep(steps, "healthy");
        view.setStatus("Almost there...");
        view.renderSteps(steps);
        if (!allHealthy) {
          await wait({ isHealthy: () => allHealthy, getLatestHealthReport: () => latestReport });
        }
        if (!isCurrent()) return { kind: "superseded" };
        await options.onReady();
        return { kind: "ready" };
      } catch (failure) {
        if (!isCurrent()) return { kind: "superseded" };
        const outcome = await runFailurePath({
          failure,
          steps,
          // The failed list is the run's list from here on: the recovery probe's step events
          // apply to it, so a step that failed is not shown as done afterwards.
          view: {
            ...view,
            renderSteps: (failed) => {
              steps = failed;
              view.renderSteps(failed);
            },
          },
          getStartupInfo: options.getStartupInfo,
          probeOnlineRecovery: options.probeOnlineRecovery,
        });
        return isCurrent() ? outcome : { kind: "superseded" };
      }
    } finally {
      await owner.dispose();
      if (currentOwner === owner) currentOwner = null;
    }
  }

  return { run };
}
