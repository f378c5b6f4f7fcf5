// The web UI in the frame reaches the shell only through this relay. The shell refuses every call
// that does not come from the page itself, so the web UI posts requests to the page; the page
// checks where each one comes from (loopback origin, the address it showed, the frame's own
// window, the token it handed to that document) and relays the twenty commands the web UI may use.
//
// Every request that passes the checks gets exactly one answer: the command's result, or an error
// text (the shell's failure, "unauthorized command", or the relay's own when a result cannot be
// posted). The showing sets the origin and the token before it points the frame at the web UI, so
// the relay knows both before the web UI's document can run and post its first requests.
//
// Answers go back only to the document that asked: to the requesting window, addressed to the
// origin the request came from. A document that has been replaced in the meantime (a new showing
// with a new token, or a navigation to another origin) gets nothing; the answer is dropped rather
// than handed to whatever the frame shows now.

import { invoke as bridgeInvoke } from "../bridge";
import { showScreen } from "../lib/dom";
import { failureText } from "../lib/helpers";

export const RELAYED_COMMANDS: ReadonlySet<string> = new Set([
  "audio_load_tracks",
  "audio_play",
  "audio_pause",
  "audio_seek",
  "audio_set_track_volume",
  "audio_set_output_volume",
  "audio_get_status",
  "audio_list_output_devices",
  "audio_get_output_device",
  "audio_set_output_device",
  "is_ableton_running",
  "open_zezuderi_div_amxd",
  "reveal_zezuderi_div_amxd",
  "get_downloads_folder_path",
  "open_downloads_folder",
  "get_default_export_path",
  "get_issue_reporting_consent",
  "set_issue_reporting_consent",
  "log_browser_event",
  "get_service_metrics",
]);

// What the shell writes of a console line: its level and its message cut to these many
// characters (code points). The relay cuts a line to them before it is sent, so that a long line
// is logged as its beginning instead of being refused whole by the shell's bound on a call's size.
export const CONSOLE_LEVEL_CHARS = 32;
export const CONSOLE_MESSAGE_CHARS = 8192;

export const FRAME_ALLOW = "autoplay; fullscreen; microphone; display-capture; clipboard-read; clipboard-write";

const LOOPBACK_ORIGINS = [/^https?:\/\/127\.0\.0\.1:\d+$/, /^https?:\/\/localhost:\d+$/];

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

interface RelayState {
  webFrameOrigin: string | null;
  desktopToken: string | null;
}

const state: RelayState = { webFrameOrigin: null, desktopToken: null };
let relayInvoke: Invoke = bridgeInvoke;

/** For tests and for the shell's own wiring: the relay's view of the current showing. */
export function relayState(): Readonly<RelayState> {
  return { ...state };
}

function frameElement(): HTMLIFrameElement | null {
  return document.getElementById("web-frame") as HTMLIFrameElement | null;
}

function originOf(address: string): string | null {
  try {
    return new URL(address).origin;
  } catch {
    return null;
  }
}

/** The frame's address: the web UI's address with "desktop=1" and the token in its query. */
export function buildFrameAddress(address: string, token: string): string {
  const url = new URL(address);
  url.searchParams.set("desktop", "1");
  url.searchParams.set("desktopToken", token);
  return url.toString();
}

export interface ShowWebUiDeps {
  invoke?: Invoke;
  restoreWindow?: () => Promise<void>;
  newToken?: () => string;
}

