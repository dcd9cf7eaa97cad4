// What the model's browser tools do only after the user said yes on the chat's card, as every
// change in the organisation's services does: acting on a page of the infrastructure (a click,
// typing, a key press), and opening an address that the model made up itself on a site new to
// the chat once the turn has read data that such an address could carry off. Reading pages,
// following their links, searching and opening the user's own addresses never ask.

import { describeElement } from "./page-scripts.js";
import { webUrl } from "./tools.js";
import { DECLINED_MESSAGE } from "./services/tools.js";

const DECLINED = { declined: true, message: DECLINED_MESSAGE };

// Tools that act on the page of their tab.
const ACTS = new Set(["browser_click", "browser_type", "browser_press"]);
// Tools that open the address the model gives them.
const OPENS = new Set(["browser_open_tab", "browser_navigate"]);
// Tools that read the page of their tab.
const READS = new Set(["browser_snapshot", "browser_get_text", "browser_find", "browser_images"]);
// Tools whose answers name the page a tab is on once they are done.
const VISITS = new Set([
  "browser_open_tab", "browser_navigate", "browser_back", "browser_forward", "browser_reload",
  "browser_switch_tab", "browser_click", "browser_type", "browser_press", "browser_wait",
  "web_search", "browser_snapshot",
]);

// A page as the rules compare pages: host, path and query, whatever the scheme and fragment.
export const pageKey = (url) => url.host + url.pathname + url.search;

const STATE_OPEN = "\n\n<browser_state>";
const STATE_CLOSE = "</browser_state>";
const FILES_OPEN = "\n\n<file name=";
const PICTURES_NOTE = "Pictures read with storage_read_file";
const ADDRESS = /\bhttps?:\/\/[^\s<>\x22\x27\x60]+|(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}(?::\d+)?(?:\/[^\s<>\x22\x27\x60]*)?|\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?(?:\/[^\s<>\x22\x27\x60]*)?|\blocalhost:\d+(?:\/[^\s<>\x22\x27\x60]*)?/gi;
const QUOTED_URL = /\x22url\x22:\x22((?:[^\x22\\]|\\.)*)\x22/g;
// A link of a snapshot's element line, as the JSON text of the answer holds it: after the
// element's quoted name, " -> " and the address (a path of the page's own site, or another
// site's host and path).
const SNAPSHOT_LINK = /\\\x22 -> ([^\s\x22\\]+)/g;

const unquote = (text) => {
  try {
    return JSON.parse('"' + text + '"');
  } catch {
    return "";
  }
};

// The text of a user turn as the user wrote it (without the attached files and the browser
// state), and the page the user was on; none for the pictures the tools show the model.
function userTurn(message) {
  const content = message.content;
  const body = typeof content === "string"
    ? content
    : Array.isArray(content) && content[0]?.type === "text" ? String(content[0].text ?? "") : "";
  if (body.startsWith(PICTURES_NOTE)) return null;
  const stateAt = body.lastIndexOf(STATE_OPEN);
  const filesAt = body.indexOf(FILES_OPEN);
  const end = [stateAt, filesAt].filter((at) => at >= 0).reduce((a, b) => Math.min(a, b), body.length);
  let page = null;
  if (stateAt >= 0) {
    const close = body.indexOf(STATE_CLOSE, stateAt);
    try {
      page = JSON.parse(body.slice(stateAt + STATE_OPEN.length, close < 0 ? undefined : close))?.active_tab?.url ?? null;
    } catch {
      page = null;
    }
  }
  return { text: body.slice(0, end), page };
}

// What the chat holds so far: the hosts it has been on (the user's own addresses and page, the
// pages the tools reached) and the link targets of the pages it read, as page keys.
export function chatAddresses(record) {
  const hosts = new Set();
  const targets = new Set();
  const addHost = (text) => {
    const url = webUrl(text);
    if (url && url.host) hosts.add(url.host);
  };
  const names = new Map(); // call id → tool name
  for (const message of Array.isArray(record) ? record : []) {
    if (!message) continue;
    if (message.role === "user") {
      const turn = userTurn(message);
      if (!turn) continue;
      for (const found of turn.text.matchAll(ADDRESS)) addHost(found[0]);
      if (typeof turn.page === "string") addHost(turn.page);
    } else if (message.role === "assistant" && Array.isArray(message.tool_calls)) {
      for (const call of message.tool_calls) names.set(call?.id, call?.function?.name);
    } else if (message.role === "tool" && typeof message.content === "string") {
      const name = names.get(message.tool_call_id);
      if (!VISITS.has(name)) continue;
      // The answer's text may have been cut: its addresses are read from the text itself.
      const urls = [...message.content.matchAll(QUOTED_URL)].map((m) => unquote(m[1]));
      if (urls[0]) addHost(urls[0]);
      if (name === "web_search") {
        for (const url of urls.slice(1)) {
          const u = webUrl(url);
          if (u) targets.add(pageKey(u));
        }
      } else if (name === "browser_snapshot") {
        const page = webUrl(urls[0]);
        for (const m of message.content.matchAll(SNAPSHOT_LINK)) {
          const link = m[1].startsWith("/") ? (page ? page.host + m[1] : null) : m[1];
          const u = link ? webUrl(link) : null;
          // A link of another site is shown without its query: the key is host and path.
          if (u) targets.add(m[1].startsWith("/") ? pageKey(u) : u.host + u.pathname);
        }
      }
    }
  }
  return { hosts, targets };
}

