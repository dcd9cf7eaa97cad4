// The agent's browser tools: their definitions for the model and their execution through the
// tab commands and the page functions. Results and messages are read by the model: English.

import {
  clickElement, findInPage, findText, getText, installHelpers, listImages, pressKey,
  scrollPage, searchResults, snapshot, typeText,
} from "./page-scripts.js";
import { isStartPage, tabTitle } from "../shared/tab-rules.js";

const TAB_ID = { type: "integer", description: "Tab id from browser_list_tabs. Defaults to the active tab." };
const PLAIN_TAB_ID = { type: "integer" };

function tool(name, description, properties = {}, required = []) {
  return {
    type: "function",
    function: {
      name,
      description,
      parameters: { type: "object", properties, required, additionalProperties: false },
    },
  };
}

export const TOOL_DEFS = [
  tool("browser_list_tabs", "List open tabs with ids, titles, URLs and which one is active."),
  tool("browser_open_tab", "Open a URL in a new tab. The new tab becomes active unless active=false.",
    { url: { type: "string" }, active: { type: "boolean" } }, ["url"]),
  tool("browser_switch_tab", "Make a tab active (visible to the user); later tools without tab_id act on it.",
    { tab_id: PLAIN_TAB_ID }, ["tab_id"]),
  tool("browser_close_tab", "Close a tab.", { tab_id: PLAIN_TAB_ID }, ["tab_id"]),
  tool("browser_navigate", "Navigate a tab to a URL and wait for it to load.",
    { url: { type: "string" }, tab_id: TAB_ID }, ["url"]),
  tool("browser_back", "Go back in tab history.", { tab_id: TAB_ID }),
  tool("browser_forward", "Go forward in tab history.", { tab_id: TAB_ID }),
  tool("browser_reload", "Reload a tab.", { tab_id: TAB_ID }),
  tool("web_search",
    "Search the web with the configured search engine. Opens the results page in a tab the user can see and returns the organic results (title, url, snippet).",
    {
      query: { type: "string" },
      new_tab: { type: "boolean", description: "Open results in a new tab (default true)." },
      limit: { type: "integer", description: "Max results (default 8)." },
    }, ["query"]),
  tool("browser_snapshot",
    "Read the page as structured text: URL, title, main text and a numbered inventory of interactive elements. Use the numbers with browser_click / browser_type.",
    { tab_id: TAB_ID, max_chars: { type: "integer", description: "Main text budget (default 6000)." } }),
  tool("browser_click", "Click an element by its number from the latest snapshot.",
    { element: { type: "integer" }, tab_id: TAB_ID }, ["element"]),
  tool("browser_type",
    "Type text into an input, textarea, select or contenteditable by number. replace (default true) clears it first; submit presses Enter / submits the form.",
    {
      element: { type: "integer" }, text: { type: "string" }, replace: { type: "boolean" },
      submit: { type: "boolean" }, tab_id: TAB_ID,
    }, ["element", "text"]),
  tool("browser_press", "Press a key in the page, e.g. Enter, Tab, Escape, ArrowDown, PageDown.",
    { key: { type: "string" }, tab_id: TAB_ID }, ["key"]),
  tool("browser_scroll", "Scroll the page.",
    { direction: { type: "string", enum: ["up", "down", "top", "bottom"] }, tab_id: TAB_ID }, ["direction"]),
  tool("browser_get_text", "Get the full text of the page or of elements matching a CSS selector.",
    { selector: { type: "string" }, max_chars: { type: "integer" }, tab_id: TAB_ID }),
  tool("browser_find",
    "Find a phrase on the page: returns the number of matches with surrounding text and highlights them for the user.",
    { query: { type: "string" }, tab_id: TAB_ID }, ["query"]),
  tool("browser_images", "List images on the page (largest first) with URL, alt text and size.",
    {
      limit: { type: "integer" },
      min_size: { type: "integer", description: "Minimum width/height in px (default 80)." },
      tab_id: TAB_ID,
    }),
  tool("show_images", "Show images to the user in the chat panel (e.g. ones found with browser_images).",
    {
      images: {
        type: "array",
        items: {
          type: "object",
          properties: { url: { type: "string" }, caption: { type: "string" } },
          required: ["url"],
        },
      },
    }, ["images"]),
  tool("browser_wait", "Wait for the page to finish loading, or for a fixed time in ms (max 10000).",
    { ms: { type: "integer" }, tab_id: TAB_ID }),
];

