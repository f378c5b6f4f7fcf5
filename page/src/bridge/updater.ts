// The shell updater: asks the shell whether a newer build of itself is offered and, on request,
// downloads and installs it (it runs from the next start). The shell checks the update's signature;
// the page only sees the version and the progress of the download.
//
// check({timeout}) answers null when no newer shell is offered, else an `Update` handle; its
// `installed` is true when the shell already installed that release and it waits for a restart.
// The handle's operations refer to the update by the resource id the shell gave it; progress arrives on a channel
// as {event: "Started", data: {contentLength}}, {event: "Progress", data: {chunkLength}} and
// {event: "Finished"}.

import { Channel, invoke } from "./core";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface CheckOptions {
  /** Time limit of the check in milliseconds, enforced by the shell. */
  timeout?: number;
  headers?: Record<string, string>;
}

export interface DownloadOptions {
  timeout?: number;
  headers?: Record<string, string>;
}

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: Record<string, unknown>;
  installed?: boolean;
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | undefined;
  readonly body: string | undefined;
  readonly rawJson: Record<string, unknown>;
  readonly installed: boolean;
  #downloaded = false;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date ?? undefined;
    this.body = metadata.body ?? undefined;
    this.rawJson = metadata.rawJson ?? {};
    this.installed = metadata.installed === true;
  }

  /** Downloads the update without installing it. */
  async download(onEvent?: (progress: DownloadEvent) => void, options?: DownloadOptions): Promise<void> {
    await withProgress(onEvent, (channel) =>
      invoke("plugin:updater|download", { rid: this.rid, onEvent: channel, ...optionArgs(options) }),
    );
    this.#downloaded = true;
  }

  /** Installs an update that `download` fetched. */
  async install(): Promise<void> {
    if (!this.#downloaded) throw "The update has not been downloaded yet";
    await invoke("plugin:updater|install", { rid: this.rid });
  }

  /** Downloads and installs the update in one go. */
  async downloadAndInstall(onEvent?: (progress: DownloadEvent) => void, options?: DownloadOptions): Promise<void> {
    await withProgress(onEvent, (channel) =>
      invoke("plugin:updater|download_and_install", { rid: this.rid, onEvent: channel, ...optionArgs(options) }),
    );
  }

  /** Releases the shell's handle of the update. */
  async close(): Promise<void> {
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

function optionArgs(options?: CheckOptions | DownloadOptions): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  if (options?.timeout !== undefined) args.timeout = options.timeout;
  if (options?.headers !== undefined) args.headers = options.headers;
  return args;
}

async function withProgress(
  onEvent: ((progress: DownloadEvent) => void) | undefined,
  call: (channel: Channel<DownloadEvent>) => Promise<unknown>,
): Promise<void> {
  const channel = new Channel<DownloadEvent>();
  if (onEvent) channel.onmessage = onEvent;
  try {
    await call(channel);
  } finally {
    channel.close();
  }
}

function isUpdateMetadata(value: unknown): value is UpdateMetadata {
  if (!value || typeof value !== "object") return false;
  const metadata = value as Partial<UpdateMetadata>;
  return typeof metadata.version === "string" && typeof metadata.rid === "number";
}

/** Asks the shell for a newer build of itself. Null when none is offered. */
export async function check(options?: CheckOptions): Promise<Update | null> {
  const answer = await invoke<unknown>("plugin:updater|check", optionArgs(options));
  if (answer === null || answer === undefined) return null;
  if (!isUpdateMetadata(answer)) throw "The shell answered an invalid update description";
  return new Update(answer);
}
