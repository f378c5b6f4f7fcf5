// The analysis resume lookup of the crash notice: after the analysis service stopped while it was
// busy, wait for it to answer again, then ask it which jam's analysis was interrupted and at which
// stage. Requests go one after another, each under its own time limit; a failed request or an
// answer that is not JSON ends the lookup with that failure, which the notice turns into its
// "interrupted" message.

/** Stage ids of the analysis service and the label the notice shows for each. */
const STAGE_LABELS: ReadonlyMap<string, string> = new Map([
  ["segmentation", "Segmenting audio"],
  ["activity_map", "Scanning track activity"],
  ["instrument_tags", "Tagging instruments"],
  ["waveform_peaks", "Generating peak data"],
  ["tempo_key", "Detecting key and tempo"],
  ["structural_labels", "Classifying segment type"],
  // Persisting the results is the tail of the classification as far as the user can tell.
  ["persistence", "Classifying segment type"],
]);

/** The label of a stage id (looked up trimmed); an unknown id is shown as it came. */
export function stageLabel(stageId: string): string {
  return STAGE_LABELS.get(stageId.trim()) ?? stageId;
}

export interface ResumeDetails {
  jamId: string;
  resumeFromStage: string;
  status?: string;
  isAutoResuming: boolean;
}

export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export interface ResumeLookupOptions {
  analysisPort: number;
  fetchFn?: FetchFn;
  timeoutMs?: number;
  pollIntervalMs?: number;
  nowFn?: () => number;
  sleepFn?: (ms: number) => Promise<void>;
}

export const RESUME_WAIT_LIMIT_MS = 120_000;
export const HEALTH_POLL_INTERVAL_MS = 2_000;
export const ANALYSIS_REQUEST_LIMIT_MS = 2_000;

const RESUMING_STATUSES = new Set(["running", "queued"]);

/**
 * GET under a time limit that covers the answer's body too. Answers the status and the body text;
 * rejects on a network failure or when the limit passes first (the request is then aborted).
 */
export async function limitedRequest(
  fetchFn: FetchFn,
  url: string,
  ms: number,
  init: RequestInit = {},
): Promise<{ ok: boolean; status: number; text: string }> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error(`Request to ${url} timed out after ${ms} ms`));
    }, ms);
  });
  const request = (async () => {
    const response = await fetchFn(url, { ...init, signal: controller.signal });
    const text = await response.text();
    return { ok: response.ok, status: response.status, text };
  })();
  try {
    return await Promise.race([request, limit]);
  } finally {
    clearTimeout(timer);
    // A request that lost the race may still fail later; nobody waits for it any more.
    request.catch(() => {});
  }
}

/**
 * The jam id as one path segment, or null when no address can carry it: a URL takes "." and ".."
 * (even percent-encoded) as steps of the path, so a request would reach another resource.
 */
export function jamIdSegment(jamId: string): string | null {
  const encoded = encodeURIComponent(jamId);
  return encoded === "." || encoded === ".." ? null : encoded;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function hasText(value: unknown): value is string {
  return typeof value === "string" && value.trim().length > 0;
}

/** Finds the interrupted analysis to resume, or null when there is none (or the service never came back). */
export async function lookupAnalysisResume(options: ResumeLookupOptions): Promise<ResumeDetails | null> {
  const fetchFn: FetchFn = options.fetchFn ?? ((input, init) => fetch(input, init));
  const timeoutMs = options.timeoutMs ?? RESUME_WAIT_LIMIT_MS;
  const pollIntervalMs = options.pollIntervalMs ?? HEALTH_POLL_INTERVAL_MS;
  const now = options.nowFn ?? (() => Date.now());
  const sleep = options.sleepFn ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const base = `http://127.0.0.1:${options.analysisPort}`;

  const deadline = now() + timeoutMs;
  let up = false;
  while (now() < deadline) {
    try {
      up = (await limitedRequest(fetchFn, `${base}/health`, ANALYSIS_REQUEST_LIMIT_MS)).ok;
    } catch {
      up = false;
    }
    if (up) break;
    await sleep(pollIntervalMs);
  }
  if (!up) return null;

  const jamsAnswer = await limitedRequest(fetchFn, `${base}/jams`, ANALYSIS_REQUEST_LIMIT_MS);
  if (!jamsAnswer.ok) return null;
  const jams: unknown = JSON.parse(jamsAnswer.text);
  if (!Array.isArray(jams)) return null;

  const candidates: Omit<ResumeDetails, "isAutoResuming">[] = [];
  for (const jam of jams) {
    if (!isObject(jam) || !hasText(jam.id)) continue;
    const segment = jamIdSegment(jam.id);
    if (segment === null) continue;
    const url = `${base}/jams/${segment}/analysis:status`;
    const answer = await limitedRequest(fetchFn, url, ANALYSIS_REQUEST_LIMIT_MS);
    if (!answer.ok) continue;
    const status: unknown = JSON.parse(answer.text);
    if (!isObject(status) || status.resume_supported !== true || !hasText(status.resume_from_stage)) continue;
    candidates.push({
      jamId: jam.id,
      resumeFromStage: status.resume_from_stage,
      ...(typeof status.status === "string" ? { status: status.status } : {}),
    });
  }
  if (candidates.length === 0) return null;
  const chosen =
    candidates.find((candidate) => candidate.status !== undefined && RESUMING_STATUSES.has(candidate.status)) ??
    candidates[0]!;
  return { ...chosen, isAutoResuming: chosen.status !== undefined && RESUMING_STATUSES.has(chosen.status) };
}
