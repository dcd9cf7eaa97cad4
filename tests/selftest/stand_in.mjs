// The peers of a self-test run on one loopback server: the test pages of ZARN_E2E_BASE, the
// infrastructure under "/__<label>" (ZARN_E2E_MIRELO_BASE is the same address), the chat model
// under "/llm/v1" and the model studio under "/studio". `broken` makes one peer of each kind
// fail: the notification service answers 500, the model never answers the agent's task, the
// studio refuses every key.

import http from "node:http";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import zlib from "node:zlib";
import { startProsody } from "./prosody.mjs";
import { findColour } from "./screen.mjs";

const b64url = (s) => Buffer.from(s).toString("base64url");
export const signInToken = (claims) => `eyJhbGciOiJub25lIn0.${b64url(JSON.stringify(claims))}.c2ln`;
export const STUDIO_KEY = "sk-selftest-1";
// The studio's page is this one colour from edge to edge, so that the run can find on the screen
// where its web view is drawn.
export const STUDIO_COLOUR = [221, 17, 187];
// The signed-in user's tokens: the sign-in page's, and the one a refresh gives.
const SIGN_IN_TOKEN = signInToken({ name: "Тест Тестов", email: "test@corp.example", sub: "u-1" });
const REFRESHED_TOKEN = signInToken({ name: "Тест Тестов", sub: "u-1" });
// The configuration the messenger steps run under (the second one, imported before them).
export const MESSENGER_DOMAIN = "openfire.corp2.example";

// A PNG of one colour, encoded here so that its checksums are right.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
export function solidPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}
const PNG = solidPng(4, 4, [40, 120, 200]);
// The page's pictures are as large as they are drawn: the image tools pass over icons.
const PICTURES = { "/img/a.png": solidPng(320, 200, [40, 120, 200]), "/img/b.png": solidPng(240, 160, [200, 90, 40]) };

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
  // A results page of no known engine: the site's own links around a list of titled results.
  "/search": html("Results",
    `<nav><a href="/form">Settings</a> <a href="/page2">Images</a></nav>
     <ol><li><h3><a href="/page">Result one</a></h3><p>First result text</p></li>
     <li><h3><a href="/page2">Result two</a></h3><p>Second result text</p></li></ol>
     <footer><p><a href="/page">About</a></p></footer>`),
  "/login": html("Login",
    `<form action="/login" method="post"><input id="user" name="user" autocomplete="username">
     <input id="pass" name="pass" type="password" autocomplete="current-password">
     <button type="submit">Sign in</button></form>`),
  "/mic": html("Microphone", `<script>
     navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { window.stream = s; window.capturing = true; });
   </script>`),
  "/speech": html("Speech", `<audio id="a" src="/speech.wav" loop></audio>
     <button id="play" style="width:200px;height:80px" onclick="document.getElementById('a').play()">Play</button>`),
};

// The user's key pair that the key sync brings (Ed25519 with a Curve25519 subkey, passphrase
// "pass-1", fingerprint 0552 6140 0AC7 114F 12B0 D5E3 7A17 4629 97E4 A1FF).
const fixture = (name) => fs.readFileSync(new URL(`./fixtures/${name}`, import.meta.url), "utf8");
const USER_KEY = { public: fixture("user-key.pub.asc"), private: fixture("user-key.sec.asc") };

const NOTIFICATIONS = [
  { id: "n1", eventType: "unread_mail", vars: { count: 3 } },
  { id: "n2", eventType: "birthday", vars: { person: "Иван Петров", contactId: "c1" } },
];

// Speech for the voice steps: 16 kHz mono samples as 32-bit floats, in a WAV file.
function floatWav(samples) {
  const head = Buffer.alloc(44);
  head.write("RIFF", 0, "latin1");
  head.writeUInt32LE(36 + samples.length, 4);
  head.write("WAVEfmt ", 8, "latin1");
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(3, 20); // IEEE float
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(16000, 24);
  head.writeUInt32LE(16000 * 4, 28);
  head.writeUInt16LE(4, 32);
  head.writeUInt16LE(32, 34);
  head.write("data", 36, "latin1");
  head.writeUInt32LE(samples.length, 40);
  return Buffer.concat([head, samples]);
}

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

