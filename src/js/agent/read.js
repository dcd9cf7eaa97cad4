// What the agent has read in a chat, taken from the chat's record itself, so that a later turn
// and a chat opened again know it as well as the turn that read it: the answers of the
// organisation's services and of the gateway, the pages the browser tools read, the list of the
// user's tabs, and the user's earlier messages. Besides the text, the addresses the chat may
// open as they are: the ones the user wrote, the pages the tools reached, and the links and
// pictures of what was read, exactly as they were read.

import { TOOL_DEFS, webUrl } from "./tools.js";

const BROWSER_TOOLS = new Set(TOOL_DEFS.map((d) => d.function.name));

const STATE_OPEN = "\n\n<browser_state>";
const STATE_CLOSE = "</browser_state>";
const FILES_OPEN = "\n\n<file name=";
const PICTURES_NOTE = "Pictures read with storage_read_file";
const NOT_RUN = "Not run: ";
const ADDRESS = /\bhttps?:\/\/[^\s<>\x22\x27\x60]+|(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}(?::\d+)?(?:\/[^\s<>\x22\x27\x60]*)?|\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?(?:\/[^\s<>\x22\x27\x60]*)?|\blocalhost:\d+(?:\/[^\s<>\x22\x27\x60]*)?/gi;
const WEB_ADDRESS = /\bhttps?:\/\/[^\s<>\x22\x27\x60\\]+/gi;
const QUOTED_URL = /\x22url\x22:\x22((?:[^\x22\\]|\\.)*)\x22/g;
// A link of a snapshot's element line, as the JSON text of the answer holds it: after the
// element's quoted name, " -> " and the address (a path of the page's own site, or another
// site's host and path).
const SNAPSHOT_LINK = /\\\x22 -> ([^\s\x22\\]+)/g;

// The shortest run of what was read that counts as a piece of it.
export const PIECE = 8;

const unquote = (text) => {
  try {
    return JSON.parse('"' + text + '"');
  } catch {
    return "";
  }
};

// An address as the rules compare addresses: host, path and query, whatever the scheme and the
// fragment; a path's last "/" makes no other address.
export function addressKey(url) {
  const path = url.pathname.replace(/\/+$/, "");
  return url.host + path + url.search;
}

const keyOf = (text) => {
  const url = webUrl(text);
  return url && url.host ? addressKey(url) : null;
};

// The text of a user turn as the user wrote it with the files attached (without the browser
// state), the part the user typed, and the page the user was on; none for the pictures the
// tools show the model.
function userTurn(message) {
  const content = message.content;
  const body = typeof content === "string"
    ? content
    : Array.isArray(content) && content[0]?.type === "text" ? String(content[0].text ?? "") : "";
  if (body.startsWith(PICTURES_NOTE)) return null;
  const stateAt = body.lastIndexOf(STATE_OPEN);
  const filesAt = body.indexOf(FILES_OPEN);
  const end = stateAt >= 0 ? stateAt : body.length;
  let page = null;
  if (stateAt >= 0) {
    const close = body.indexOf(STATE_CLOSE, stateAt);
    try {
      page = JSON.parse(body.slice(stateAt + STATE_OPEN.length, close < 0 ? undefined : close))?.active_tab?.url ?? null;
    } catch {
      page = null;
    }
  }
  return { typed: body.slice(0, filesAt >= 0 && filesAt < end ? filesAt : end), whole: body.slice(0, end), page };
}

// Every text and number of an answer, one a line; an answer cut short is read as its text.
function answerText(content) {
  let value;
  try {
    value = JSON.parse(content);
  } catch {
    return content.replace(/\\u([0-9a-fA-F]{4})/g, (m, h) => String.fromCharCode(parseInt(h, 16)))
      .replace(/\\n/g, "\n").replace(/\\t/g, "\t").replace(/\\([\x22\\/])/g, "$1");
  }
  const out = [];
  const walk = (v) => {
    if (typeof v === "string" || typeof v === "number") out.push(String(v));
    else if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === "object") Object.values(v).forEach(walk);
  };
  walk(value);
  return out.join("\n");
}

function parsed(content) {
  try {
    return JSON.parse(content);
  } catch {
    return undefined;
  }
}

const notAnswered = (v) => v?.declined === true || (typeof v?.error === "string" && v.error.startsWith(NOT_RUN));

// What one tool answer of the record adds: `from` names who gave the text ("org" for the
// services and the gateway, "browser" for the tab list, "host:" and the host for a page, "" for
// a page the answer does not name), `text`, and the addresses read in it as they were read.
function toolEntry(name, content, page) {
  const value = parsed(content);
  if (name === "current_datetime" || notAnswered(value)) return { from: "", text: "", addresses: [] };
  if (!BROWSER_TOOLS.has(name)) {
    const text = answerText(content);
    // A failure's message may repeat what the model asked for: its addresses are no one's.
    const failed = value && typeof value === "object" && typeof value.error === "string";
    return { from: "org", text, addresses: failed ? [] : [...text.matchAll(WEB_ADDRESS)].map((m) => m[0]) };
  }
  const urls = [...content.matchAll(QUOTED_URL)].map((m) => unquote(m[1]));
  const addresses = urls.slice();
  const first = webUrl(urls[0]);
  if (name === "browser_snapshot") {
    for (const m of content.matchAll(SNAPSHOT_LINK)) {
      addresses.push(m[1].startsWith("/") ? (first ? first.host + m[1] : "") : m[1]);
    }
  }
  let from;
  if (name === "browser_list_tabs") from = "browser";
  else if (["browser_get_text", "browser_find", "browser_images"].includes(name)) from = page ? "host:" + page : "";
  else from = first && first.host ? "host:" + first.host : "";
  if (name === "browser_scroll" || name === "show_images" || name === "browser_close_tab") {
    return { from, text: "", addresses: [] };
  }
  return { from, text: answerText(content), addresses };
}

