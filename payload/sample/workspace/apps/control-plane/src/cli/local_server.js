// Stand-in control-plane service of the sample runtime payload.
//
// It answers "/health" and "/capabilities", the two calls the desktop shell and its page make to the
// control plane. The integrations it reports (the Zezuderi Div device and Ableton's OSC bridge) are
// never available here: the sample has no way to reach them.
//
// Plain JavaScript, so it runs whether or not node was started with --experimental-strip-types.
//
// Environment: VEXMOLD_CONTROL_PLANE_HOST, VEXMOLD_CONTROL_PLANE_PORT (defaults 127.0.0.1 and 8766),
// VEXMOLD_ANALYSIS_API_BASE_URL (reported on "/health").
"use strict";

const path = require("node:path");
const sampleHttp = require(path.join(__dirname, "..", "..", "..", "..", "packages", "sample-http"));

const NAME = "control-plane";
const VERSION = "2026.12.0-sample";
const ADAPTERS = [
  { adapter: "zezuderi_div", label: "Zezuderi Div (Max for Live)" },
  { adapter: "ableton_osc", label: "Ableton Live OSC bridge" },
];

function capabilities() {
  const checkedAt = new Date().toISOString();
  return {
    snapshots: ADAPTERS.map(({ adapter, label }) => ({
      adapter,
      label,
      available: false,
      detail: "Not available in the sample runtime.",
      checkedAt,
    })),
    checkedAt,
  };
}

async function handle(req, res) {
  const { pathname } = new URL(req.url, "http://placeholder");
  const routes = {
    "/health": () => ({
      ok: true,
      service: NAME,
      version: VERSION,
      analysis_api_base_url: process.env.VEXMOLD_ANALYSIS_API_BASE_URL || null,
    }),
    "/capabilities": capabilities,
  };
  const route = routes[pathname];
  if (!route) {
    sampleHttp.sendError(req, res, 404, `Not found: ${pathname}`);
    return;
  }
  if (req.method === "OPTIONS") {
    sampleHttp.sendPreflight(req, res, ["GET", "HEAD", "OPTIONS"]);
    return;
  }
  if (req.method !== "GET" && req.method !== "HEAD") {
    res.setHeader("Allow", "GET, HEAD, OPTIONS");
    sampleHttp.sendError(req, res, 405, `Method ${req.method} not allowed on ${pathname}`);
    return;
  }
  sampleHttp.sendJson(req, res, 200, route());
}

sampleHttp.serve(
  NAME,
  sampleHttp.listenAddress("VEXMOLD_CONTROL_PLANE_HOST", "VEXMOLD_CONTROL_PLANE_PORT", {
    host: "127.0.0.1",
    port: 8766,
  }),
  handle,
);