export class ActionGuard {
  // deps: zarn (the bridge), tools (the browser tools, to find a call's tab), confirm (the
  // chat's card) and t (the interface-language lookup).
  constructor({ zarn, tools, confirm, t } = {}) {
    this.zarn = zarn;
    this.tools = tools;
    this.confirm = confirm || (async () => false);
    this.t = t || ((s, ...v) => s.replace(/\{(\d+)\}/g, (m, n) => (n < v.length ? String(v[n]) : m)));
    this.turn();
  }

  // A user turn begins: what the user allowed and what was read are the turn's own.
  turn() {
    this.grants = new Set();
    this.read = new Set(); // page keys of the pages this turn read
    this.data = false; // whether this turn read data of the organisation's services
  }

  // Before a browser tool runs: null to run it, or the declined answer for the model.
  async review(name, args, record) {
    const a = args && typeof args === "object" ? args : {};
    if (ACTS.has(name)) return this.act(name, a);
    if (OPENS.has(name)) return this.open(name, a, record);
    if (READS.has(name)) {
      const url = await this.pageOf(a.tab_id);
      if (url) this.read.add(pageKey(url));
    }
    return null;
  }

  // After a call ran: what its answer read. `service` is true for the services' and the
  // gateway's tools.
  saw(name, result, service) {
    if (!result || typeof result !== "object" || result.declined === true) return;
    if (service) {
      if (name !== "current_datetime") this.data = true;
      return;
    }
    const pages = name === "browser_list_tabs" && Array.isArray(result.tabs)
      ? result.tabs.map((tab) => tab?.url)
      : name === "web_search" || name === "browser_snapshot" ? [result.url] : [];
    for (const page of pages) {
      const url = webUrl(page);
      if (url) this.read.add(pageKey(url));
    }
  }

  async pageOf(tabId) {
    try {
      return webUrl((await this.tools.target(tabId)).url);
    } catch {
      return null; // the tool itself says what is wrong
    }
  }

  async act(name, a) {
    let tab;
    try {
      tab = await this.tools.target(a.tab_id);
    } catch {
      return null;
    }
    const url = webUrl(tab.url);
    if (!url || !url.host) return null;
    // A question that cannot be answered counts as yes: the card is asked.
    if ((await Promise.resolve(this.zarn.infra.isPage(url.href)).catch(() => true)) !== true) return null;
    const key = "page|" + pageKey(url);
    if (this.grants.has(key)) return null;
    const t = this.t;
    let operation;
    let details = "";
    if (name === "browser_press") {
      operation = t("Нажать клавишу {0}", String(a.key ?? ""));
    } else {
      const found = await this.tools.run(tab.id, describeElement, { id: a.element }).catch(() => null);
      const number = "[" + String(a.element ?? "") + "]";
      if (name === "browser_click") {
        operation = found ? t("Нажать: {0} «{1}»", found.role, found.name) : t("Нажать: {0}", number);
      } else {
        operation = found ? t("Ввести текст в: {0} «{1}»", found.role, found.name) : t("Ввести текст в: {0}", number);
        details = String(a.text ?? "") + (a.submit ? "\n\n" + t("Затем отправить форму") : "");
      }
    }
    const ok = await this.confirm({ tool: name, args: a, page: url.host, operation, details });
    if (!ok) return DECLINED;
    this.grants.add(key);
    return null;
  }

  async open(name, a, record) {
    const url = webUrl(a.url);
    if (!url || !url.host) return null;
    const key = pageKey(url);
    // Nothing read this turn that the address could carry: no question.
    if (!this.data && ![...this.read].some((page) => page !== key)) return null;
    const chat = chatAddresses(record);
    if (chat.hosts.has(url.host) || chat.targets.has(key)) return null;
    if ((await this.searchHost()) === url.host) return null;
    // The organisation's own pages are no other site.
    if ((await Promise.resolve(this.zarn.infra.isPage(url.href)).catch(() => false)) === true) return null;
    const grant = "open|" + url.href;
    if (this.grants.has(grant)) return null;
    const ok = await this.confirm({ tool: name, args: a, site: url.host, address: url.href });
    if (!ok) return DECLINED;
    this.grants.add(grant);
    return null;
  }

  // The host of the search address the program builds.
  async searchHost() {
    try {
      return webUrl(await this.zarn.searchUrl("a"))?.host ?? null;
    } catch {
      return null;
    }
  }
}