// The file part of a multipart form: its name and its text.
function multipartFile(body) {
  const part = body.split(/\r\n--[^\r\n]*/).find((p) => /name="file"/.test(p)) || "";
  const name = (part.match(/filename="([^"]*)"/) || [])[1] ?? null;
  const at = part.indexOf("\r\n\r\n");
  return { name, text: at < 0 ? null : part.slice(at + 4) };
}

const readBody = (req) =>
  new Promise((resolve) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
  });

const STORAGE_FILES = [
  { id: "f-1", name_file: "отчёт.txt", type_file: "file", size: 64, is_dir: false,
    text: "Итоги квартала: выручка выросла на 12 %." },
];

// The mail server's side of the JMAP calls the agent makes: mailboxes, identities, and a
// letter created and submitted in one request. A letter counts as sent only when a submission
// of the draft created in the same request comes with it: a draft alone is not sent.
function jmap(request, sentMail) {
  let draft = null;
  return (request.methodCalls || []).map(([method, args, tag]) => {
    if (method === "Mailbox/get")
      return [method, { list: [
        { id: "mb-in", name: "Входящие", role: "inbox" },
        { id: "mb-dr", name: "Черновики", role: "drafts" },
        { id: "mb-se", name: "Отправленные", role: "sent" },
      ] }, tag];
    if (method === "Identity/get") return [method, { list: [{ id: "id-1", email: "test@corp.example", name: "Тест Тестов" }] }, tag];
    if (method === "Email/set") {
      draft = args.create?.draft?.to?.length ? args.create.draft : null;
      if (!draft) return [method, { notCreated: { draft: { type: "invalidProperties" } } }, tag];
      return [method, { created: { draft: { id: `m-${sentMail.length + 1}` } } }, tag];
    }
    if (method === "EmailSubmission/set") {
      if (!draft || args.create?.send?.emailId !== "#draft")
        return [method, { notCreated: { send: { type: "invalidProperties" } } }, tag];
      sentMail.push(draft);
      return [method, { created: { send: { id: `s-${sentMail.length}` } } }, tag];
    }
    return ["error", { type: "unknownMethod", description: method }, tag];
  });
}