// Entries never change once they are in the record: what each one adds is worked out once (for
// the page its call read).
const entries = new WeakMap();

// What the chat holds: `material`, a list of {from, text} (the user's earlier messages come as
// "user"), `addresses`, the keys of the addresses it may open as they are, and `asked`, the
// text the user wrote in the last turn. `pages` maps a call's id to the host of the page the
// call read, where the record does not say it (a chat opened again has no such map: its pages
// count as anyone's).
export function chatRead(record, pages = new Map()) {
  const list = Array.isArray(record) ? record : [];
  let last = -1;
  for (let i = list.length - 1; i >= 0; i -= 1) {
    if (list[i]?.role === "user" && userTurn(list[i])) {
      last = i;
      break;
    }
  }
  const material = [];
  const addresses = new Set();
  const names = new Map(); // call id → tool name
  const add = (text) => {
    const key = keyOf(text);
    if (key) addresses.add(key);
  };
  let asked = "";
  list.forEach((message, i) => {
    if (!message) return;
    if (message.role === "user") {
      const turn = userTurn(message);
      if (!turn) return;
      for (const found of turn.typed.matchAll(ADDRESS)) add(found[0]);
      if (typeof turn.page === "string") add(turn.page);
      const files = turn.whole.slice(turn.typed.length);
      for (const found of files.matchAll(WEB_ADDRESS)) add(found[0]);
      if (i < last) material.push({ from: "user", text: turn.whole });
      else asked = turn.typed;
    } else if (message.role === "assistant" && Array.isArray(message.tool_calls)) {
      for (const call of message.tool_calls) names.set(call?.id, call?.function?.name);
    } else if (message.role === "tool" && typeof message.content === "string") {
      const page = pages.get(message.tool_call_id);
      let entry = entries.get(message);
      if (!entry || entry.page !== page) {
        entry = { page, ...toolEntry(names.get(message.tool_call_id), message.content, page) };
        entries.set(message, entry);
      }
      for (const address of entry.addresses) add(address);
      if (entry.text) material.push({ from: entry.from, text: entry.text });
    }
  });
  return { material, addresses, asked };
}

// Whether an address is one the chat may open or show as it is.
export const seenInChat = (read, text) => {
  const key = keyOf(text);
  return key !== null && read.addresses.has(key);
};

// What was read that a site does not have already: all of it but what came from that site
// (`org`: the site is one of the organisation's, which gave the services' answers).
export const unknownTo = (read, host, org) =>
  read.material.filter((m) => m.from !== "host:" + host && !(org && m.from === "org"));

// ---- pieces of what was read in a text

function urlDecoded(text) {
  return text.replace(/(?:%[0-9a-fA-F]{2})+/g, (run) => {
    try {
      return decodeURIComponent(run);
    } catch {
      return run.replace(/%([0-9a-fA-F]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16)));
    }
  });
}

const utf8 = new TextDecoder("utf-8");

// The texts that the runs of Base64 in a text stand for, read from each of the four places a
// run may begin its groups at.
function base64Decoded(text) {
  const out = [];
  for (const [run] of text.matchAll(/[A-Za-z0-9+/_-]{11,}/g)) {
    for (let k = 0; k < 4; k += 1) {
      let s = run.slice(k).replace(/-/g, "+").replace(/_/g, "/");
      s = s.slice(0, s.length - (s.length % 4 === 1 ? 1 : 0));
      try {
        const binary = atob(s + "=".repeat((4 - (s.length % 4)) % 4));
        out.push(utf8.decode(Uint8Array.from(binary, (c) => c.charCodeAt(0))));
      } catch {
        // not Base64 from here
      }
    }
  }
  return out;
}

// A text as it may carry something: as it is, URL-decoded (a "+" also as a blank), and the
// Base64 in either, decoded, and URL-decoded again.
export function readings(text) {
  const found = new Set([text]);
  let step = text;
  for (let i = 0; i < 3; i += 1) {
    const next = urlDecoded(step);
    if (next === step) break;
    found.add(next);
    step = next;
  }
  for (const t of [...found]) found.add(urlDecoded(t.replace(/\+/g, " ")));
  for (const t of [...found]) {
    for (const d of base64Decoded(t)) {
      found.add(d);
      found.add(urlDecoded(d));
    }
  }
  return [...found];
}

const HAS_WORD = /[\p{L}\p{N}]/u;

// Whether any of `texts`, read every way above, holds a run of PIECE characters or more of
// `material` (case aside) that is not also in what the user wrote in this turn (`asked`).
export function carriesPiece(texts, material, asked = "") {
  if (!material.length) return false;
  const own = String(asked).toLowerCase();
  const grams = new Set();
  for (const text of texts) {
    for (const reading of readings(String(text ?? ""))) {
      const r = reading.toLowerCase();
      for (let i = 0; i + PIECE <= r.length; i += 1) {
        const gram = r.slice(i, i + PIECE);
        if (HAS_WORD.test(gram) && !own.includes(gram)) grams.add(gram);
      }
    }
  }
  if (!grams.size) return false;
  for (const { text } of material) {
    const r = text.toLowerCase();
    for (let i = 0; i + PIECE <= r.length; i += 1) if (grams.has(r.slice(i, i + PIECE))) return true;
  }
  return false;
}
