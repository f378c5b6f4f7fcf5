// The integrations card: the control-plane service's own view of the Ableton integrations, read
// from its "/capabilities" on loopback with a 2-second limit. Any failure of that probe (no
// answer in time, refused, an error status, a body that is not JSON) draws the fallback card from
// the report's control-plane status instead; the probe never fails the refresh.

import { escapeHtml } from "../lib/helpers";
import { badge, type DiagnosticsReport } from "./cards";

export const CAPABILITIES_TIME_LIMIT_MS = 2000;

const TITLE = '<div class="service-name">Ableton Integrations</div>';
const TIP = "Tip: Start Ableton Live with Zezuderi Div loaded, then re-run diagnostics.";

interface Snapshot {
  adapter?: unknown;
  available?: unknown;
}

/** GETs "/capabilities" of the control plane on this port; rejects on anything but a JSON answer. */
export async function fetchCapabilities(port: unknown, timeLimitMs = CAPABILITIES_TIME_LIMIT_MS): Promise<unknown> {
  const portNumber = Number(port);
  if (!Number.isInteger(portNumber) || portNumber <= 0 || portNumber > 65535) {
    throw new Error(`Invalid control plane port: ${String(port)}`);
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeLimitMs);
  try {
    const response = await fetch(`http://127.0.0.1:${portNumber}/capabilities`, {
      signal: abort.signal,
      cache: "no-store",
      credentials: "omit",
    });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

function checkedAtText(value: unknown): string {
  if (value === null || value === undefined || value === "") return "unknown";
  const date = new Date(String(value));
  if (Number.isNaN(date.getTime())) return "unknown";
  return date.toLocaleTimeString();
}

function adapterBadge(snapshot: Snapshot | undefined): string {
  if (!snapshot) return badge("missing", "Not Running");
  if (snapshot.available === true) return badge("present", "Up / Working");
  return badge("stopped", "Offline");
}

/** The card for a "/capabilities" answer. */
export function integrationsCard(capabilities: unknown): string {
  const answer = (capabilities && typeof capabilities === "object" ? capabilities : {}) as {
    snapshots?: unknown;
    checkedAt?: unknown;
  };
  const snapshots = (Array.isArray(answer.snapshots) ? answer.snapshots : []).filter(
    (entry): entry is Snapshot => entry !== null && typeof entry === "object",
  );
  const zezuderi = snapshots.find((entry) => entry.adapter === "zezuderi_div");
  const osc = snapshots.find((entry) => entry.adapter === "ableton_osc");
  const bothUp = zezuderi?.available === true && osc?.available === true;
  return (
    `<div class="mir-card">${TITLE}` +
    `<div class="integrations-checked">Checked at: ${escapeHtml(checkedAtText(answer.checkedAt))}</div>` +
    `<div class="integration-row"><span class="integration-name">Zezuderi Div:</span>${adapterBadge(zezuderi)}</div>` +
    `<div class="integration-row"><span class="integration-name">AbletonOSC:</span>${adapterBadge(osc)}</div>` +
    (bothUp ? "" : `<div class="integrations-tip">${escapeHtml(TIP)}</div>`) +
    "</div>"
  );
}

/** The card drawn when the probe failed, from the report's control-plane status. */
export function integrationsFallbackCard(report: DiagnosticsReport): string {
  const status = String(report.control_plane?.status ?? "").toLowerCase();
  const starting = status === "starting" || status === "stopped";
  const [badgeHtml, line] = starting
    ? [badge("unknown", "Starting"), "Waiting for Control Plane service…"]
    : [badge("stopped", "Unavailable"), "Could not check Ableton integrations. Ensure Ableton Live is running with Zezuderi Div."];
  return `<div class="mir-card">${TITLE}${badgeHtml}<div class="integrations-fallback">${escapeHtml(line)}</div></div>`;
}

/** Probes the control plane and answers the card's markup; never rejects. */
export async function integrationsMarkup(report: DiagnosticsReport): Promise<string> {
  try {
    return integrationsCard(await fetchCapabilities(report.config?.control_plane_port));
  } catch {
    return integrationsFallbackCard(report);
  }
}
