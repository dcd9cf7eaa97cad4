// The peers of a self-test run on one loopback server: the test pages of ZARN_E2E_BASE, the
// infrastructure under "/__<label>" (ZARN_E2E_MIRELO_BASE is the same address), the chat model
// under "/llm/v1" and the model studio under "/studio". `broken` makes one peer of each kind
// fail: the notification service answers 500, the model never answers the agent's task, the
// studio refuses every key.

import http from "node:http";
import crypto from "node:crypto";

const b64url = (s) => Buffer.from(s).toString("base64url");
export const signInToken = (claims) => `eyJhbGciOiJub25lIn0.${b64url(JSON.stringify(claims))}.c2ln`;
export const STUDIO_KEY = "studio-key-1";

// A 4 × 4 PNG of one colour, for the page's pictures.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEklEQVR4nGNgYPiPhBgYGBgAAEwDAf+6bKkxAAAAAElFTkSuQmCC",
  "base64",
);

const html = (title, body) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body>${body}</body></html>`;

const PAGES = {
  "/page": html("Test page",
    `<h1>Test page</h1><p id="hello">Hello world</p><p>Hello again, and hello once more.</p>
     <img src="/img/a.png" width="320" height="200" alt="first picture">
     <img src="/img/b.png" width="240" height="160" alt="second picture">
     <a id="blank" href="/page2" target="_blank">open beside</a> <a href="/form">form</a>`),
  "/page2": html("Second page", "<p>Second page</p>"),
  "/form": html("Form page",
    `<form action="/form" method="get"><label>Query <input name="q" type="text"></label>
     <button type="submit">Go</button></form>`),
  "/search": html("Results",
    `<div class="result"><a href="/page">Result one</a><p>First result text</p></div>
     <div class="result"><a href="/page2">Result two</a><p>Second result text</p></div>`),
  "/login": html("Login",
    `<form action="/login" method="post"><input id="user" name="user" autocomplete="username">
     <input id="pass" name="pass" type="password" autocomplete="current-password">
     <button type="submit">Sign in</button></form>`),
  "/mic": html("Microphone", `<script>
     navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { window.stream = s; window.capturing = true; });
   </script>`),
  "/speech": html("Speech", "<audio id=\"a\" src=\"/speech.wav\" autoplay></audio>"),
};

const NOTIFICATIONS = [
  { id: "n1", eventType: "unread_mail", vars: { count: 3 } },
  { id: "n2", eventType: "birthday", vars: { person: "Иван Петров", contactId: "c1" } },
];

// Minimal server side of the WebSocket protocol: the handshake and text frames out.
function acceptSocket(req, socket) {
  const key = req.headers["sec-websocket-key"];
  const accept = crypto.createHash("sha1").update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest("base64");
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  socket.on("data", () => {});
  socket.on("error", () => {});
  return (text) => {
    const data = Buffer.from(text);
    const head = data.length < 126 ? Buffer.from([0x81, data.length]) : Buffer.from([0x81, 126, data.length >> 8, data.length & 255]);
    socket.write(Buffer.concat([head, data]));
  };
}

const readBody = (req) =>
  new Promise((resolve) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
  });

// What the scripted model says next, given the conversation so far.
function modelTurn(body) {
  const messages = body.messages || [];
  const lastUser = [...messages].reverse().find((m) => m.role === "user");
  const asked = JSON.stringify(lastUser?.content ?? "");
  const afterUser = messages.slice(messages.lastIndexOf(lastUser) + 1);
  const toolsDone = afterUser.filter((m) => m.role === "tool").length;
  const call = (name, args) => ({ tool: { name, args } });
  if (/покажи картинки/.test(asked)) {
    if (toolsDone === 0) return call("browser_open_tab", { url: body.__base + "/page" });
    if (toolsDone === 1) return call("browser_images", {});
    if (toolsDone === 2) {
      const found = afterUser.filter((m) => m.role === "tool").map((m) => String(m.content)).join("");
      const url = (found.match(/https?:\/\/[^"\s]+\.png/) || [body.__base + "/img/a.png"])[0];
      return call("show_images", { urls: [url], images: [{ url }] });
    }
    return { text: "Готово: страница открыта, картинки показаны." };
  }
  if (/Что в файлах/.test(asked)) {
    const all = JSON.stringify(lastUser?.content ?? "");
    const sawText = /Короткая заметка/.test(all);
    const sawPicture = /image_url|data:image/.test(all);
    return { text: `В файлах ${sawText ? "заметка" : "нет заметки"} и ${sawPicture ? "картинка" : "нет картинки"}.` };
  }
  return { text: "Готово." };
}

function streamTurn(res, turn) {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  const chunk = (o) => res.write(`data: ${JSON.stringify(o)}\n\n`);
  if (turn.tool) {
    chunk({ choices: [{ index: 0, delta: { role: "assistant", tool_calls: [{ index: 0, id: `call_${Date.now()}`, type: "function",
      function: { name: turn.tool.name, arguments: JSON.stringify(turn.tool.args) } }] } }] });
    chunk({ choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] });
  } else {
    for (const word of turn.text.split(/(?<= )/)) chunk({ choices: [{ index: 0, delta: { content: word } }] });
    chunk({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] });
  }
  res.end("data: [DONE]\n\n");
}

export function startStandIn({ broken = false, port = 0 } = {}) {
  const sockets = new Set();
  const requests = [];
  const notifications = [...NOTIFICATIONS];
  let base = "";
  const json = (res, status, value, headers = {}) => {
    res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", ...headers });
    res.end(JSON.stringify(value));
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, base);
    const path = url.pathname;
    requests.push(`${req.method} ${path}`);
    const body = req.method === "POST" || req.method === "PUT" ? await readBody(req) : "";

    if (PAGES[path]) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(PAGES[path]);
    }
    if (path === "/login" && req.method === "POST") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(html("Welcome", "<p>Welcome, tester</p>"));
    }
    if (path.startsWith("/img/")) {
      res.writeHead(200, { "Content-Type": "image/png" });
      return res.end(PNG);
    }
    if (path.startsWith("/download/")) {
      res.writeHead(200, { "Content-Type": "text/plain", "Content-Disposition": `attachment; filename="${path.slice(10)}"` });
      return res.end("quarterly numbers\n");
    }

    // The chat model.
    if (path === "/llm/v1/models")
      return json(res, 200, { object: "list", data: [{ id: "mock-model" }, { id: "mock-model-large" }] });
    if (path === "/llm/v1/chat/completions") {
      // The broken model never answers the agent's task; the rest of the run talks to it as usual.
      if (broken && body.includes("покажи картинки")) return;
      const parsed = JSON.parse(body || "{}");
      parsed.__base = base;
      return streamTurn(res, modelTurn(parsed));
    }

    // The model studio.
    if (path === "/studio/api/health") return json(res, 200, { status: "healthy" });
    if (path === "/studio/v1/models") {
      const ok = !broken && req.headers.authorization === `Bearer ${STUDIO_KEY}`;
      if (!ok) return json(res, 401, { detail: "bad key" });
      return json(res, 200, { object: "list", data: [{ id: "loaded-model", loaded: true }, { id: "other-model" }] });
    }
    if (path.startsWith("/studio")) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(html("Tessary", "<h1>Tessary</h1>"));
    }

    // The infrastructure.
    if (path === "/__pwa/signin") {
      const token = signInToken({ name: "Тест Тестов", email: "test@corp.example", sub: "u-1" });
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8",
        "Set-Cookie": [`access_token=${token}; Path=/`, "refresh_token=R1; Path=/; HttpOnly"] });
      return res.end(html("Signed in", "<p>Signed in</p>"));
    }
    if (path.startsWith("/__pwa")) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(html("Dashboard", `<link rel="icon" href="/img/a.png"><p>Dashboard</p>`));
    }
    if (path.startsWith("/__keycloak/realms/test")) {
      if (path.endsWith("/token")) return json(res, 200, { access_token: signInToken({ name: "Тест Тестов", sub: "u-1" }), refresh_token: "R2" });
      return json(res, 200, {});
    }
    if (path === "/__notification/users/me/notifications") {
      if (broken) return json(res, 500, { error: "down" });
      return json(res, 200, { unread: notifications.length, notifications });
    }
    if (path.startsWith("/__notification/users/me/notifications/")) return json(res, 200, {});
    if (path === "/__ssopwa/api/image/base64") return json(res, 200, { image: `data:image/png;base64,${PNG.toString("base64")}` });
    if (path.startsWith("/__ssopwa")) return json(res, 200, {});
    if (path === "/__api-storage/storage/messenger/get_settings/")
      return json(res, 200, { pgp_public_key: "-----BEGIN PGP PUBLIC KEY BLOCK-----\ntest\n-----END PGP PUBLIC KEY BLOCK-----" });
    if (path === "/__translate/api/translate") {
      const q = JSON.parse(body || "{}");
      const src = Array.isArray(q.q) ? q.q : [q.q ?? q.text ?? ""];
      const out = src.map((s) => (String(s).includes("Hello world") ? (q.target === "zh" ? "你好世界" : "Привет, мир") : `[${q.target}] ${s}`));
      return json(res, 200, { translatedText: Array.isArray(q.q) ? out : out[0] });
    }
    if (path.startsWith("/__")) return json(res, 404, { error: `no route ${path}` });
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not found");
  });
  server.on("upgrade", (req, socket) => {
    if (!req.url.startsWith("/__notification/")) return socket.destroy();
    const send = acceptSocket(req, socket);
    sockets.add(send);
    socket.on("close", () => sockets.delete(send));
    // A new notification arrives once the client listens; the push makes it fetch the list again.
    setTimeout(() => {
      if (notifications.length === NOTIFICATIONS.length)
        notifications.push({ id: "n3", eventType: "unread_mail", vars: { count: 4 } });
      send(JSON.stringify({ action: "new", id: "n3" }));
    }, 1500);
  });
  return new Promise((resolve) => {
    server.listen(port, "127.0.0.1", () => {
      base = `http://127.0.0.1:${server.address().port}`;
      resolve({ base, server, requests, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
