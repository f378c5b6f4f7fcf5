// The two timing pieces of the diagnostics screen, kept free of the document so they can be driven
// by fake timers: the single-flight loader (at most one load at a time; requests during a load
// join it and queue at most one more) and the visibility refresher (a load at every arrival on the
// screen, then one every period while the screen stays shown, none while it is hidden).

export interface RefreshOptions {
  /** When a load is in flight: true queues one more load after it, false only joins it. */
  queue?: boolean;
}

export interface SingleFlightLoader {
  refresh(options?: RefreshOptions): Promise<void>;
  readonly inFlight: boolean;
}

export interface SingleFlightLoaderOptions {
  /** One load; its failure is its own business (it is swallowed here, the promise never rejects). */
  load: () => Promise<void>;
  /** True once there is something on screen that placeholders would hide. */
  hasContent: () => boolean;
  showPlaceholders: () => void;
}

export function createSingleFlightLoader(options: SingleFlightLoaderOptions): SingleFlightLoader {
  let current: Promise<void> | null = null;
  let queued = false;

  function start(): Promise<void> {
    // The load begins in a microtask so that `current` is set before any of its code runs, even
    // when a step fails synchronously.
    const run: Promise<void> = Promise.resolve()
      .then(async () => {
        if (!options.hasContent()) options.showPlaceholders();
        await options.load();
      })
      .catch((error: unknown) => console.warn("Failed to load diagnostics", error))
      .finally(() => {
        if (current === run) current = null;
        if (queued) {
          queued = false;
          void start();
        }
      });
    current = run;
    return run;
  }

  return {
    refresh({ queue = true }: RefreshOptions = {}) {
      if (current) {
        if (queue) queued = true;
        return current;
      }
      return start();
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
        void options.refresh({ queue: true });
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
