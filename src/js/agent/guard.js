// What the model's browser tools do only after the user said yes on the chat's card, as every
// change in the organisation's services does. Acting on a page of the infrastructure (a click,
// typing, a key press) always asks. What the agent has read in the chat stays with the user: once
// the chat holds anything a site does not have already, an address the model made up itself
// asks, whatever its host, and so does any address or typed text that carries a piece of what
// was read. Reading pages, following their links, searching and opening the user's own
// addresses never ask.

import { describeElement } from "./page-scripts.js";
import { webUrl } from "./tools.js";
import { DECLINED_MESSAGE } from "./services/tools.js";
import { addressKey, carriesPiece, chatRead, unknownTo } from "./read.js";

const DECLINED = { declined: true, message: DECLINED_MESSAGE };

// Tools that act on the page of their tab.
const ACTS = new Set(["browser_click", "browser_type", "browser_press"]);
// Tools that open the address the model gives them.
const OPENS = new Set(["browser_open_tab", "browser_navigate"]);
// Tools that read the page of their tab without naming it in their answer.
const READS = new Set(["browser_get_text", "browser_find", "browser_images"]);

export class ActionGuard {
  // deps: zarn (the bridge), tools (the browser tools, to find a call's tab), confirm (the
  // chat's card) and t (the interface-language lookup).
  constructor({ zarn, tools, confirm, t } = {}) {
    this.zarn = zarn;
    this.tools = tools;
    this.confirm = confirm || (async () => false);
    this.t = t || ((s, ...v) => s.replace(/\{(\d+)\}/g, (m, n) => (n < v.length ? String(v[n]) : m)));
    this.pages = new Map(); // call id → the host of the page it read
    this.turn();
  }

  // A user turn begins: what the user allowed is the turn's own. What was read stays: it is
  // the chat's record.
  turn() {
    this.grants = new Set();
  }

  // Before a browser tool runs: null to run it, or the declined answer for the model. `id` is
  // the call's id, by which its answer is found in the record.
  async review(name, args, record, id) {
    const a = args && typeof args === "object" ? args : {};
    if (ACTS.has(name)) return this.act(name, a, record);
    if (OPENS.has(name)) return this.open(name, a, record);
    if (READS.has(name) && id !== undefined) {
      const url = await this.pageOf(a.tab_id);
      if (url && url.host) this.pages.set(id, url.host);
    }
    return null;
  }

  async pageOf(tabId) {
    try {
      return webUrl((await this.tools.target(tabId)).url);
    } catch {
      return null; // the tool itself says what is wrong
    }
  }

  // Whether an address is one of the organisation's pages; `otherwise` answers a question that
  // could not be answered.
  async isOrg(url, otherwise) {
    return (await Promise.resolve(this.zarn.infra.isPage(url.href)).catch(() => otherwise)) === true;
  }

  async act(name, a, record) {
    let tab;
    try {
      tab = await this.tools.target(a.tab_id);
    } catch {
      return null;
    }
    const url = webUrl(tab.url);
    if (!url || !url.host) return null;
    // A question that cannot be answered counts as yes: the card is asked.
    const org = await this.isOrg(url, true);
    const typed = name === "browser_type" ? a.text : name === "browser_press" ? a.key : null;
    if (!org) {
      if (typed === null || typed === undefined) return null;
      const read = chatRead(record, this.pages);
      if (!carriesPiece([String(typed)], unknownTo(read, url.host, false), read.asked)) return null;
    }
    const key = "page|" + addressKey(url);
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
    const read = chatRead(record, this.pages);
    const org = await this.isOrg(url, false);
    const unknown = unknownTo(read, url.host, org);
    if (!unknown.length) return null;
    // The user's own addresses, the pages the chat has been on, and the links and pictures of
    // what was read, as they were read: nothing of the model's own goes with them but a
    // fragment, which the page's scripts read too.
    const seen = read.addresses.has(addressKey(url));
    const carries = carriesPiece([seen ? url.hash : url.pathname + url.search + url.hash], unknown, read.asked);
    // The organisation's own pages and the search the program builds take what the model
    // composed, but never a piece of what was read.
    if (!carries && (seen || org || (await this.searchHost()) === url.host)) return null;
    const grant = "open|" + url.href;
    if (this.grants.has(grant)) return null;
    const ok = await this.confirm({ tool: name, args: a, site: url.host, address: url.href, carries });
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
