// Event listening and emitting.
//
// The shell broadcasts every event to the window; this module keeps the page's listeners and hands
// each event to those registered under its name. `listen` registers the handler at once (so an
// event that arrives while the subscription is being confirmed is not lost), then asks the shell to
// subscribe; when the shell refuses, the handler is removed again and `listen` rejects with the
// shell's text. `unlisten` is idempotent.

import { invoke } from "./core";
import { onShellMessage } from "./transport";

export interface Event<T> {
  /** The event name. */
  event: string;
  /** The id of the listener that receives it. */
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: Event<T>) => void;
export type UnlistenFn = () => void;

export type EventTarget =
  | { kind: "Any" }
  | { kind: "AnyLabel"; label: string }
  | { kind: "Window"; label: string }
  | { kind: "Webview"; label: string }
  | { kind: "App" };

export interface ListenOptions {
  /** Which emitters to hear. The shell broadcasts to the whole window, so every target hears all. */
  target?: string | EventTarget;
}

export const ShellEvent = {
  WINDOW_RESIZED: "window://resized",
} as const;

interface Registration {
  event: string;
  handler: EventCallback<unknown>;
  /** The shell's id for the subscription, once the shell confirmed it. */
  shellId: number | null;
  removed: boolean;
}

const registrations = new Map<number, Registration>();
let nextLocalId = 1;
let routeInstalled = false;

function installRoute(): void {
  if (routeInstalled) return;
  routeInstalled = true;
  onShellMessage((message) => {
    if (message.kind !== "event") return;
    for (const [id, registration] of [...registrations]) {
      if (registration.removed || registration.event !== message.event) continue;
      try {
        registration.handler({ event: message.event, id, payload: message.payload });
      } catch (error) {
        console.error(`Failed to handle the event ${message.event}`, error);
      }
    }
  });
}

function removeRegistration(localId: number): void {
  const registration = registrations.get(localId);
  if (!registration || registration.removed) return;
  registration.removed = true;
  registrations.delete(localId);
  if (registration.shellId !== null) {
    invoke("plugin:event|unlisten", { event: registration.event, eventId: registration.shellId }).catch((error) =>
      console.warn(`Failed to unlisten ${registration.event}`, error),
    );
  }
}

/** Subscribes to an event. Resolves with the function that removes the subscription. */
export async function listen<T>(
  event: string,
  handler: EventCallback<T>,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  if (typeof event !== "string" || event.length === 0) throw "An event name is required";
  const localId = nextLocalId++;
  const registration: Registration = {
    event,
    handler: handler as EventCallback<unknown>,
    shellId: null,
    removed: false,
  };
  registrations.set(localId, registration);
  installRoute();
  const unlistenFn: UnlistenFn = () => removeRegistration(localId);
  let shellId: number;
  try {
    shellId = await invoke<number>("plugin:event|listen", {
      event,
      ...(options?.target !== undefined ? { target: normaliseTarget(options.target) } : {}),
    });
  } catch (error) {
    registrations.delete(localId);
    registration.removed = true;
    throw error;
  }
  if (registration.removed) {
    // Removed while the shell was confirming: release the shell's side too.
    invoke("plugin:event|unlisten", { event, eventId: shellId }).catch(() => {});
  } else {
    registration.shellId = shellId;
  }
  return unlistenFn;
}

/** Like `listen`, but the subscription ends after the first event. */
export async function once<T>(event: string, handler: EventCallback<T>, options?: ListenOptions): Promise<UnlistenFn> {
  let unlistenFn: UnlistenFn | null = null;
  let fired = false;
  unlistenFn = await listen<T>(
    event,
    (received) => {
      if (fired) return;
      fired = true;
      unlistenFn?.();
      handler(received);
    },
    options,
  );
  if (fired) unlistenFn();
  return unlistenFn;
}

/** Removes a subscription by the id its events carry. */
export function unlisten(event: string, id: number): void {
  const registration = registrations.get(id);
  if (registration && registration.event === event) removeRegistration(id);
}

/** Emits an event to every listener of the application. */
export async function emit<T>(event: string, payload?: T): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

/** Emits an event to one target. */
export async function emitTo<T>(target: string | EventTarget, event: string, payload?: T): Promise<void> {
  await invoke("plugin:event|emit_to", { target: normaliseTarget(target), event, payload: payload ?? null });
}

function normaliseTarget(target: string | EventTarget): EventTarget {
  return typeof target === "string" ? { kind: "AnyLabel", label: target } : target;
}
