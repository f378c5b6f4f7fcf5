// The sample web UI: lists the jams of the analysis service, shows one jam's analysis, and, when the
// desktop shell shows this page in its frame, asks the shell for two native facts through the
// shell page's message relay.
//
// Relay protocol (the shell page is the parent window): the frame's address carries "desktop=1"
// and "desktopToken"; a request is posted to the parent as
//   {type: "tauri-invoke", id, cmd, args, desktopToken}
// and answered with {type: "tauri-invoke-result", id, res} or {type: "tauri-invoke-error", id, err}.

const REQUEST_TIMEOUT_MS = 5000;
const RELAY_TIMEOUT_MS = 10000;

const STAGE_LABELS = {
  segmentation: "Segmenting audio",
  activity_map: "Scanning track activity",
  instrument_tags: "Tagging instruments",
  waveform_peaks: "Generating peak data",
  tempo_key: "Detecting key and tempo",
  structural_labels: "Classifying segment type",
  persistence: "Saving results",
};

const byId = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

async function fetchJson(url, options = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  try {
    const response = await fetch(url, { ...options, signal: controller.signal });
    const text = await response.text();
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      throw new Error(`${url} answered something that is not JSON`);
    }
    if (!response.ok) throw new Error((body && body.error) || `HTTP ${response.status}`);
    return body;
  } catch (error) {
    if (error.name === "AbortError") throw new Error(`${url} did not answer in time`);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

// ---- the desktop shell's relay -------------------------------------------------------------------

function desktopContext() {
  const params = new URLSearchParams(window.location.search);
  const token = params.get("desktopToken");
  if (params.get("desktop") !== "1" || !token || window.parent === window) return null;
  return { token, target: window.parent };
}

function createShellRelay({ token, target }) {
  // Ids unique to this document: when the shell reloads the frame with the same token, answers
  // still on their way to the previous document reach this one and must not match its requests.
  const documentKey = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  let nextId = 1;
  const pending = new Map();
  window.addEventListener("message", (event) => {
    if (event.source !== target) return;
    const data = event.data;
    if (!data || typeof data !== "object") return;
    if (data.type !== "tauri-invoke-result" && data.type !== "tauri-invoke-error") return;
    const entry = pending.get(data.id);
    if (!entry) return;
    pending.delete(data.id);
    clearTimeout(entry.timer);
    if (data.type === "tauri-invoke-result") entry.resolve(data.res);
    else entry.reject(new Error(String(data.err)));
  });
  return {
    invoke(cmd, args = {}) {
      const id = `sample-${documentKey}-${nextId++}`;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          pending.delete(id);
          reject(new Error("The desktop shell did not answer."));
        }, RELAY_TIMEOUT_MS);
        pending.set(id, { resolve, reject, timer });
        // The shell page's origin is an application scheme this page cannot know in advance; the
        // token, not the target origin, is what the shell checks.
        target.postMessage({ type: "tauri-invoke", id, cmd, args, desktopToken: token }, "*");
      });
    },
  };
}

function showFact(id, text, kind) {
  const node = byId(id);
  node.textContent = text;
  node.className = kind;
}

async function refreshDesktopFacts(relay) {
  showFact("desktop-consent", "Asking…", "muted");
  showFact("desktop-downloads", "Asking…", "muted");
  const [consent, downloads] = await Promise.allSettled([
    relay.invoke("get_issue_reporting_consent"),
    relay.invoke("get_downloads_folder_path"),
  ]);
  if (consent.status === "fulfilled") {
    showFact("desktop-consent", consent.value === true ? "On — reports may be sent" : "Off", "");
  } else {
    showFact("desktop-consent", consent.reason.message, "error");
  }
  if (downloads.status === "fulfilled") {
    showFact("desktop-downloads", String(downloads.value), "path");
  } else {
    showFact("desktop-downloads", downloads.reason.message, "error");
  }
}

function setUpDesktop() {
  const context = desktopContext();
  if (!context) return;
  const relay = createShellRelay(context);
  byId("desktop-missing").classList.add("hidden");
  byId("desktop-facts").classList.remove("hidden");
  byId("desktop-actions").classList.remove("hidden");
  byId("desktop-refresh").addEventListener("click", () => refreshDesktopFacts(relay));
  byId("desktop-open-downloads").addEventListener("click", () => {
    relay.invoke("open_downloads_folder").catch((error) => {
      showFact("desktop-downloads", error.message, "error");
    });
  });
  refreshDesktopFacts(relay);
}

