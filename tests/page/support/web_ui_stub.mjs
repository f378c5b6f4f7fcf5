// A stand-in for the web UI that the page shows in its frame, served on 127.0.0.1 (port 0). Each
// document records every message it receives (origin and data) in `window.__received`, exposes
// its token from the address, and can post relay requests to the page. "/nested" holds a second
// document of the same origin in a frame of its own, to stand for a frame inside the web UI.
// "/eager" asks for the two facts the sample web UI shows the moment its script runs, before the
// document has finished loading.

import http from "node:http";

const EAGER = `
["get_issue_reporting_consent", "get_downloads_folder_path"].forEach((cmd, i) =>
  window.__request({ type: "tauri-invoke", id: "eager-" + i, cmd, desktopToken: window.__token }));
`;

const RECORDER = `
window.__received = [];
window.addEventListener("message", (event) => window.__received.push({ origin: event.origin, data: event.data }));
window.__token = new URL(location.href).searchParams.get("desktopToken");
window.__request = (message) => window.top.postMessage(message, "*");
`;

function documentFor(path) {
  const nested = path === "/nested" ? '<iframe id="inner" src="/inner" style="width:300px;height:80px"></iframe>' : "";
  return (
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Web UI stand-in</title>" +
    "<style>body{font-family:sans-serif;background:#10151f;color:#e6e9ef;margin:0;padding:32px}" +
    "h1{font-size:22px;margin:0 0 12px}p{color:#9aa3b2}</style>" +
    `<script>${RECORDER}${path === "/eager" ? EAGER : ""}</script></head><body>` +
    `<h1>BRIVANTIX web UI (stand-in)</h1><p>Document ${path}</p><p id="token"></p>${nested}` +
    `<script>document.getElementById("token").textContent = "desktop=" + ` +
    `new URL(location.href).searchParams.get("desktop");</script></body></html>`
  );
}

export async function startWebUiStub() {
  const requests = [];
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    requests.push(url.pathname + url.search);
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    response.end(documentFor(url.pathname));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(resolve);
      }),
  };
}

/** The frame of the page that shows a document of the stub, found by its address. */
export async function stubFrame(page, origin, path = "/") {
  for (let attempt = 0; attempt < 200; attempt++) {
    const frame = page.frames().find((f) => f.url().startsWith(`${origin}${path}`));
    if (frame) {
      try {
        await frame.waitForFunction(() => Array.isArray(window.__received));
        return frame;
      } catch {
        // The frame was replaced while we waited; look again.
      }
    }
    await page.waitForTimeout(25);
  }
  throw new Error(`no frame at ${origin}${path}`);
}
