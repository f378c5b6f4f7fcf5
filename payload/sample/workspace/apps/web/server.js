// Stand-in web service of the sample runtime payload.
//
// The shell launches the web front end as `node <next> start -p <port> -H <host>` from this folder;
// the packed payload carries a small "next" entry (next-start.js here) that calls main() below with
// those arguments. It serves the sample web UI (public/) and its remembered state at
// "/api/ui-state", which the shell's page also writes when it sends the user to a jam.
//
// Environment: VEXMOLD_WEB_HOST and VEXMOLD_WEB_PORT (used when the arguments do not name them),
// VEXMOLD_ANALYSIS_API_BASE_URL and VEXMOLD_CONTROL_PLANE_API_BASE_URL (handed to the UI).
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const sampleHttp = require(path.join(__dirname, "..", "..", "packages", "sample-http"));

const NAME = "web";
const VERSION = "2026.12.0-sample";
const MAX_JAM_ID_LENGTH = 200;

const USAGE = "usage: next start [-p|--port <port>] [-H|--hostname <host>]";

// Parses the `next start` arguments the shell passes. Answers {host, port} (either may be
// undefined) or throws an Error whose message says what is wrong.
function parseStartArguments(argv) {
  if (argv[0] !== "start") {
    throw new Error(`only "start" is supported by the sample web service\n${USAGE}`);
  }
  const result = {};
  for (let i = 1; i < argv.length; i += 1) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf("=");
    if (arg.startsWith("--") && eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    const takeValue = () => {
      if (value !== undefined) return value;
      i += 1;
      if (i >= argv.length) throw new Error(`${arg} needs a value\n${USAGE}`);
      return argv[i];
    };
    if (arg === "-p" || arg === "--port") {
      result.port = takeValue();
    } else if (arg === "-H" || arg === "--hostname") {
      result.host = takeValue();
    } else {
      throw new Error(`unknown argument ${JSON.stringify(arg)}\n${USAGE}`);
    }
  }
  return result;
}

function loadPublicFiles() {
  const publicDir = path.join(__dirname, "public");
  const files = {
    "/index.html": ["index.html", "text/html; charset=utf-8"],
    "/app.js": ["app.js", "text/javascript; charset=utf-8"],
    "/app.css": ["app.css", "text/css; charset=utf-8"],
  };
  const loaded = new Map();
  for (const [route, [file, type]] of Object.entries(files)) {
    loaded.set(route, { body: fs.readFileSync(path.join(publicDir, file)), type });
  }
  loaded.set("/", loaded.get("/index.html"));
  return loaded;
}

// The page may read the local services on any loopback port; everything else comes from here.
const PAGE_POLICY =
  "default-src 'self'; connect-src 'self' http://127.0.0.1:* http://localhost:*; " +
  "img-src 'self' data:; style-src 'self'; script-src 'self'; base-uri 'none'; form-action 'none'";

function createHandler(files, uiState) {
  return async function handle(req, res) {
    const { pathname } = new URL(req.url, "http://placeholder");

    if (pathname === "/api/ui-state") {
      if (req.method === "OPTIONS") {
        sampleHttp.sendPreflight(req, res, ["GET", "HEAD", "PATCH", "OPTIONS"]);
      } else if (req.method === "GET" || req.method === "HEAD") {
        sampleHttp.sendJson(req, res, 200, uiState);
      } else if (req.method === "PATCH") {
        const body = await sampleHttp.readJsonBody(req);
        const problem = applyUiStatePatch(uiState, body);
        if (problem) sampleHttp.sendError(req, res, 400, problem);
        else sampleHttp.sendJson(req, res, 200, uiState);
      } else {
        res.setHeader("Allow", "GET, HEAD, PATCH, OPTIONS");
        sampleHttp.sendError(req, res, 405, `Method ${req.method} not allowed on ${pathname}`);
      }
      return;
    }

    if (pathname === "/health") {
      sampleHttp.sendJson(req, res, 200, { ok: true, service: NAME, version: VERSION });
      return;
    }

    const file = files.get(pathname);
    if (!file || (req.method !== "GET" && req.method !== "HEAD")) {
      res.writeHead(file ? 405 : 404, { "Content-Type": "text/plain; charset=utf-8" });
      res.end(file ? "Method not allowed\n" : "Not found\n");
      return;
    }
    res.writeHead(200, {
      "Content-Type": file.type,
      "Content-Length": String(file.body.length),
      "Content-Security-Policy": PAGE_POLICY,
      "X-Content-Type-Options": "nosniff",
      "Cache-Control": "no-cache",
    });
    res.end(req.method === "HEAD" ? undefined : file.body);
  };
}

// Applies a PATCH body to the state in place, all or nothing. Answers an error text or null.
function applyUiStatePatch(uiState, body) {
  if (body === null || typeof body !== "object" || Array.isArray(body)) {
    return "ui-state patch must be a JSON object";
  }
  for (const key of Object.keys(body)) {
    if (key !== "last_selected_jam_id") return `Unknown ui-state key: ${key}`;
  }
  if ("last_selected_jam_id" in body) {
    const id = body.last_selected_jam_id;
    if (id !== null && (typeof id !== "string" || id.trim() === "" || id.length > MAX_JAM_ID_LENGTH)) {
      return `last_selected_jam_id must be null or a non-blank string of at most ${MAX_JAM_ID_LENGTH} characters`;
    }
    uiState.last_selected_jam_id = id;
  }
  return null;
}

function main(argv) {
  let parsed;
  try {
    parsed = parseStartArguments(argv);
  } catch (error) {
    sampleHttp.fail(`[${NAME}] ${error.message}`);
  }
  const fromEnv = sampleHttp.listenAddress("VEXMOLD_WEB_HOST", "VEXMOLD_WEB_PORT", {
    host: "127.0.0.1",
    port: 3000,
  });
  const address = {
    host: parsed.host !== undefined && parsed.host.trim() !== "" ? parsed.host.trim() : fromEnv.host,
    port: parsed.port !== undefined ? sampleHttp.parsePort(parsed.port, "--port") : fromEnv.port,
  };
  const uiState = {
    service: NAME,
    version: VERSION,
    analysis_api_base_url: process.env.VEXMOLD_ANALYSIS_API_BASE_URL || "http://127.0.0.1:8765",
    control_plane_api_base_url: process.env.VEXMOLD_CONTROL_PLANE_API_BASE_URL || "http://127.0.0.1:8766",
    last_selected_jam_id: null,
  };
  const server = sampleHttp.serve(NAME, address, createHandler(loadPublicFiles(), uiState));
  // The real `next start` renames its process once its server runs, so /proc/<pid>/cmdline no
  // longer shows how it was started; the stand-in does the same, so the shell is tested against
  // what it meets in the field.
  server.on("listening", () => {
    process.title = `next-server (v${VERSION})`;
  });
}

module.exports = { main, parseStartArguments, applyUiStatePatch };

if (require.main === module) main(process.argv.slice(2));
