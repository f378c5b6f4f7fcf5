// The page-interface library: everything the page uses of the shell goes through these exports.

export { Channel, invoke, type InvokeArgs } from "./core";
export { LogicalSize, PhysicalPosition, PhysicalSize } from "./dpi";
export {
  type Event,
  type EventCallback,
  type EventTarget,
  type ListenOptions,
  type UnlistenFn,
  ShellEvent,
  emit,
  emitTo,
  listen,
  once,
  unlisten,
} from "./event";
export { isShellAvailable } from "./transport";
export * as updater from "./updater";
export { Window, getCurrentWindow } from "./window";