// The width and height of a PNG or JPEG picture given as a data URL; null for anything else.
function pictureSize(url) {
  const m = /^data:image\/[\w.+-]+;base64,(.*)$/s.exec(String(url || ""));
  if (!m) return null;
  const b = Buffer.from(m[1], "base64");
  if (b.length > 24 && b.readUInt32BE(0) === 0x89504e47) return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
  if (b[0] === 0xff && b[1] === 0xd8) {
    for (let i = 2; i + 9 < b.length;) {
      if (b[i] !== 0xff) return null;
      const marker = b[i + 1];
      const length = b.readUInt16BE(i + 2);
      // A start-of-frame segment (not a table of Huffman or arithmetic codes) holds the size.
      if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker))
        return { width: b.readUInt16BE(i + 7), height: b.readUInt16BE(i + 5) };
      i += 2 + length;
    }
  }
  return null;
}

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
    // The model says what it was given: the note's own words and the size of each picture it
    // can open, so that an answer without them cannot be taken for one with them.
    const parts = Array.isArray(lastUser?.content) ? lastUser.content : [{ type: "text", text: String(lastUser?.content ?? "") }];
    const said = parts.filter((p) => p.type === "text").map((p) => p.text).join("\n");
    const note = (said.match(/<file name="note\.txt"[^>]*>\n([^\n]*)/) || [])[1];
    const sizes = parts.filter((p) => p.type === "image_url").map((p) => pictureSize(p.image_url?.url));
    return { text: `В файлах: ${note ? `заметка «${note}»` : "заметки нет"}; ` +
      `${sizes.length ? sizes.map((z) => (z ? `картинка ${z.width}×${z.height}` : "картинка, которую не открыть")).join(", ") : "картинок нет"}.` };
  }
  const results = afterUser.filter((m) => m.role === "tool").map((m) => String(m.content ?? ""));
  const last = results[results.length - 1] || "";
  const declined = /"declined":\s*true/.test(last);
  // The service prompts: the answer repeats what the services said, so a check sees their data.
  if (/встречи сегодня/.test(asked)) {
    if (toolsDone === 0) {
      const day = new Date().toISOString().slice(0, 10);
      return call("calendar_list_events", { start: `${day}T00:00:00Z`, end: `${day}T23:59:59Z` });
    }
    const titles = [...last.matchAll(/"title":"([^"]+)"/g)].map((m) => m[1]);
    return { text: titles.length ? `Сегодня: ${titles.join(", ")}.` : `Встреч нет: ${last.slice(0, 80)}` };
  }
  if (/Отправь письмо/.test(asked)) {
    if (toolsDone === 0) return call("mail_send", { to: ["ivan@corp.example"], subject: "Привет", text: "Привет!" });
    return { text: declined ? "Письмо не отправлено." : /"sent":\s*true/.test(last) ? "Письмо отправлено." : `Ошибка: ${last.slice(0, 120)}` };
  }
  if (/Удали встречу/.test(asked)) {
    if (toolsDone === 0) return call("calendar_delete_event", { id: "ev-1" });
    return { text: declined ? "Хорошо, ничего не трогаю." : `Встреча удалена: ${last.slice(0, 80)}` };
  }
  if (/Найди в хранилище/.test(asked)) {
    if (toolsDone === 0) return call("storage_list_files", { search: "отчёт" });
    if (toolsDone === 1) {
      const id = (last.match(/"id":"?([\w-]+)"?/) || [])[1];
      const name = (last.match(/"name_file":"([^"]+)"/) || [])[1];
      if (id) return call("storage_read_file", name ? { id, name } : { id });
    }
    const text = (last.match(/"text":"([^"]*)"/) || [])[1];
    return { text: text ? `В файле: ${text}` : `Файл не прочитан: ${last.slice(0, 120)}` };
  }
  if (/Сохрани .* в хранилище/.test(asked)) {
    // The file the user attached, by the id of its block in the message.
    const attachment = (asked.match(/<file name=\\"[^"\\]*\\" id=\\"([^"\\]+)\\"/) || [])[1];
    if (!attachment) return { text: `Вложения нет: ${asked.slice(0, 120)}` };
    if (toolsDone === 0) return call("storage_upload", { attachment_id: attachment });
    return { text: declined ? "Не сохраняю." : /"uploaded":\s*true/.test(last) ? "Файл сохранён в хранилище." : `Ошибка: ${last.slice(0, 120)}` };
  }
  // The messenger prompts, against the real server: the chat is found by its name in the list.
  const parsed = (t) => {
    try {
      return JSON.parse(t);
    } catch {
      return null;
    }
  };
  const chatJid = (list, wanted) => (parsed(list)?.chats || []).find(wanted)?.jid;
  const toolText = (i) => results[i] || "";
  if (/Прочитай чат Команда/.test(asked)) {
    if (toolsDone === 0) return call("messenger_list_chats", {});
    const jid = chatJid(toolText(0), (c) => c.name === "Команда");
    if (toolsDone === 1) return jid ? call("messenger_read", { jid }) : { text: `Чата нет: ${toolText(0).slice(0, 160)}` };
    const said = (parsed(last)?.messages || []).map((m) => `${m.from}: ${m.text}`);
    return { text: said.length ? `Чат Команда: ${said.join("; ")}` : `Чат не прочитан: ${last.slice(0, 160)}` };
  }
  if (/Напиши в чат Команда/.test(asked)) {
    if (toolsDone === 0) return call("messenger_list_chats", {});
    const jid = chatJid(toolText(0), (c) => c.name === "Команда");
    if (!jid) return { text: `Чата нет: ${toolText(0).slice(0, 160)}` };
    if (toolsDone === 1) return call("messenger_send", { jid, text: "привет" });
    if (declined) return { text: "Сообщение не отправлено." };
    // Read back, so that the answer says whether the server has the message.
    if (toolsDone === 2) return parsed(last)?.sent ? call("messenger_read", { jid }) : { text: `Ошибка: ${last.slice(0, 160)}` };
    const seen = (parsed(last)?.messages || []).some((m) => m.text === "привет");
    return { text: seen ? "Сообщение отправлено и видно в чате." : `Отправлено, но в чате нет: ${last.slice(0, 160)}` };
  }
  if (/Напиши в группу и в секретный чат/.test(asked)) {
    if (toolsDone === 0) return call("messenger_list_chats", {});
    const group = chatJid(toolText(0), (c) => c.group);
    const secret = chatJid(toolText(0), (c) => !c.group);
    if (!group || !secret) return { text: `Чатов нет: ${toolText(0).slice(0, 160)}` };
    if (toolsDone === 1) return call("messenger_send", { jid: group, text: "всем привет" });
    if (toolsDone === 2) return call("messenger_send", { jid: secret, text: "секрет" });
    const groupSent = !!parsed(toolText(1))?.sent;
    const refused = !parsed(toolText(2))?.sent && /encrypted/.test(toolText(2));
    return { text: `${groupSent ? "В группу отправлено" : `В группу не отправлено (${toolText(1).slice(0, 80)})`}; ` +
      `${refused ? "секретный чат зашифрован, туда не отправлено" : `секретный чат: ${toolText(2).slice(0, 80)}`}.` };
  }
  return { text: "Готово." };
}

