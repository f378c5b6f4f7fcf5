// Small rules that several parts of the page share: version comparison, the eligibility of a
// downloaded shell update, time limits on long operations (on the whole or on silence), escaping
// of texts put into markup and the text shown for a failure.

export type Version = [major: number, minor: number, patch: number];

const VERSION_PATTERN = /^(\d+)\.(\d+)\.(\d+)$/;

/** Three runs of decimal digits joined by dots (blanks around allowed), else null. */
export function parseVersion(value: string | null | undefined): Version | null {
  const match = VERSION_PATTERN.exec(String(value ?? "").trim());
  if (!match) return null;
  return [Number.parseInt(match[1]!, 10), Number.parseInt(match[2]!, 10), Number.parseInt(match[3]!, 10)];
}

/**
 * Negative, zero or positive as a is older than, equal to or newer than b. When either text is not
 * a plain three-part version (a suffix such as "-beta", say), the texts are compared as text.
 */
export function compareVersions(a: string | null | undefined, b: string | null | undefined): number {
  const left = parseVersion(a);
  const right = parseVersion(b);
  if (!left || !right) return String(a ?? "").localeCompare(String(b ?? ""));
  for (let index = 0; index < 3; index++) {
    const difference = left[index]! - right[index]!;
    if (difference !== 0) return difference;
  }
  return 0;
}

export interface ShellUpdateCandidate {
  currentVersion: string | null | undefined;
  pendingVersion: string | null | undefined;
  lastAttemptedVersion: string | null | undefined;
}

/**
 * A downloaded shell update may be applied when it names a version, is newer than the running
 * shell and is not the build whose automatic application was tried last (which would loop).
 */
export function isEligibleShellUpdate({
  currentVersion,
  pendingVersion,
  lastAttemptedVersion,
}: ShellUpdateCandidate): boolean {
  const pending = String(pendingVersion ?? "").trim();
  if (pending.length === 0) return false;
  if (!(compareVersions(pending, currentVersion) > 0)) return false;
  return pending !== String(lastAttemptedVersion ?? "").trim();
}

/**
 * Settles as the operation does, or fails with `new Error(message)` when `ms` milliseconds pass
 * first. The operation itself is not cancelled; a result that arrives late is dropped.
 */
export function withTimeLimit<T>(operation: PromiseLike<T>, ms: number, message: string): Promise<T> {
  return withSilenceLimit(operation, ms, message).done;
}

/** An operation under a limit on silence: `done` settles as `withTimeLimit` says. */
export interface SilenceLimit<T> {
  readonly done: Promise<T>;
  /** A sign of life: the `ms` milliseconds start again from now. */
  heard(): void;
}

/**
 * Like `withTimeLimit`, but the limit measures silence rather than the whole: every `heard`
 * starts it again, so a long operation that keeps reporting progress is never cut short.
 */
export function withSilenceLimit<T>(operation: PromiseLike<T>, ms: number, message: string): SilenceLimit<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let settled = false;
  let fail: (error: Error) => void = () => {};
  const done = new Promise<T>((resolve, reject) => {
    fail = reject;
    Promise.resolve(operation).then(
      (value) => {
        settled = true;
        clearTimeout(timer);
        resolve(value);
      },
      (reason: unknown) => {
        settled = true;
        clearTimeout(timer);
        reject(reason);
      },
    );
  });
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      settled = true;
      fail(new Error(message));
    }, ms);
  };
  arm();
  return {
    done,
    heard: () => {
      if (!settled) arm();
    },
  };
}

/** The value as text with the five markup characters replaced; "&" goes first so nothing doubles. */
export function escapeHtml(value: unknown): string {
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

/**
 * The text the page shows for a failure: an error's message, else the value as text. The shell's
 * command failures arrive as their error text and so pass unchanged.
 */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
