// Command invocation and channels.
//
// `invoke(cmd, args)` calls a shell command by name with one object of named arguments. It resolves
// with the command's JSON answer (null for a command that answers nothing) and rejects with the
// shell's error text, a plain string, exactly as the shell wrote it. A `Channel` passed anywhere in
// the arguments lets the command stream messages back while it runs (download progress, say).

import { CHANNEL_MARKER, onShellMessage, sendCall } from "./transport";

export type InvokeArgs = Record<string, unknown>;

const channels = new Map<number, Channel<never>>();
let nextChannelId = 1;
let channelRouteInstalled = false;

function installChannelRoute(): void {
  if (channelRouteInstalled) return;
  channelRouteInstalled = true;
  onShellMessage((message) => {
    if (message.kind !== "channel") return;
    channels.get(message.id)?.deliver(message.payload as never);
  });
}

/** A one-way stream of messages from the shell to the page, bound to one command call. */
export class Channel<T = unknown> {
  readonly id: number;
  #onmessage: (message: T) => void;
  #closed = false;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.#onmessage = onmessage ?? (() => {});
    installChannelRoute();
    channels.set(this.id, this as Channel<never>);
  }

  set onmessage(handler: (message: T) => void) {
    this.#onmessage = handler;
  }

  get onmessage(): (message: T) => void {
    return this.#onmessage;
  }

  get closed(): boolean {
    return this.#closed;
  }

  /** Stops receiving; messages that still arrive for this channel are dropped. */
  close(): void {
    this.#closed = true;
    channels.delete(this.id);
  }

  /** @internal Called by the channel route for every message the shell sends on this channel. */
  deliver(message: T): void {
    if (this.#closed) return;
    try {
      this.#onmessage(message);
    } catch (error) {
      console.error("Failed to handle a channel message", error);
    }
  }

  toJSON(): { [CHANNEL_MARKER]: number } {
    return { [CHANNEL_MARKER]: this.id };
  }
}

/**
 * Copies the arguments into plain JSON-shaped data. Channels become their wire marker; class
 * instances with a `toJSON` (sizes, dates) become what that gives. The native message handler
 * clones plain data only, so nothing else may cross.
 */
function toWireValue(value: unknown, seen: Set<object>): unknown {
  if (value instanceof Channel) return value.toJSON();
  if (value === null || typeof value !== "object") {
    if (typeof value === "function" || typeof value === "symbol") return undefined;
    if (typeof value === "bigint") return Number(value);
    return value;
  }
  if (seen.has(value)) throw new TypeError("Command arguments must not contain cycles");
  seen.add(value);
  try {
    const withToJson = value as { toJSON?: () => unknown };
    if (typeof withToJson.toJSON === "function") return toWireValue(withToJson.toJSON(), seen);
    if (Array.isArray(value)) {
      return value.map((item) => {
        const converted = toWireValue(item, seen);
        return converted === undefined ? null : converted;
      });
    }
    const result: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) {
      const converted = toWireValue(item, seen);
      if (converted !== undefined) result[key] = converted;
    }
    return result;
  } finally {
    seen.delete(value);
  }
}

/** Calls a shell command. Rejects with the shell's error text (a string). */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  let wireArgs: unknown;
  try {
    wireArgs = toWireValue(args ?? {}, new Set()) ?? {};
  } catch (error) {
    throw error instanceof Error ? error.message : String(error);
  }
  if (typeof wireArgs !== "object" || wireArgs === null || Array.isArray(wireArgs)) {
    throw `The arguments of ${cmd} must be an object`;
  }
  return (await sendCall(cmd, wireArgs as Record<string, unknown>)) as T;
}