// A text answer comes a word at a time with a pause between, as a model writes it, so that
// the answer can be seen growing. While the run watches an answer grow (`pace.on`), each next
// word waits until the page says it has drawn the one before, however slowly the page draws;
// a page that never says so holds a word for at most 10 s.
async function streamTurn(res, turn, pace) {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  const chunk = (o) => res.write(`data: ${JSON.stringify(o)}\n\n`);
  if (turn.tool) {
    chunk({ choices: [{ index: 0, delta: { role: "assistant", tool_calls: [{ index: 0, id: `call_${Date.now()}`, type: "function",
      function: { name: turn.tool.name, arguments: JSON.stringify(turn.tool.args) } }] } }] });
    chunk({ choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] });
  } else {
    for (const word of turn.text.split(/(?<= )/)) {
      const drawn = pace.drawn;
      chunk({ choices: [{ index: 0, delta: { content: word } }] });
      if (pace.on) await pace.until(() => pace.drawn > drawn, 10000);
      else await new Promise((r) => setTimeout(r, 40));
    }
    chunk({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] });
  }
  res.end("data: [DONE]\n\n");
}

export async function startStandIn({ broken = false, port = 0, speech = null, screen = null } = {}) {
  const speechWav = speech ? floatWav(fs.readFileSync(speech)) : null;
  const messenger = await startProsody({
    domain: MESSENGER_DOMAIN,
    user: "tester",
    messengerToken: signInToken({ preferred_username: `tester@${MESSENGER_DOMAIN}` }),
    bearers: [SIGN_IN_TOKEN, REFRESHED_TOKEN],
  });
  const sockets = new Set();
  const requests = [];
  const notifications = [...NOTIFICATIONS];
  const sentMail = [];
  const translateAsked = [];
  const deleted = [];
  const uploads = [];
  let endedSession = false;
  const logouts = { held: false, pending: 0, seen: [], waiting: [] };
  // Answers paced by the page's drawing (see streamTurn); the page reaches these through
  // pictures, the one kind of request its policy lets it make to this server.
  const pace = {
    on: false,
    drawn: 0,
    waiting: new Set(),
    until(ready, ms) {
      if (ready()) return Promise.resolve();
      return new Promise((resolve) => {
        const waiter = () => {
          if (!ready()) return;
          clearTimeout(timer);
          pace.waiting.delete(waiter);
          resolve();
        };
        const timer = setTimeout(() => {
          pace.waiting.delete(waiter);
          resolve();
        }, ms);
        pace.waiting.add(waiter);
      });
    },
    wake() {
      for (const w of [...pace.waiting]) w();
    },
  };
  // How often the notification list was fetched.
  let listed = 0;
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

    // What the services were sent, for the run's checks (read by a page of this server).
    // The names of the cookies a page of this server sends with its requests.
    if (path === "/cookies")
      return json(res, 200, { names: (req.headers.cookie || "").split(";").map((c) => c.split("=")[0].trim()).filter(Boolean) });
    if (path === "/received")
      return json(res, 200, { deleted, sentMail, uploads, logoutsPending: logouts.pending, logouts: logouts.seen });
    if (PAGES[path]) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(PAGES[path]);
    }
    if (path === "/login" && req.method === "POST") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(html("Welcome", "<p>Welcome, tester</p>"));
    }
    if (path === "/speech.wav" && speechWav) {
      res.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": speechWav.length });
      return res.end(speechWav);
    }
    if (path.startsWith("/img/")) {
      res.writeHead(200, { "Content-Type": "image/png" });
      return res.end(PICTURES[path] || PNG);
    }
    if (path.startsWith("/download/")) {
      res.writeHead(200, { "Content-Type": "text/plain", "Content-Disposition": `attachment; filename="${path.slice(10)}"` });
      return res.end("quarterly numbers\n");
    }

    // The chat model.
    if (path === "/llm/pace" || path === "/llm/drawn") {
      if (path === "/llm/pace") pace.on = url.searchParams.get("on") === "1";
      else pace.drawn += 1;
      pace.wake();
      res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "no-store" });
      return res.end(PNG);
    }
    if (path === "/llm/v1/models")
      return json(res, 200, { object: "list", data: [{ id: "mock-model" }, { id: "mock-model-large" }] });
    if (path === "/llm/v1/chat/completions") {
      // The broken model never answers the agent's task; the rest of the run talks to it as
      // usual, though that task stays in the conversation.
      const parsed = JSON.parse(body || "{}");
      const lastUser = [...(parsed.messages || [])].reverse().find((m) => m.role === "user");
      if (broken && JSON.stringify(lastUser?.content ?? "").includes("покажи картинки")) return;
      parsed.__base = base;
      return streamTurn(res, modelTurn(parsed), pace);
    }

    // The model studio.
    if (path === "/studio/api/health") return json(res, 200, { status: "healthy" });
    if (path === "/studio/v1/models") {
      const ok = !broken && req.headers.authorization === `Bearer ${STUDIO_KEY}`;
      if (!ok) return json(res, 401, { detail: "bad key" });
      // The loaded model comes second and sorts after the other: the program puts it first.
      return json(res, 200, { object: "list", data: [{ id: "another-model" }, { id: "loaded-model", loaded: true }] });
    }
    if (path.startsWith("/studio")) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      const [r, g, b] = STUDIO_COLOUR;
      return res.end(html("Tessary", `<div style="position:fixed;inset:0;background:rgb(${r},${g},${b})"></div>`));
    }
    // Where the studio's colour is on the screen now: how many pixels, and the box around them.
    if (path === "/screen/studio") {
      if (!screen) return json(res, 200, { error: "this run has no screen to look at" });
      try {
        return json(res, 200, findColour(await screen(), STUDIO_COLOUR));
      } catch (e) {
        return json(res, 200, { error: String(e.message || e) });
      }
    }

    // The servers' sign-out can be held: once a page of this server asks for it, sign-out
    // requests wait until one asks to let them go (at most 4 s, within the program's own limit
    // for the answer), so that a run sees the program waiting for them for as long as it looks.
    if (path === "/logout-hold") {
      logouts.held = true;
      return json(res, 200, { held: true });
    }
    if (path === "/logout-release") {
      logouts.held = false;
      for (const go of logouts.waiting.splice(0)) go();
      return json(res, 200, { released: true });
    }
    if (/logout/.test(path)) {
      logouts.seen.push(path);
      if (logouts.held) {
        logouts.pending += 1;
        await new Promise((go) => {
          logouts.waiting.push(go);
          setTimeout(go, 4000);
        });
        logouts.pending -= 1;
      }
    }
    if (path === "/__pwa/signin") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8",
        "Set-Cookie": [`access_token=${SIGN_IN_TOKEN}; Path=/`, "refresh_token=R1; Path=/; HttpOnly"] });
      return res.end(html("Signed in", "<p>Signed in</p>"));
    }
    if (path.startsWith("/__pwa")) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(html("Dashboard", `<link rel="icon" href="/img/a.png"><p>Dashboard</p>`));
    }
    if (path === "/__notification/users/me/notifications") {
      if (broken) return json(res, 500, { error: "down" });
      listed += 1;
      return json(res, 200, { unread: notifications.length, notifications });
    }
    if (path.startsWith("/__notification/users/me/notifications/")) return json(res, 200, {});
    // The account page's services, with the run's user: profile, phone, notification choices,
    // two sign-in sessions of which one can be ended.
    if (path === "/__ssopwa/user/")
      return json(res, 200, { first_name: "Тест", last_name: "Тестов", email: "test@corp.example", language: "ru",
        theme: { color_scheme: "light", primary_color: "default" } });
    if (path === "/__notification/users/me/settings")
      return json(res, 200, req.method === "GET" ? { mutedTypes: ["Mail.unread_mail", "Organizer.event_start_now"] } : {});
    if (path === "/__keycloak/realms/test/account" && req.method === "GET")
      return json(res, 200, { username: "test", email: "test@corp.example", firstName: "Тест", lastName: "Тестов",
        attributes: { phoneNumber: ["+7 900 000-00-01"] } });
    if (path === "/__keycloak/realms/test/account" || path === "/__keycloak/realms/test/account/sessions") {
      res.writeHead(204);
      return res.end();
    }
    if (path === "/__keycloak/realms/test/account/sessions/devices") {
      const sessions = [{ id: "s-current", current: true, browser: "Velok App", ipAddress: "127.0.0.1", started: 1765000000, lastAccess: 1765900000 }];
      if (!endedSession)
        sessions.push({ id: "s-other", current: false, browser: "Firefox", ipAddress: "10.0.0.7", started: 1764000000, lastAccess: 1765800000 });
      return json(res, 200, [{ os: "Linux", device: "Desktop", sessions }]);
    }
    if (path === "/__keycloak/realms/test/account/sessions/s-other" && req.method === "DELETE") {
      endedSession = true;
      res.writeHead(204);
      return res.end();
    }
    if (path.startsWith("/__keycloak/realms/test")) {
      if (path.endsWith("/token")) return json(res, 200, { access_token: REFRESHED_TOKEN, refresh_token: "R2" });
      return json(res, 200, {});
    }
    if (path === "/__ssopwa/api/image/base64") return json(res, 200, { image_base64: `data:image/png;base64,${PNG.toString("base64")}` });
    if (path.startsWith("/__ssopwa")) return json(res, 200, {});
    if (path === "/__api-calendar/api/dashboard/events/") {
      const day = url.searchParams.get("start_date")?.slice(0, 10) || new Date().toISOString().slice(0, 10);
      return json(res, 200, { results: [
        { id: "ev-1", title: "Планёрка", start_time: `${day}T09:00:00Z`, end_time: `${day}T09:30:00Z`, event_type: "work" },
        { id: "ev-2", title: "Обзор проекта", start_time: `${day}T14:00:00Z`, end_time: `${day}T15:00:00Z`, event_type: "work" },
      ] });
    }
    if (path.startsWith("/__api-calendar/events/") && req.method === "DELETE") {
      deleted.push(path);
      return json(res, 204, {});
    }
    if (path === "/__mail/.well-known/jmap")
      return json(res, 200, { username: "test@corp.example", primaryAccounts: { "urn:ietf:params:jmap:mail": "acc-1" }, accounts: { "acc-1": {} } });
    if (path === "/__mail/jmap") return json(res, 200, { methodResponses: jmap(JSON.parse(body || "{}"), sentMail) });
    if (/^\/__api-storage\/storage\/list-\w+\/$/.test(path)) {
      const search = url.searchParams.get("search") || "";
      const files = STORAGE_FILES.filter((f) => !search || f.name_file.includes(search));
      return json(res, 200, { results: { count: files.length, data: files } });
    }
    if (path === "/__api-storage/storage/list/secondary-fields/") return json(res, 200, {});
    if (path.startsWith("/__api-storage/storage/download/")) {
      const file = STORAGE_FILES.find((f) => path.endsWith(`/${f.id}`));
      if (!file) return json(res, 404, { detail: "no file" });
      res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
      return res.end(file.text);
    }
    if (path === "/__api-storage/storage/add/") {
      const file = multipartFile(body);
      uploads.push(file);
      return json(res, 201, { id: "f-new", name_file: file.name });
    }
    if (path === "/__api-storage/storage/messenger/get_settings/")
      return json(res, 200, { public_key: USER_KEY.public, private_key: USER_KEY.private, passphrase: "pass-1" });
    // What the translation service was asked, for a check that a step asked it nothing.
    if (path === "/__translate/asked") return json(res, 200, translateAsked);
    if (path === "/__translate/api/translate") {
      // Every line is translated on its own: "Hello world" into Russian or Chinese, any other
      // line marked with the target's code.
      const q = JSON.parse(body || "{}");
      translateAsked.push(String(q.text ?? ""));
      const target = q.target_lang;
      const known = { ru: "Привет, мир", zh: "你好世界" };
      const out = String(q.text ?? "").split("\n")
        .map((line) => (line.trim() === "Hello world" && known[target] ? known[target] : line.trim() ? `[${target}] ${line}` : line));
      return json(res, 200, { translatedText: out.join("\n"), detectedLanguage: "en" });
    }
    if (path.startsWith("/__")) return json(res, 404, { error: `no route ${path}` });
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("not found");
  });
  const upgraded = new Set();
  server.on("upgrade", (req, socket, head) => {
    upgraded.add(socket);
    socket.on("close", () => upgraded.delete(socket));
    requests.push(`UPGRADE ${req.url}`);
    // The messenger's socket goes on to the real server, byte for byte.
    if (req.url.startsWith("/__openfire/")) {
      const peer = net.connect(messenger.httpPort, "127.0.0.1", () => {
        const lines = [`${req.method} ${req.url} HTTP/1.1`];
        for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
        peer.write(`${lines.join("\r\n")}\r\n\r\n`);
        if (head?.length) peer.write(head);
        socket.pipe(peer);
        peer.pipe(socket);
      });
      upgraded.add(peer);
      peer.on("close", () => {
        upgraded.delete(peer);
        socket.destroy();
      });
      peer.on("error", () => socket.destroy());
      socket.on("error", () => peer.destroy());
      return;
    }
    if (!req.url.startsWith("/__notification/")) return socket.destroy();
    const send = acceptSocket(req, socket);
    sockets.add(send);
    socket.on("close", () => sockets.delete(send));
    // A new notification arrives once the client listens and has fetched the list, so that the
    // count it fetched and the one the push brings differ; the push makes it fetch the list again.
    const push = () => {
      if (socket.destroyed) return;
      if (!listed) return void setTimeout(push, 200);
      if (notifications.length === NOTIFICATIONS.length)
        notifications.push({ id: "n3", eventType: "unread_mail", vars: { count: 4 } });
      send(JSON.stringify({ action: "new", id: "n3" }));
    };
    setTimeout(push, 1500);
  });
  return new Promise((resolve) => {
    server.listen(port, "127.0.0.1", () => {
      base = `http://127.0.0.1:${server.address().port}`;
      // Open keep-alive connections and notification sockets would hold close() forever.
      const close = async () => {
        await new Promise((r) => {
          server.close(r);
          server.closeAllConnections();
          for (const s of upgraded) s.destroy();
        });
        await messenger.stop();
      };
      resolve({ base, server, requests, sentMail, deleted, uploads, messenger, close });
    });
  });
}
