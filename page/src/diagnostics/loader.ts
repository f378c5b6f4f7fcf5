// The two timing pieces of the diagnostics screen, kept free of the document so they can be driven
// by fake timers: the single-flight loader (at most one load at a time; requests during a load
// join it and queue at most one more) and the visibility refresher (a load at every arrival on the
// screen, then one every period while the screen stays shown, none while it is hidden).
//
// A load is fresh when the shell must measure the storage afresh rather than answer the figures of
// its last walk of the data directory. The user's own requests (an arrival on the screen, the
// refresh after a clean-up) are fresh; the periodic ticks are not, since a walk of a large data
// directory every 3 seconds costs far more than it tells.

export interface RefreshOptions {
  /** When a load is in flight: true queues one more load after it, false only joins it. */
  queue?: boolean;
  /** The load must measure afresh; it is never satisfied by a load that started before it. */
  fresh?: boolean;
}

export interface SingleFlightLoader {
  refresh(options?: RefreshOptions): Promise<void>;
  readonly inFlight: boolean;
}

export interface SingleFlightLoaderOptions {
  /**
   * One load, fresh or not; its failure is its own business (it is swallowed here, the promise
   * never rejects).
   */
  load: (fresh: boolean) => Promise<void>;
  /** True once there is something on screen that placeholders would hide. */
  hasContent: () => boolean;
  showPlaceholders: () => void;
}

interface QueuedLoad {
  fresh: boolean;
  /** Settles when the queued load is over. */
  done: Promise<void>;
  settle: () => void;
}

export function createSingleFlightLoader(options: SingleFlightLoaderOptions): SingleFlightLoader {
  let current: Promise<void> | null = null;
  let currentFresh = false;
  let queued: QueuedLoad | null = null;

  function start(fresh: boolean): Promise<void> {
    // The load begins in a microtask so that `current` is set before any of its code runs, even
    // when a step fails synchronously.
    const run: Promise<void> = Promise.resolve()
      .then(async () => {
        if (!options.hasContent()) options.showPlaceholders();
        await options.load(fresh);
      })
      .catch((error: unknown) => console.warn("Failed to load diagnostics", error))
      .finally(() => {
        if (current === run) current = null;
        const next = queued;
        if (next) {
          queued = null;
          void start(next.fresh).then(next.settle);
        }
      });
    current = run;
    currentFresh = fresh;
    return run;
  }

  function queue(fresh: boolean): QueuedLoad {
    if (!queued) {
      let settle = () => {};
      const done = new Promise<void>((resolve) => (settle = resolve));
      queued = { fresh: false, done, settle };
    }
    queued.fresh ||= fresh;
    return queued;
  }

  return {
    refresh({ queue: queueAfter = true, fresh = false }: RefreshOptions = {}) {
      if (!current) return start(fresh);
      // The load in flight may have read its figures before the change that this request follows
      // (a clean-up that just ended): a fresh request waits for the load queued after it, and joins
      // the one in flight only when that one is fresh and the request asked for no queued load.
      if (fresh && (queueAfter || !currentFresh)) return queue(true).done;
      if (queueAfter) queue(false);
      return current;
    },
    get inFlight() {
      return current !== null;
    },
  };
}

export interface VisibilityRefresher {
  setShown(shown: boolean): void;
  dispose(): void;
  readonly shown: boolean;
}

export interface VisibilityRefresherOptions {
  refresh: (options: RefreshOptions) => Promise<void>;
  periodMs?: number;
  setIntervalFn?: (handler: () => void, ms: number) => unknown;
  clearIntervalFn?: (handle: unknown) => void;
}

export const DIAGNOSTICS_REFRESH_PERIOD_MS = 3000;

export function createVisibilityRefresher(options: VisibilityRefresherOptions): VisibilityRefresher {
  const periodMs = options.periodMs ?? DIAGNOSTICS_REFRESH_PERIOD_MS;
  const setIntervalFn = options.setIntervalFn ?? ((handler, ms) => setInterval(handler, ms));
  const clearIntervalFn = options.clearIntervalFn ?? ((handle) => clearInterval(handle as number));
  let shown = false;
  let timer: unknown = null;

  function stop(): void {
    if (timer !== null) clearIntervalFn(timer);
    timer = null;
  }

  return {
    setShown(next: boolean) {
      if (next === shown) return;
      shown = next;
      if (next) {
        void options.refresh({ queue: true, fresh: true });
        // A tick that finds a load in flight is dropped: ticks never stack loads behind a slow one.
        timer = setIntervalFn(() => void options.refresh({ queue: false }), periodMs);
      } else {
        stop();
      }
    },
    dispose() {
      shown = false;
      stop();
    },
    get shown() {
      return shown;
    },
  };
}
