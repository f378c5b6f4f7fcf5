// Small HTTP helpers shared by the Node stand-in services of the sample runtime: where to listen,
// which page origins may read the answers (CORS), JSON answers and bodies, and a clean exit on
// SIGTERM. Plain CommonJS that runs on Node 18 and later, with no dependencies.
"use strict";

const http = require("node:http");

const MAX_BODY_BYTES = 64 * 1024;

// Loopback pages on any port (the web UI, which reads the analysis service from its own port) and
// the desktop shell's own page. The shell serves its page from an application scheme of its own on
// the host "localhost" or, as the desktop shell does ("brx://app"), on the host "app"; no web page can
// carry such an origin, so any non-web scheme on those hosts is accepted. VEXMOLD_ALLOWED_ORIGINS
// (comma-separated) adds exact origins.
const LOOPBACK_ORIGIN = /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/;
const APP_ORIGIN = /^([a-z][a-z0-9+.-]*):\/\/(localhost|app)$/;
const WEB_SCHEMES = new Set([
  "http", "https", "ws", "wss", "ftp", "file", "data", "blob", "about", "javascript",
]);

function originAllowed(origin) {
  if (typeof origin !== "string" || origin === "") return false;
  if (LOOPBACK_ORIGIN.test(origin)) return true;
  const app = APP_ORIGIN.exec(origin);
  if (app && !WEB_SCHEMES.has(app[1])) return true;
  const extra = (process.env.VEXMOLD_ALLOWED_ORIGINS || "")
    .split(",")
    .map((item) => item.trim())
    .filter(Boolean);
  return extra.includes(origin);
}

function corsHeaders(req) {
  const headers = { Vary: "Origin" };
  const origin = req.headers.origin;
  if (originAllowed(origin)) headers["Access-Control-Allow-Origin"] = origin;
  return headers;
}

// Answers a CORS preflight; the methods are those the route table serves.
function sendPreflight(req, res, methods) {
  res.writeHead(204, {
    ...corsHeaders(req),
    "Access-Control-Allow-Methods": methods.join(", "),
    "Access-Control-Allow-Headers": "content-type, authorization",
    "Access-Control-Max-Age": "600",
    "Content-Length": "0",
  });
  res.end();
}

function sendJson(req, res, status, value) {
  const body = Buffer.from(JSON.stringify(value), "utf8");
  res.writeHead(status, {
    ...corsHeaders(req),
    "Content-Type": "application/json; charset=utf-8",
    "Content-Length": String(body.length),
    "Cache-Control": "no-store",
  });
  res.end(req.method === "HEAD" ? undefined : body);
}

function sendError(req, res, status, message) {
  sendJson(req, res, status, { error: message });
}

// Reads a JSON body of at most MAX_BODY_BYTES. Resolves to the value ({} for an empty body) or
// rejects with an Error carrying the HTTP status to answer. A body that is too large is still read
// to its end (and dropped), so that the answer reaches a client that is still sending it.
function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
    });
    req.on("error", (error) => reject(Object.assign(error, { status: 400 })));
    req.on("end", () => {
      if (size > MAX_BODY_BYTES) {
        reject(Object.assign(new Error(`Request body exceeds ${MAX_BODY_BYTES} bytes`), { status: 413 }));
        return;
      }
      const text = Buffer.concat(chunks).toString("utf8");
      if (text.trim() === "") {
        resolve({});
        return;
      }
      try {
        resolve(JSON.parse(text));
      } catch (error) {
        reject(Object.assign(new Error(`Request body is not valid JSON: ${error.message}`), { status: 400 }));
      }
    });
  });
}

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(2);
}

// Host and port from the environment the shell gives the service, with defaults for a manual run.
function listenAddress(hostVariable, portVariable, defaults) {
  const host = (process.env[hostVariable] || "").trim() || defaults.host;
  const portText = (process.env[portVariable] || "").trim();
  return { host, port: portText === "" ? defaults.port : parsePort(portText, portVariable) };
}

function parsePort(text, label) {
  if (!/^\d{1,5}$/.test(text) || Number(text) < 1 || Number(text) > 65535) {
    fail(`${label}=${JSON.stringify(text)} is not a port number (1-65535)`);
  }
  return Number(text);
}

// Starts the server and makes SIGTERM (and SIGINT) end the process promptly with status 0: open
// keep-alive connections are closed instead of waited for.
function serve(name, address, handler) {
  const server = http.createServer((req, res) => {
    Promise.resolve()
      .then(() => handler(req, res))
      .catch((error) => {
        if (!res.headersSent) sendError(req, res, error.status || 500, error.message || String(error));
        else res.destroy();
      });
  });
  server.on("error", (error) => fail(`[${name}] cannot listen on ${address.host}:${address.port}: ${error.message}`));
  server.listen(address.port, address.host, () => {
    process.stdout.write(`[${name}] sample service listening on http://${address.host}:${address.port}\n`);
  });
  const stop = () => {
    server.close(() => process.exit(0));
    if (typeof server.closeAllConnections === "function") server.closeAllConnections();
    // Connections that do not close by themselves must not hold the exit up.
    setTimeout(() => process.exit(0), 500).unref();
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
  return server;
}

module.exports = {
  MAX_BODY_BYTES,
  originAllowed,
  corsHeaders,
  sendPreflight,
  sendJson,
  sendError,
  readJsonBody,
  listenAddress,
  parsePort,
  serve,
  fail,
};
