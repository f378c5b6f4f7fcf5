// The window remembers its size between runs: every resize rewrites a small record in the page's
// local storage, and when the web UI is shown a window that still has its configured size of
// 1440 by 900 is put back to the stored size (centred) or maximised. A record that cannot be read
// counts as none; nothing here may stop the web UI from showing.

import { getCurrentWindow, LogicalSize, type UnlistenFn } from "../bridge";

export const WINDOW_STATE_KEY = "vx-desktop-window-state";
export const DEFAULT_WIDTH = 1440;
export const DEFAULT_HEIGHT = 900;
export const MIN_WIDTH = 800;
export const MIN_HEIGHT = 600;

export interface DesktopWindowState {
  width: number;
  height: number;
  maximized: boolean;
}

export interface WindowRestorePlan {
  width: number;
  height: number;
  maximized: boolean;
  center: boolean;
}

type StorageLike = Pick<Storage, "getItem" | "setItem">;

export function clampWindowDimension(value: unknown, minimum: number, fallback: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.max(minimum, Math.round(value));
}

export function normalizeWindowState(value: unknown): DesktopWindowState | null {
  if (value === null || value === undefined || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  return {
    width: clampWindowDimension(record.width, MIN_WIDTH, DEFAULT_WIDTH),
    height: clampWindowDimension(record.height, MIN_HEIGHT, DEFAULT_HEIGHT),
    maximized: record.maximized === true,
  };
}

export function parseWindowState(text: unknown): DesktopWindowState | null {
  if (typeof text !== "string" || text.trim().length === 0) return null;
  try {
    return normalizeWindowState(JSON.parse(text));
  } catch {
    return null;
  }
}

export function serializeWindowState(value: unknown): string {
  const state = normalizeWindowState(value);
  if (!state) throw new Error("Desktop window state is required before serialization.");
  return JSON.stringify({ width: state.width, height: state.height, maximized: state.maximized });
}

export function loadWindowState(storage: StorageLike | null | undefined): DesktopWindowState | null {
  if (!storage) return null;
  return parseWindowState(storage.getItem(WINDOW_STATE_KEY));
}

export function saveWindowState(storage: StorageLike | null | undefined, value: unknown): void {
  if (!storage) return;
  storage.setItem(WINDOW_STATE_KEY, serializeWindowState(value));
}

/** The record to store after a resize. While maximised, the size from before is kept. */
export function nextWindowState(args: {
  previousState: unknown;
  width: unknown;
  height: unknown;
  maximized: unknown;
}): DesktopWindowState {
  const previous = normalizeWindowState(args.previousState);
  const width = clampWindowDimension(args.width, MIN_WIDTH, previous?.width ?? DEFAULT_WIDTH);
  const height = clampWindowDimension(args.height, MIN_HEIGHT, previous?.height ?? DEFAULT_HEIGHT);
  const maximized = args.maximized === true;
  if (maximized && previous) return { width: previous.width, height: previous.height, maximized };
  return { width, height, maximized };
}

/** Only a window that still has its configured size is changed; one the user resized is left. */
export function planWindowRestore(args: {
  currentWidth: number;
  currentHeight: number;
  storedState: unknown;
}): WindowRestorePlan | null {
  const stored = normalizeWindowState(args.storedState);
  if (args.currentWidth !== DEFAULT_WIDTH || args.currentHeight !== DEFAULT_HEIGHT) return null;
  if (stored) return { width: stored.width, height: stored.height, maximized: stored.maximized, center: !stored.maximized };
  return { width: DEFAULT_WIDTH, height: DEFAULT_HEIGHT, maximized: false, center: false };
}

function pageStorage(): StorageLike | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

async function logicalInnerSize(): Promise<{ width: number; height: number }> {
  const win = getCurrentWindow();
  const physical = await win.innerSize();
  const factor = await win.scaleFactor();
  return { width: physical.width / factor, height: physical.height / factor };
}

/** Window set-up when the web UI is shown; each step waits for the one before, the first failure ends it. */
export async function setupAndRestoreWindow(storage: StorageLike | null = pageStorage()): Promise<void> {
  const win = getCurrentWindow();
  await win.setResizable(true);
  await win.setMinSize(new LogicalSize(MIN_WIDTH, MIN_HEIGHT));
  const size = await logicalInnerSize();
  const plan = planWindowRestore({
    currentWidth: size.width,
    currentHeight: size.height,
    storedState: loadWindowState(storage),
  });
  if (!plan) return;
  await win.setSize(new LogicalSize(plan.width, plan.height));
  if (plan.center) await win.center();
  if (plan.maximized) await win.maximize();
}

export async function persistWindowState(storage: StorageLike | null = pageStorage()): Promise<void> {
  try {
    const previousState = loadWindowState(storage);
    const size = await logicalInnerSize();
    const maximized = await getCurrentWindow().isMaximized();
    saveWindowState(storage, nextWindowState({ previousState, width: size.width, height: size.height, maximized }));
  } catch (error) {
    console.warn("Failed to persist desktop window state", error);
  }
}

let resizeUnlisten: UnlistenFn | null = null;

export async function attachWindowStatePersistence(): Promise<void> {
  try {
    resizeUnlisten = await getCurrentWindow().onResized(() => {
      void persistWindowState();
    });
  } catch (error) {
    console.warn("Failed to attach desktop window-state persistence", error);
  }
}

export function detachWindowStatePersistence(): void {
  const unlisten = resizeUnlisten;
  resizeUnlisten = null;
  unlisten?.();
}

// ---- menu-event latches ----

export interface OpenLatch {
  requestOpen(): void;
  markReady(): void;
}

/** Holds a menu request until the page has loaded, then carries it out once. */
export function createOpenLatch(action: () => void): OpenLatch {
  let ready = false;
  let pending = false;
  return {
    requestOpen() {
      if (ready) action();
      else pending = true;
    },
    markReady() {
      if (ready) return;
      ready = true;
      if (pending) {
        pending = false;
        action();
      }
    },
  };
}
