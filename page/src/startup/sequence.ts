// The page's start-up sequence: read the start-up information, restart into a downloaded shell
// update when one is due, ask for issue-reporting consent, follow the shell's progress events,
// start the services, wait until all three report healthy and show the web UI. A failure anywhere
// goes to the failure path, which marks the failed step and shows the error panel.
//
// Runs may overlap: Retry, a restart or a repair starts a new run while an older one may still be
// waiting. Each run carries a generation number; once a newer run has started, the older one ends
// at once, wherever it waits (its commands cannot be recalled and go on in the shell, but nothing
// waits for them), and never touches the screen again, so it can neither paint its timeout or its
// web UI over the newer run nor keep a caller such as Restart All Services waiting.
//
// Each run also names itself to `start_services` with a run id, which the shell puts into every
// health report of that start's wait. A run counts only reports with its own id: the wait of an
// earlier start or of a restart may still be sending reports about services that this run's start
// is about to stop and launch again, and those say nothing about the services it will show.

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
  /** Ends the wait early: its timers stop and it fails with the signal's reason. */
  signal?: AbortSignal;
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
  const signal = options.signal;
  if (signal?.aborted) return Promise.reject(signal.reason);
  return new Promise<void>((resolve, reject) => {
    let done = false;
    const onAbort = () => {
      if (done) return;
      finish();
      reject(signal?.reason);
    };
    const finish = () => {
      done = true;
      clearIntervalFn(interval);
      clearTimeoutFn(timer);
      signal?.removeEventListener("abort", onAbort);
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
    signal?.addEventListener("abort", onAbort);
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
  /** Invokes `start_services` with the run's id, which comes back in its health reports. */
  startServices: (runId: string) => Promise<unknown>;
  onHealthy: () => void | Promise<void>;
  onReady: () => Promise<void>;
  probeOnlineRecovery: (info: unknown) => Promise<RecoveryProbeResult | null | undefined>;
  view: StartupView;
  waitForHealthy?: (options: WaitForHealthyOptions) => Promise<void>;
  /** A new run id for each run; by default random, so not even a reloaded page repeats one. */
  newRunId?: () => string;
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

/** 24 hexadecimal digits from the platform's random source (the script's own where it has none). */
export function newRunId(): string {
  const bytes = new Uint8Array(12);
  const random = globalThis.crypto;
  if (random && typeof random.getRandomValues === "function") random.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// What a superseded run's waits fail with; the run then ends with the outcome "superseded".
const RUN_SUPERSEDED = new Error("A newer start-up run took over.");

export function createStartupSequence(options: StartupSequenceOptions): StartupSequence {
  let currentOwner: ListenerOwner | null = null;
  let generation = 0;
  // Ends the run in progress, if any, at once.
  let supersedeCurrent: (() => void) | null = null;
  const wait = options.waitForHealthy ?? waitForHealthy;
  const makeRunId = options.newRunId ?? newRunId;

  async function run(): Promise<StartupOutcome> {
    const myGeneration = ++generation;
    const isCurrent = () => generation === myGeneration;
    const runId = makeRunId();
    const cancel = new AbortController();
    const superseded = new Promise<never>((_, reject) => {
      cancel.signal.addEventListener("abort", () => reject(RUN_SUPERSEDED), { once: true });
    });
    superseded.catch(() => {});
    const supersede = () => cancel.abort(RUN_SUPERSEDED);
    supersedeCurrent?.();
    supersedeCurrent = supersede;
    // One step of the run: it fails as soon as a newer run starts, whatever it waits for, and a
    // step of a run that is no longer current does not begin at all.
    const step = <T>(work: () => Promise<T>): Promise<T> => {
      if (!isCurrent()) return superseded;
      let begun: Promise<T>;
      try {
        begun = Promise.resolve(work());
      } catch (error) {
        begun = Promise.reject(error);
      }
      return Promise.race([begun, superseded]);
    };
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
      if (!report || typeof report !== "object") return;
      // A report about services that another start launched.
      if (report.run_id !== runId) return;
      startLimit?.heard();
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
        const info = await step(() => options.getStartupInfo());
        if (await step(() => options.maybeAutoApplyLocalShellUpdate(info))) return { kind: "local-recovery" };
        await step(() => options.maybePromptForIssueReportingConsent());
        await step(() => subscribeStartupEvents({ owner, listen: options.listen, onStartupStep, onHealthUpdate }));
        steps = activateStep(steps, "services");
        view.setStatus("Starting services...");
        view.renderSteps(steps);
        // A newer run ends this step, and with it the silence limit's timer.
        const started = step(() => options.startServices(runId));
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
          await step(() =>
            wait({ isHealthy: () => allHealthy, getLatestHealthReport: () => latestReport, signal: cancel.signal }),
          );
        }
        if (!isCurrent()) return { kind: "superseded" };
        await options.onReady();
        return { kind: "ready" };
      } catch (failure) {
        if (!isCurrent()) return { kind: "superseded" };
        const failed = () => runFailurePath({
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
        try {
          const outcome = await step(failed);
          return isCurrent() ? outcome : { kind: "superseded" };
        } catch (error) {
          if (!isCurrent()) return { kind: "superseded" };
          throw error;
        }
      }
    } finally {
      if (supersedeCurrent === supersede) supersedeCurrent = null;
      await owner.dispose();
      if (currentOwner === owner) currentOwner = null;
    }
  }

  return { run };
}
