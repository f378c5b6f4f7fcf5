// The crash notice's texts and the analysis resume lookup, compiled for Node: the lookup runs
// against a scripted request function and a clock that only moves when the lookup sleeps, so the
// two-minute wait takes no time.

import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { importPageModule } from "./support/harness.mjs";

let resume;
let messages;

before(async () => {
  resume = await importPageModule("notices/analysis_resume.ts");
  messages = await importPageModule("notices/crash_messages.ts");
});

const json = (status, value) => ({ status, body: typeof value === "string" ? value : JSON.stringify(value) });

/**
 * A scripted analysis service: `routes` maps a path to an answer, or to a list of answers given
 * in turn (the last one repeats). An answer is {status, body}, "fail" (network error) or "hang".
 */
function scripted(routes) {
  const requests = [];
  const turns = new Map();
  const fetchFn = async (url, init = {}) => {
    const path = new URL(url).pathname;
    requests.push(path);
    let answer = routes[path];
    if (Array.isArray(answer)) {
      const turn = turns.get(path) ?? 0;
      turns.set(path, turn + 1);
      answer = answer[Math.min(turn, answer.length - 1)];
    }
    if (answer === undefined) answer = json(404, { error: "Not found" });
    if (answer === "fail") throw new TypeError("Failed to fetch");
    if (answer === "hang") {
      return new Promise((_, reject) => init.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
    }
    return new Response(answer.body, { status: answer.status });
  };
  let now = 0;
  const sleeps = [];
  return {
    requests,
    sleeps,
    options: (extra = {}) => ({
      analysisPort: 4321,
      fetchFn,
      nowFn: () => now,
      sleepFn: async (ms) => {
        sleeps.push(ms);
        now += ms;
      },
      ...extra,
    }),
  };
}

const JAMS = [{ id: "jam-a" }, { id: "jam-b" }, { id: "jam-c" }];
const status = (fields) => json(200, { resume_supported: true, resume_from_stage: "tempo_key", ...fields });

describe("analysis resume lookup", () => {
  test("waits through failures and 503 answers of /health, then picks the first resuming candidate", async () => {
    const service = scripted({
      "/health": ["fail", json(503, {}), json(200, { ok: true })],
      "/jams": json(200, JAMS),
      "/jams/jam-a/analysis:status": status({ status: "interrupted", resume_from_stage: "activity_map" }),
      "/jams/jam-b/analysis:status": status({ status: "queued" }),
      "/jams/jam-c/analysis:status": status({ status: "running" }),
    });
    const details = await resume.lookupAnalysisResume(service.options());
    assert.deepEqual(details, { jamId: "jam-b", resumeFromStage: "tempo_key", status: "queued", isAutoResuming: true });
    assert.deepEqual(service.sleeps, [2000, 2000]);
    // One request at a time, every jam asked.
    assert.deepEqual(service.requests, [
      "/health",
      "/health",
      "/health",
      "/jams",
      "/jams/jam-a/analysis:status",
      "/jams/jam-b/analysis:status",
      "/jams/jam-c/analysis:status",
    ]);
  });

  test("candidates and their choice", async () => {
    // [name, jams, statuses by id, expected details or null]
    const cases = [
      [
        "none resuming: the first candidate, to be resumed later",
        JAMS,
        { "jam-a": status({ status: "failed" }), "jam-b": status({ status: "interrupted" }) },
        { jamId: "jam-a", resumeFromStage: "tempo_key", status: "failed", isAutoResuming: false },
      ],
      ["resume_supported as a string is no candidate", JAMS, { "jam-a": status({ resume_supported: "true" }) }, null],
      ["a blank stage is no candidate", JAMS, { "jam-a": status({ resume_from_stage: "  \t" }) }, null],
      [
        "a non-2xx status is skipped, the others are asked",
        JAMS,
        { "jam-a": json(500, "oops"), "jam-c": status({ status: "running", resume_from_stage: " persistence " }) },
        { jamId: "jam-c", resumeFromStage: " persistence ", status: "running", isAutoResuming: true },
      ],
      [
        "jams without a usable id are skipped",
        [null, 7, [], { id: "" }, { id: "   " }, { id: 5 }, { id: "jam-b" }],
        { "jam-b": status({}) },
        { jamId: "jam-b", resumeFromStage: "tempo_key", isAutoResuming: false },
      ],
      ["no jams", [], {}, null],
    ];
    for (const [name, jams, statuses, expected] of cases) {
      const routes = { "/health": json(200, {}), "/jams": json(200, jams) };
      for (const [id, answer] of Object.entries(statuses)) routes[`/jams/${id}/analysis:status`] = answer;
      const details = await resume.lookupAnalysisResume(scripted(routes).options());
      assert.deepEqual(details, expected, name);
    }
  });

  test("gives nothing when the service never comes back, within the limit plus one probe and one pause", async () => {
    const service = scripted({ "/health": json(503, {}) });
    const details = await resume.lookupAnalysisResume(service.options());
    assert.equal(details, null);
    assert.equal(service.sleeps.length, 60);
    assert.ok(service.requests.every((path) => path === "/health"));
    const short = scripted({ "/health": "fail" });
    assert.equal(await resume.lookupAnalysisResume(short.options({ timeoutMs: 5000, pollIntervalMs: 1000 })), null);
    assert.equal(short.requests.length, 5);
  });

  test("a jam list that is not an array, or answered non-2xx, gives nothing; bad JSON and failures reject", async () => {
    for (const jams of [json(200, { jams: [] }), json(500, "[]")]) {
      assert.equal(await resume.lookupAnalysisResume(scripted({ "/health": json(200, {}), "/jams": jams }).options()), null);
    }
    const cases = [
      { "/jams": json(200, "<html>") },
      { "/jams": "fail" },
      { "/jams": json(200, JAMS), "/jams/jam-a/analysis:status": json(200, "{nope") },
    ];
    for (const routes of cases) {
      await assert.rejects(resume.lookupAnalysisResume(scripted({ "/health": json(200, {}), ...routes }).options()));
    }
  });

  test("a request that hangs is cut at its own limit", async () => {
    const service = scripted({ "/health": json(200, {}), "/jams": "hang" });
    const started = Date.now();
    await assert.rejects(
      resume.lookupAnalysisResume(service.options()),
      /timed out after 2000 ms/,
    );
    assert.ok(Date.now() - started < 10000);
  });

  test("the jam id travels as one path segment; ids no address can carry are skipped", async () => {
    const id = "a/b ?#%.. ü";
    const service = scripted({ "/health": json(200, {}), "/jams": json(200, [{ id: ".." }, { id: "." }, { id }]) });
    await resume.lookupAnalysisResume(service.options());
    assert.deepEqual(service.requests.slice(2), [`/jams/${encodeURIComponent(id)}/analysis:status`]);
  });
});

describe("crash notice texts", () => {
  test("stage labels", () => {
    const cases = [
      ["segmentation", "Segmenting audio"],
      ["activity_map", "Scanning track activity"],
      ["instrument_tags", "Tagging instruments"],
      ["waveform_peaks", "Generating peak data"],
      [" tempo_key\n", "Detecting key and tempo"],
      ["structural_labels", "Classifying segment type"],
      ["persistence", "Classifying segment type"],
      ["mastering", "mastering"],
      ["constructor", "constructor"],
    ];
    for (const [id, label] of cases) assert.equal(resume.stageLabel(id), label, id);
  });

  test("messages", () => {
    assert.equal(messages.stoppedMessage("web", null), "web service stopped unexpectedly.");
    assert.equal(messages.stoppedMessage("analysis", 0), "analysis service stopped unexpectedly (exit code 0).");
    assert.equal(
      messages.checkingMessage("analysis", 137),
      "analysis service stopped unexpectedly (exit code 137). Checking for interrupted analysis\u2026",
    );
    assert.equal(
      messages.interruptedMessage("analysis", null),
      "analysis service stopped unexpectedly. An analysis may have been interrupted \u2014 you can retry from the jam page.",
    );
    const details = { jamId: "j", resumeFromStage: "tempo_key", isAutoResuming: true };
    assert.equal(
      messages.resumeMessage(details),
      "Analysis interrupted at Detecting key and tempo. Completed stages reused. Resuming\u2026",
    );
    assert.equal(
      messages.resumeMessage({ ...details, isAutoResuming: false, resumeFromStage: "x<y" }),
      "Analysis interrupted at x<y. Completed stages reused. Resuming when service restarts\u2026",
    );
  });

  test("the event payload as read", () => {
    const cases = [
      [{ service: "analysis", exit_code: 3, was_busy: true }, { service: "analysis", exitCode: 3, wasBusy: true }],
      [{ service: "web", exit_code: null, was_busy: "yes" }, { service: "web", exitCode: null, wasBusy: false }],
      [{ service: "web", exit_code: 1.5 }, { service: "web", exitCode: null, wasBusy: false }],
      [null, { service: "", exitCode: null, wasBusy: false }],
    ];
    for (const [payload, expected] of cases) assert.deepEqual(messages.readServiceExit(payload), expected);
  });

  test("markup escapes the message and lists the buttons in order", () => {
    const markup = messages.crashNoticeMarkup(`<b>"a" & 'b'</b>`, true);
    assert.ok(markup.includes("&lt;b&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/b&gt;"));
    const ids = [...markup.matchAll(/id="([^"]+)"/g)].map((m) => m[1]);
    assert.deepEqual(ids, ["crash-view-progress-btn", "crash-restart-btn", "crash-dismiss-btn"]);
    assert.ok(!messages.crashNoticeMarkup("x", false).includes("crash-view-progress-btn"));
  });
});
