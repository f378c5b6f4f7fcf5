// The page's own window ("main"): size, scale factor, state and the few setters the shell grants.
// Every operation is a command call to the shell and rejects with the shell's error text. Sizes
// read from the shell are physical pixels; sizes given to it are logical pixels (a PhysicalSize is
// converted with the window's current scale factor first).

import { invoke } from "./core";
import { LogicalSize, PhysicalPosition, PhysicalSize } from "./dpi";
import { type Event, type UnlistenFn, ShellEvent, listen } from "./event";

interface WireSize {
  width: number;
  height: number;
}

interface WirePosition {
  x: number;
  y: number;
}

function finiteNumber(value: unknown, what: string): number {
  if (typeof value !== "number" || !Number.isFinite(value)) throw `The shell answered an invalid ${what}`;
  return value;
}

function toPhysicalSize(value: unknown): PhysicalSize {
  const size = (value ?? {}) as Partial<WireSize>;
  return new PhysicalSize(finiteNumber(size.width, "window width"), finiteNumber(size.height, "window height"));
}

export class Window {
  constructor(readonly label: string) {}

  // The shell has one window and addresses every window command to it, so no label travels.
  #call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, args);
  }

  async innerSize(): Promise<PhysicalSize> {
    return toPhysicalSize(await this.#call<WireSize>("inner_size"));
  }

  async outerSize(): Promise<PhysicalSize> {
    return toPhysicalSize(await this.#call<WireSize>("outer_size"));
  }

  async innerPosition(): Promise<PhysicalPosition> {
    const position = (await this.#call<WirePosition>("inner_position")) ?? ({} as WirePosition);
    return new PhysicalPosition(
      finiteNumber(position.x, "window position"),
      finiteNumber(position.y, "window position"),
    );
  }

  async scaleFactor(): Promise<number> {
    const factor = finiteNumber(await this.#call<number>("scale_factor"), "scale factor");
    if (factor <= 0) throw "The shell answered an invalid scale factor";
    return factor;
  }

  async isMaximized(): Promise<boolean> {
    return (await this.#call<boolean>("is_maximized")) === true;
  }

  async isResizable(): Promise<boolean> {
    return (await this.#call<boolean>("is_resizable")) === true;
  }

  async setResizable(resizable: boolean): Promise<void> {
    await this.#call("set_resizable", { value: resizable === true });
  }

  async setMinSize(size: LogicalSize | PhysicalSize | null): Promise<void> {
    await this.#call("set_min_size", { value: size === null ? null : await this.#logical(size) });
  }

  async setSize(size: LogicalSize | PhysicalSize): Promise<void> {
    await this.#call("set_size", { value: await this.#logical(size) });
  }

  async center(): Promise<void> {
    await this.#call("center");
  }

  async maximize(): Promise<void> {
    await this.#call("maximize");
  }

  /** Calls the handler on every size change of the window, with the new inner size (physical). */
  async onResized(handler: (event: Event<PhysicalSize>) => void): Promise<UnlistenFn> {
    return listen<WireSize>(ShellEvent.WINDOW_RESIZED, (event) => {
      let size: PhysicalSize;
      try {
        size = toPhysicalSize(event.payload);
      } catch {
        return; // A malformed size is not a size change the page can act on.
      }
      handler({ ...event, payload: size });
    });
  }

  async #logical(size: LogicalSize | PhysicalSize): Promise<WireSize> {
    if (size instanceof PhysicalSize) return size.toLogical(await this.scaleFactor()).toJSON();
    if (!Number.isFinite(size?.width) || !Number.isFinite(size?.height))
      throw "A window size needs a finite width and height";
    return { width: size.width, height: size.height };
  }
}

const currentWindow = new Window("main");

/** The window this page runs in. The shell has one window, "main". */
export function getCurrentWindow(): Window {
  return currentWindow;
}