/** Points the frame at the web UI with a fresh token, shows it and restores the window's size. */
export async function showWebUi(deps: ShowWebUiDeps = {}): Promise<void> {
  const invoke = deps.invoke ?? bridgeInvoke;
  const address = String(await invoke<string>("get_web_url"));
  const frame = frameElement();
  if (frame) {
    // Origin and token first: the new document may post as soon as it runs.
    state.webFrameOrigin = originOf(address);
    state.desktopToken = (deps.newToken ?? (() => crypto.randomUUID()))();
    frame.src = buildFrameAddress(address, state.desktopToken);
    frame.setAttribute("allow", FRAME_ALLOW);
  }
  showScreen("app-screen");
  if (deps.restoreWindow) {
    try {
      await deps.restoreWindow();
    } catch (error) {
      console.warn("Failed to resize main window", error);
    }
  }
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

/** The first `max` characters of the text, counted as the shell counts them: a surrogate pair is
 * one character, and so is a lone surrogate (the shell reads it as U+FFFD). */
export function firstCharacters(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = 0;
  for (let count = 0; count < max && end < text.length; count++) {
    const unit = text.charCodeAt(end);
    const pair = unit >= 0xd800 && unit <= 0xdbff && end + 1 < text.length && isLowSurrogate(text.charCodeAt(end + 1));
    end += pair ? 2 : 1;
  }
  return text.slice(0, end);
}

/** A console line's arguments as the shell logs them: the level and the message, each cut to what
 * is logged of it. Arguments that are not an object, and fields that are not texts, go on as they
 * are, for the shell to answer with its own error. */
export function consoleLineArgs(args: unknown): unknown {
  if (typeof args !== "object" || args === null || Array.isArray(args)) return args;
  const fields = args as Record<string, unknown>;
  const line: Record<string, unknown> = {};
  for (const [key, max] of [
    ["level", CONSOLE_LEVEL_CHARS],
    ["message", CONSOLE_MESSAGE_CHARS],
  ] as const) {
    if (!Object.hasOwn(fields, key)) continue;
    const value = fields[key];
    line[key] = typeof value === "string" ? firstCharacters(value, max) : value;
  }
  return line;
}

interface RelayRequest {
  type?: unknown;
  id?: unknown;
  cmd?: unknown;
  args?: unknown;
  desktopToken?: unknown;
}

export const UNDELIVERABLE_RESULT_TEXT = "The shell's answer could not be passed to the web UI.";

/** Posts one answer; false when the platform refused it (a result it cannot clone, say). */
function post(target: MessageEventSource, message: unknown, origin: string): boolean {
  try {
    (target as Window).postMessage(message, origin);
    return true;
  } catch {
    return false;
  }
}

/** Handles one "message" event of the page's window. */
export function handleFrameMessage(event: MessageEvent): void {
  const origin = event.origin;
  if (!LOOPBACK_ORIGINS.some((pattern) => pattern.test(origin))) return;
  if (state.webFrameOrigin === null || origin !== state.webFrameOrigin) return;
  const frameWindow = frameElement()?.contentWindow ?? null;
  if (!frameWindow || event.source !== frameWindow) return;
  const data = event.data as RelayRequest | null;
  if (!data || typeof data !== "object" || data.type !== "tauri-invoke") return;
  if (state.desktopToken === null || data.desktopToken !== state.desktopToken) return;

  const source = event.source;
  const token = state.desktopToken;
  const id = data.id;
  const answer = (message: Record<string, unknown>) => {
    // A newer showing replaced the document that asked; its successor did not ask.
    if (state.desktopToken !== token) return;
    if (post(source, message, origin) || message.type !== "tauri-invoke-result") return;
    // A result that cannot cross to the frame still settles the request, as an error; a window
    // that cannot be reached at all refuses this too, and then nobody is left to answer.
    post(source, { type: "tauri-invoke-error", id, err: UNDELIVERABLE_RESULT_TEXT }, origin);
  };

  const cmd = data.cmd;
  if (typeof cmd !== "string" || !RELAYED_COMMANDS.has(cmd)) {
    answer({ type: "tauri-invoke-error", id, err: "unauthorized command" });
    return;
  }
  const sent = data.args === undefined ? {} : data.args;
  const args = (cmd === "log_browser_event" ? consoleLineArgs(sent) : sent) as Record<string, unknown>;
  // Through a promise, so that an invocation that throws instead of rejecting is answered too.
  Promise.resolve()
    .then(() => relayInvoke(cmd, args))
    .then(
      (res) => answer({ type: "tauri-invoke-result", id, res: res === undefined ? null : res }),
      (error: unknown) => answer({ type: "tauri-invoke-error", id, err: failureText(error) }),
    );
}

let installed = false;

/** Registers the relay once for the page's life. */
export function installFrameRelay(invoke: Invoke = bridgeInvoke): void {
  relayInvoke = invoke;
  if (installed) return;
  installed = true;
  window.addEventListener("message", handleFrameMessage);
}