// ---- jams ----------------------------------------------------------------------------------------

const state = { ui: null, jams: [], selectedId: null };

function formatDuration(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "—";
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

function stageLabel(stage) {
  return STAGE_LABELS[stage] || stage;
}

function renderJams() {
  const list = byId("jam-list");
  list.replaceChildren();
  if (state.jams.length === 0) {
    list.append(el("li", "muted", "No jams yet."));
    return;
  }
  for (const jam of state.jams) {
    const item = el("li");
    const button = el("button", "jam");
    button.type = "button";
    button.setAttribute("aria-pressed", String(jam.id === state.selectedId));
    button.append(el("span", "jam-name", jam.name));
    const meta = [
      formatDuration(jam.duration_seconds),
      `${jam.track_count} track${jam.track_count === 1 ? "" : "s"}`,
      jam.tempo_bpm ? `${jam.tempo_bpm} BPM` : null,
      jam.key,
    ].filter(Boolean);
    button.append(el("span", "jam-meta", meta.join(" · ")));
    button.append(el("span", `pill pill-${jam.analysis_status}`, jam.analysis_status));
    button.addEventListener("click", () => selectJam(jam.id, { remember: true }));
    item.append(button);
    list.append(item);
  }
}

function renderDetail(jam, status) {
  const detail = byId("jam-detail");
  detail.className = "detail";
  detail.replaceChildren();
  detail.append(el("h3", "", jam.name));
  detail.append(el("p", "muted", (jam.tracks || []).join(", ")));
  const facts = el("dl", "facts");
  const add = (term, value) => {
    facts.append(el("dt", "", term));
    facts.append(el("dd", "", value));
  };
  add("Status", status.status);
  add("Progress", `${Math.round((status.progress || 0) * 100)} %`);
  add(
    "Completed",
    (status.completed_stages || []).length
      ? status.completed_stages.map(stageLabel).join(", ")
      : "nothing yet",
  );
  if (status.resume_supported && status.resume_from_stage) {
    add("Resumes at", stageLabel(status.resume_from_stage));
  }
  detail.append(facts);
}

async function selectJam(id, { remember }) {
  state.selectedId = id;
  renderJams();
  const jam = state.jams.find((candidate) => candidate.id === id);
  if (!jam) return;
  const detail = byId("jam-detail");
  detail.className = "detail muted";
  detail.textContent = "Loading analysis…";
  if (remember) {
    // Remembered so that a reload (for example after the shell restarts a service) reopens it.
    fetchJson("/api/ui-state", {
      method: "PATCH",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ last_selected_jam_id: id }),
    }).catch((error) => console.warn("Could not remember the selected jam", error));
  }
  try {
    const base = state.ui.analysis_api_base_url;
    const status = await fetchJson(`${base}/jams/${encodeURIComponent(id)}/analysis:status`);
    if (state.selectedId === id) renderDetail(jam, status);
  } catch (error) {
    if (state.selectedId === id) {
      detail.className = "detail error";
      detail.textContent = `Could not load the analysis: ${error.message}`;
    }
  }
}

async function loadJams() {
  const errorLine = byId("jams-error");
  errorLine.classList.add("hidden");
  try {
    state.ui = await fetchJson("/api/ui-state");
    byId("service-line").textContent = `Analysis service at ${state.ui.analysis_api_base_url}`;
    state.jams = await fetchJson(`${state.ui.analysis_api_base_url}/jams`);
    if (!Array.isArray(state.jams)) throw new Error("the jam list is not a list");
  } catch (error) {
    state.jams = [];
    errorLine.textContent = `Could not load the jams: ${error.message}`;
    errorLine.classList.remove("hidden");
  }
  renderJams();
  const remembered = state.ui && state.ui.last_selected_jam_id;
  const initial = state.jams.some((jam) => jam.id === remembered) ? remembered : state.jams[0]?.id;
  if (initial) await selectJam(initial, { remember: false });
}

window.addEventListener("DOMContentLoaded", () => {
  byId("reload-jams").addEventListener("click", () => loadJams());
  setUpDesktop();
  loadJams();
});