// The script that runs a page function in a tab: the helpers first, then the function with its
// argument object; its value is the JSON text of {ok, value} or {ok: false, error}.
export function pageScript(fn, args) {
  return (
    "(() => { try { (" + installHelpers.toString() + ")(); const v = (" + fn.toString() + ")(" +
    JSON.stringify(args === undefined ? {} : args) +
    "); return JSON.stringify({ ok: true, value: v === undefined ? null : v }); } catch (e) { " +
    "return JSON.stringify({ ok: false, error: e && typeof e === \"object\" && \"message\" in e ? " +
    "String(e.message) : String(e) }); } })()"
  );
}

// A tab as the model sees it: start pages come with the interface's Russian source titles, which
// the model reads in the interface language, as the tab strip shows them.
export const tabForModel = (tab, msg) =>
  tab && isStartPage(tab.url) ? { ...tab, title: tabTitle(tab, msg) } : tab;

// The tools open web pages only: http, https and the blank page, never a local file, an inline
// document, a script address or the program's own pages, whatever a page's text asks of the
// model. A text that names another scheme is refused even where the tab commands would put
// "https://" in front of it; what is left is read as they read it (without `resolve`).
const DIRECT = /^(http:|https:|file:|about:|data:)/i;
// The address a text opens, as a URL object; null for one the tools refuse.
export function webUrl(text) {
  const t = String(text ?? "").trim();
  if (!t) return null;
  // "localhost:8080/x" is a host and a port, not a scheme.
  const scheme = /^([a-z][a-z0-9+.-]*):(?!\d)/i.exec(t);
  if (scheme && !/^(https?|about)$/i.test(scheme[1])) return null;
  let url;
  try {
    url = new URL(DIRECT.test(t) ? t : "https://" + t);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" || url.href === "about:blank" ? url : null;
}

export const webAddress = (text) => webUrl(text) !== null;

function checkAddress(text) {
  if (!webAddress(text)) {
    throw new Error("Refused to open " + JSON.stringify(String(text ?? "")) +
      ": the browser tools open only http and https addresses and about:blank");
  }
  return text;
}

const given = (v) => v !== undefined && v !== null;
const tabIdOf = (v) => (typeof v === "string" && /^\d+$/.test(v) ? Number(v) : v);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class BrowserTools {
  // `zarn` is the command bridge; `onImages` gets the pictures that `show_images` shows; `msg`
  // is the interface dictionary's lookup for the start pages' titles.
  constructor({ zarn, onImages, msg } = {}) {
    this.zarn = zarn;
    this.onImages = onImages || (() => {});
    this.msg = msg || ((text) => text);
  }

  get defs() {
    return TOOL_DEFS;
  }

  async listState() {
    const state = await this.zarn.tabs.list();
    const tabs = Array.isArray(state?.tabs) ? state.tabs.map((tab) => tabForModel(tab, this.msg)) : [];
    return { tabs, activeId: state?.activeId ?? null };
  }

  async list() {
    return (await this.listState()).tabs;
  }

  async activeId() {
    return (await this.listState()).activeId;
  }

  waitForLoad(id, timeoutMs) {
    return this.zarn.tabs.waitLoad(id ?? null, timeoutMs ?? 15000);
  }

  async run(tabId, fn, args) {
    const r = await this.zarn.tabs.eval(tabId ?? null, pageScript(fn, args));
    if (!r || typeof r !== "object" || r.ok !== true) {
      throw new Error(r && typeof r === "object" && r.error ? String(r.error) : "Script failed");
    }
    return r.value;
  }

  // The tab a tool acts on: the given one, or the active one.
  async target(tabId) {
    const { tabs, activeId } = await this.listState();
    const id = tabIdOf(tabId);
    if (given(id)) {
      const tab = tabs.find((t) => t.id === id);
      if (!tab) throw new Error("Tab " + id + " not found");
      return tab;
    }
    const tab = tabs.find((t) => t.id === activeId);
    if (!tab) throw new Error("No active tab");
    return tab;
  }

  async summary(tabId) {
    const { tabs, activeId } = await this.listState();
    const id = given(tabId) ? tabIdOf(tabId) : activeId;
    const tab = tabs.find((t) => t.id === id);
    if (!tab) throw new Error(given(tabId) || given(id) ? "Tab " + id + " not found" : "No active tab");
    return { tab_id: tab.id, url: tab.url, title: tab.title };
  }

  async execute(name, args = {}) {
    const a = args && typeof args === "object" ? args : {};
    const z = this.zarn;
    switch (name) {
      case "browser_list_tabs": {
        const tabs = await this.list();
        return {
          tabs: tabs.map((t) => ({ tab_id: t.id, title: t.title, url: t.url, active: t.active, loading: t.loading })),
        };
      }
      case "browser_open_tab": {
        const id = await z.tabs.create(checkAddress(a.url), a.active !== false, false);
        await this.waitForLoad(id, 15000);
        return this.summary(id);
      }
      case "browser_switch_tab": {
        const id = tabIdOf(a.tab_id);
        if ((await z.tabs.activate(id)) === false) throw new Error("Tab " + id + " not found");
        return this.summary(id);
      }
      case "browser_close_tab": {
        const tab = await this.target(a.tab_id);
        await z.tabs.close(tab.id);
        return { closed: tab.id, active_tab_id: await this.activeId() };
      }
      case "browser_navigate": {
        const tab = await this.target(a.tab_id);
        await z.tabs.navigate(checkAddress(a.url), tab.id, false);
        await this.waitForLoad(tab.id, 15000);
        return this.summary(tab.id);
      }
      case "browser_back":
      case "browser_forward":
      case "browser_reload": {
        const tab = await this.target(a.tab_id);
        await z.tabs.nav(name.slice("browser_".length), tab.id);
        await this.waitForLoad(tab.id, 15000);
        return this.summary(tab.id);
      }
      case "web_search": {
        const query = String(a.query ?? "");
        const url = checkAddress(await z.searchUrl(query));
        let tabId;
        if (a.new_tab === false) {
          tabId = await this.activeId();
          if (!given(tabId)) throw new Error("No active tab");
          await z.tabs.navigate(url, tabId, false);
        } else {
          tabId = await z.tabs.create(url, true, false);
        }
        await this.waitForLoad(tabId, 15000);
        const found = await this.run(tabId, searchResults, { limit: a.limit || 8 });
        return { query: a.query, tab_id: tabId, url: found.url, results: found.results };
      }
      case "browser_snapshot": {
        const tab = await this.target(a.tab_id);
        const snap = await this.run(tab.id, snapshot, { maxChars: a.max_chars || 6000 });
        return { tab_id: tab.id, ...snap };
      }
      case "browser_click": {
        const tab = await this.target(a.tab_id);
        const click = await this.run(tab.id, clickElement, { id: a.element });
        if (click && click.newTab) {
          const id = await z.tabs.create(checkAddress(click.newTab), true, false, tab.id);
          await this.waitForLoad(id, 15000);
          return { ...click, ...(await this.summary(id)) };
        }
        await this.waitForLoad(tab.id, 8000);
        return { ...click, ...(await this.summary()) };
      }
      case "browser_type": {
        const tab = await this.target(a.tab_id);
        const typed = await this.run(tab.id, typeText, {
          id: a.element, text: String(a.text ?? ""), replace: a.replace !== false, submit: !!a.submit,
        });
        if (a.submit) await this.waitForLoad(tab.id, 8000);
        return { ...typed, ...(await this.summary(tab.id)) };
      }
      case "browser_press": {
        const tab = await this.target(a.tab_id);
        const pressed = await this.run(tab.id, pressKey, { key: String(a.key ?? "") });
        await this.waitForLoad(tab.id, 5000);
        return { ...pressed, ...(await this.summary(tab.id)) };
      }
      case "browser_scroll": {
        const tab = await this.target(a.tab_id);
        return this.run(tab.id, scrollPage, { direction: a.direction });
      }
      case "browser_get_text": {
        const tab = await this.target(a.tab_id);
        const args2 = { maxChars: a.max_chars || 12000 };
        if (given(a.selector)) args2.selector = a.selector;
        return this.run(tab.id, getText, args2);
      }
      case "browser_find": {
        const tab = await this.target(a.tab_id);
        const query = String(a.query ?? "");
        const found = await this.run(tab.id, findText, { query });
        if (found && found.total > 0) {
          // Marking the matches for the user is a courtesy: it never fails the tool.
          await this.run(tab.id, findInPage, { text: query }).catch(() => {});
        }
        return found;
      }
      case "browser_images": {
        const tab = await this.target(a.tab_id);
        return this.run(tab.id, listImages, { limit: a.limit || 20, minSize: given(a.min_size) ? a.min_size : 80 });
      }
      case "show_images": {
        const items = (Array.isArray(a.images) ? a.images : [])
          .filter((i) => i && typeof i.url === "string" && /^(http:|https:|data:image\/)/.test(i.url))
          .slice(0, 24)
          .map((i) => ({ url: i.url, caption: typeof i.caption === "string" ? i.caption : "" }));
        this.onImages(items);
        return { shown: items.length };
      }
      case "browser_wait": {
        const tab = await this.target(a.tab_id);
        const ms = Number(a.ms) || 0;
        if (ms > 0) await sleep(Math.min(ms, 10000));
        else await this.waitForLoad(tab.id, 15000);
        return this.summary(tab.id);
      }
      default:
        throw new Error("Unknown tool " + name);
    }
  }
}
