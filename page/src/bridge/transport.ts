// The one module that knows how calls and messages travel between the page and the shell.
//
// The shell injects a frozen object `window.__BRX_IPC__` into the top frame of its own page before
// any page script runs. `invoke` posts a call to the shell's script message handler and settles
// with the shell's reply: the command's JSON answer, or a rejection carrying the shell's error text
// as a plain string. Events and channel messages come back through one sink function; the shell
// queues what arrives before the sink is set. Everything else in the bridge library is built on
// the three functions exported here, so a change of the wire protocol stays inside this file.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** A message pushed by the shell: an event broadcast or one message of a channel. */
export type ShellMessage =
  | { kind: "event"; event: string; payload: unknown }
  | { kind: "channel"; id: number; payload: unknown };

interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  setSink(sink: (message: unknown) => void): void;
}

declare global {
  interface Window {
    __BRX_IPC__?: NativeBridge;
  }
}

/** The marker key under which a channel travels inside the arguments of a call. */
export const CHANNEL_MARKER = "__brxChannel";

const NO_SHELL_TEXT = "The desktop shell is not available in this window.";

function nativeBridge(): NativeBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__BRX_IPC__;
}

/**
 * Turns whatever a failed native call produced into the error text the page shows. The shell
 * rejects with its own text; an Error raised on the way (a serialisation failure, say) gives its
 * message, so callers always receive a plain string.
 */
export function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

/** Sends one call to the shell. Resolves with the answer; rejects with the error text (a string). */
export async function sendCall(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const bridge = nativeBridge();
  if (!bridge) throw NO_SHELL_TEXT;
  try {
    return await bridge.invoke(cmd, args);
  } catch (reason) {
    throw rejectionText(reason);
  }
}

type MessageHandler = (message: ShellMessage) => void;

let sinkInstalled = false;
const messageHandlers = new Set<MessageHandler>();

function isShellMessage(value: unknown): value is ShellMessage {
  if (!value || typeof value !== "object") return false;
  const message = value as { kind?: unknown; event?: unknown; id?: unknown };
  if (message.kind === "event") return typeof message.event === "string";
  if (message.kind === "channel") return typeof message.id === "number";
  return false;
}

function dispatch(message: unknown): void {
  if (!isShellMessage(message)) return;
  for (const handler of [...messageHandlers]) {
    try {
      handler(message);
    } catch (error) {
      // One faulty handler must not starve the others of the same message.
      console.error("Failed to handle a message from the shell", error);
    }
  }
}

/**
 * Registers a receiver of every message the shell pushes. The first registration installs the
 * sink, which also hands over what the shell queued before the page was ready.
 */
export function onShellMessage(handler: MessageHandler): () => void {
  messageHandlers.add(handler);
  if (!sinkInstalled) {
    const bridge = nativeBridge();
    if (bridge) {
      sinkInstalled = true;
      bridge.setSink(dispatch);
    }
  }
  return () => {
    messageHandlers.delete(handler);
  };
}

/** True when the page runs inside the shell's window (the bridge object is present). */
export function isShellAvailable(): boolean {
  return nativeBridge() !== undefined;
}
